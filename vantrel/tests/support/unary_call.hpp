#pragma once
// One unary call of a real gRPC client, for the end-to-end tests: the status it
// ended with and, when that is OK, the answer.

#include <chrono>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

namespace vantrel::test {

template <class Response>
struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  Response response;

  bool ok() const { return code == grpc::StatusCode::OK; }
};

// `authorization` is sent as the metadata of that name when given.
template <class Stub, class Request, class Response>
Answer<Response> call_unary(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                            const Request& request, std::chrono::seconds timeout = std::chrono::seconds(60),
                            const std::optional<std::string>& authorization = std::nullopt) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  if (authorization) context.AddMetadata("authorization", *authorization);
  Answer<Response> answer;
  const grpc::Status status = (stub.*method)(&context, request, &answer.response);
  answer.code = status.error_code();
  answer.message = status.error_message();
  return answer;
}

}  // namespace vantrel::test
