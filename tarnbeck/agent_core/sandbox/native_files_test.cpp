#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "tarnbeck/agent_core/sandbox/native.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox_test_support.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/text.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkspace;

using tarnbeck::testing::error_of;
using tarnbeck::testing::Failure;
using tarnbeck::testing::failure_of;

std::vector<std::string> paths(const DirectoryListing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) out.push_back(e.path);
  return out;
}

class NativeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TempWorkspace::write(ws.root() / "b.txt", "bee");
    TempWorkspace::write(ws.root() / "a" / "x.txt", "ex");
    TempWorkspace::write(ws.root() / ".git" / "HEAD", "ref");
  }
  TempWorkspace ws;
  SandboxSpec spec = ws.spec();
  NativeBackend backend;
  base::CancellationToken token;  // a run nobody cancels
};

TEST_F(NativeFilesTest, ListsDepthFirstWithLimitAndPattern) {
  struct Case {
    bool recursive;
    std::optional<std::string> glob;
    std::size_t limit;
    std::vector<std::string> expected;
    bool truncated;
  };
  const Case cases[] = {
      {true, std::nullopt, 10, {"/workspace/w1/a", "/workspace/w1/a/x.txt", "/workspace/w1/b.txt"}, false},
      {true, std::nullopt, 3, {"/workspace/w1/a", "/workspace/w1/a/x.txt", "/workspace/w1/b.txt"}, false},
      {true, std::nullopt, 2, {"/workspace/w1/a", "/workspace/w1/a/x.txt"}, true},
      {false, std::nullopt, 10, {"/workspace/w1/a", "/workspace/w1/b.txt"}, false},
      {true, "*.txt", 10, {"/workspace/w1/a/x.txt", "/workspace/w1/b.txt"}, false},
      {true, std::nullopt, 0, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    DirectoryListing listing = backend.list_directory(spec, ".", c.recursive, c.glob, c.limit, token);
    EXPECT_EQ(paths(listing), c.expected);
    EXPECT_EQ(listing.truncated, c.truncated);
  }

  DirectoryListing top = backend.list_directory(spec, "/workspace/w1/", false, std::nullopt, 10, token);
  ASSERT_EQ(top.entries.size(), 2u);
  EXPECT_EQ(top.entries[0].name, "a");
  EXPECT_TRUE(top.entries[0].is_dir);
  EXPECT_EQ(top.entries[1].size, 3u);
  EXPECT_FALSE(top.entries[1].is_dir);
  ASSERT_TRUE(top.entries[1].modified_at);
  struct stat st;
  ASSERT_EQ(::stat((ws.root() / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(*top.entries[1].modified_at, std::to_string(st.st_mtime));
}

TEST_F(NativeFilesTest, ListingEdgeCases) {
  fs::create_symlink(ws.root() / "gone", ws.root() / "dangling");
  fs::create_symlink(ws.root(), ws.root() / "a" / "loop");
  DirectoryListing listing = backend.list_directory(spec, "", true, std::nullopt, 100, token);
  std::vector<std::string> expected = {"/workspace/w1/a", "/workspace/w1/a/loop", "/workspace/w1/a/x.txt",
                                       "/workspace/w1/b.txt", "/workspace/w1/dangling"};
  EXPECT_EQ(paths(listing), expected);
  EXPECT_EQ(listing.entries.back().size, 0u);
  EXPECT_FALSE(listing.entries.back().is_dir);

  EXPECT_EQ(error_of([&] { backend.list_directory(spec, "b.txt", false, std::nullopt, 10, token); }),
            "Path is not a directory");
  EXPECT_EQ(error_of([&] { backend.list_directory(spec, "../x", false, std::nullopt, 10, token); }),
            "Invalid sandbox path");
  // Quotes in a pattern reach the program unchanged.
  TempWorkspace::write(ws.root() / "it's.md", "");
  EXPECT_EQ(paths(backend.list_directory(spec, ".", false, "it's*", 10, token)),
            std::vector<std::string>{"/workspace/w1/it's.md"});
}

TEST_F(NativeFilesTest, ReadsWithinTheLimit) {
  std::string bytes("\0\xff\n\x80 binary", 10);
  TempWorkspace::write(ws.root() / "bin.dat", bytes);
  EXPECT_EQ(backend.read_file_bytes(spec, "bin.dat", 10, token), bytes);
  EXPECT_EQ(error_of([&] { backend.read_file_bytes(spec, "bin.dat", 9, token); }), "File is too large to read");
  EXPECT_EQ(error_of([&] { backend.read_file_bytes(spec, "missing", 9, token); }), "Path is not a file");
  EXPECT_EQ(error_of([&] { backend.read_file_bytes(spec, "a", 9, token); }), "Path is not a file");
  TempWorkspace::write(ws.root() / "empty", "");
  EXPECT_EQ(backend.read_file_bytes(spec, "empty", 0, token), "");
  TempWorkspace::write(ws.state() / "tool-output" / "out.txt", "from state");
  EXPECT_EQ(backend.read_file_bytes(spec, "/state/tool-output/out.txt", 100, token), "from state");
  // A file named like the state mount stays in the workspace.
  TempWorkspace::write(ws.root() / "src" / "state.rs", "mod a;");
  EXPECT_EQ(backend.read_file_bytes(spec, "src/state.rs", 100, token), "mod a;");
}

TEST_F(NativeFilesTest, WritesByModeAndLeavesNoStagingFile) {
  backend.write_file_bytes(spec, "new/dir/f.txt", "one", WriteMode::Create, token);
  EXPECT_EQ(TempWorkspace::read(ws.root() / "new/dir/f.txt"), "one");
  EXPECT_EQ(fs::status(ws.root() / "new/dir/f.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  backend.write_file_bytes(spec, "new/dir/f.txt", "+two", WriteMode::Append, token);
  EXPECT_EQ(TempWorkspace::read(ws.root() / "new/dir/f.txt"), "one+two");
  backend.write_file_bytes(spec, "fresh.txt", "app", WriteMode::Append, token);
  EXPECT_EQ(TempWorkspace::read(ws.root() / "fresh.txt"), "app");

  fs::permissions(ws.root() / "b.txt", fs::perms::owner_all | fs::perms::group_read);
  backend.write_file_bytes(spec, "b.txt", "replaced", WriteMode::Overwrite, token);
  EXPECT_EQ(TempWorkspace::read(ws.root() / "b.txt"), "replaced");
  EXPECT_EQ(fs::status(ws.root() / "b.txt").permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);

  EXPECT_EQ(error_of([&] { backend.write_file_bytes(spec, "b.txt", "x", WriteMode::Create, token); }),
            "File already exists");
  EXPECT_EQ(TempWorkspace::read(ws.root() / "b.txt"), "replaced");
  EXPECT_TRUE(fs::is_empty(ws.state() / "sandbox-transfer"));

  backend.write_file_bytes(spec, "/workspace/w1/src/state.rs", "x", WriteMode::Overwrite, token);
  EXPECT_EQ(TempWorkspace::read(ws.root() / "src" / "state.rs"), "x");
}

TEST_F(NativeFilesTest, OversizedWriteFailsBeforeTouchingTheTarget) {
  std::string big(16 * 1024 * 1024 + 1, 'z');
  EXPECT_EQ(error_of([&] { backend.write_file_bytes(spec, "b.txt", big, WriteMode::Overwrite, token); }),
            "File is too large to write");
  EXPECT_EQ(TempWorkspace::read(ws.root() / "b.txt"), "bee");
  // Exactly at the limit is fine, but appending past it is not.
  big.pop_back();
  backend.write_file_bytes(spec, "limit.bin", big, WriteMode::Overwrite, token);
  EXPECT_EQ(fs::file_size(ws.root() / "limit.bin"), big.size());
  EXPECT_EQ(error_of([&] { backend.write_file_bytes(spec, "limit.bin", "!", WriteMode::Append, token); }),
            "File is too large to write");
  EXPECT_EQ(fs::file_size(ws.root() / "limit.bin"), big.size());
  EXPECT_TRUE(fs::is_empty(ws.state() / "sandbox-transfer"));
}

TEST_F(NativeFilesTest, ReadOnlyMountsRefuseChanges) {
  fs::path ref = ws.base() / "ref";
  TempWorkspace::write(ref / "lib.txt", "keep");
  spec.mounts.push_back(SandboxMount{ref, "/ref", true});
  EXPECT_EQ(backend.read_file_bytes(spec, "/ref/lib.txt", 100, token), "keep");
  EXPECT_EQ(paths(backend.list_directory(spec, "/ref", false, std::nullopt, 10, token)),
            std::vector<std::string>{"/ref/lib.txt"});
  for (const std::string& target : {std::string("/ref/lib.txt"), std::string("/ref/new.txt"), (ref / "lib.txt").string()}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(error_of([&] { backend.write_file_bytes(spec, target, "x", WriteMode::Overwrite, token); }),
              "Path is read-only");
    EXPECT_EQ(error_of([&] { backend.delete_path(spec, target, token); }), "Path is read-only");
  }
  EXPECT_EQ(TempWorkspace::read(ref / "lib.txt"), "keep");
  EXPECT_FALSE(fs::exists(ref / "new.txt"));
}

TEST_F(NativeFilesTest, DeletesFilesTreesAndLinksButNeverTheRoot) {
  // Folders that hold the workspace would take it with them ("/" is left out
  // of the table: should the guard ever break, that row would empty the disk).
  for (const std::string& root : {std::string("/workspace/w1/"), std::string("/workspace//w1/."), std::string("."),
                                  std::string(""), ws.root().string(), std::string("/workspace"), ws.base().string()}) {
    EXPECT_EQ(error_of([&] { backend.delete_path(spec, root, token); }), "Cannot delete workspace root") << root;
  }
  EXPECT_EQ(error_of([&] { backend.delete_path(spec, "missing", token); }), "Path does not exist");

  fs::path outside = ws.base() / "outside";
  TempWorkspace::write(outside / "keep.txt", "k");
  fs::create_symlink(outside, ws.root() / "link");
  backend.delete_path(spec, "link", token);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws.root() / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  backend.delete_path(spec, "a", token);
  backend.delete_path(spec, "/workspace/w1/b.txt", token);
  EXPECT_FALSE(fs::exists(ws.root() / "a"));
  EXPECT_FALSE(fs::exists(ws.root() / "b.txt"));
  EXPECT_TRUE(fs::exists(ws.root()));
}

// Callers go by the kind, not the wording: a missing path must read as
// kNotFound through the program's exit status whatever the message says.
TEST_F(NativeFilesTest, FailuresCarryTheirKind) {
  fs::path ref = ws.base() / "ref";
  TempWorkspace::write(ref / "lib.txt", "keep");
  spec.mounts.push_back(SandboxMount{ref, "/ref", true});
  SandboxSpec no_state = spec;
  no_state.mounts.erase(no_state.mounts.begin());

  struct Case {
    const char* name;
    std::function<void()> call;
    Failure expected;
  };
  const auto not_found = ErrorKind::kNotFound;
  const auto refused = ErrorKind::kInvalidInput;
  const Case cases[] = {
      {"read missing", [&] { backend.read_file_bytes(spec, "missing", 9, token); }, {"Path is not a file", not_found}},
      {"read folder", [&] { backend.read_file_bytes(spec, "a", 9, token); }, {"Path is not a file", not_found}},
      {"read too large", [&] { backend.read_file_bytes(spec, "b.txt", 1, token); }, {"File is too large to read", refused}},
      {"list missing", [&] { backend.list_directory(spec, "nowhere", false, std::nullopt, 10, token); },
       {"Path is not a directory", not_found}},
      {"list file", [&] { backend.list_directory(spec, "b.txt", false, std::nullopt, 10, token); },
       {"Path is not a directory", not_found}},
      {"list escaping", [&] { backend.list_directory(spec, "../x", false, std::nullopt, 10, token); },
       {"Invalid sandbox path", refused}},
      {"create existing", [&] { backend.write_file_bytes(spec, "b.txt", "x", WriteMode::Create, token); },
       {"File already exists", refused}},
      {"write read-only", [&] { backend.write_file_bytes(spec, "/ref/lib.txt", "x", WriteMode::Overwrite, token); },
       {"Path is read-only", refused}},
      {"write without state", [&] { backend.write_file_bytes(no_state, "c.txt", "x", WriteMode::Overwrite, token); },
       {"Workspace state mount is unavailable", refused}},
      {"delete missing", [&] { backend.delete_path(spec, "missing", token); }, {"Path does not exist", not_found}},
      {"delete root", [&] { backend.delete_path(spec, ".", token); }, {"Cannot delete workspace root", refused}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.call), c.expected) << c.name;
  }
}

TEST_F(NativeFilesTest, ACancelledTokenStartsNothing) {
  base::CancellationToken cancelled;
  cancelled.cancel();
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"list", [&] { backend.list_directory(spec, ".", true, std::nullopt, 10, cancelled); }},
      {"read", [&] { backend.read_file_bytes(spec, "b.txt", 10, cancelled); }},
      {"overwrite", [&] { backend.write_file_bytes(spec, "b.txt", "x", WriteMode::Overwrite, cancelled); }},
      {"create", [&] { backend.write_file_bytes(spec, "new.txt", "x", WriteMode::Create, cancelled); }},
      {"delete", [&] { backend.delete_path(spec, "a", cancelled); }},
      {"command", [&] { backend.run_command(spec, RunRequest{"touch ran", 20, 1024, cancelled}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Command cancelled");
      EXPECT_EQ(e.kind(), ErrorKind::kCancelled);
    }
  }
  EXPECT_EQ(TempWorkspace::read(ws.root() / "b.txt"), "bee");
  EXPECT_TRUE(fs::exists(ws.root() / "a" / "x.txt"));
  EXPECT_FALSE(fs::exists(ws.root() / "new.txt"));
  EXPECT_FALSE(fs::exists(ws.root() / "ran"));
}

TEST_F(NativeFilesTest, RootGuardKnowsTheFoldersWhateverTheSpelling) {
  // Links to the folder that holds the workspace and to the one above that
  // spell both folders and the workspace by names the lexical check does not
  // know; deleting through them would take the workspace along.
  fs::create_symlink(ws.base(), ws.root() / "up");
  fs::create_symlink(ws.base().parent_path(), ws.root() / "top");
  fs::create_symlink(ws.root(), ws.base() / "proj-link");
  const std::string base_name = ws.base().filename().native();
  const Failure refused{"Cannot delete workspace root", ErrorKind::kInvalidInput};
  struct Case {
    std::string spelling;
    std::optional<Failure> expected;
  };
  const Case cases[] = {
      {"/workspace/w1/up/proj", refused},
      {"/workspace/w1/top/" + base_name, refused},
      {"/workspace/w1/top/" + base_name + "/proj", refused},
      {(ws.root() / "up" / "proj").native(), refused},
      // A folder inside the workspace, reached the long way round, may go.
      {"up/proj/a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { backend.delete_path(spec, c.spelling, token); }), c.expected) << c.spelling;
    ASSERT_TRUE(fs::exists(ws.root() / "b.txt")) << c.spelling;
  }
  EXPECT_FALSE(fs::exists(ws.root() / "a"));
  // A link is still only a link: removing one leaves what it names.
  backend.delete_path(spec, "/workspace/w1/up", token);
  backend.delete_path(spec, (ws.base() / "proj-link").native(), token);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws.root() / "up")));
  EXPECT_TRUE(fs::exists(ws.root() / "b.txt"));
}

TEST_F(NativeFilesTest, ProgramsRunNoCodePlantedInTheSandbox) {
  // Where python3 in the sandbox looks for a user's usercustomize.py.
  RunResult site = backend.run_command(spec, {"python3 -c 'import site; print(site.getusersitepackages())'", 20, 4096, token});
  ASSERT_EQ(site.code, 0) << site.stderr_text;
  const std::string guest_site(base::trim(site.stdout_text));
  ASSERT_TRUE(guest_site.starts_with("/home/sandbox/")) << guest_site;
  const fs::path user_site = ws.home() / guest_site.substr(std::string("/home/sandbox/").size());

  // Each planted module leaves a marker beside the workspace when imported.
  const fs::path planted[] = {user_site / "usercustomize.py", ws.root() / "base64.py", ws.root() / "fnmatch.py",
                              ws.root() / "shutil.py", ws.root() / "json.py"};
  auto marker = [&](const fs::path& module) { return ws.base() / ("ran-" + module.stem().native()); };
  for (const fs::path& module : planted) {
    TempWorkspace::write(module, "open(" + ::testing::PrintToString(marker(module).native()) + ", 'w').close()\n");
  }
  // The plants work: a model's own python3 picks them up.
  RunResult control = backend.run_command(spec, {"python3 -c 'import base64'", 20, 4096, token});
  EXPECT_TRUE(fs::exists(marker(user_site / "usercustomize.py"))) << control.stderr_text;
  EXPECT_TRUE(fs::exists(marker(ws.root() / "base64.py"))) << control.stderr_text;
  for (const fs::path& module : planted) fs::remove(marker(module));

  EXPECT_EQ(paths(backend.list_directory(spec, "a", true, "*.txt", 10, token)), std::vector<std::string>{"/workspace/w1/a/x.txt"});
  EXPECT_EQ(backend.read_file_bytes(spec, "b.txt", 10, token), "bee");
  backend.write_file_bytes(spec, "c.txt", "sea", WriteMode::Create, token);
  backend.delete_path(spec, "c.txt", token);
  for (const fs::path& module : planted) {
    EXPECT_FALSE(fs::exists(marker(module))) << module;
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox
