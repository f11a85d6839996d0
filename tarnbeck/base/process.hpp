#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tarnbeck/base/cancellation.hpp"

namespace tarnbeck::base {

// What a child hook reports back. A hook runs between fork and exec, where
// nothing may allocate, so a failure is only the failing call's name (a string
// literal) and its errno; the parent turns it into "<call> failed: <os error>".
struct ChildHookStatus {
  const char* failed_call = nullptr;  // nullptr: the hook succeeded
  int errnum = 0;
};

// Runs in the child after its standard streams and working folder are set and
// before exec. It must only make async-signal-safe calls.
using ChildHook = std::function<ChildHookStatus()>;

struct ResourceLimit {
  int resource;  // RLIMIT_*
  rlim_t soft;
  rlim_t hard;
};

// What the child sets up before exec, as data, in this order after its
// working folder: a session of its own, the file mode mask, the limits. A
// command that must end with this process is started by a program of its
// own, so this is the only set-up it can have.
struct ChildSetup {
  bool new_session = false;
  std::optional<mode_t> umask;
  std::vector<ResourceLimit> limits;
};

struct ProcessOptions {
  // A path, or a bare name looked up before fork in the PATH the child will
  // have: the one in `env` ("/usr/bin:/bin" when `env` has none), else the parent's.
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // "NAME=value" entries replacing the inherited environment; nullopt inherits.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> working_dir;
  // Bytes fed to standard input, which is then closed; nullopt gives the null device.
  std::optional<std::string> stdin_data;
  ChildSetup setup;
  // Runs after `setup`; refused with end_with_this_process.
  ChildHook child_hook;
  // Wall-clock limit; nullopt waits for as long as the child runs.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // Cancelling it ends the wait at once.
  std::optional<CancellationToken> cancellation;
  // Bytes of each output stream kept; the rest is read and dropped so that the
  // child never blocks on a full pipe.
  std::size_t max_stdout_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_stderr_bytes = std::numeric_limits<std::size_t>::max();
  // Ties every process the program starts to the life of this process: when
  // this process ends, however it ends (SIGKILL and crashes included), they
  // are killed, however they detached (a session or a group of their own, a
  // double fork). A small watcher, outside this process's session and group
  // and outside the program's, stands beside the program: every process of
  // the program that loses its parent is handed to it. The watcher is a
  // program of its own (tarnbeck_command_watcher, beside this program or in
  // ../lib/tarnbeck/ from it), started with posix_spawn, so that a command's
  // start copies nothing of this process's memory; the set-up is then only
  // `setup`, and a child hook is refused. The program still
  // leads its own group (and its session, when the hook makes one), so its
  // signals to its group reach its own processes only and its result stays
  // its own. A timeout, a cancel or an exception kills them all as well; a
  // job the program leaves running when it returns runs on until this
  // process ends.
  bool end_with_this_process = false;
};

struct ProcessResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;    // set when the child exited normally
  std::optional<int> term_signal;  // set when a signal ended it
  bool timed_out = false;
  bool cancelled = false;
  // After a timeout or a cancel of a command that must end with this
  // process: the processes of the command that could not be ended within a
  // few seconds ("process 12 (name) of user name", joined by "; "), such as
  // another user's or one stuck in the kernel; empty when all ended. The
  // watcher goes on trying to end them.
  std::string left_running;
};

// Starts the program in a process group of its own and waits for it to exit
// and for both output streams to close. On timeout or cancellation the whole
// group is killed and the child reaped; the output read up to then is kept.
// The timeout and the token hold from the start, including the wait for the
// child to reach exec, and a token already cancelled starts nothing (the result
// is only `cancelled`). The group is killed and reaped as well when the call is
// left by an exception.
// Throws Error when the program cannot be started: the OS error of the lookup
// or of exec, or "<call> failed: <os error>" from the child hook. A command
// that must end with this process ends the call at once with "The command's
// watcher ended without its result" when its watcher is killed; its group and
// its session, both numbered as the command, are killed then.
ProcessResult run_process(const ProcessOptions& options);

// The path a bare program name resolves to in a PATH value, as exec would use
// it; nullopt when no executable file is found.
std::optional<std::string> resolve_program(const std::string& program, const std::string& path_value);

namespace process_detail {

// Marks every descriptor numbered `lowest` or above close-on-exec without
// close_range, which older kernels (and some seccomp filters) refuse: by
// walking the descriptor folder `fd_dir` ("/proc/self/fd"), or, when that
// cannot be read, by trying every number below `scan_limit`. It makes only
// async-signal-safe calls, so it may run between fork and exec. run_process
// falls back to it by itself; it is reachable here so that the fallback can be
// driven directly.
void mark_close_on_exec_from(int lowest, const char* fd_dir, int scan_limit);

}  // namespace process_detail

}  // namespace tarnbeck::base
