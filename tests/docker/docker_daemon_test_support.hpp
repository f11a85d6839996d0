#pragma once

// Test-only: a real dockerd for the tests of this program, started once per
// test process with folders of its own and a host network left alone, and
// always stopped again (SIGTERM on tear-down, and the kernel's parent-death
// signal should the test process die first).
//
// The daemon's data folder lives in the build tree so that the sandbox image,
// imported from a root file system made once by scripts/build-sandbox-image,
// survives between test processes. Where no daemon can start (no dockerd, not
// root, no image) every test skips and says why.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/http.hpp"
#include "tarnbeck/base/process.hpp"

namespace tarnbeck::testing {

class DockerDaemon : public ::testing::Environment {
 public:
  static constexpr const char* kImage = "tarnbeck/sandbox:latest";

  // The running daemon, or nullptr (then unavailable() says why).
  static DockerDaemon* get() { return instance_ && instance_->pid_ > 0 ? instance_ : nullptr; }
  static std::string unavailable() { return instance_ ? instance_->why_ : "no daemon environment"; }

  explicit DockerDaemon(std::filesystem::path build_dir) : build_dir_(std::move(build_dir)) { instance_ = this; }

  const std::string& socket() const { return socket_; }
  std::string docker_host() const { return "unix://" + socket_; }

  void SetUp() override {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) return fail("dockerd needs root");
    std::string dockerd = find_program("dockerd");
    if (dockerd.empty()) return fail("dockerd is not installed (package docker.io)");

    fs::path home = build_dir_ / "docker-daemon";
    fs::create_directories(home);
    fs::path rootfs = home / "sandbox-rootfs.tar";
    if (!fs::exists(rootfs)) {
      base::ProcessOptions build;
      build.program = std::string(TARNBECK_SOURCE_DIR) + "/scripts/build-sandbox-image";
      build.args = {"--tar", rootfs.native()};
      build.timeout = std::chrono::minutes(10);
      base::ProcessResult made = base::run_process(build);
      if (made.exit_code != 0) return fail("cannot build the sandbox image: " + made.stderr_bytes);
    }

    // Short paths: a UNIX socket's path has a small limit.
    char run_dir[] = "/tmp/tbd-XXXXXX";
    if (::mkdtemp(run_dir) == nullptr) return fail("mkdtemp failed");
    run_dir_ = run_dir;
    socket_ = run_dir_ + "/d.sock";
    exec_root_ = run_dir_ + "/exec";
    fs::path pidfile = home / "dockerd.pid";
    stop_leftover(pidfile);

    std::vector<std::string> args = {dockerd,
                                     "--data-root=" + (home / "data").native(),
                                     "--exec-root=" + exec_root_,
                                     "--pidfile=" + pidfile.native(),
                                     "-H", "unix://" + socket_,
                                     "--iptables=false", "--ip6tables=false", "--ip-forward=false",
                                     "--ip-masq=false", "--bridge=none"};
    std::string log = (home / "dockerd.log").native();
    pid_t pid = ::fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    if (!wait_for_ping()) return fail("dockerd did not answer /_ping; see " + log);
    if (std::string error = ensure_image(rootfs); !error.empty()) return fail("cannot import the image: " + error);
    remove_leftover_containers();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!exec_root_.empty()) ::umount2((exec_root_ + "/netns/default").c_str(), MNT_DETACH);
    if (!run_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(run_dir_, ec);
    }
  }

  // One request straight to the daemon, for what a test checks behind the
  // backend's back.
  base::HttpResponse request(const std::string& method, const std::string& path,
                             std::optional<std::string> body = std::nullopt) const {
    base::HttpClientOptions options;
    options.unix_socket_path = socket_;
    base::HttpRequest r{method, "http://localhost/v1.41" + path, {}, std::move(body)};
    if (r.body) r.headers.push_back({"Content-Type", "application/json"});
    return base::HttpClient(options).send(r);
  }

 private:
  void fail(std::string why) {
    why_ = std::move(why);
    std::fprintf(stderr, "\n*** Docker daemon tests SKIPPED: %s ***\n\n", why_.c_str());
    TearDown();
  }

  static std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
      std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  // A daemon left by a test process that was killed holds the data folder.
  static void stop_leftover(const std::filesystem::path& pidfile) {
    std::ifstream in(pidfile);
    pid_t old = 0;
    if (!(in >> old) || old <= 0) return;
    if (::kill(old, SIGTERM) != 0) return;
    base::CancellationToken never;
    for (int i = 0; i < 300 && ::kill(old, 0) == 0; ++i) never.wait_for(std::chrono::milliseconds(100));
  }

  // Polls the daemon's readiness: it is a separate program with no other way
  // to say it is up. Gives up after 60 s or when it exits.
  bool wait_for_ping() {
    base::HttpClientOptions options;
    options.unix_socket_path = socket_;
    options.connect_timeout = std::chrono::seconds(2);
    options.read_timeout = std::chrono::seconds(5);
    base::HttpClient client(options);
    base::CancellationToken never;
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      try {
        if (client.send(base::HttpRequest{"GET", "http://localhost/_ping", {}, std::nullopt}).status == 200) return true;
      } catch (const Error&) {
      }
      never.wait_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Containers of a test process that died before cleaning up; the data
  // folder is the tests' own, so nothing here is anyone else's.
  void remove_leftover_containers() const {
    base::HttpResponse list = request("GET", "/containers/json?all=true");
    if (list.status != 200) return;
    for (const nlohmann::json& c : nlohmann::json::parse(list.body, nullptr, false)) {
      if (c.is_object() && c.contains("Id")) request("DELETE", "/containers/" + c["Id"].get<std::string>() + "?force=true");
    }
  }

  std::string ensure_image(const std::filesystem::path& rootfs) const {
    if (request("GET", std::string("/images/") + kImage + "/json").status == 200) return "";
    std::ifstream in(rootfs, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    base::HttpClientOptions options;
    options.unix_socket_path = socket_;
    base::HttpRequest r{"POST", "http://localhost/v1.41/images/create?fromSrc=-&repo=tarnbeck%2Fsandbox&tag=latest",
                        {{"Content-Type", "application/x-tar"}}, bytes.str()};
    base::HttpResponse answer = base::HttpClient(options).send(r);
    if (answer.status != 200 || answer.body.find("\"error\"") != std::string::npos) {
      return std::to_string(answer.status) + " " + answer.body;
    }
    return "";
  }

  static inline DockerDaemon* instance_ = nullptr;
  std::filesystem::path build_dir_;
  std::string run_dir_;
  std::string socket_;
  std::string exec_root_;
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace tarnbeck::testing
