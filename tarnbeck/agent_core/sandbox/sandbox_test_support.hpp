#pragma once

// Test-only: a workspace folder in a fresh temporary folder, laid out the way
// the file workspace lays it out (home and state folders beside it).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tarnbeck/agent_core/sandbox/sandbox.hpp"

namespace tarnbeck::agent_core::sandbox::testing {

class TempWorkspace {
 public:
  TempWorkspace() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tb-sandbox-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    root_ = base_ / "proj";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(base_ / "proj.state");
  }
  ~TempWorkspace() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  TempWorkspace(const TempWorkspace&) = delete;
  TempWorkspace& operator=(const TempWorkspace&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path state() const { return base_ / "proj.state"; }
  std::filesystem::path home() const { return base_ / "proj.sandbox-home"; }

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
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace tarnbeck::agent_core::sandbox::testing
