#pragma once

// The pieces of run_process that run in a started process rather than in the
// caller: the child's way to exec, and the command watcher. Both run after a
// fork of a process that may have other threads, so they make only
// async-signal-safe calls and allocate nothing. The watcher is also its own
// small program (command_watcher/main.cpp), started for each command with
// posix_spawn, so that starting a command never copies the caller's memory.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>

namespace tarnbeck::base::process_detail {

// The program's file name, found beside the calling program, under
// ../lib/tarnbeck/ from it once installed, or where the build made it.
inline constexpr const char* kWatcherProgramName = "tarnbeck_command_watcher";

// The descriptors the watcher program starts with: the command's standard
// streams on 0 to 2, then these.
inline constexpr int kWatcherReportFd = 3;    // the exec report pipe (ChildReport)
inline constexpr int kWatcherLifelineFd = 4;  // end of file once the caller is gone
inline constexpr int kWatcherControlFd = 5;   // the call's requests
inline constexpr int kWatcherStatusFd = 6;    // the watcher's reports to the call
inline constexpr int kWatcherFdCount = 7;

// What the child writes to the caller when it cannot reach exec. An empty call
// name means exec itself failed.
struct ChildReport {
  int errnum;
  char call[32];
};

// Sent over the control socket when the call ends with the command's own
// exit: what the command left running may go on. Anything else, a kill
// request or the socket's close without it, ends every process of the command.
inline constexpr char kLeaveRunning = 'd';
inline constexpr char kKillAll = 'k';
// Reports to the call, each one write of a tag and its body, short enough for
// the pipe to take whole: the command's process id, which the command sends
// itself before exec (so that a command that kills its watcher at once is
// still known), then, from the watcher, the command's wait status (an int)
// and, when some of its processes cannot be ended, who they are (text ending
// with a zero byte).
inline constexpr char kReportPid = 'p';
inline constexpr char kReportStatus = 's';
inline constexpr char kReportLeft = 'u';
inline constexpr std::size_t kLeftTextRoom = 3000;

struct ChildLimit {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

struct ChildHookResult {
  const char* failed_call;  // nullptr: success
  int errnum;
};

// Everything the child needs to reach exec, gathered before the fork.
struct ChildStart {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;
  const char* working_dir = nullptr;
  bool new_session = false;
  int umask = -1;  // -1 keeps the inherited one
  const ChildLimit* limits = nullptr;
  std::size_t limit_count = 0;
  ChildHookResult (*hook)(const void* context) = nullptr;
  const void* hook_context = nullptr;
  int fd_scan_limit = 0;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int status_fd = -1;  // a watched command's report pipe to the call
};

[[noreturn]] void child_fail(int report_fd, const char* call, int errnum);

// Sets the child up as `start` says and execs the program; a failure is
// written to the report pipe and the child exits with 127.
[[noreturn]] void run_child(const ChildStart& start);

// The child of a call whose command must end with the caller. It forks the
// watcher and ends at once; the watcher forks the command and watches it.
[[noreturn]] void start_watched(const ChildStart& start, int lifeline, int control, int status);

// Kills the group numbered `leader` and every process of the session of that
// number: what can still be found of a command whose watcher is gone.
void kill_session_and_group(pid_t leader);

// A number spelled in decimal (a descriptor's or a process's), or -1 for any
// other name ("." and "..").
int parse_decimal(const char* name);

void mark_close_on_exec_from(int lowest, const char* fd_dir, int scan_limit);

}  // namespace tarnbeck::base::process_detail
