/*
 * Builds Error values and turns errno codes into them. The wrapping constructors copy the cause
 * through clone(), so a subclass keeps its type, and they take the cause's kind unless one is
 * given. from_os joins the optional context with os_error_text and classes the code with
 * error_kind_from_errno. last_os_error passes errno on at the moment it is called.
 */
#include "tarnbeck/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarnbeck {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), kind_(cause.kind()), cause_(cause.clone()) {}

Error::Error(std::string message, ErrorKind kind, const Error& cause)
    : message_(std::move(message)), kind_(kind), cause_(cause.clone()) {}

Error::~Error() = default;

// The cause is held shared, so copying an Error shares its chain rather than copying it again.
std::shared_ptr<const Error> Error::clone() const { return std::make_shared<const Error>(*this); }

Error Error::from_os(int errnum) { return Error(os_error_text(errnum), error_kind_from_errno(errnum)); }

Error Error::from_os(std::string_view context, int errnum) {
  return Error(fmt::format("{}: {}", context, os_error_text(errnum)), error_kind_from_errno(errnum));
}

// errno is read here, before any later call can overwrite it.
Error Error::last_os_error() { return from_os(errno); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

// Any code without a case falls to kIo; EACCES (13), for example, gives kIo.
ErrorKind error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ESRCH:
      return ErrorKind::kNotFound;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ECANCELED:
      return ErrorKind::kCancelled;
    case EINVAL:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
      return ErrorKind::kInvalidInput;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::kUnsupported;
    default:
      return ErrorKind::kIo;
  }
}

}  // namespace tarnbeck
