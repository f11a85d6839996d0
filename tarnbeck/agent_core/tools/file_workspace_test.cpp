#include "tarnbeck/agent_core/tools/file_workspace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::tools {
namespace {

namespace fs = std::filesystem;

using tarnbeck::testing::error_of;

// A workspace folder "proj" in a fresh temporary folder, its siblings created.
class WorkspaceDir {
 public:
  WorkspaceDir() {
    workspace = FileWorkspace::create(base_ / "proj");
    workspace.ensure_root();
  }
  void put(const std::string& relative, const std::string& bytes) const {
    fs::path p = workspace.root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  const fs::path& base() const { return base_; }

  FileWorkspace workspace;
  base::CancellationToken token;  // a run nobody cancels

 private:
  tarnbeck::testing::TempDir dir_{"tb-ws"};
  fs::path base_ = dir_.path();
};

TEST(FileWorkspaceCreate, SiblingFoldersNamedAfterTheLastComponent) {
  const std::string cwd = fs::current_path().native();
  struct Case {
    std::string given, root, home, state;
  };
  const Case cases[] = {
      {"/data/proj", "/data/proj", "/data/proj.sandbox-home", "/data/proj.state"},
      {"/data/proj/", "/data/proj/", "/data/proj.sandbox-home", "/data/proj.state"},
      {"/data//proj/./", "/data//proj/./", "/data/proj.sandbox-home", "/data/proj.state"},
      {"/", "/", "/workspace.sandbox-home", "/workspace.state"},
      {"proj", cwd + "/proj", cwd + "/proj.sandbox-home", cwd + "/proj.state"},
      {"./sub/../proj/", cwd + "/proj/", cwd + "/proj.sandbox-home", cwd + "/proj.state"},
      {"/proj", "/proj", "/proj.sandbox-home", "/proj.state"},
      {"/data/..", "/data/..", "/data/workspace.sandbox-home", "/data/workspace.state"},
      {"/data/\xff", "/data/\xff", "/data/workspace.sandbox-home", "/data/workspace.state"},
  };
  for (const Case& c : cases) {
    FileWorkspace ws = FileWorkspace::create(c.given);
    EXPECT_EQ(ws.root.native(), c.root);
    EXPECT_EQ(ws.sandbox_home.native(), c.home) << c.given;
    EXPECT_EQ(ws.state_dir.native(), c.state) << c.given;
    EXPECT_EQ(ws.guest_workspace, "/workspace");
    EXPECT_EQ(ws.sandbox_kind, sandbox::SandboxKind::native);
    EXPECT_TRUE(ws.mounts.empty());
  }
  EXPECT_EQ(error_of([] { FileWorkspace::create(""); }), "Workspace root is required");
}

TEST(FileWorkspaceCreate, RelativeRootWorksLikeTheAbsoluteOne) {
  tarnbeck::testing::TempDir dir("tb-ws");
  const fs::path relative = fs::relative(dir.path() / "proj", fs::current_path());
  ASSERT_TRUE(relative.is_relative()) << relative;
  FileWorkspace ws = FileWorkspace::create(relative);
  ws.ensure_root();
  base::CancellationToken token;  // a run nobody cancels
  ws.write_file({"src/a.txt", "one", std::nullopt}, token);
  EXPECT_EQ(tarnbeck::testing::read_bytes(dir.path() / "proj" / "src" / "a.txt"), "one");
  EXPECT_EQ(ws.read_text_file_full("src/a.txt", token), "one");
  EXPECT_TRUE(fs::is_directory(dir.path() / "proj.state"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "proj.sandbox-home"));
  CommandResult r = ws.run_command_with_output_files({"cat src/a.txt && echo && pwd", std::nullopt, std::nullopt}, token);
  EXPECT_EQ(r.stdout_text, "one\n/workspace\n");
  EXPECT_EQ(r.code, 0);
}

TEST(FileWorkspaceSpec, StateMountComesFirstThenOwnMounts) {
  FileWorkspace ws = FileWorkspace::create("/data/proj");
  ws.guest_workspace = "/workspace/w1";
  sandbox::SandboxSpec spec = ws.sandbox_spec();
  ASSERT_EQ(spec.mounts.size(), 1u);
  EXPECT_EQ(spec.mounts[0].host, "/data/proj.state");
  EXPECT_EQ(spec.mounts[0].guest, "/state");
  EXPECT_FALSE(spec.mounts[0].read_only);
  EXPECT_EQ(spec.workspace_root, "/data/proj");
  EXPECT_EQ(spec.sandbox_home, "/data/proj.sandbox-home");
  EXPECT_EQ(spec.guest_workspace, "/workspace/w1");
  EXPECT_EQ(spec.docker_image, sandbox::SandboxRuntime{}.docker_image);

  ws.mounts.push_back({"/data/ref", "/ref", true});
  spec = ws.sandbox_spec();
  ASSERT_EQ(spec.mounts.size(), 2u);
  EXPECT_EQ(spec.mounts[1].guest, "/ref");
  EXPECT_TRUE(spec.mounts[1].read_only);
}

TEST(FileWorkspaceHelpers, ParseWriteMode) {
  EXPECT_EQ(parse_write_mode(std::nullopt), sandbox::WriteMode::Overwrite);
  EXPECT_EQ(parse_write_mode("overwrite"), sandbox::WriteMode::Overwrite);
  EXPECT_EQ(parse_write_mode("append"), sandbox::WriteMode::Append);
  EXPECT_EQ(parse_write_mode("create"), sandbox::WriteMode::Create);
  for (std::string bad : {"Append", " append", "", "truncate"}) {
    EXPECT_EQ(error_of([&] { parse_write_mode(bad); }), "Unsupported write mode: " + bad);
  }
}

TEST(FileWorkspaceHelpers, DisplayToolPath) {
  struct Case {
    std::string path, guest, shown;
  };
  const Case cases[] = {
      {"/workspace", "/workspace/", "."},
      {"/workspace/src/a.rs", "/workspace", "src/a.rs"},
      {"/workspace-old/a", "/workspace", "/workspace-old/a"},
      {"/workspace/", "/workspace", ""},
      {"/state/tool-output/x", "/workspace/w1", "/state/tool-output/x"},
      {"/workspace/w1/a", "/workspace/w1//", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_tool_path(c.path, c.guest), c.shown) << c.path << " in " << c.guest;
  }
}

TEST(FileWorkspaceHelpers, ParseExitCodeMarker) {
  struct Case {
    std::string output;
    std::optional<std::int32_t> code;
  };
  const Case cases[] = {
      {"a\n__TARNBECK_EXIT_CODE__=3\r\n", 3},
      {"__TARNBECK_EXIT_CODE__=1\n__TARNBECK_EXIT_CODE__=2\n", 2},
      {"__TARNBECK_EXIT_CODE__=x\n", std::nullopt},
      {"__TARNBECK_EXIT_CODE__= -7 \n", -7},
      {"__TARNBECK_EXIT_CODE__=+4", 4},
      {"__TARNBECK_EXIT_CODE__=2147483648\n", std::nullopt},
      {"__TARNBECK_EXIT_CODE__=-2147483648\n", INT32_MIN},
      {"__TARNBECK_EXIT_CODE__=99999999999999999999999\n", std::nullopt},
      {"x __TARNBECK_EXIT_CODE__=1\n", std::nullopt},
      // A bad last marker hides an earlier good one.
      {"__TARNBECK_EXIT_CODE__=0\n__TARNBECK_EXIT_CODE__=\nafter\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_exit_code_marker(c.output), c.code) << c.output;
  }
}

TEST(FileWorkspaceHelpers, OutputTokenAndViewMapping) {
  std::string token = unique_tool_output_token();
  std::size_t dash = token.find('-');
  ASSERT_NE(dash, std::string::npos) << token;
  EXPECT_GT(std::stoll(token.substr(0, dash)), 1600000000) << token;
  std::string nanos = token.substr(dash + 1);
  EXPECT_TRUE(nanos.size() <= 9 && nanos.find_first_not_of("0123456789") == std::string::npos &&
              (nanos == "0" || nanos[0] != '0'))
      << token;

  EXPECT_EQ(map_workspace_paths_for_view("/data/proj/a.txt and /data/proj", "/data/proj", "/workspace/w1"),
            "/workspace/w1/a.txt and /workspace/w1");
  EXPECT_EQ(map_workspace_paths_for_view("/data/proj/a.txt", "", "/workspace/w1"), "/data/proj/a.txt");
  EXPECT_EQ(map_workspace_paths_for_view("/workspace/a", "/workspace", "/workspace"), "/workspace/a");
}

TEST(FileWorkspaceIo, WriteChecksSizeAndModeBeforeTouchingTheSandbox) {
  WorkspaceDir dir;
  const FileWorkspace& ws = dir.workspace;

  std::string over(kMaxWholeFileBytes + 1, 'x');
  EXPECT_EQ(error_of([&] { ws.write_file({"big.txt", over, std::nullopt}, dir.token); }),
            "File is too large to write");
  EXPECT_EQ(error_of([&] { ws.write_file({"a.txt", "x", "Append"}, dir.token); }), "Unsupported write mode: Append");
  EXPECT_FALSE(fs::exists(ws.root / "big.txt"));
  EXPECT_FALSE(fs::exists(ws.root / "a.txt"));
  EXPECT_FALSE(fs::exists(ws.state_dir / "sandbox-transfer"));  // nothing was staged either

  // Exactly 20 MiB passes the workspace's own check and reaches the sandbox
  // (which stages it, then refuses it under its own file-size limit).
  std::string exact(kMaxWholeFileBytes, 'x');
  EXPECT_NE(error_of([&] { ws.write_file({"big.txt", exact, std::nullopt}, dir.token); }), "");
  EXPECT_TRUE(fs::exists(ws.state_dir / "sandbox-transfer"));

  ws.write_file({"sub/a.txt", "one", std::nullopt}, dir.token);
  ws.write_file({"sub/a.txt", "+two", "append"}, dir.token);
  EXPECT_EQ(error_of([&] { ws.write_file({"sub/a.txt", "three", "create"}, dir.token); }), "File already exists");
  EXPECT_EQ(ws.read_text_file_full("sub/a.txt", dir.token), "one+two");
}

TEST(FileWorkspaceIo, WholeFileReadAndOutputPreview) {
  WorkspaceDir dir;
  const FileWorkspace& ws = dir.workspace;
  dir.put("ten.txt", "0123456789");
  dir.put("bad.txt", "ok\xff");
  dir.put("euro.txt", "ab\xE2\x82\xAC");

  EXPECT_EQ(error_of([&] { ws.read_text_file_full("bad.txt", dir.token); }), "File is not valid UTF-8 text");

  struct Case {
    std::string path;
    std::size_t max_bytes;
    std::string text;
    bool truncated;
  };
  const Case cases[] = {
      {"ten.txt", 10, "0123456789", false},
      {"ten.txt", 9, "012345678", true},
      {"ten.txt", 0, "", true},
      {"euro.txt", 3, "ab\xEF\xBF\xBD", true},  // cut inside the euro sign
      {"bad.txt", 100, "ok\xEF\xBF\xBD", false},
      {"missing.txt", 100, "", false},
  };
  for (const Case& c : cases) {
    OutputPreview preview = ws.read_output_preview(c.path, c.max_bytes, dir.token);
    EXPECT_EQ(preview.text, c.text) << c.path << " " << c.max_bytes;
    EXPECT_EQ(preview.truncated, c.truncated) << c.path << " " << c.max_bytes;
  }
  EXPECT_EQ(read_output_file_preview(ws, "missing.txt", 10, dir.token), std::nullopt);
  // Only a missing file means "no output"; every other failure reaches the caller.
  EXPECT_EQ(tarnbeck::testing::failure_of([&] { read_output_file_preview(ws, "../outside.txt", 10, dir.token); }),
            (tarnbeck::testing::Failure{"Invalid sandbox path", ErrorKind::kInvalidInput}));
}

}  // namespace
}  // namespace tarnbeck::agent_core::tools
