#pragma once

// Test-only: a workspace folder in a fresh temporary folder, laid out the way
// the file workspace lays it out (home and state folders beside it).

#include <filesystem>
#include <string>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox::testing {

class TempWorkspace {
 public:
  // `name` is the workspace folder's name; its siblings are named after it.
  explicit TempWorkspace(const std::string& name = "proj") : name_(name) {
    root_ = base_ / name_;
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(state());
  }
  // Commands leave a link in the per-user state folder for each folder whose
  // name needs one; the test's folders go, so do their links.
  ~TempWorkspace() {
    for (const std::filesystem::path& folder : {root_, home(), state()}) {
      std::error_code ec;
      std::filesystem::path link = instance_link_for(folder);
      if (std::filesystem::read_symlink(link, ec) == folder) std::filesystem::remove(link, ec);
    }
  }
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path state() const { return base_ / (name_ + ".state"); }
  std::filesystem::path home() const { return base_ / (name_ + ".sandbox-home"); }

  SandboxSpec spec(std::string guest_workspace = "/workspace/w1") const {
    SandboxSpec s;
    s.workspace_root = root_;
    s.sandbox_home = home();
    s.guest_workspace = std::move(guest_workspace);
    SandboxRuntime runtime;
    s.docker_image = runtime.docker_image;
    s.microsandbox_binary = runtime.microsandbox_binary;
    s.microsandbox_image = runtime.microsandbox_image;
    s.idle_timeout_secs = runtime.idle_timeout_secs;
    s.network_enabled = runtime.network_enabled;
    s.mounts.push_back(SandboxMount{state(), "/state", false});
    return s;
  }

  static void write(const std::filesystem::path& p, const std::string& content) {
    tarnbeck::testing::write_bytes(p, content);
  }
  static std::string read(const std::filesystem::path& p) { return tarnbeck::testing::read_bytes(p); }

 private:
  tarnbeck::testing::TempDir dir_{"tb-sandbox"};
  std::filesystem::path base_ = dir_.path();
  std::string name_;
  std::filesystem::path root_;
};

}  // namespace tarnbeck::agent_core::sandbox::testing
