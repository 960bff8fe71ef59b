// Errors as values: every fallible operation returns Result<T>.
//
// An Error carries its full message text and, where an operation wraps a
// lower-level failure with context ("read inventory %s: %w"), the cause it
// wraps. A small integer code lets callers tell apart failures they must react
// to (for instance a JSON value cut off by the end of the input) without
// comparing message texts.
#pragma once

#include "lib/expected_compat.h"
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0)
      : message_(std::move(message)), code_(code) {}

  // Makes an error whose text is `context` followed by the cause's text and
  // which keeps `cause` as the wrapped error.
  static Error wrap(std::string context, Error cause) {
    Error e(std::move(context) + cause.message_, cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  int code() const { return code_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Well-known error codes; 0 means "no particular kind".
namespace errc {
inline constexpr int kEOF = 1;            // input held nothing but white space
inline constexpr int kUnexpectedEOF = 2;  // input ended inside a value
inline constexpr int kNotExist = 3;       // file or directory does not exist
inline constexpr int kBodyTooLarge = 4;   // request body over its limit
}  // namespace errc

}  // namespace lib
