// Error values and results: functions return errors, they never throw or exit.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

/// The few kinds of failure that callers branch on.
enum class ErrorCode {
  kNone,
  kNotFound,            // keyring item not found
  kTimeout,             // a request ran past its time limit
  kKeyringUnavailable,  // no keyring could be reached
  kIncomplete,          // part of what was asked could not be done or read; the output already says which
  kNotStarted,          // an interrupt came before the request was sent
  kAborted,             // a second interrupt ended the request in flight; it may or may not have taken effect
  kCancelled,           // the caller no longer wanted the answer
};

/// A failure: a message, an optional wrapped cause and an optional code.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kNone)
      : message_(std::move(message)), code_(code) {}

  /// A new error whose message is `prefix` + the cause's message (the "%w" form); keeps the cause.
  static Error Wrap(std::string_view prefix, Error cause, std::string_view suffix = {}) {
    Error e(std::string(prefix) + cause.message_ + std::string(suffix));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  ErrorCode code() const { return code_; }

  /// True when this error or any error it wraps carries `code`.
  bool Is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorCode code_ = ErrorCode::kNone;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// Shorthand for returning a failure: `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = ErrorCode::kNone) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
/// `return Wrap("failed to read response: ", err)`.
inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause, std::string_view suffix = {}) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(cause), suffix));
}

}  // namespace ostrel
