#include "tarnbeck/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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

// Closes every descriptor but `keep`: without close_range, each number below
// `scan_limit` is tried.
void close_all_but(int keep, int scan_limit) {
  bool closed = (keep == 0 || ::close_range(0, static_cast<unsigned>(keep) - 1, 0) == 0) &&
                ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
  if (closed) return;
  for (int fd = 0; fd < scan_limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Ends this process the way the program ended: with its exit status, or by
// its signal (with no handler in the way and no core file of this copy of
// the parent).
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// In the child, once it leads its group: forks the program's process off and
// returns in it. This process stays behind as the supervisor: it waits for
// the program and then ends as it did, or kills the whole group, the program
// and itself, as soon as the lifeline says that the parent is gone. A death
// signal could not do this: it fires when the forking thread ends rather than
// the process, and reaches only the one process it is set on.
void split_off_supervisor(int report_fd, int lifeline, int fd_scan_limit) {
  pid_t program = ::fork();
  if (program < 0) child_fail(report_fd, "fork", errno);
  if (program == 0) return;

  // Whatever else the fork copied (the program's pipes, the exec report,
  // pipes of other calls caught mid-start, the lifeline's write end) must
  // close when its real holders close it, not when the program ends.
  close_all_but(lifeline, fd_scan_limit);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  while (true) {
    pollfd fds[2] = {{lifeline, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd the program's end is noticed by asking now and then.
    int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 50);
    if (ready > 0 && fds[0].revents != 0) ::kill(0, SIGKILL);
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) == program) end_as(status);
  }
}

// Only async-signal-safe calls from here to exec: the parent may have other
// threads, and one of them may hold the allocator's lock at the fork.
[[noreturn]] void run_child(int stdin_fd, int stdout_fd, int stderr_fd, int report_fd, const char* working_dir,
                            const ChildHook& hook, int lifeline, int fd_scan_limit, const char* path,
                            char* const* argv, char* const* envp) {
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGXFSZ, &dfl, nullptr);

  // Move every source out of 0..2 first so that installing one cannot
  // overwrite another.
  int sources[3] = {stdin_fd, stdout_fd, stderr_fd};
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
  if (working_dir != nullptr && ::chdir(working_dir) != 0) child_fail(report_fd, nullptr, errno);
  if (hook) {
    ChildHookStatus status = hook();
    if (status.failed_call != nullptr) child_fail(report_fd, status.failed_call, status.errnum);
  }
  // The hook may have made a session of its own, which already leads a group.
  if (::getpgid(0) != ::getpid() && ::setpgid(0, 0) != 0) child_fail(report_fd, "setpgid", errno);
  if (lifeline >= 0) split_off_supervisor(report_fd, lifeline, fd_scan_limit);
  // Everything the parent left open above 2 goes at exec; the report pipe
  // stays open until then so that an exec failure can still be told.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    process_detail::mark_close_on_exec_from(3, "/proc/self/fd", fd_scan_limit);
  }
  ::execve(path, argv, envp);
  child_fail(report_fd, nullptr, errno);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Kills and reaps the child unless the call got as far as reaping it itself,
// so that no exit path leaves a running group or a zombie behind.
//
// The child is reaped only once its group has no more use for a kill. While it
// is an unreaped zombie its pid stays taken, and so does the group id that is
// the same number; reaped early, both could be handed to an unrelated process
// before a timeout sends its kill to "the group".
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (reaped_) return;
    kill_group();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  void kill_group() const {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    // Before the child has made its group, only the child itself can be hit.
    ::kill(pid_, SIGKILL);
  }
  // Whether the child was last seen to have exited.
  bool exited() const { return exited_; }
  // Asks whether the child has exited, without reaping it.
  bool check_exited() {
    if (exited_) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) throw Error::last_os_error();
    }
    exited_ = info.si_pid != 0;
    return exited_;
  }
  // Blocks until the child has exited; only called once it has or was killed.
  int reap() {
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

 private:
  pid_t pid_;
  bool exited_ = false;
  bool reaped_ = false;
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

// A descriptor number spelled in decimal, or -1 for any other name ("." and "..").
int parse_fd_name(const char* name) {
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
      int fd = parse_fd_name(buf + at + kNameAt);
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
  int lifeline = options.end_with_this_process ? lifeline_read_end() : -1;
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
    run_child(stdin_child.get(), out.write.get(), err.write.get(), report.write.get(), working_dir, options.child_hook,
              lifeline, fd_scan_limit, resolved->c_str(), argv.data(), env_ptr);
  }
  ChildGuard child(pid);
  stdin_child.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();

  // Without a pidfd (older kernels) the child's exit can only be noticed by asking.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
    if (!pidfd && !child.exited()) ms = ms < 0 ? 10 : std::min(ms, 10);
    return ms;
  };
  auto finish_killed = [&] {
    child.kill_group();
    record_status(result, child.reap());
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
    pollfd fds[3] = {{report.read.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int ready = ::poll(fds, pidfd ? 3 : 2, poll_timeout_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    bool child_may_have_exited = !pidfd || fds[2].revents != 0;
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
    if (pidfd && !child.exited()) { idx_pid = static_cast<int>(count); fds[count++] = {pidfd.get(), POLLIN, 0}; }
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
    if ((idx_pid >= 0 && fds[idx_pid].revents != 0) || !pidfd) {
      if (child.check_exited()) stdin_parent.reset();
    }
  }
  record_status(result, child.reap());
  return result;
}

}  // namespace tarnbeck::base
