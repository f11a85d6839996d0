#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tarnbeck {

// What kind of failure an error is. Callers that react to a failure (treat a
// missing file as empty, retry a timeout, report a cancel as a cancel) test the
// kind, never the message: each backend words its messages its own way.
enum class ErrorKind {
  kOther,         // nothing a caller is expected to tell apart
  kNotFound,      // the file, folder, record or resource does not exist
  kCancelled,     // the caller's token was cancelled
  kTimedOut,      // a deadline passed
  kInvalidInput,  // refused because of what the caller gave (bad JSON, bad path, bad argument)
  kIo,            // the operating system or a transport failed
  kRemote,        // a remote peer answered with a failure
  kUnsupported,   // the operation is not available here
};

// The one error type of the system. Its display text (what()) is the outermost
// message only; the cause chain is kept whole (a wrapped subclass stays that
// subclass) for logs and for callers that look deeper.
class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);
  // A wrapper takes the kind of its cause: adding context to a "not found"
  // does not make it something else.
  Error(std::string message, const Error& cause);
  Error(std::string message, ErrorKind kind, const Error& cause);
  ~Error() override;
  Error(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) noexcept = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  // nullptr when this error has no cause.
  const Error* cause() const noexcept { return cause_.get(); }

  // The first error in the chain (this one, then its causes) of type T, or nullptr.
  template <class T>
  const T* find_in_chain() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* found = dynamic_cast<const T*>(e)) return found;
    }
    return nullptr;
  }

  // A copy of this error as its own dynamic type; subclasses override it so
  // that wrapping keeps them whole.
  virtual std::shared_ptr<const Error> clone() const;

  // "<strerror text> (os error N)", e.g. "No such file or directory (os error 2)",
  // with the kind the errno stands for (ENOENT: not found, ETIMEDOUT: timed out, ...).
  static Error from_os(int errnum);
  // "<context>: <strerror text> (os error N)", of the same kind.
  static Error from_os(std::string_view context, int errnum);
  // The calling thread's errno as an Error.
  static Error last_os_error();

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// "<strerror text> (os error N)" for errnum.
std::string os_error_text(int errnum);

// The kind an errno value stands for.
ErrorKind error_kind_from_errno(int errnum);

}  // namespace tarnbeck
