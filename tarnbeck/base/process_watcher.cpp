#include "tarnbeck/base/process_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tarnbeck::base::process_detail {

namespace {

// Puts src on target for the exec'd program. dup2 onto itself would keep the
// close-on-exec flag, so that case clears it instead.
bool install_std_fd(int src, int target) {
  if (src == target) {
    int flags = ::fcntl(src, F_GETFD);
    return flags >= 0 && ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(src, target) == target;
}

// Closes every descriptor numbered 3 or above: without close_range, each
// number below `scan_limit` is tried.
void close_from_three(int scan_limit) {
  if (::close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < scan_limit; ++fd) ::close(fd);
}

// Where the watcher keeps the three descriptors it lives by.
constexpr int kWatchLifeline = 0;  // the lifeline's read end: end of file once the parent is gone
constexpr int kWatchControl = 1;   // the call's end of the control socket
constexpr int kWatchStatus = 2;    // where the watcher's reports to the call go
// How long the watcher tries to end everything before it tells the call what
// it cannot end; the call gives up on its own a little later.
constexpr long kLeftReportAfterMs = 1500;

// While processes refuse to die the rounds of kills spread out, so that a
// process the watcher may not kill costs it next to nothing.
constexpr int kFirstKillPauseMs = 20;
constexpr int kLongestKillPauseMs = 1000;

// A text report ends with a zero byte.
void send_report(int fd, char tag, const void* body, std::size_t size) {
  char message[1 + kLeftTextRoom + 1];
  message[0] = tag;
  std::memcpy(message + 1, body, size);
  message[1 + size] = '\0';
  ssize_t ignored = ::write(fd, message, 1 + size + (tag == kReportLeft ? 1 : 0));
  (void)ignored;
}

// A bounded piece of text built without allocating.
struct FixedText {
  char bytes[kLeftTextRoom];
  std::size_t size = 0;
  void add(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n && size < sizeof bytes; ++i) bytes[size++] = text[i];
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  void add_number(unsigned long value) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) add(&digits[--n], 1);
  }
};

// Reads up to `size` - 1 bytes of a file under /proc (or anywhere) into
// `buf`, terminated; the count read, or -1.
ssize_t read_small_file(int dir_fd, const char* path, char* buf, std::size_t size) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t held = 0;
  while (held + 1 < size) {
    ssize_t got = ::read(fd, buf + held, size - 1 - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<std::size_t>(got);
  }
  ::close(fd);
  buf[held] = '\0';
  return static_cast<ssize_t>(held);
}

struct ProcessStat {
  pid_t parent = -1;
  pid_t session = -1;
  char state = '\0';
  char name[32] = {};
};

// "<pid_name><file>" into `path` (32 bytes), relative to /proc; written by
// hand because the watcher may run without a C library.
void proc_file_path(char (&path)[32], const char* pid_name, const char* file) {
  std::size_t n = 0;
  for (; pid_name[n] != '\0' && n < 16; ++n) path[n] = pid_name[n];
  for (std::size_t i = 0; file[i] != '\0' && n + 1 < sizeof path; ++i) path[n++] = file[i];
  path[n] = '\0';
}

// The stat line of process `pid_name` (its decimal id) under /proc; false
// when it cannot be read.
bool read_process_stat(int proc_fd, const char* pid_name, ProcessStat& out) {
  char path[32];
  proc_file_path(path, pid_name, "/stat");
  char line[512];
  ssize_t got = read_small_file(proc_fd, path, line, sizeof line);
  if (got <= 0) return false;
  // "pid (name) state ppid pgrp session ...": the name may hold anything, ")"
  // too, so the fields are counted from its last ")".
  ssize_t close_paren = got - 1;
  while (close_paren >= 0 && line[close_paren] != ')') --close_paren;
  ssize_t open_paren = 0;
  while (open_paren < close_paren && line[open_paren] != '(') ++open_paren;
  if (close_paren < 0 || close_paren + 4 >= got) return false;
  std::size_t name_size = 0;
  for (ssize_t i = open_paren + 1; i < close_paren && name_size + 1 < sizeof out.name; ++i) {
    out.name[name_size++] = line[i];
  }
  out.name[name_size] = '\0';
  out.state = line[close_paren + 2];
  // The numbers after the state: parent, group, session.
  long fields[3] = {-1, -1, -1};
  ssize_t at = close_paren + 4;
  for (long& field : fields) {
    long value = 0;
    bool any = false;
    for (; at < got && line[at] >= '0' && line[at] <= '9'; ++at) {
      value = value * 10 + (line[at] - '0');
      any = true;
    }
    if (!any) break;
    field = value;
    ++at;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.session = static_cast<pid_t>(fields[2]);
  return out.parent >= 0;
}

// The real user of process `pid_name` by name, from /etc/passwd, or by
// number when it has none there.
void add_user_of(FixedText& text, int proc_fd, const char* pid_name) {
  char path[32];
  proc_file_path(path, pid_name, "/status");
  char status[4096];
  if (read_small_file(proc_fd, path, status, sizeof status) <= 0) {
    text.add("?");
    return;
  }
  const char* uid_line = std::strstr(status, "\nUid:");
  if (uid_line == nullptr) {
    text.add("?");
    return;
  }
  const char* at = uid_line + 5;
  while (*at == '\t' || *at == ' ') ++at;
  const char* uid_start = at;
  while (*at >= '0' && *at <= '9') ++at;
  const std::size_t uid_size = static_cast<std::size_t>(at - uid_start);
  static char passwd[65536];
  ssize_t got = read_small_file(AT_FDCWD, "/etc/passwd", passwd, sizeof passwd);
  // "name:password:uid:..."
  for (const char* line = passwd; got > 0 && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    const char* name_end = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(end - line)));
    const char* uid = name_end == nullptr ? nullptr
                          : static_cast<const char*>(std::memchr(name_end + 1, ':', static_cast<std::size_t>(end - name_end - 1)));
    if (uid != nullptr && static_cast<std::size_t>(end - uid - 1) > uid_size &&
        std::memcmp(uid + 1, uid_start, uid_size) == 0 && uid[1 + uid_size] == ':') {
      text.add(line, static_cast<std::size_t>(name_end - line));
      return;
    }
    line = *end == '\0' ? end : end + 1;
  }
  text.add(uid_start, uid_size);
}

// Calls `each(proc_fd, pid, name, stat)` for every process under /proc.
template <typename Each>
void for_each_process(Each each) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  constexpr std::size_t kReclenAt = 16;
  constexpr std::size_t kNameAt = 19;
  alignas(8) char buf[4096];
  while (true) {
    long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + kReclenAt, sizeof reclen);
      if (reclen == 0) break;
      const char* name = buf + at + kNameAt;
      int pid = parse_decimal(name);
      ProcessStat stat;
      if (pid > 0 && read_process_stat(proc, name, stat)) each(proc, pid, name, stat);
      at += reclen;
    }
  }
  ::close(proc);
}

// Sends SIGKILL to every child of this process. A process whose parent ends
// is handed to this one (it is a subreaper), so a round after each death
// reaches every process the command ever started, however it detached. With
// `left`, the children still alive are named there ("process 12 (name) of
// user name", joined by "; "). False when no child is left alive.
bool kill_children(FixedText* left) {
  const pid_t self = ::getpid();
  bool any = false;
  for_each_process([&](int proc, pid_t pid, const char* name, const ProcessStat& stat) {
    if (stat.parent != self || stat.state == 'Z') return;
    ::kill(pid, SIGKILL);
    any = true;
    if (left == nullptr) return;
    if (left->size > 0) left->add("; ");
    left->add("process ");
    left->add(name);
    left->add(" (");
    left->add(stat.name);
    left->add(") of user ");
    add_user_of(*left, proc, name);
  });
  return any;
}

long ms_since(const timespec& began) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1000000;
}

// The watcher's life after it has forked the command: it reaps what ends,
// sends the command's wait status to the call, and kills everything it
// watches when the call asks or goes, or when the parent process goes. It ends
// once nothing of the command is left; what it may not kill (another user's
// process) or what does not die (a process stuck in the kernel) it names to
// the call after a while, and keeps trying, ever more rarely.
[[noreturn]] void watch(pid_t command) {
  sigset_t child_set;
  ::sigemptyset(&child_set);
  ::sigaddset(&child_set, SIGCHLD);
  // SIGCHLD is blocked (every signal is), so none is lost before this exists.
  int child_fd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
  bool lifeline_open = true;
  bool control_open = true;
  bool killing = false;
  bool reaped_command = false;
  bool left_reported = false;
  timespec kill_began{};
  int kill_pause_ms = kFirstKillPauseMs;
  auto start_killing = [&] {
    if (killing) return;
    killing = true;
    ::clock_gettime(CLOCK_MONOTONIC, &kill_began);
  };
  while (true) {
    int status = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended != command) continue;
      reaped_command = true;
      send_report(kWatchStatus, kReportStatus, &status, sizeof status);
    }
    if (ended < 0 && errno == ECHILD) ::_exit(0);
    int wait_ms = child_fd < 0 ? kFirstKillPauseMs : -1;
    if (killing) {
      // The command's number is still taken while it is unreaped, so its
      // group cannot be someone else's: one kill ends the group at once.
      if (!reaped_command) ::kill(-command, SIGKILL);
      const long killing_ms = ms_since(kill_began);
      const bool report = !left_reported && killing_ms >= kLeftReportAfterMs;
      static FixedText left;
      left.size = 0;
      kill_children(report ? &left : nullptr);
      if (report) {
        left_reported = true;
        if (left.size > 0) send_report(kWatchStatus, kReportLeft, left.bytes, left.size);
      }
      wait_ms = kill_pause_ms;
      kill_pause_ms = std::min(kill_pause_ms * 2, kLongestKillPauseMs);
      if (!left_reported) wait_ms = static_cast<int>(std::min<long>(wait_ms, kLeftReportAfterMs - killing_ms + 1));
      wait_ms = std::max(wait_ms, 1);
    }
    pollfd fds[3];
    nfds_t count = 0;
    // A hung-up descriptor stays readable for good: once heard, it leaves the set.
    int lifeline_at = lifeline_open ? static_cast<int>(count) : -1;
    if (lifeline_open) fds[count++] = {kWatchLifeline, POLLIN, 0};
    int control_at = control_open ? static_cast<int>(count) : -1;
    if (control_open) fds[count++] = {kWatchControl, POLLIN, 0};
    int child_at = child_fd >= 0 ? static_cast<int>(count) : -1;
    if (child_fd >= 0) fds[count++] = {child_fd, POLLIN, 0};
    int ready = ::poll(fds, count, wait_ms);
    if (ready <= 0) continue;
    if (lifeline_at >= 0 && fds[lifeline_at].revents != 0) {
      start_killing();
      ::close(kWatchLifeline);
      lifeline_open = false;
    }
    if (control_at >= 0 && fds[control_at].revents != 0) {
      char word = 0;
      ssize_t got = ::read(kWatchControl, &word, 1);
      if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
        if (got != 1 || word != kLeaveRunning) start_killing();
        ::close(kWatchControl);
        control_open = false;
      }
    }
    if (child_at >= 0 && fds[child_at].revents != 0) {
      signalfd_siginfo info;
      while (::read(child_fd, &info, sizeof info) > 0) {
      }
    }
  }
}

void restore_default_action(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

void mark_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Walks a descriptor folder with raw getdents64, as opendir would allocate.
// False when the folder cannot be read to its end.
bool mark_listed_close_on_exec(int lowest, const char* fd_dir) {
  if (fd_dir == nullptr) return false;
  int dir = ::open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // A linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
  constexpr std::size_t kReclenAt = 16;
  constexpr std::size_t kNameAt = 19;
  alignas(8) char buf[2048];
  bool complete = true;
  while (true) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    for (long at = 0; at < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + kReclenAt, sizeof reclen);
      if (reclen == 0) break;
      int fd = parse_decimal(buf + at + kNameAt);
      if (fd >= lowest && fd != dir) mark_close_on_exec(fd);
      at += reclen;
    }
  }
  ::close(dir);
  return complete;
}

}  // namespace

[[noreturn]] void child_fail(int report_fd, const char* call, int errnum) {
  ChildReport report{};
  report.errnum = errnum;
  if (call != nullptr) {
    for (std::size_t i = 0; i + 1 < sizeof report.call && call[i] != '\0'; ++i) report.call[i] = call[i];
  }
  ssize_t ignored = ::write(report_fd, &report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

// Only async-signal-safe calls from here to exec: a caller forked from a
// program with other threads, one of which may hold the allocator's lock.
[[noreturn]] void run_child(const ChildStart& start) {
  const int report_fd = start.report_fd;
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  restore_default_action(SIGPIPE);
  restore_default_action(SIGXFSZ);

  // Move every source out of 0..2 first so that installing one cannot
  // overwrite another.
  int sources[3] = {start.stdin_fd, start.stdout_fd, start.stderr_fd};
  for (int& fd : sources) {
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) child_fail(report_fd, "dup", errno);
      fd = moved;
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (!install_std_fd(sources[target], target)) child_fail(report_fd, "dup2", errno);
  }
  if (start.working_dir != nullptr && ::chdir(start.working_dir) != 0) child_fail(report_fd, nullptr, errno);
  if (start.new_session && ::setsid() < 0) child_fail(report_fd, "setsid", errno);
  if (start.umask >= 0) ::umask(static_cast<mode_t>(start.umask));
  for (std::size_t i = 0; i < start.limit_count; ++i) {
    const rlimit value{start.limits[i].soft, start.limits[i].hard};
    if (::setrlimit(start.limits[i].resource, &value) != 0) child_fail(report_fd, "setrlimit", errno);
  }
  if (start.hook != nullptr) {
    ChildHookResult status = start.hook(start.hook_context);
    if (status.failed_call != nullptr) child_fail(report_fd, status.failed_call, status.errnum);
  }
  // A new session already leads a group of its own.
  if (::getpgid(0) != ::getpid() && ::setpgid(0, 0) != 0) child_fail(report_fd, "setpgid", errno);
  // Everything the parent left open above 2 goes at exec; the report pipe
  // stays open until then so that an exec failure can still be told.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    mark_close_on_exec_from(3, "/proc/self/fd", start.fd_scan_limit);
  }
  if (start.status_fd >= 0) {
    pid_t self = ::getpid();
    send_report(start.status_fd, kReportPid, &self, sizeof self);
  }
  ::execve(start.path, start.argv, start.envp);
  child_fail(report_fd, nullptr, errno);
}

// The child of a call whose command must end with this process. It forks the
// watcher and ends at once, so that the watcher, which lives as long as
// anything of the command does, is no child of this process left to reap.
// The watcher leaves this process's session and group (a terminal's ^C or a
// kill of the group must not end it before what it watches), blocks every
// signal that can be blocked (the command's own, sent to its parent, among
// them), becomes the subreaper of everything below it, and forks the command,
// which makes a session or a group of its own that the watcher stays out of.
[[noreturn]] void start_watched(const ChildStart& start, int lifeline, int control, int status) {
  const int report_fd = start.report_fd;
  pid_t watcher = ::fork();
  if (watcher < 0) child_fail(report_fd, "fork", errno);
  if (watcher > 0) ::_exit(0);
  ::setsid();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_fail(report_fd, "prctl", errno);
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // A parent that ignores SIGCHLD would have its children reaped unseen.
  restore_default_action(SIGCHLD);
  pid_t command = ::fork();
  if (command < 0) child_fail(report_fd, "fork", errno);
  if (command == 0) {
    ChildStart command_start = start;
    command_start.status_fd = status;
    run_child(command_start);
  }

  // Whatever else the fork copied (the command's pipes, the exec report,
  // pipes of other calls caught mid-start, the lifeline's write end) must
  // close when its real holders close it, not when the watcher ends.
  int keep[3] = {lifeline, control, status};
  for (int& fd : keep) {
    if (fd < 3) fd = ::fcntl(fd, F_DUPFD, 3);
  }
  for (int target = 0; target < 3; ++target) {
    if (keep[target] < 0 || ::dup2(keep[target], target) != target) {
      int err = errno;
      ::kill(command, SIGKILL);
      child_fail(report_fd, "dup2", err);
    }
  }
  close_from_three(start.fd_scan_limit);
  watch(command);
}

void kill_session_and_group(pid_t leader) {
  if (leader <= 0) return;
  ::kill(-leader, SIGKILL);
  // A process may be mid-fork while the first round looks: a few more rounds
  // catch its child, as long as anything of the session is found.
  for (int round = 0; round < 5; ++round) {
    bool found = false;
    for_each_process([&](int, pid_t pid, const char*, const ProcessStat& stat) {
      if (stat.session != leader || stat.state == 'Z') return;
      ::kill(pid, SIGKILL);
      found = true;
    });
    if (!found) return;
    ::usleep(10000);
  }
}

int parse_decimal(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (std::numeric_limits<int>::max() - 9) / 10) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

void mark_close_on_exec_from(int lowest, const char* fd_dir, int scan_limit) {
  if (mark_listed_close_on_exec(lowest, fd_dir)) return;
  for (int fd = lowest; fd < scan_limit; ++fd) mark_close_on_exec(fd);
}

}  // namespace tarnbeck::base::process_detail
