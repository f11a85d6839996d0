// Our age layer against Debian's age command, which reads passphrases only
// from a terminal: it runs on a pseudo-terminal and is answered at its prompts.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarnbeck/app/vault/age.hpp"
#include "tarnbeck/app/vault/age_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::vault::age {
namespace {

using tarnbeck::testing::read_bytes;
using tarnbeck::testing::TempDir;
using tarnbeck::testing::write_bytes;

constexpr const char* kAge = "/usr/bin/age";

struct AgeRun {
  std::string transcript;
  int exit_code = -1;
  int prompts_answered = 0;
};

// Runs age with args on a new pseudo-terminal and types passphrase at each
// passphrase prompt. The guard only keeps a broken run from hanging the suite.
AgeRun run_age(const std::vector<std::string>& args, const std::string& passphrase) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kAge));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw Error::last_os_error();
  if (pid == 0) {
    ::execv(kAge, argv.data());
    ::_exit(127);
  }
  AgeRun run;
  size_t scan_from = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.transcript += "\n[hang guard: age killed]";
      break;
    }
    pollfd p{master, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: the child side has closed
    run.transcript.append(buf, static_cast<size_t>(got));
    size_t prompt = run.transcript.find("passphrase", scan_from);
    if (prompt == std::string::npos) continue;
    size_t colon = run.transcript.find(": ", prompt);
    if (colon == std::string::npos) continue;
    std::string line = passphrase + "\n";
    if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    ++run.prompts_answered;
    scan_from = colon + 2;
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string sample_plaintext() {
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "record " + std::to_string(i) + "\n";  // more than one chunk
  return text;
}

TEST(AgeInterop, AgeDecryptsWhatWeWrite) {
  ASSERT_EQ(::access(kAge, X_OK), 0) << "Debian's age is missing (scripts/install-deps installs it)";
  vault::testing::ScopedScrypt scrypt(10);
  TempDir dir;
  const std::string plaintext = sample_plaintext();
  write_bytes(dir.path() / "ours.age", encrypt_with_passphrase(plaintext, "correct horse battery"));
  AgeRun run = run_age({"-d", "-o", (dir.path() / "out").string(), (dir.path() / "ours.age").string()},
                       "correct horse battery");
  ASSERT_EQ(run.exit_code, 0) << run.transcript;
  EXPECT_EQ(run.prompts_answered, 1) << run.transcript;
  EXPECT_EQ(read_bytes(dir.path() / "out"), plaintext);
}

// age writes at its own work factor (18), a quarter gigabyte of scrypt.
TEST(FullCostScrypt, WeDecryptWhatAgeWrites) {
  ASSERT_EQ(::access(kAge, X_OK), 0) << "Debian's age is missing (scripts/install-deps installs it)";
  TempDir dir;
  const std::string plaintext = sample_plaintext();
  write_bytes(dir.path() / "plain", plaintext);
  AgeRun run = run_age({"-p", "-o", (dir.path() / "theirs.age").string(), (dir.path() / "plain").string()},
                       "correct horse battery");
  ASSERT_EQ(run.exit_code, 0) << run.transcript;
  EXPECT_EQ(run.prompts_answered, 2) << run.transcript;  // the passphrase and its confirmation
  std::string file = read_bytes(dir.path() / "theirs.age");
  EXPECT_EQ(decrypt_with_passphrase(file, "correct horse battery").view(), plaintext);
  EXPECT_THROW(decrypt_with_passphrase(file, "wrong horse battery"), Error);
}

}  // namespace
}  // namespace tarnbeck::app::vault::age
