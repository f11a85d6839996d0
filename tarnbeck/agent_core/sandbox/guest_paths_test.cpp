#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

SandboxSpec spec_for(std::string guest_workspace) {
  SandboxSpec s;
  s.workspace_root = "/data/proj";
  s.sandbox_home = "/data/proj.sandbox-home";
  s.guest_workspace = std::move(guest_workspace);
  s.mounts = {{"/data/proj.state", "/state", false}, {"/srv/ref", "/ref/", true}};
  return s;
}

// nullopt in `expected` means the call fails with `error`.
struct PathCase {
  const char* input;
  std::optional<std::string> expected;
  const char* error = "";
};

TEST(GuestPathsTest, NormalizeGuestPath) {
  SandboxSpec spec = spec_for("/workspace/w1/");
  const PathCase cases[] = {
      {"", "/workspace/w1"},
      {" . ", "/workspace/w1"},
      {"src/a.rs", "/workspace/w1/src/a.rs"},
      {"./src//a.rs", "/workspace/w1/src/a.rs"},
      {"  src/a.rs\n", "/workspace/w1/src/a.rs"},
      {"/etc/hosts", "/etc/hosts"},
      {"src\\b.rs", "/workspace/w1/src/b.rs"},
      {"../x", std::nullopt, "Invalid sandbox path"},
      {"src/../../x", std::nullopt, "Invalid sandbox path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.expected) {
      EXPECT_EQ(normalize_guest_path(spec, c.input), *c.expected);
    } else {
      try {
        normalize_guest_path(spec, c.input);
        ADD_FAILURE() << "expected an error";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(GuestPathsTest, NormalizeAbsoluteGuestPath) {
  const PathCase cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a\\b", "/a/b"},
      {"/a/./b/", "/a/b"},
      {"/a\\..\\..\\etc", std::nullopt, "Invalid sandbox path"},
      {"a", std::nullopt, "Sandbox path must be absolute"},
      {"", std::nullopt, "Sandbox path must be absolute"},
      {"\\a", std::nullopt, "Sandbox path must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.expected) {
      EXPECT_EQ(normalize_absolute_guest_path(c.input), *c.expected);
    } else {
      try {
        normalize_absolute_guest_path(c.input);
        ADD_FAILURE() << "expected an error";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(GuestPathsTest, WorkspaceRelativePath) {
  SandboxSpec spec = spec_for("/workspace");
  EXPECT_EQ(workspace_relative_path(spec, "/workspace"), "");
  EXPECT_EQ(workspace_relative_path(spec, "/workspace/a"), "a");
  EXPECT_EQ(workspace_relative_path(spec, "/workspace/a/b"), "a/b");
  EXPECT_EQ(workspace_relative_path(spec, "/workspacex"), std::nullopt);
  EXPECT_EQ(workspace_relative_path(spec, "/work"), std::nullopt);
}

TEST(GuestPathsTest, GuestPathToHost) {
  SandboxSpec spec = spec_for("/workspace/w1/");
  struct Case {
    const char* guest;
    std::optional<std::string> host;
    bool read_only = false;
  };
  const Case cases[] = {
      {"/workspace/w1", "/data/proj"},
      {"/workspace/w1/src/a.rs", "/data/proj/src/a.rs"},
      {"/state", "/data/proj.state"},
      {"/state/tool-output/x.txt", "/data/proj.state/tool-output/x.txt"},
      {"/ref", "/srv/ref", true},
      {"/ref/lib/x", "/srv/ref/lib/x", true},
      {"/statement", std::nullopt},
      {"/workspace/w10/a", std::nullopt},
      {"/home/sandbox/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    auto got = guest_path_to_host(spec, c.guest);
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (!got) continue;
    EXPECT_EQ(got->host.string(), *c.host);
    EXPECT_EQ(got->read_only, c.read_only);
  }
}

TEST(GuestPathsTest, DeterministicInstanceNames) {
  EXPECT_EQ(deterministic_instance_name("tarnbeck-docker", "/private/tmp/demo"), "tarnbeck-docker-3d35d2e1e62ae528");
  std::string name = deterministic_instance_name("tarnbeck-msb", "/data/proj");
  EXPECT_EQ(name.size(), std::string("tarnbeck-msb-").size() + 16);
  for (const char* same : {"/data/proj/", "/data//proj/."}) {
    EXPECT_EQ(deterministic_instance_name("tarnbeck-msb", same), name) << same;
  }
  EXPECT_NE(deterministic_instance_name("tarnbeck-msb", "/data/Proj"), name);
}

TEST(SandboxInterfaceTest, BackendForKind) {
  // Every kind is served, each call by a handle of its own.
  for (SandboxKind kind : {SandboxKind::native, SandboxKind::docker, SandboxKind::microsandbox}) {
    EXPECT_EQ(backend_for_kind(kind)->kind(), kind) << sandbox_kind_text(kind);
    EXPECT_NE(backend_for_kind(kind), backend_for_kind(kind)) << sandbox_kind_text(kind);
  }
}

TEST(SandboxInterfaceTest, FileEntryAndKindJson) {
  auto entry = base::json::from_text<SandboxFileEntry>(R"({"path":"/w/a","name":"a","is_dir":false,"size":3})");
  EXPECT_EQ(entry.modified_at, std::nullopt);
  entry = base::json::from_text<SandboxFileEntry>(
      R"({"path":"/w/a","name":"a","is_dir":true,"size":3,"modified_at":null,"extra":1})");
  EXPECT_TRUE(entry.is_dir);
  EXPECT_EQ(entry.modified_at, std::nullopt);
  EXPECT_THROW(base::json::from_text<SandboxFileEntry>(R"({"path":"/w/a","name":"a","is_dir":false})"), Error);
  EXPECT_THROW(base::json::from_text<SandboxFileEntry>(R"({"path":"/w/a","name":"a","is_dir":false,"size":-1})"),
               Error);

  EXPECT_EQ(base::json::to_text(SandboxKind::microsandbox), "\"microsandbox\"");
  EXPECT_EQ(base::json::from_text<SandboxKind>("\"docker\""), SandboxKind::docker);
  EXPECT_THROW(base::json::from_text<SandboxKind>("\"Docker\""), Error);
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox
