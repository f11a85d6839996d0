// The command watcher as a program of its own: run_process starts it with
// posix_spawn for every command that must end with the caller, so that
// nothing of the caller's memory is copied to start a command. It is small, so
// its own forks (the watcher, then the command) cost next to nothing.
//
// Descriptors: the command's standard streams on 0 to 2, then the exec report,
// the lifeline, the control socket and the report pipe to the call
// (process_watcher.hpp). Arguments:
//   <fd scan limit> <session: "s" or "-"> <umask in octal or "-">
//   <limits: "resource:soft:hard,..." or "-"> <working folder after a "+", or
//   "-" for none> <program path> <argv[0]> [<argument>...]
// The environment is the command's.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tarnbeck/base/process_watcher.hpp"

extern char** environ;

namespace pd = tarnbeck::base::process_detail;

namespace {

constexpr std::size_t kMaxLimits = 16;

// Reads an unsigned number in `base` from `text`, moving past it; false when
// there is none.
bool read_number(const char*& text, int base, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, base);
  if (end == text || errno != 0) return false;
  text = end;
  return true;
}

[[noreturn]] void refuse() { pd::child_fail(pd::kWatcherReportFd, "command watcher arguments", EINVAL); }

}  // namespace

// main() for a build with the C library; freestanding.c starts it itself.
extern "C" int watcher_main(int argc, char** argv) {
  if (argc < 8) refuse();
  pd::ChildStart start;
  start.stdin_fd = 0;
  start.stdout_fd = 1;
  start.stderr_fd = 2;
  start.report_fd = pd::kWatcherReportFd;

  const char* at = argv[1];
  unsigned long long number = 0;
  if (!read_number(at, 10, number) || *at != '\0') refuse();
  start.fd_scan_limit = static_cast<int>(number);
  start.new_session = std::strcmp(argv[2], "s") == 0;
  if (std::strcmp(argv[3], "-") != 0) {
    at = argv[3];
    if (!read_number(at, 8, number) || *at != '\0') refuse();
    start.umask = static_cast<int>(number & 0777);
  }
  pd::ChildLimit limits[kMaxLimits];
  if (std::strcmp(argv[4], "-") != 0) {
    at = argv[4];
    while (*at != '\0') {
      unsigned long long resource = 0, soft = 0, hard = 0;
      if (start.limit_count == kMaxLimits || !read_number(at, 10, resource) || *at++ != ':' ||
          !read_number(at, 10, soft) || *at++ != ':' || !read_number(at, 10, hard)) {
        refuse();
      }
      limits[start.limit_count++] = {static_cast<int>(resource), static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
      if (*at == ',') ++at;
    }
  }
  start.limits = limits;
  if (argv[5][0] == '+') start.working_dir = argv[5] + 1;
  start.path = argv[6];
  start.argv = argv + 7;
  start.envp = environ;
  pd::start_watched(start, pd::kWatcherLifelineFd, pd::kWatcherControlFd, pd::kWatcherStatusFd);
}

#ifndef TARNBECK_FREESTANDING
int main(int argc, char** argv) { return watcher_main(argc, argv); }
#endif
