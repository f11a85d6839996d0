/*
 * Checks both mapping directions against one fixed spec, using tables of input and expected text.
 * A last case shows that replaced text is not rewritten again.
 */
#include "tarnbeck/agent_core/sandbox/path_mapping.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::agent_core::sandbox {
namespace {

// The host paths share the "/data/proj" stem and the second mount sits inside the guest workspace,
// so both boundary checks and the longest-first order are exercised.
SandboxSpec spec() {
  SandboxSpec s;
  s.workspace_root = "/data/proj";
  s.sandbox_home = "/data/proj.sandbox-home";
  s.guest_workspace = "/workspace/w1";
  s.mounts = {{"/data/proj.state", "/state", false}, {"/srv/w1data", "/workspace/w1/data", true}};
  return s;
}

TEST(PathMappingTest, GuestToHostOnlyAtPathBoundaries) {
  struct Case {
    const char* command;
    const char* expected;
  };
  // "/statement", "/workspace/w10" and "/state.txt" fail the end check, and "x/state/y" fails the
  // start check. Quotes, "|", ">", "(", ";", "=" and ":" all start a path.
  const Case cases[] = {
      {"cat /state/tool-output/x", "cat /data/proj.state/tool-output/x"},
      {"cd /workspace/w1 && ls", "cd /data/proj && ls"},
      {"ls /workspace/w1/src/state.rs", "ls /data/proj/src/state.rs"},
      {"echo /statement", "echo /statement"},
      {"ls /workspace/w10", "ls /workspace/w10"},
      {"cat x/state/y", "cat x/state/y"},
      {"cat /state.txt", "cat /state.txt"},
      {"X=/state:/home/sandbox/bin", "X=/data/proj.state:/data/proj.sandbox-home/bin"},
      {"cat '/workspace/w1/a b'|wc>/state/o", "cat '/data/proj/a b'|wc>/data/proj.state/o"},
      {"(cd /home/sandbox);echo \"/state\"", "(cd /data/proj.sandbox-home);echo \"/data/proj.state\""},
      // The longer mount inside the workspace wins over the workspace.
      {"ls /workspace/w1/data/x /workspace/w1/dat", "ls /srv/w1data/x /data/proj/dat"},
      {"/state", "/data/proj.state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_guest_paths_to_host(c.command, spec()), c.expected) << c.command;
  }
}

TEST(PathMappingTest, HostToGuestLongestFirstAndOnce) {
  struct Case {
    const char* output;
    const char* expected;
  };
  // "/data/proj.state/a" becomes "/state/a" because "/data/proj" is followed there by ".", which
  // does not end a path; a closing quote, as in the "File" case, does end one.
  const Case cases[] = {
      {"/data/proj\n", "/workspace/w1\n"},
      {"/data/proj.state/a\n/data/proj.sandbox-home/.cache", "/state/a\n/home/sandbox/.cache"},
      {"File \"/data/proj/src/a.py\", line 1", "File \"/workspace/w1/src/a.py\", line 1"},
      {"/data/proj/a.txt:3:match", "/workspace/w1/a.txt:3:match"},
      {"/data/project/x /data/projx", "/data/project/x /data/projx"},
      {"see/data/proj", "see/data/proj"},
      {"/srv/w1data/f", "/workspace/w1/data/f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_host_paths_to_guest(spec(), c.output, "/data/proj", "/workspace/w1"), c.expected) << c.output;
  }
  // A host root equal to the guest workspace maps nothing.
  EXPECT_EQ(map_host_paths_to_guest(spec(), "/workspace/w1/x", "/workspace/w1", "/workspace/w1"), "/workspace/w1/x");
}

TEST(PathMappingTest, RoundTripOfReplacedTextIsStable) {
  // A guest path whose host form contains another guest prefix must not be
  // rewritten twice.
  SandboxSpec s = spec();
  // The host workspace "/state/proj" begins with the guest prefix "/state". One pass leaves it as
  // is, instead of turning it into "/data/proj.state/proj".
  s.workspace_root = "/state/proj";
  EXPECT_EQ(map_guest_paths_to_host("ls /workspace/w1/a", s), "ls /state/proj/a");
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox
