#include "tarnbeck/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/file_io.hpp"
#include "tarnbeck/base/process_watcher.hpp"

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

using process_detail::ChildReport;
using process_detail::kKillAll;
using process_detail::kLeaveRunning;
using process_detail::kLeftTextRoom;
using process_detail::kReportLeft;
using process_detail::kReportPid;
using process_detail::kReportStatus;

// How long a call waits, after its kill, for the processes of its command to
// end; the watcher names those it cannot end a little before that.
constexpr auto kKillWait = std::chrono::milliseconds(2500);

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
  // lets what the command left behind run on. The starter is reaped at the
  // end of the call, not before the command can start: by then it is long
  // gone, and the wait costs nothing.
  CommandWatch(pid_t starter, UniqueFd status, UniqueFd control)
      : fd_(std::move(status)), control_(std::move(control)), starter_(starter) {
    set_nonblocking(fd_.get());
  }
  CommandWatch(const CommandWatch&) = delete;
  CommandWatch& operator=(const CommandWatch&) = delete;
  ~CommandWatch() {
    reap_starter();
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
      reap_starter();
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
    reap_starter();
    reaped_ = true;
    process_detail::kill_session_and_group(command_pid_);
  }

 private:
  void reap_starter() {
    if (starter_ <= 0) return;
    int ignored = 0;
    while (::waitpid(starter_, &ignored, 0) < 0 && errno == EINTR) {
    }
    starter_ = -1;
  }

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
  pid_t starter_ = -1;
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

// The descriptor numbers the fallback close step tries when no descriptor
// folder can be read. Taken in the parent, because a child hook may lower the
// limit below descriptors that are already open.
int descriptor_scan_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
}

// The watcher program: beside this program (a build, or a folder holding
// both), under ../lib/tarnbeck/ from it once installed, or where the build
// made it (for the tests and benchmarks, which live elsewhere in the build).
const std::string& watcher_program() {
  static const std::string found = [] {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      candidates.push_back(self.parent_path() / process_detail::kWatcherProgramName);
      candidates.push_back(self.parent_path() / ".." / "lib" / "tarnbeck" / process_detail::kWatcherProgramName);
    }
#ifdef TARNBECK_COMMAND_WATCHER_BUILD_PATH
    candidates.emplace_back(TARNBECK_COMMAND_WATCHER_BUILD_PATH);
#endif
    for (const fs::path& candidate : candidates) {
      if (is_executable_file(candidate.string())) return candidate.lexically_normal().string();
    }
    return std::string();
  }();
  return found;
}

std::string limits_argument(const std::vector<ResourceLimit>& limits) {
  if (limits.empty()) return "-";
  std::string out;
  for (const ResourceLimit& l : limits) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}:{}", l.resource, static_cast<unsigned long long>(l.soft),
                       static_cast<unsigned long long>(l.hard));
  }
  return out;
}

// Starts the watcher program with `fds` as its first descriptors. posix_spawn
// starts it without copying this process's memory (the child shares it until
// exec), which is what makes a command cheap to start from a large program.
pid_t spawn_watcher(const std::vector<std::string>& args, char* const* envp,
                    const std::array<int, process_detail::kWatcherFdCount>& fds) {
  const std::string& program = watcher_program();
  if (program.empty()) {
    throw Error(fmt::format("Cannot find the command watcher program '{}' beside this program",
                            process_detail::kWatcherProgramName),
                ErrorKind::kNotFound);
  }
  // Moved above every target number first, so that placing one cannot
  // overwrite another that is still to be placed.
  std::array<UniqueFd, process_detail::kWatcherFdCount> high;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    high[i].reset(::fcntl(fds[i], F_DUPFD_CLOEXEC, process_detail::kWatcherFdCount));
    if (!high[i]) throw Error::last_os_error();
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (std::size_t i = 0; i < high.size(); ++i) {
    ::posix_spawn_file_actions_adddup2(&actions, high[i].get(), static_cast<int>(i));
  }
  // Whatever another thread opened without close-on-exec stays out.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, process_detail::kWatcherFdCount);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  pid_t pid = -1;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (failed != 0) {
    throw Error(fmt::format("Start the command watcher '{}': {}", program, os_error_text(failed)),
                error_kind_from_errno(failed));
  }
  return pid;
}

}  // namespace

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
  // The watcher is a program of its own: nothing of this process reaches the
  // command's start but data.
  if (watched && options.child_hook) {
    throw Error("A command that must end with this process takes its set-up as data, not as a child hook",
                ErrorKind::kInvalidInput);
  }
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
  pid_t pid = -1;
  if (watched) {
    std::vector<std::string> args = {
        std::to_string(fd_scan_limit),
        options.setup.new_session ? "s" : "-",
        options.setup.umask ? fmt::format("{:o}", *options.setup.umask) : "-",
        limits_argument(options.setup.limits),
        working_dir != nullptr ? fmt::format("+{}", working_dir) : "-",
        *resolved,
    };
    args.insert(args.end(), argv_strings.begin(), argv_strings.end());
    pid = spawn_watcher(args, env_ptr,
                        {stdin_child.get(), out.write.get(), err.write.get(), report.write.get(), lifeline,
                         control_child.get(), status.write.get()});
  } else {
    std::vector<process_detail::ChildLimit> limits;
    for (const ResourceLimit& l : options.setup.limits) limits.push_back({l.resource, l.soft, l.hard});
    process_detail::ChildStart start;
    start.stdin_fd = stdin_child.get();
    start.stdout_fd = out.write.get();
    start.stderr_fd = err.write.get();
    start.report_fd = report.write.get();
    start.working_dir = working_dir;
    start.new_session = options.setup.new_session;
    start.umask = options.setup.umask ? static_cast<int>(*options.setup.umask) : -1;
    start.limits = limits.data();
    start.limit_count = limits.size();
    if (options.child_hook) {
      start.hook = [](const void* context) {
        ChildHookStatus status = (*static_cast<const ChildHook*>(context))();
        return process_detail::ChildHookResult{status.failed_call, status.errnum};
      };
      start.hook_context = &options.child_hook;
    }
    start.fd_scan_limit = fd_scan_limit;
    start.path = resolved->c_str();
    start.argv = argv.data();
    start.envp = env_ptr;
    pid = ::fork();
    if (pid < 0) throw Error::last_os_error();
    if (pid == 0) process_detail::run_child(start);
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
