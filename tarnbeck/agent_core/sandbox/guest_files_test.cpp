#include "tarnbeck/agent_core/sandbox/guest_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "tarnbeck/agent_core/sandbox/guest_file_test_support.hpp"
#include "tarnbeck/agent_core/sandbox/native.hpp"
#include "tarnbeck/agent_core/sandbox/path_mapping.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox_test_support.hpp"
#include "tarnbeck/base/process.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkspace;
using tarnbeck::testing::error_of;

// Plays a guest on the host: the workspace's guest path is its host path, so
// the guest programs see real folders, and only "/state" needs its host
// folder. Each script runs under sh, as a container would run it.
class HostGuestBackend final : public SandboxBackend {
 public:
  explicit HostGuestBackend(fs::path state) { state_map_.add("/state", state.native()); }

  SandboxKind kind() const override { return SandboxKind::docker; }
  DirectoryListing list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                  const std::optional<std::string>& glob, std::size_t max_entries,
                                  const base::CancellationToken& cancel) const override {
    return guest_list_directory(spec, path, recursive, glob, max_entries, runner(spec), cancel);
  }
  std::string read_file_bytes(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                              const base::CancellationToken& cancel) const override {
    return guest_read_file(spec, path, max_bytes, runner(spec), cancel);
  }
  void write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes, WriteMode mode,
                        const base::CancellationToken& cancel) const override {
    guest_write_file(spec, path, bytes, mode, runner(spec), cancel);
  }
  void delete_path(const SandboxSpec& spec, std::string_view path,
                   const base::CancellationToken& cancel) const override {
    guest_delete_path(spec, path, runner(spec), cancel);
  }
  RunResult run_command(const SandboxSpec& spec, const RunRequest& request) const override {
    ++runs;
    base::ProcessOptions options;
    options.program = "sh";
    options.args = {"-c", state_map_.apply(request.command)};
    options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                           "TARNBECK_WORKSPACE=" + spec.guest_workspace};
    options.working_dir = spec.guest_workspace;
    options.timeout = std::chrono::seconds(request.timeout_secs);
    options.cancellation = request.cancellation;
    options.max_stdout_bytes = request.max_output_bytes;
    options.max_stderr_bytes = request.max_output_bytes;
    base::ProcessResult run = base::run_process(options);
    RunResult result{run.stdout_bytes, run.stderr_bytes, std::nullopt, run.timed_out};
    if (run.exit_code) result.code = *run.exit_code;
    return result;
  }

  mutable int runs = 0;

 private:
  ScriptRunner runner(const SandboxSpec& spec) const {
    return [this, &spec](const RunRequest& request) { return run_command(spec, request); };
  }
  PathPrefixMap state_map_;
};

TEST(GuestFilePrograms, BehaveAlikeOnTheHostAndInAGuest) {
  {
    SCOPED_TRACE("guest programs under sh");
    TempWorkspace ws;
    HostGuestBackend backend(ws.state());
    testing::run_guest_file_cases(backend, ws.spec(ws.root().native()), ws.root(), ws.state());
  }
  {
    SCOPED_TRACE("native programs");
    TempWorkspace ws;
    NativeBackend backend;
    testing::run_guest_file_cases(backend, ws.spec(), ws.root(), ws.state());
  }
}

TEST(GuestFilePrograms, RootAndItsHoldersAreRefusedBeforeAnythingRuns) {
  TempWorkspace ws;
  HostGuestBackend backend(ws.state());
  SandboxSpec spec = ws.spec("/workspace/w1/");
  base::CancellationToken token;
  for (const char* path : {"", ".", " . ", "/workspace/w1/", "/workspace", "/workspace/w1/..", "/"}) {
    std::string error = error_of([&] { backend.delete_path(spec, path, token); });
    EXPECT_TRUE(error == "Cannot delete workspace root" || error == "Invalid sandbox path") << path << ": " << error;
  }
  EXPECT_EQ(backend.runs, 0);
}

TEST(GuestFilePrograms, WritingLineRefusesAnEmptyTarget) {
  TempWorkspace ws;
  TempWorkspace::write(ws.state() / "staged", "x");
  base::ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", guest_write_line("", (ws.state() / "staged").native(), WriteMode::Overwrite)};
  base::ProcessResult run = base::run_process(options);
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.stderr_bytes, "Path is required\n");
}

TEST(GuestFilePrograms, NoProgramEndsItsHereDocumentEarly) {
  // A line "PY" inside a program would end the here-document there and hand
  // the rest to sh as commands.
  for (FileProgramHost host : {FileProgramHost::native, FileProgramHost::guest}) {
    for (const std::string& command :
         {list_program(host, "/w", true, "PY", 1), read_program(host, "/w/PY", 1), delete_program(host, "/w"),
          native_write_program("/w", "/state/s", WriteMode::Append)}) {
      std::istringstream lines(command);
      std::string line;
      int delimiters = 0;
      while (std::getline(lines, line)) delimiters += line == "PY";
      EXPECT_EQ(delimiters, 1) << command.substr(0, command.find('\n'));
      EXPECT_TRUE(command.ends_with("\nPY"));
    }
  }
}

TEST(GuestFilePrograms, QuotingAndBase64RoundTripOnlyWhatTheyShould) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("it's"), R"('it'"'"'s')");
  const struct {
    const char* text;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"YR==", nullptr},  // padding hiding bits
      {"YWJ", nullptr}, {"YW=j", nullptr}, {"Y\nQ=", nullptr},
  };
  for (const auto& c : cases) {
    if (c.decoded) EXPECT_EQ(decode_base64(c.text), c.decoded) << c.text;
    else EXPECT_THROW(decode_base64(c.text), Error) << c.text;
  }
  EXPECT_EQ(read_output_bytes(10), 65536u);
  EXPECT_EQ(read_output_bytes(100000), 200000u);
  EXPECT_EQ(read_output_bytes(std::numeric_limits<std::size_t>::max()), std::numeric_limits<std::size_t>::max());
}

// The guest shares the staging folder and can put anything at a name it
// expects the host to use. The host makes its file only where nothing stands:
// a pipe there cannot hold it up, and nothing planted is written, followed or
// removed.
TEST(StagedTransferFile, NothingPlantedAtItsNameIsOpened) {
  using namespace std::chrono_literals;
  TempWorkspace ws;
  const fs::path folder = ws.state() / "sandbox-transfer";
  fs::create_directories(folder);
  const std::string token = "5f0c2a9e8d7b4c1e9a6f3b2d1c0e4a7b";
  const fs::path planted = folder / (token + ".bin");
  const fs::path target = ws.root() / "target";
  TempWorkspace::write(target, "target");
  enum class Plant { kFifo, kLink, kFile };
  for (Plant plant : {Plant::kFifo, Plant::kLink, Plant::kFile}) {
    SCOPED_TRACE(plant == Plant::kFifo ? "a pipe" : plant == Plant::kLink ? "a link" : "a file");
    switch (plant) {
      case Plant::kFifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        break;
      case Plant::kLink:
        fs::create_symlink(target, planted);
        break;
      case Plant::kFile:
        TempWorkspace::write(planted, "planted");
        break;
    }

    auto staging = std::async(std::launch::async, [&] {
      return tarnbeck::testing::failure_of([&] { stage_transfer_file(ws.spec(), "staged", token); });
    });
    const bool returned = staging.wait_for(10s) == std::future_status::ready;
    // A host stuck on the pipe is let go, so that the test ends; the reader
    // stays until the host has written, which would otherwise raise SIGPIPE.
    const int reader = returned ? -1 : ::open(planted.c_str(), O_RDONLY | O_NONBLOCK);
    std::optional<tarnbeck::testing::Failure> failure = staging.get();
    if (reader >= 0) ::close(reader);

    EXPECT_TRUE(returned) << "the host waited on what the guest planted";
    ASSERT_TRUE(failure) << "the host wrote at a name the guest had taken";
    EXPECT_EQ(failure->text, "File exists (os error 17)");
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << "what the guest planted was removed";
    const mode_t kept_type = plant == Plant::kFifo ? S_IFIFO : plant == Plant::kLink ? S_IFLNK : S_IFREG;
    EXPECT_EQ(st.st_mode & S_IFMT, kept_type);
    if (plant == Plant::kFile) {
      EXPECT_EQ(TempWorkspace::read(planted), "planted");
    }
    EXPECT_EQ(TempWorkspace::read(target), "target");
    fs::remove(planted);
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox
