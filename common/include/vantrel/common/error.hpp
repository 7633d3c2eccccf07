#pragma once
// Errors as values: an error carries a chain of context messages. It displays
// as its outermost message only; the causes beneath stay for debugging.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::common {

class Error {
public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The error of work that stopped because its caller cancelled it. The marker
  // survives every context added around it.
  static Error cancelled(std::string message) {
    Error e(std::move(message));
    e.cancelled_ = true;
    return e;
  }
  bool is_cancelled() const { return cancelled_; }

  // An error from the operating system's errno value, e.g. "No such file or directory (os error 2)".
  static Error from_errno(int err);

  // Wraps this error in an outer context message.
  Error context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message: what statuses, warnings and log lines show.
  const std::string& message() const { return chain_.back(); }
  // The root cause.
  const std::string& root() const { return chain_.front(); }
  // Messages from the outermost to the root cause.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // All messages joined by ": ", outermost first (for debugging only).
  std::string debug() const;

private:
  std::vector<std::string> chain_;  // root cause first
  bool cancelled_ = false;
};

// Whether the error (or a cause beneath its context) is a cancellation.
inline bool is_cancelled_error(const Error& error) { return error.is_cancelled(); }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Adds a context message to the error of a result, if any.
template <class T>
Result<T> with_context(Result<T>&& result, std::string outer) {
  if (result) return std::move(result);
  return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
}

}  // namespace vantrel::common
