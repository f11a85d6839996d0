#include "tarnbeck/base/broadcast.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base::detail {

void throw_bad_capacity() {
  throw Error("Broadcast channel capacity must be at least 1", ErrorKind::kInvalidInput);
}

void throw_not_a_value() { throw Error("Received result holds no value", ErrorKind::kInvalidInput); }

int open_event_fd(bool signalled) {
  // Non-blocking: the channel writes and clears it under its lock and must
  // never wait on it there.
  const int fd = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw Error("Failed to create broadcast receiver descriptor", Error::last_os_error());
  return fd;
}

void signal_event_fd(int fd) {
  const uint64_t one = 1;
  // Only fails when the counter is full, which one write per clear never makes it.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void clear_event_fd(int fd) {
  uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void close_event_fd(int fd) { ::close(fd); }

}  // namespace tarnbeck::base::detail
