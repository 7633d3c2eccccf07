/*
 * Lets an operation return either its response or a failing status as a plain value, without
 * throwing. The factories build a status from a code and a text; `fail` wraps one in
 * `std::unexpected`, which converts to an `RpcResult` of whatever response type the operation
 * returns. A default-constructed status counts as success.
 */
#pragma once
// The outcome of a call as service code sees it: a gRPC status code and message,
// with no gRPC types. Operations return `RpcResult<Response>`; the dispatcher
// sends the status unchanged (its message percent-encoded on the wire).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace vantrel::rpc {

// The numbers are gRPC's own wire codes, so renumbering an entry would change what clients read.
enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

class Status {
public:
  Status() = default;  // OK
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status ok() { return {}; }
  static Status cancelled(std::string m = {}) { return {StatusCode::Cancelled, std::move(m)}; }
  static Status invalid_argument(std::string m) { return {StatusCode::InvalidArgument, std::move(m)}; }
  static Status not_found(std::string m) { return {StatusCode::NotFound, std::move(m)}; }
  static Status already_exists(std::string m) { return {StatusCode::AlreadyExists, std::move(m)}; }
  static Status failed_precondition(std::string m) { return {StatusCode::FailedPrecondition, std::move(m)}; }
  static Status out_of_range(std::string m) { return {StatusCode::OutOfRange, std::move(m)}; }
  static Status unimplemented(std::string m = {}) { return {StatusCode::Unimplemented, std::move(m)}; }
  static Status internal(std::string m) { return {StatusCode::Internal, std::move(m)}; }
  static Status unavailable(std::string m) { return {StatusCode::Unavailable, std::move(m)}; }

  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool is_ok() const { return code_ == StatusCode::Ok; }

  // Compares the text as well as the code: two NotFound statuses with different messages are
  // unequal, so test `code()` to ask for a kind of failure.
  friend bool operator==(const Status&, const Status&) = default;

private:
  StatusCode code_ = StatusCode::Ok;
  std::string message_;
};

template <class T>
using RpcResult = std::expected<T, Status>;

// `co_return rpc::fail(StatusCode::NotFound, "Session not found");`
inline std::unexpected<Status> fail(StatusCode code, std::string message) {
  return std::unexpected<Status>(Status(code, std::move(message)));
}
// Takes the status as given, Ok included: a result built from an ok status still holds no value,
// so pass only failures.
inline std::unexpected<Status> fail(Status status) { return std::unexpected<Status>(std::move(status)); }

}  // namespace vantrel::rpc
