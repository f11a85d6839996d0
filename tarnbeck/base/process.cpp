#include "tarnbeck/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/file_io.hpp"

extern char** environ;

namespace tarnbeck::base {

namespace {

constexpr std::size_t kReadChunk = 8192;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw Error::last_os_error();
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the child writes to the parent when it cannot reach exec. An empty
// call name means exec itself failed.
struct ChildReport {
  int errnum;
  char call[32];
};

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

// Puts src on target for the exec'd program. dup2 onto itself would keep the
// close-on-exec flag, so that case clears it instead.
bool install_std_fd(int src, int target) {
  if (src == target) {
    int flags = ::fcntl(src, F_GETFD);
    return flags >= 0 && ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(src, target) == target;
}

// The read end of a pipe whose write end only this process holds, never
// closed: once this process is gone, however it went, the read end reports
// end of file. Both ends are close-on-exec. A process forked from this one
// without exec inherits the pipe and would keep the parent's alive, so each
// process makes its own the first time it asks, and drops what it inherited.
int lifeline_read_end() {
  struct Lifeline {
    int read = -1;
    int write = -1;
    pid_t owner = 0;
  };
  static std::mutex mutex;
  static Lifeline lifeline;
  std::lock_guard lock(mutex);
  if (lifeline.owner != ::getpid()) {
    if (lifeline.read >= 0) ::close(lifeline.read);
    if (lifeline.write >= 0) ::close(lifeline.write);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::last_os_error();
    lifeline = {fds[0], fds[1], ::getpid()};
  }
  return lifeline.read;
}

// Closes every descriptor numbered 3 or above: without close_range, each
// number below `scan_limit` is tried.
void close_from_three(int scan_limit) {
  if (::close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < scan_limit; ++fd) ::close(fd);
}

// A number spelled in decimal (a descriptor's or a process's), or -1 for any
// other name ("." and "..").
int parse_decimal(const char* name);

// Where the watcher keeps the three descriptors it lives by.
constexpr int kWatchLifeline = 0;  // the lifeline's read end: end of file once the parent is gone
constexpr int kWatchControl = 1;   // the call's end of the control socket
constexpr int kWatchStatus = 2;    // where the watcher's reports to the call go
// Sent over the control socket when the call ends with the command's own
// exit: what the command left running may go on. Anything else, a kill
// request or the socket's close without it, ends every process of the command.
constexpr char kLeaveRunning = 'd';
constexpr char kKillAll = 'k';
// Reports to the call, each one write of a tag and its body, short enough for
// the pipe to take whole: the command's process id, which the command sends
// itself before exec (so that a command that kills its watcher at once is
// still known), then, from the watcher, the command's wait status and, when
// some of its processes cannot be ended, who they are.
constexpr char kReportPid = 'p';
constexpr char kReportStatus = 's';
constexpr char kReportLeft = 'u';
constexpr std::size_t kLeftTextRoom = 3000;
// How long the watcher tries to end everything before it tells the call what
// it cannot end; the call gives up on its own a little later.
constexpr long kLeftReportAfterMs = 1500;
constexpr auto kKillWait = std::chrono::milliseconds(2500);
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

// The stat line of process `pid_name` (its decimal id) under /proc; false
// when it cannot be read.
bool read_process_stat(int proc_fd, const char* pid_name, ProcessStat& out) {
  char path[32];
  std::size_t n = 0;
  for (; pid_name[n] != '\0' && n < 16; ++n) path[n] = pid_name[n];
  const char kStat[] = "/stat";
  for (std::size_t i = 0; i < sizeof kStat; ++i) path[n + i] = kStat[i];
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
  std::size_t n = 0;
  for (; pid_name[n] != '\0' && n < 16; ++n) path[n] = pid_name[n];
  const char kStatus[] = "/status";
  for (std::size_t i = 0; i < sizeof kStatus; ++i) path[n + i] = kStatus[i];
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

// Calls `each(pid, name, stat)` for every process under /proc.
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

// Only async-signal-safe calls from here to exec: the parent may have other
// threads, and one of them may hold the allocator's lock at the fork.
// Everything the child needs to reach exec, gathered before the fork.
struct ChildStart {
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;
  const char* working_dir;
  const ChildHook* hook;
  int fd_scan_limit;
  const char* path;
  char* const* argv;
  char* const* envp;
  int status_fd = -1;  // a watched command's report pipe to the call
};

void restore_default_action(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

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
  if (*start.hook) {
    ChildHookStatus status = (*start.hook)();
    if (status.failed_call != nullptr) child_fail(report_fd, status.failed_call, status.errnum);
  }
  // The hook may have made a session of its own, which already leads a group.
  if (::getpgid(0) != ::getpid() && ::setpgid(0, 0) != 0) child_fail(report_fd, "setpgid", errno);
  // Everything the parent left open above 2 goes at exec; the report pipe
  // stays open until then so that an exec failure can still be told.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    process_detail::mark_close_on_exec_from(3, "/proc/self/fd", start.fd_scan_limit);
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

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What a call waits on for its command's end: the child itself, or, for a
// command that must end with this process, the watcher's reports about it.
// Either way the command and what it started are killed and the end waited
// for unless the call got as far as that itself, so that no exit path leaves a
// running command or a zombie behind. A watched command's processes that
// cannot be ended hold the call for a bounded time only.
class CommandWatch {
 public:
  // The child is the command. It is reaped only once its group has no more
  // use for a kill: while it is an unreaped zombie its pid stays taken, and
  // so does the group id that is the same number; reaped early, both could
  // be handed to an unrelated process before a timeout sends its kill to
  // "the group".
  explicit CommandWatch(pid_t child) : pid_(child), fd_(static_cast<int>(::syscall(SYS_pidfd_open, child, 0))) {}
  // The child only starts the watcher and ends at once; the command's end
  // comes as its wait status on `status`, and `control` asks for the kill or
  // lets what the command left behind run on.
  CommandWatch(pid_t starter, UniqueFd status, UniqueFd control) : fd_(std::move(status)), control_(std::move(control)) {
    int ignored = 0;
    while (::waitpid(starter, &ignored, 0) < 0 && errno == EINTR) {
    }
    set_nonblocking(fd_.get());
  }
  CommandWatch(const CommandWatch&) = delete;
  CommandWatch& operator=(const CommandWatch&) = delete;
  ~CommandWatch() {
    if (reaped_) return;
    kill_all();
    try {
      reap();
    } catch (const Error&) {
    }
  }

  // Readable when the command may have ended; -1 when that can only be noticed by asking.
  int fd() const { return fd_.get(); }
  bool watched() const { return pid_ < 0; }

  void kill_all() {
    if (reaped_) return;
    if (!watched()) {
      ::kill(-pid_, SIGKILL);
      // Before the child has made its group, only the child itself can be hit.
      ::kill(pid_, SIGKILL);
    } else if (control_ && !kill_sent_) {
      kill_sent_ = true;
      kill_deadline_ = std::chrono::steady_clock::now() + kKillWait;
      ::send(control_.get(), &kKillAll, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  // Whether the command was last seen to have exited.
  bool exited() const { return exited_; }
  // Asks whether the command has exited, without reaping it.
  bool check_exited() {
    if (exited_) return true;
    if (watched()) {
      read_reports(false);
      return exited_;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) throw Error::last_os_error();
    }
    exited_ = info.si_pid != 0;
    return exited_;
  }
  // The command's wait status, waiting for it; only called once it has
  // exited or was killed. After a kill of a watched command it also waits
  // until every process the command started is gone, or until the watcher
  // names those it cannot end, or a little longer at most. Without a status
  // (the watcher was killed, or the command could not be ended) nullopt.
  std::optional<int> reap() {
    if (watched()) {
      read_reports(kill_sent_);
      reaped_ = true;
      if (control_ && !kill_sent_) ::send(control_.get(), &kLeaveRunning, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      control_.reset();
      fd_.reset();
      return status_;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        reaped_ = true;
        throw Error::last_os_error();
      }
    }
    reaped_ = true;
    exited_ = true;
    return status;
  }
  // The watcher ended without a word about the command: something killed it.
  bool watcher_lost() const { return watched() && exited_ && !status_ && !fd_open_; }
  // What the watcher could not end, as it named it; empty when everything ended.
  const std::string& left_running() const { return left_; }

  // Ends what can still be found of a command whose watcher is gone: its
  // group and its session, both numbered as the command itself. A process
  // that left both is out of reach.
  void end_lost_command() {
    reaped_ = true;
    if (command_pid_ <= 0) return;
    ::kill(-command_pid_, SIGKILL);
    for (int round = 0; round < 5; ++round) {
      bool found = false;
      for_each_process([&](int, pid_t pid, const char*, const ProcessStat& stat) {
        if (stat.session != command_pid_ || stat.state == 'Z') return;
        ::kill(pid, SIGKILL);
        found = true;
      });
      if (!found) return;
      ::usleep(10000);
    }
  }

 private:
  // Takes in what the watcher sent: the command's id, its wait status and
  // what could not be ended, then the end of the pipe once the watcher is
  // gone. `to_end` waits for that end, or for the name of what could not be
  // ended, or for the kill's deadline.
  void read_reports(bool to_end) {
    while (fd_open_) {
      char bytes[1 + kLeftTextRoom];
      ssize_t n = ::read(fd_.get(), bytes, sizeof bytes);
      if (n > 0) {
        pending_.append(bytes, static_cast<std::size_t>(n));
        take_reports();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // The watcher is gone, with or without a word about the command.
        fd_open_ = false;
        exited_ = true;
        return;
      }
      if (!to_end) return;
      if (!left_.empty()) return;
      auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(kill_deadline_ - std::chrono::steady_clock::now()).count();
      if (left_ms <= 0) {
        if (left_.empty()) left_ = "processes of the command that did not end in time";
        return;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left_ms));
    }
  }

  // Each report is one write, so the pipe hands it over whole; a read may
  // still end inside the next one.
  void take_reports() {
    std::size_t at = 0;
    while (at < pending_.size()) {
      const char tag = pending_[at];
      if (tag == kReportPid || tag == kReportStatus) {
        if (pending_.size() - at < 1 + sizeof(int)) break;
        int value = 0;
        std::memcpy(&value, pending_.data() + at + 1, sizeof value);
        at += 1 + sizeof(int);
        if (tag == kReportPid) {
          command_pid_ = value;
        } else if (!status_) {
          status_ = value;
          exited_ = true;
        }
      } else if (tag == kReportLeft) {
        std::size_t end = pending_.find('\0', at);
        if (end == std::string::npos) break;
        left_ = pending_.substr(at + 1, end - at - 1);
        at = end + 1;
      } else {
        at = pending_.size();
      }
    }
    pending_.erase(0, at);
  }

  pid_t pid_ = -1;
  UniqueFd fd_;
  UniqueFd control_;
  bool fd_open_ = true;
  bool exited_ = false;
  bool reaped_ = false;
  bool kill_sent_ = false;
  std::chrono::steady_clock::time_point kill_deadline_;
  std::string pending_;
  pid_t command_pid_ = -1;
  std::optional<int> status_;
  std::string left_;
};

// Writes to a pipe whose reader has gone raise SIGPIPE, which would end the
// whole program. It is held blocked on this thread while standard input is
// fed, and a SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_set;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe_set;
      ::sigemptyset(&pipe_set);
      ::sigaddset(&pipe_set, SIGPIPE);
      struct timespec zero{};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

struct OutputStream {
  UniqueFd fd;
  std::string* out;
  std::size_t cap;
};

// Reads what the pipe has now; false at end of file.
bool read_available(OutputStream& stream) {
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(stream.fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t held = stream.out->size();
      if (held < stream.cap) stream.out->append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), stream.cap - held));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw Error::last_os_error();
  }
}

void record_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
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

// The descriptor numbers the fallback close step tries when no descriptor
// folder can be read. Taken in the parent, because a child hook may lower the
// limit below descriptors that are already open.
int descriptor_scan_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
}

}  // namespace

namespace process_detail {

void mark_close_on_exec_from(int lowest, const char* fd_dir, int scan_limit) {
  if (mark_listed_close_on_exec(lowest, fd_dir)) return;
  for (int fd = lowest; fd < scan_limit; ++fd) mark_close_on_exec(fd);
}

}  // namespace process_detail

std::optional<std::string> resolve_program(const std::string& program, const std::string& path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    // An empty entry means the current folder, as exec treats it.
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProcessResult run_process(const ProcessOptions& options) {
  std::string path_value;
  if (options.env) {
    path_value = "/usr/bin:/bin";
    for (const auto& entry : *options.env) {
      if (entry.rfind("PATH=", 0) == 0) path_value = entry.substr(5);
    }
  } else if (const char* p = std::getenv("PATH")) {
    path_value = p;
  }
  std::optional<std::string> resolved = resolve_program(options.program, path_value);
  if (!resolved) throw Error::from_os(ENOENT);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (options.env) {
    env_strings = *options.env;
    envp = c_strings(env_strings);
  }
  char* const* env_ptr = options.env ? envp.data() : environ;

  UniqueFd stdin_child;
  UniqueFd stdin_parent;
  if (options.stdin_data) {
    Pipe p = make_pipe();
    stdin_child = std::move(p.read);
    stdin_parent = std::move(p.write);
  } else {
    stdin_child = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_child) throw Error::last_os_error();
  }
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe report = make_pipe();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw Error::last_os_error();
  const char* working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  int fd_scan_limit = descriptor_scan_limit();
  const bool watched = options.end_with_this_process;
  int lifeline = watched ? lifeline_read_end() : -1;
  Pipe status;
  UniqueFd control_parent;
  UniqueFd control_child;
  if (watched) {
    status = make_pipe();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw Error::last_os_error();
    control_parent.reset(ends[0]);
    control_child.reset(ends[1]);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;

  ProcessResult result;
  if (options.cancellation && options.cancellation->is_cancelled()) {
    result.cancelled = true;
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) throw Error::last_os_error();
  if (pid == 0) {
    ChildStart start{stdin_child.get(), out.write.get(), err.write.get(), report.write.get(),
                     working_dir,       &options.child_hook, fd_scan_limit, resolved->c_str(),
                     argv.data(),       env_ptr};
    if (watched) start_watched(start, lifeline, control_child.get(), status.write.get());
    run_child(start);
  }
  std::optional<CommandWatch> watch;
  if (watched) {
    watch.emplace(pid, std::move(status.read), std::move(control_parent));
  } else {
    watch.emplace(pid);
  }
  CommandWatch& child = *watch;
  status.write.reset();
  control_child.reset();
  stdin_child.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();

  CancellationToken::Registration cancel_registration;
  if (options.cancellation) {
    int wake_fd = wake.get();
    cancel_registration = options.cancellation->on_cancel([wake_fd] {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(wake_fd, &one, sizeof one);
      (void)ignored;
    });
  }

  OutputStream streams[2] = {{std::move(out.read), &result.stdout_bytes, options.max_stdout_bytes},
                             {std::move(err.read), &result.stderr_bytes, options.max_stderr_bytes}};
  for (auto& s : streams) set_nonblocking(s.fd.get());
  set_nonblocking(report.read.get());

  // Records why the call must end now, if it must.
  auto must_stop = [&] {
    if (options.cancellation && options.cancellation->is_cancelled()) {
      result.cancelled = true;
    } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      result.timed_out = true;
    }
    return result.cancelled || result.timed_out;
  };
  auto poll_timeout_ms = [&] {
    int ms = -1;
    if (deadline) {
      // Rounded up so that the wait never wakes just before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    // Without a pidfd (older kernels) the child's exit can only be noticed by asking.
    if (child.fd() < 0 && !child.exited()) ms = ms < 0 ? 10 : std::min(ms, 10);
    return ms;
  };
  // A watcher that ends without the command's result was killed, most
  // likely by the command itself: the call cannot learn more, so it ends
  // now, and ends what it can still find of the command.
  auto end_if_watcher_lost = [&] {
    if (!child.watcher_lost()) return;
    child.end_lost_command();
    throw Error("The command's watcher ended without its result");
  };
  auto finish_killed = [&] {
    child.kill_all();
    if (std::optional<int> status = child.reap()) record_status(result, *status);
    result.left_running = child.left_running();
    // The group is dead, so what it wrote is all in the pipes already.
    for (auto& s : streams) {
      if (s.fd) read_available(s);
    }
    return result;
  };

  // The report pipe closes at exec; by then the child leads its own group, so
  // a kill of the group cannot miss it. A hook or an exec that hangs is still
  // bound by the timeout and the token.
  std::string report_bytes;
  bool exec_settled = false;
  while (!exec_settled) {
    if (must_stop()) return finish_killed();
    pollfd fds[3] = {{report.read.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {child.fd(), POLLIN, 0}};
    int ready = ::poll(fds, child.fd() >= 0 ? 3 : 2, poll_timeout_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    bool child_may_have_exited = child.fd() < 0 || fds[2].revents != 0;
    // A process the hook started may hold the report pipe open past the
    // child's exit, so the exit settles the question as well as the close.
    bool drain_report = fds[0].revents != 0 || (child_may_have_exited && child.check_exited());
    if (!drain_report) continue;
    char buf[sizeof(ChildReport)];
    while (true) {
      ssize_t n = ::read(report.read.get(), buf, sizeof buf);
      if (n > 0) {
        report_bytes.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || child.check_exited()) exec_settled = true;
      break;
    }
    end_if_watcher_lost();
  }
  report.read.reset();
  if (!report_bytes.empty()) {
    ChildReport child_report{};
    std::memcpy(&child_report, report_bytes.data(), std::min(report_bytes.size(), sizeof child_report));
    child_report.call[sizeof child_report.call - 1] = '\0';
    if (child_report.call[0] == '\0') throw Error::from_os(child_report.errnum);
    throw Error(fmt::format("{} failed: {}", child_report.call, os_error_text(child_report.errnum)),
                error_kind_from_errno(child_report.errnum));
  }

  std::optional<SigpipeBlock> sigpipe_block;
  std::size_t stdin_written = 0;
  if (stdin_parent) {
    set_nonblocking(stdin_parent.get());
    sigpipe_block.emplace();
    if (options.stdin_data->empty()) stdin_parent.reset();
  }

  while (!child.exited() || streams[0].fd || streams[1].fd) {
    if (must_stop()) return finish_killed();
    pollfd fds[5];
    nfds_t count = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (streams[0].fd) { idx_out = static_cast<int>(count); fds[count++] = {streams[0].fd.get(), POLLIN, 0}; }
    if (streams[1].fd) { idx_err = static_cast<int>(count); fds[count++] = {streams[1].fd.get(), POLLIN, 0}; }
    if (stdin_parent) { idx_in = static_cast<int>(count); fds[count++] = {stdin_parent.get(), POLLOUT, 0}; }
    // An exited child's pidfd stays readable while it is left unreaped.
    if (child.fd() >= 0 && !child.exited()) { idx_pid = static_cast<int>(count); fds[count++] = {child.fd(), POLLIN, 0}; }
    fds[count++] = {wake.get(), POLLIN, 0};

    int ready = ::poll(fds, count, poll_timeout_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    for (int i : {idx_out, idx_err}) {
      if (i < 0 || fds[i].revents == 0) continue;
      OutputStream& s = streams[i == idx_out ? 0 : 1];
      if (!read_available(s)) s.fd.reset();
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const std::string& data = *options.stdin_data;
      ssize_t n = ::write(stdin_parent.get(), data.data() + stdin_written, data.size() - stdin_written);
      if (n > 0) stdin_written += static_cast<std::size_t>(n);
      // A child that stops reading early is its own business, not a failure.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || stdin_written == data.size()) stdin_parent.reset();
    }
    if ((idx_pid >= 0 && fds[idx_pid].revents != 0) || child.fd() < 0) {
      if (child.check_exited()) stdin_parent.reset();
      end_if_watcher_lost();
    }
  }
  end_if_watcher_lost();
  if (std::optional<int> status = child.reap()) record_status(result, *status);
  return result;
}

}  // namespace tarnbeck::base
