#include "tarnbeck/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarnbeck {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

Error Error::from_os(int errnum) { return Error(os_error_text(errnum)); }

Error Error::last_os_error() { return from_os(errno); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace tarnbeck
