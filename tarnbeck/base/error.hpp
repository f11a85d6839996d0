#pragma once

#include <exception>
#include <memory>
#include <string>

namespace tarnbeck {

// The one error type of the system. Its display text (what()) is the outermost
// message only; the cause chain is kept for logs and for callers that look deeper.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string message, const Error& cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // nullptr when this error has no cause.
  const Error* cause() const noexcept { return cause_.get(); }

  // "<strerror text> (os error N)", e.g. "No such file or directory (os error 2)".
  static Error from_os(int errnum);
  // The calling thread's errno as an Error.
  static Error last_os_error();

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// "<strerror text> (os error N)" for errnum.
std::string os_error_text(int errnum);

}  // namespace tarnbeck
