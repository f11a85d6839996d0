// The Docker backend against a recording Engine fake on a UNIX socket, for
// what a real daemon will not show on demand: the exact order of requests,
// answers it gives only in a race or on a broken registry, other API versions.
// Behaviour on a real daemon is in docker_daemon_test.cpp.

#include "tarnbeck/agent_core/sandbox/docker.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "tarnbeck/agent_core/sandbox/docker_engine.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox_test_support.hpp"
#include "tests/loopback_server.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnbeck::testing::error_of;
using tarnbeck::testing::LoopbackServer;
using tarnbeck::testing::RecordedRequest;
using tarnbeck::testing::ScriptedAnswer;
using testing::TempWorkspace;

std::string frame(char stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = stream;
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + std::string(payload);
}

// A daemon with one image and at most one container, answering from what it
// was told; every request is recorded by the server.
class FakeEngine {
 public:
  explicit FakeEngine(const fs::path& socket) : server_(socket.native()) {
    server_.set_fallback([this](const RecordedRequest& r) { return answer(r); });
  }

  LoopbackServer& server() { return server_; }
  // "GET /images/x/json" per request, version prefix and query left out.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server_.requests()) {
      std::string target = r.target.substr(0, r.target.find('?'));
      if (target.starts_with("/v")) target = target.substr(target.find('/', 1));
      out.push_back(r.method + " " + target);
    }
    return out;
  }

  std::mutex mutex;
  std::optional<std::string> api_version = "1.41";
  bool image_present = true;
  std::vector<std::string> pull_body = {R"({"status":"Pulling"})" "\n"};
  bool container_exists = false;
  bool running = false;
  json container;  // the inspection answer once it exists
  // Set: the next create answers 409 and this container appears.
  std::optional<json> racing_container;
  std::vector<std::string> exec_output;  // the stream's pieces
  json exit_code = 0;
  std::chrono::milliseconds exec_pause{600};

 private:
  ScriptedAnswer answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    std::string target = r.target.substr(0, r.target.find('?'));
    if (target == "/_ping") {
      std::vector<base::HttpHeader> headers;
      if (api_version) headers.push_back({"api-version", *api_version});
      return ScriptedAnswer::respond(200, "OK", headers);
    }
    target = target.substr(target.find('/', 1));
    auto json_answer = [](int status, const json& body) {
      return ScriptedAnswer::respond(status, body.dump(), {{"Content-Type", "application/json"}});
    };
    auto missing = [&](const char* what) { return json_answer(404, {{"message", std::string("No such ") + what}}); };
    if (r.method == "GET" && target.starts_with("/images/")) {
      return image_present ? json_answer(200, {{"Id", "sha256:img"}}) : missing("image");
    }
    if (r.method == "POST" && target == "/images/create") {
      image_present = true;
      return ScriptedAnswer::streamed(200, pull_body, {{"Content-Type", "application/json"}});
    }
    if (r.method == "GET" && target.starts_with("/containers/")) {
      if (!container_exists) return missing("container");
      json c = container;
      c["State"]["Running"] = running;
      return json_answer(200, c);
    }
    if (r.method == "POST" && target == "/containers/create") {
      if (racing_container) {
        container_exists = true;
        container = *racing_container;
        racing_container.reset();
        return json_answer(409, {{"message", "Conflict. The container name is already in use"}});
      }
      container_exists = true;
      json body = json::parse(r.body);
      container = {{"Image", "sha256:img"}, {"HostConfig", body["HostConfig"]}, {"Mounts", json::array()}};
      for (const json& m : body["HostConfig"]["Mounts"]) {
        container["Mounts"].push_back({{"Source", m["Source"]}, {"Destination", m["Target"]}});
      }
      return json_answer(201, {{"Id", "c1"}, {"Warnings", json::array()}});
    }
    if (r.method == "POST" && target.ends_with("/start") && target.starts_with("/containers/")) {
      running = true;
      return ScriptedAnswer::respond(204, "");
    }
    if (r.method == "POST" && target.ends_with("/exec")) return json_answer(201, {{"Id", "e1"}});
    if (r.method == "POST" && target == "/exec/e1/start") {
      return ScriptedAnswer::streamed(200, exec_output, {{"Content-Type", "application/vnd.docker.raw-stream"}},
                                      exec_pause);
    }
    if (r.method == "GET" && target == "/exec/e1/json") return json_answer(200, {{"ExitCode", exit_code}});
    return json_answer(500, {{"message", "unexpected " + r.method + " " + target}});
  }

  LoopbackServer server_;
};

class DockerFakeTest : public ::testing::Test {
 protected:
  tarnbeck::testing::TempDir dir{"tb-dk"};
  TempWorkspace ws;
  FakeEngine engine{dir.path() / "d.sock"};
  // Requests time out after 300 ms, so a stream the fake pauses for longer
  // than that (exec_pause) shows whether the exec's output is bound by it.
  DockerBackend backend{DockerOptions{"unix://" + (dir.path() / "d.sock").native(), dir.path() / "state",
                                      std::chrono::milliseconds(300)}};
  SandboxSpec spec = ws.spec();
  RunRequest request(std::string command) { return RunRequest{std::move(command), 30, 1024, std::nullopt}; }
};

TEST_F(DockerFakeTest, FirstUsePullsCreatesAndStartsInOrder) {
  engine.image_present = false;
  engine.exec_output = {frame(1, "hi\n"), frame(2, "oops\n")};
  RunResult result = backend.run_command(spec, request("  echo hi  "));
  EXPECT_EQ(result.stdout_text, "hi\n");
  EXPECT_EQ(result.stderr_text, "oops\n");
  EXPECT_EQ(result.code, 0);
  const std::vector<std::string> first_use = {
      "GET /_ping",
      "GET /images/tarnbeck%2Fsandbox%3Alatest/json",
      "POST /images/create",
      "GET /images/tarnbeck%2Fsandbox%3Alatest/json",
      "GET /containers/" + deterministic_instance_name("tarnbeck-docker", fs::canonical(ws.root())) + "/json",
      "POST /containers/create",
  };
  std::vector<std::string> calls = engine.calls();
  ASSERT_GE(calls.size(), first_use.size() + 5);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + first_use.size()), first_use);
  EXPECT_TRUE(calls[6].starts_with("GET /containers/")) << calls[6];  // running?
  EXPECT_TRUE(calls[7].ends_with("/start")) << calls[7];
  EXPECT_TRUE(calls[8].ends_with("/exec")) << calls[8];
  EXPECT_EQ(calls[9], "POST /exec/e1/start");
  EXPECT_EQ(calls[10], "GET /exec/e1/json");

  std::vector<RecordedRequest> wire = engine.server().requests();
  EXPECT_EQ(wire[2].target, "/v1.41/images/create?fromImage=tarnbeck%2Fsandbox%3Alatest");
  json created = json::parse(wire[5].body);
  EXPECT_EQ(created["Image"], "tarnbeck/sandbox:latest");
  EXPECT_EQ(created["WorkingDir"], "/workspace/w1");
  EXPECT_EQ(created["HostConfig"]["Init"], true);
  EXPECT_FALSE(created["HostConfig"].contains("NetworkMode"));
  EXPECT_EQ(created["HostConfig"]["Mounts"][0]["Source"], fs::canonical(ws.root()).native());
  EXPECT_EQ(created["HostConfig"]["Mounts"][1]["Target"], "/state");
  json exec = json::parse(wire[8].body);
  EXPECT_EQ(exec["Cmd"], json({"sh", "-lc", "echo hi"}));
  EXPECT_EQ(exec["Env"].size(), 8u);
  EXPECT_EQ(json::parse(wire[9].body), json({{"Detach", false}, {"Tty", false}}));

  // A matching, running container: two image and five container inspections.
  std::size_t before = engine.calls().size();
  backend.run_command(spec, request("true"));
  calls = engine.calls();
  int images = 0, containers = 0;
  for (std::size_t i = before; i < calls.size(); ++i) {
    images += calls[i].starts_with("GET /images/");
    containers += calls[i].starts_with("GET /containers/");
    EXPECT_NE(calls[i], "POST /containers/create");
    EXPECT_FALSE(calls[i].starts_with("POST /containers/") && calls[i].ends_with("/start")) << calls[i];
  }
  EXPECT_EQ(images, 2);
  EXPECT_EQ(containers, 5);
}

TEST_F(DockerFakeTest, DaemonAnswersOnlyAFakeShows) {
  engine.exec_output = {frame(1, "x")};
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> arrange;
    std::string expected;  // "<stdout> code <n>", "<stdout> no code" or the error
  };
  const Case cases[] = {
      {"exit code null", [](FakeEngine& e) { e.exit_code = nullptr; }, "x no code"},
      {"exit code past 32 bits keeps its low bits", [](FakeEngine& e) { e.exit_code = 4294967295LL; }, "x code -1"},
      {"a program the daemon cannot start reports on stdout",
       [](FakeEngine& e) {
         e.exec_output = {frame(1, "OCI runtime exec failed: executable file not found")};
         e.exit_code = 126;
       },
       "OCI runtime exec failed: executable file not found code 126"},
      {"output silent for longer than a request may wait",
       [](FakeEngine& e) { e.exec_output = {frame(1, "early "), frame(1, "late")}; }, "early late code 0"},
      {"an error line in a 200 pull",
       [](FakeEngine& e) {
         e.image_present = false;
         e.pull_body = {R"({"status":"Pulling"})" "\n" R"({"errorDetail":{"message":"denied"},)",
                        R"("error":"denied"})" "\n"};
       },
       "Pull docker image 'tarnbeck/sandbox:latest': denied"},
      {"a daemon too old", [](FakeEngine& e) { e.api_version = "1.40"; },
       "Connect to Docker daemon: Docker API version 1.40 is too old; 1.41 or newer is needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(engine.mutex);
      engine.exit_code = 0;
      engine.api_version = "1.41";
      engine.exec_output = {frame(1, "x")};
      c.arrange(engine);
    }
    std::string got;
    try {
      RunResult r = backend.run_command(spec, request("x"));
      got = r.stdout_text + (r.code ? " code " + std::to_string(*r.code) : " no code");
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(DockerFakeTest, ApiVersionIsTheLowerOfOursAndTheDaemons) {
  EXPECT_EQ(negotiate_api_version(std::nullopt), "1.49");
  EXPECT_EQ(negotiate_api_version("1.50"), "1.49");
  EXPECT_EQ(negotiate_api_version("1.41"), "1.41");
  EXPECT_THROW(negotiate_api_version("1.40"), Error);
  engine.api_version = "1.50";
  engine.exec_output = {};
  backend.run_command(spec, request("true"));
  EXPECT_TRUE(engine.server().requests().back().target.starts_with("/v1.49/"));
}

TEST_F(DockerFakeTest, ANameTakenByAMatchingContainerIsUsedAsItIs) {
  // The create loses a race to a container that matches: it is started and
  // used, and no second create goes out.
  engine.racing_container = json{{"Image", "sha256:img"},
                                 {"HostConfig", {{"NetworkMode", "default"}}},
                                 {"Mounts",
                                  {{{"Source", fs::canonical(ws.root()).native()}, {"Destination", "/workspace/w1"}},
                                   {{"Source", ws.state().native()}, {"Destination", "/state"}}}}};
  backend.run_command(spec, request("true"));
  int creates = 0, starts = 0;
  for (const std::string& call : engine.calls()) {
    creates += call == "POST /containers/create";
    starts += call.starts_with("POST /containers/") && call.ends_with("/start");
  }
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(starts, 1);
}

TEST_F(DockerFakeTest, FramesAreSplitWhereverTheTransportCutsThem) {
  std::string wire = frame(1, "out-one ") + frame(2, "err") + frame(1, "out-two") + frame(0, "+in") + frame(3, "!");
  // Every cut position, including inside a header.
  for (std::size_t cut : {1u, 3u, 7u, 8u, 9u, 17u}) {
    ExecOutputDemuxer d(1024);
    for (std::size_t at = 0; at < wire.size(); at += cut) d.feed(std::string_view(wire).substr(at, cut));
    d.finish();
    EXPECT_EQ(d.stdout_bytes(), "out-one out-two+in!") << cut;
    EXPECT_EQ(d.stderr_bytes(), "err") << cut;
  }
  ExecOutputDemuxer capped(5);
  capped.feed(wire);
  EXPECT_EQ(capped.stdout_bytes(), "out-o");
  EXPECT_EQ(capped.stderr_bytes(), "err");
  ExecOutputDemuxer cut_off(10);
  cut_off.feed(wire.substr(0, 10));
  EXPECT_THROW(cut_off.finish(), Error);

  engine.exec_output = {wire.substr(0, 5), wire.substr(5, 12), wire.substr(17)};
  RunResult r = backend.run_command(spec, request("x"));
  EXPECT_EQ(r.stdout_text, "out-one out-two+in!");
  EXPECT_EQ(r.stderr_text, "err");
}

TEST_F(DockerFakeTest, ChecksComeBeforeAnyContact) {
  SandboxSpec no_image = spec;
  no_image.docker_image = "  ";
  EXPECT_EQ(error_of([&] { backend.run_command(spec, request("  \n")); }), "Command is required");
  EXPECT_EQ(error_of([&] { backend.run_command(no_image, request("true")); }), "Docker image is not configured");
  EXPECT_EQ(error_of([&] { backend.delete_path(spec, "/workspace", base::CancellationToken()); }),
            "Cannot delete workspace root");
  EXPECT_EQ(engine.server().request_count(), 0u);
  EXPECT_EQ(docker_socket_path("tcp://127.0.0.1:2375"), "/var/run/docker.sock");
  EXPECT_EQ(docker_socket_path(std::nullopt), "/var/run/docker.sock");
  EXPECT_EQ(docker_socket_path("unix:///run/x.sock"), "/run/x.sock");
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox
