#include "tarnbeck/app/shell/process_hardening.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnbeck/base/process.hpp"

namespace tarnbeck::app::shell {
namespace {

// A secret the "application" holds in its memory and environment.
constexpr char kSecret[] = "sk-secret-7f3a9c2e41b8";

// What a model's command, started by the application as its own child, can
// read of its parent: /proc/<parent>/environ and the secret's bytes in
// /proc/<parent>/mem. Runs in a forked child that plays the application, so
// the test process itself stays as it was.
struct Reads {
  std::string environ;
  std::string memory;
};

Reads what_a_command_reads(bool hardened) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t app = fork();
  if (app == 0) {
    close(out[0]);
    int status = 0;
    try {
      // The commands are the user's own processes, without capabilities; as
      // root the test plays a user, or capabilities alone would decide.
      if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
          throw std::runtime_error("cannot become an ordinary user");
        }
        // Changing the user made the process non-dumpable by itself.
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      }
      if (hardened) forbid_memory_reads();
      static volatile char held[sizeof kSecret];
      for (size_t i = 0; i < sizeof kSecret; ++i) held[i] = kSecret[i];
      const auto address = reinterpret_cast<std::uintptr_t>(&held[0]);
      const std::string script = fmt::format(
          "cat /proc/$PPID/environ 2>/dev/null | tr '\\0' '\\n' | grep -c . ; "
          "dd if=/proc/$PPID/mem bs=1 skip={} count={} iflag=skip_bytes 2>/dev/null",
          address, sizeof kSecret - 1);
      base::ProcessOptions options;
      options.program = "sh";
      options.args = {"-c", script};
      options.working_dir = "/";
      const auto result = base::run_process(options);
      const std::string report = result.stdout_bytes;
      (void)!write(out[1], report.data(), report.size());
    } catch (const std::exception& e) {
      (void)!write(out[1], e.what(), std::char_traits<char>::length(e.what()));
      status = 1;
    }
    _exit(status);
  }
  close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(app, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  const auto newline = report.find('\n');
  if (newline == std::string::npos) return {report, ""};
  return {report.substr(0, newline), report.substr(newline + 1)};
}

TEST(ProcessHardening, ACommandReadsNothingOfTheApplication) {
  // The same command against an application that did not harden itself reads
  // its environment: the check below is not passing for want of trying.
  const Reads open = what_a_command_reads(false);
  EXPECT_NE(open.environ, "0");
  EXPECT_NE(open.environ, "");
  // Reading a parent's memory is also barred by Yama where it restricts
  // tracing to descendants; elsewhere the secret is there for the taking.
  std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
  int scope = 0;
  if (!(yama >> scope) || scope == 0) {
    EXPECT_EQ(open.memory, kSecret);
  }

  const Reads hardened = what_a_command_reads(true);
  EXPECT_EQ(hardened.environ, "0");
  EXPECT_EQ(hardened.memory, "");
  EXPECT_EQ(hardened.memory.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace tarnbeck::app::shell
