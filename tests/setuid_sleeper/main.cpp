// Takes the root user whole, its real id too, from its set-user-id bit, as
// sudo does, then sleeps: a process its caller's user may not signal. Given a
// path, it first writes a line there, so that a test knows it is out of reach.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (::setresuid(0, 0, 0) != 0) return 1;
  if (argc > 1) {
    int fd = ::open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "root\n", 5) != 5) return 1;
    ::close(fd);
  }
  for (int i = 0; i < 60; ++i) ::sleep(10);
  return 0;
}
