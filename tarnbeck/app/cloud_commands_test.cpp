/*
 * Drives the cloud commands end to end through a CommandRouter against a fake HTTP service, so
 * every test sees the exact requests a command sends and the exact answer text it gives the page.
 * CloudApp sets the router up with an empty CloudState as start-up does, and connect() installs a
 * session through cloud_restore, which sends nothing. expect_json_request checks the fixed
 * headers, bearer and body of one recorded request. RotatingSession scripts a service that rotates
 * refresh tokens, which lets the concurrency tests show which refresh token each command spends
 * when a connection is replaced, restored or ended while a request waits at the fake.
 */
#include "tarnbeck/app/cloud_commands.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/app/app_test_support.hpp"
#include "tarnbeck/app/cloud_state.hpp"
#include "tests/fake_cloud_service.hpp"

namespace tarnbeck::app {
namespace {

using nlohmann::json;
using tarnbeck::testing::FakeCloudService;
using tarnbeck::testing::RecordedRequest;
using tarnbeck::testing::ScriptedAnswer;

// The failure every service command gives when no client is connected; cloud_client throws it
// before anything is sent.
const CommandAnswer kNotConnected = CommandAnswer::failure("请先连接 Tarnbeck 云端");
// What cloud_session answers when the state holds no connection, or when the connected client has
// no credentials.
const CommandAnswer kNoSession = CommandAnswer::failure("没有可保存的云端会话");
// The body answer_null produces, given by cloud_restore and by cloud_logout whatever it had to
// revoke.
const CommandAnswer kNull = CommandAnswer::success("null");

// A workspace summary as the service sends it; emoji is an explicit null, so the round trip shows
// a null field is written back rather than dropped.
const json kSummary = {{"id", "w1"},         {"name", "Notes"},
                       {"emoji", nullptr},    {"agent_mode", "execute"},
                       {"created_at", "t0"},  {"updated_at", "t1"}};
// The summary as the record writer gives it back: declaration order.
const std::string kSummaryText =
    R"({"id":"w1","name":"Notes","emoji":null,"agent_mode":"execute","created_at":"t0","updated_at":"t1"})";

// The router as the shell sets it up for the cloud, next to a fake service.
struct CloudApp {
  // Members are destroyed in reverse order, so the router's destructor, which waits for its
  // commands, runs while the fake can still take their requests.
  FakeCloudService cloud;  // first, so that it outlives the router's tasks
  // No data folder is set; the cloud commands read nothing from the dirs, which only the local
  // commands registered alongside them use.
  CommandRouter router{testing::app_command_bodies(UserDirs{})};

  // Registered empty, so every test starts disconnected and must connect through a command.
  CloudApp() { router.states().manage(CloudState{}); }

  // The args are dumped to text because dispatch takes the page's argument text; testing::call
  // then waits up to kGuard for the answer.
  CommandAnswer operator()(std::string_view name, const json& args = json::object()) {
    return testing::call(router, name, args.dump());
  }

  // Built with CloudSession's snake_case keys; an empty base means the fake's own address. refresh
  // is a json so a test can pass null and get a session with no refresh token.
  json session(const std::string& access, const json& refresh, const std::string& base = "") {
    return {{"base_url", base.empty() ? cloud.url() : base},
            {"credentials", {{"access_token", access}, {"refresh_token", refresh}, {"session_id", "s0"}}}};
  }
  // Connects without a request, as the page does at start-up.
  void connect(const std::string& access = "a0", const json& refresh = "r0") {
    // An ASSERT here returns only from connect, so a failed restore is reported but the calling
    // test runs on.
    ASSERT_EQ((*this)("cloud_restore", {{"session", session(access, refresh)}}), kNull);
  }
  // Counts every request the fake has recorded since it started, so callers compare against a
  // count taken before the command.
  std::size_t sent() const { return cloud.requests().size(); }
};

// bearer nullopt means the request must carry no authorization header at all; body nullopt means
// no body and no content-type.
void expect_json_request(const RecordedRequest& r, const std::string& method, const std::string& target,
                         const std::optional<std::string>& bearer, const std::optional<std::string>& body) {
  // Puts the whole raw request head in any failure message, so a wrong header is visible without
  // rerunning.
  SCOPED_TRACE(r.raw_head);
  EXPECT_EQ(r.method, method);
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.header("user-agent"), "TarnbeckClient/0.1.0");
  EXPECT_EQ(r.header("accept"), "*/*");
  // header() gives an optional, so a missing header and a present one with another value fail
  // differently.
  EXPECT_EQ(r.header("authorization"), bearer ? std::optional("Bearer " + *bearer) : std::nullopt);
  if (body) {
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, *body);
  } else {
    // No body means none at all: neither "null" nor "{}", and no type.
    EXPECT_FALSE(r.header("content-type"));
    EXPECT_EQ(r.body, "");
  }
}

// The typed base ends in "/svc" with no trailing slash; requests must still land under /svc/ and
// the session answer must echo the base as typed.
TEST(CloudSignIn, LogsInThenExchangesAndAnswersTheAddressAsTyped) {
  CloudApp app;
  // Scripts the two sign-in steps: the login answers a token, and the device-session exchange
  // answers the pair a1, r1, s1 that ends up in the state.
  app.cloud.enqueue("POST", "/svc/api/auth/login", FakeCloudService::json(200, {{"token", "login-tok"}}));
  app.cloud.enqueue("POST", "/svc/api/v1/auth/device-sessions",
                    FakeCloudService::token_pair("a1", "r1", "s1"));
  app.cloud.set_route("GET", "/svc/api/v1/workspaces", [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"workspaces", json::array()}});
  });
  // Typed without the trailing "/": the answer keeps it so, the requests
  // still land under /svc/.
  const std::string base = app.cloud.url() + "/svc";
  const std::string session = fmt::format(
      R"({{"base_url":"{}","credentials":{{"access_token":"a1","refresh_token":"r1","session_id":"s1"}}}})",
      base);

  // cloud_login answers a CloudSession built from the typed base and the exchange's credentials,
  // in field order.
  EXPECT_EQ(app("cloud_login", {{"baseUrl", base}, {"contact", "ann@example.com"}, {"password", "p w"}}),
            CommandAnswer::success(session));
  auto reqs = app.cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The login request carries no bearer and sends contact and password as typed, the inner space
  // of "p w" included.
  expect_json_request(reqs[0], "POST", "/svc/api/auth/login", std::nullopt,
                      R"({"email":"ann@example.com","password":"p w"})");
  // device_info reads the platform from the running kernel, which is why the expected name and
  // platform come from uname and not from the build.
  const std::string platform = testing::running_platform_name();
  // The exchange is authorized with the login token, not with any device token.
  expect_json_request(reqs[1], "POST", "/svc/api/v1/auth/device-sessions", "login-tok",
                      fmt::format(R"({{"name":"Tarnbeck on {0}","platform":"{0}","app_version":"0.1.0"}})",
                                  platform));

  // cloud_login stored the new client with state.replace, so cloud_session now reads the same
  // credentials back.
  EXPECT_EQ(app("cloud_session"), CommandAnswer::success(session));
  EXPECT_EQ(app("cloud_workspaces"), CommandAnswer::success(R"({"workspaces":[]})"));
  // The next request uses a1 from the exchange and, as a GET, sends no body.
  expect_json_request(app.cloud.requests().back(), "GET", "/svc/api/v1/workspaces", "a1", std::nullopt);
}

// cloud_login does all its network work on a client of its own and calls state.replace only after
// it has credentials, so every failure below must leave the a0 connection untouched.
TEST(CloudSignIn, AFailedSignInKeepsTheConnectionInPlace) {
  CloudApp app;
  app.connect("a0", "r0");
  const json old_session = app.session("a0", "r0");
  const std::string login = "/api/auth/login";
  const std::string exchange = "/api/v1/auth/device-sessions";
  struct Case {
    std::string what;
    std::string base;
    std::function<void()> script;
    std::string text;
  };
  // Each case fails at a different step: the exchange, the login, decoding the login answer, and
  // parsing the address before any request; the service errors read as "code: message".
  const std::vector<Case> cases = {
      {"exchange refused", app.cloud.url(),
       [&] {
         app.cloud.enqueue("POST", login, FakeCloudService::json(200, {{"token", "t"}}));
         app.cloud.enqueue("POST", exchange, FakeCloudService::api_error(401, "unauthorized", "bad token"));
       },
       "unauthorized: bad token"},
      {"login refused", app.cloud.url(),
       [&] { app.cloud.enqueue("POST", login, FakeCloudService::api_error(401, "invalid_login", "no")); },
       "invalid_login: no"},
      {"login answer unreadable", app.cloud.url(),
       [&] { app.cloud.enqueue("POST", login, FakeCloudService::json(200, {{"tok", "t"}})); },
       "Invalid server response: error decoding response body"},
      {"address does not parse", "http://127.0.0.1:99999/", [] {}, "Invalid server URL: invalid port number"},
  };
  // The scripts enqueue into the same fake, so each case consumes only the answers it added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the case's script first, so its answers are queued before the command sends anything.
    c.script();
    EXPECT_EQ(app("cloud_login", {{"baseUrl", c.base}, {"contact", ""}, {"password", ""}}),
              CommandAnswer::failure(c.text));
    // After each failure the old session is still the one cloud_session reports, byte for byte.
    EXPECT_EQ(app("cloud_session"), CommandAnswer::success(old_session.dump()));
  }
  // Sign-in never refreshes, and the old device session is never revoked:
  // not on failure, not when a new sign-in replaces it.
  app.cloud.enqueue("POST", login, FakeCloudService::json(200, {{"token", "t"}}));
  app.cloud.enqueue("POST", exchange, FakeCloudService::token_pair("a2", "r2", "s2"));
  // A successful sign-in replaces the a0 connection without revoking it.
  EXPECT_TRUE(app("cloud_login", {{"baseUrl", app.cloud.url()}, {"contact", "c"}, {"password", "p"}}).ok);
  // Every request the fake saw in this test is a login or an exchange: no refresh and no revoke
  // was ever sent.
  for (const auto& r : app.cloud.requests()) {
    EXPECT_TRUE(r.target == login || r.target == exchange) << r.target;
  }
  // The replacing sign-in's access token is now the one in the state.
  EXPECT_EQ(json::parse(app("cloud_session").body)["credentials"]["access_token"], "a2");
}

// cloud_logout takes the connection out of the state before it sends the revoke, so a failing
// revoke still leaves the page disconnected.
TEST(CloudSignIn, LogoutDisconnectsWhateverTheRevokeAnswers) {
  CloudApp app;
  const std::string revoke = "/api/v1/auth/device-sessions/revoke";
  app.connect("a0", "r0");
  // A 500 on the revoke becomes the logout's answer, yet the connection is already gone.
  app.cloud.enqueue("POST", revoke, FakeCloudService::api_error(500, "internal", "revoke failed"));
  EXPECT_EQ(app("cloud_logout"), CommandAnswer::failure("internal: revoke failed"));
  // After the failed logout there is no session to read and no client for service commands.
  EXPECT_EQ(app("cloud_session"), kNoSession);
  EXPECT_EQ(app("cloud_workspaces"), kNotConnected);
  auto reqs = app.cloud.requests();
  // The existing comment's count: only the revoke reached the fake.
  ASSERT_EQ(reqs.size(), 1u);  // the revoke alone: no refresh, nothing after
  // The revoke is authorized with the access token and names the refresh token it ends.
  expect_json_request(reqs[0], "POST", revoke, "a0", R"({"refresh_token":"r0"})");

  // Disconnected already: nothing to revoke.
  EXPECT_EQ(app("cloud_logout"), kNull);
  // No refresh token: forgotten without a request.
  app.connect("a1", nullptr);
  // With a null refresh token the logout answers null, and the count below shows it sent no
  // revoke.
  EXPECT_EQ(app("cloud_logout"), kNull);
  // Still one request: the null-refresh logout sent nothing.
  EXPECT_EQ(app.sent(), 1u);
  // A revoke answered 401 is that revoke's error, never a refresh.
  app.connect("a2", "r2");
  // A 401 on the revoke is reported as is; refresh is checked to be absent below.
  app.cloud.enqueue("POST", revoke, FakeCloudService::api_error(401, "unauthorized", "expired"));
  EXPECT_EQ(app("cloud_logout"), CommandAnswer::failure("unauthorized: expired"));
  app.connect("a3", "r3");
  // An empty 204 counts as a successful revoke and answers null.
  app.cloud.enqueue("POST", revoke, ScriptedAnswer::respond(204, ""));
  EXPECT_EQ(app("cloud_logout"), kNull);
  EXPECT_EQ(app("cloud_session"), kNoSession);
  // None of the logouts in this test refreshed, not even the one answered 401.
  EXPECT_EQ(app.cloud.requests_to("POST", "/api/v1/auth/device-sessions/refresh").size(), 0u);
  // Three revokes in all, for r0, r2 and r3; the null-refresh session sent none.
  EXPECT_EQ(app.sent(), 3u);
}

TEST(CloudSignIn, RestoreSendsNothingAndTheNextRefreshShowsInTheSession) {
  // Starts disconnected, so the first cloud_session shows the no-session answer.
  CloudApp app;
  EXPECT_EQ(app("cloud_session"), kNoSession);
  // The array form, in field order.
  EXPECT_EQ(app("cloud_restore", {{"session", json::array({app.cloud.url(), {{"access_token", "old"}}})}}),
            kNull);
  // Restoring is memory only: the tokens are taken on trust and nothing is sent.
  EXPECT_EQ(app.sent(), 0u);
  // Fields left out of the array form are written back as null, in declaration order.
  EXPECT_EQ(app("cloud_session"),
            CommandAnswer::success(fmt::format(
                R"({{"base_url":"{}","credentials":{{"access_token":"old","refresh_token":null,"session_id":null}}}})",
                app.cloud.url())));

  // Reconnects with a refresh token so the 401 below can be answered by a refresh.
  app.connect("old", "r0");
  // The scripted order is 401, refresh, then the same listing again with the new bearer.
  app.cloud.enqueue("GET", "/api/v1/workspaces", FakeCloudService::api_error(401, "expired", "x"));
  app.cloud.enqueue("POST", "/api/v1/auth/device-sessions/refresh", FakeCloudService::token_pair("new", "r1"));
  app.cloud.enqueue("GET", "/api/v1/workspaces", FakeCloudService::json(200, {{"workspaces", {kSummary}}}));
  // The listing that succeeds after the refresh is what the page gets; the 401 never reaches it.
  EXPECT_EQ(app("cloud_workspaces"), CommandAnswer::success(R"({"workspaces":[)" + kSummaryText + "]}"));
  // cloud_session reads credentials from the client after copying it, so the refresh done by the
  // listing's copy shows here, with the session id the fake's pair carries.
  EXPECT_EQ(json::parse(app("cloud_session").body)["credentials"],
            json({{"access_token", "new"}, {"refresh_token", "r1"}, {"session_id", "session-1"}}));

  // Each refused form gets the record reader's own message, wrapped with the argument key and the
  // command name.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"base_url", "http://x"}}, "missing field `credentials`"},
      {json::array({"http://x"}), "invalid length 1, expected struct CloudSession with 2 elements"},
      {"http://x", "invalid type: string \"http://x\", expected struct CloudSession"},
  };
  for (const auto& [value, text] : refused) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(app("cloud_restore", {{"session", value}}),
              CommandAnswer::failure("invalid args `session` for command `cloud_restore`: " + text));
  }
  // A base_url that does not parse is refused with the client's URL error, not the argument error.
  EXPECT_EQ(app("cloud_restore", {{"session", app.session("t", "r", "http://127.0.0.1:99999/")}}),
            CommandAnswer::failure("Invalid server URL: invalid port number"));
  // The refused restores left the connection as it was: the refreshed "new" token is still in
  // place.
  EXPECT_EQ(json::parse(app("cloud_session").body)["credentials"]["access_token"], "new");
}

// Proves a command in flight works on its own copy of the client: the state stays readable and
// replaceable while its request waits.
TEST(CloudSignIn, ACommandInFlightHoldsNoLockAndFinishesOnItsCopy) {
  CloudApp app;
  app.connect("a0", "r0");
  // arrived tells the test the listing reached the fake; proceed keeps the fake from answering
  // until the test allows it.
  std::latch arrived(1), proceed(1);
  // Lets the held answer go however the test ends, before the router joins.
  struct Release {
    std::latch& latch;
    bool done = false;
    void operator()() {
      // Counting a std::latch below zero is undefined, so the flag lets release run both by hand
      // and from the destructor.
      if (!done) latch.count_down();
      done = true;
    }
    // Runs on any early exit, so the held handler returns and the router's destructor does not
    // wait on it.
    ~Release() { (*this)(); }
  } release{proceed};
  app.cloud.set_route("GET", "/api/v1/workspaces", [&](const RecordedRequest&) {
    arrived.count_down();
    proceed.wait();
    return FakeCloudService::json(200, {{"workspaces", json::array()}});
  });
  // The logout below needs an answer for its revoke; 204 makes it answer null.
  app.cloud.enqueue("POST", "/api/v1/auth/device-sessions/revoke", ScriptedAnswer::respond(204, ""));
  auto listed = std::make_shared<std::promise<CommandAnswer>>();
  // Dispatched directly, not through call, so the test thread is free while the listing waits at
  // the fake.
  app.router.dispatch("cloud_workspaces", "{}", [listed](CommandAnswer a) { listed->set_value(std::move(a)); });
  // From here the listing's request is inside the fake's handler, holding no answer yet.
  arrived.wait();
  // While that request waits for its answer, the state can still be read and
  // emptied: had the listing kept its lock, these would never be answered.
  EXPECT_TRUE(app("cloud_session").ok);
  // The logout empties the state even though the listing is still using a copy of the client.
  EXPECT_EQ(app("cloud_logout"), kNull);
  EXPECT_EQ(app("cloud_session"), kNoSession);
  // Lets the held handler return; the listing then finishes on its copy.
  release();
  auto future = listed->get_future();
  // The listing answers normally although its connection was taken out meanwhile.
  ASSERT_EQ(future.wait_for(testing::kGuard), std::future_status::ready);
  EXPECT_EQ(future.get(), CommandAnswer::success(R"({"workspaces":[]})"));
}

// A service that rotates refresh tokens and revokes the one it was given: a
// refresh with the current refresh token issues the next pair; any other is
// refused. Only the latest access token is accepted ("a0" has expired), and a
// revoke ends the session.
class RotatingSession {
 public:
  static constexpr const char* kRefresh = "/api/v1/auth/device-sessions/refresh";
  static constexpr const char* kRevoke = "/api/v1/auth/device-sessions/revoke";
  static constexpr const char* kEvents = "/api/v1/workspaces/w/runs/run1/events";
  // The events answer as written back: next_sequence, absent from what the service sends, comes
  // out as null.
  static inline const std::string kEventsText = R"({"events":[],"next_sequence":null,"terminal":false})";
  // The answer a poll gets when its 401 is passed on without a refresh.
  static inline const CommandAnswer kExpired = CommandAnswer::failure("token_expired: access token expired");

  // The routes capture this, so they read and change the same token state under the one mutex,
  // whichever request thread they run on.
  explicit RotatingSession(FakeCloudService& cloud) {
    cloud.set_route("POST", kRefresh, [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      // An empty refresh_ means the session was revoked; otherwise only the current refresh token
      // is accepted.
      if (refresh_.empty() || json::parse(r.body).value("refresh_token", "") != refresh_) {
        return FakeCloudService::api_error(401, "invalid_refresh", "refresh token revoked");
      }
      // Each accepted refresh issues the next numbered pair: r0 gives a1 and r1, r1 gives a2 and
      // r2.
      ++issued_;
      access_ = fmt::format("a{}", issued_);
      refresh_ = fmt::format("r{}", issued_);
      return FakeCloudService::token_pair(access_, refresh_, "s0");
    });
    cloud.set_route("POST", kRevoke, [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      // Revoking needs the current refresh token too, so a revoke with a rotated-out token is
      // refused.
      if (refresh_.empty() || json::parse(r.body).value("refresh_token", "") != refresh_) {
        return FakeCloudService::api_error(401, "invalid_refresh", "refresh token revoked");
      }
      // Both tokens are cleared, so after a revoke every guarded request and every refresh is
      // refused.
      access_.clear();
      refresh_.clear();
      return ScriptedAnswer::keep_alive(204, "");
    });
    // Makes a handler that answers the fixed body only for the current bearer; access_ starts
    // empty, so the first request with "a0" always gets a 401 and forces a refresh.
    const auto guarded = [this](nlohmann::json body) {
      return [this, body](const RecordedRequest& r) {
        std::lock_guard lock(mutex_);
        if (access_.empty() || r.header("authorization") != "Bearer " + access_) {
          return FakeCloudService::api_error(401, "token_expired", "access token expired");
        }
        return FakeCloudService::json(200, body);
      };
    };
    cloud.set_route("GET", "/api/v1/workspaces", guarded({{"workspaces", json::array()}}));
    // The events body leaves out next_sequence, which the decoded answer fills with null.
    cloud.set_route("GET", kEvents, guarded({{"events", json::array()}, {"terminal", false}}));
  }

  // The access token runs out, as it does between two polls of a long run.
  void expire_access() {
    // Clearing the access token makes the next guarded request fail with 401 while refresh_ stays
    // valid.
    std::lock_guard lock(mutex_);
    access_.clear();
  }

 private:
  std::mutex mutex_;
  // Counts issued pairs, and numbers the tokens of each new one.
  int issued_ = 0;
  std::string access_;
  // Starts equal to the refresh token connect() installs by default.
  std::string refresh_ = "r0";
};

// The page polls a run; the answer is given later through the callback's promise.
std::future<CommandAnswer> poll(CloudApp& app) {
  // The promise is shared so the callback can set it whenever the router answers, after poll has
  // returned.
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  app.router.dispatch("cloud_run_events", R"({"workspaceId":"w","runId":"run1"})",
                      [answer](CommandAnswer a) { answer->set_value(std::move(a)); });
  return answer->get_future();
}

// Turns a command that never answers into a recognizable failure instead of blocking the test.
CommandAnswer answer_of(std::future<CommandAnswer> future) {
  if (future.wait_for(testing::kGuard) != std::future_status::ready) return CommandAnswer::failure("<no answer>");
  return future.get();
}

// A page loaded again restores the session it stored, while a poll of the
// page before may still be on its way and refresh the tokens, before the
// restore or after it. Either way the page goes on with those new tokens.
TEST(CloudSession, APageLoadedAgainKeepsTheConnectionAndWhatItsCommandsRefreshed) {
  // Runs the same story twice: the restore lands while the poll's request is held, or after the
  // poll has already refreshed.
  for (const bool restored_while_held : {true, false}) {
    SCOPED_TRACE(restored_while_held ? "restored while the poll waits" : "restored after the poll refreshed");
    CloudApp app;
    RotatingSession service(app.cloud);
    app.connect("a0", "r0");
    // Holds the poll's first events request at the fake, so the restore can land before its 401
    // comes back.
    if (restored_while_held) app.cloud.hold("GET", RotatingSession::kEvents);
    std::future<CommandAnswer> polled = poll(app);
    if (restored_while_held) {
      // Waits until the poll's request has reached the fake, so the restore really happens while
      // it is in flight.
      ASSERT_TRUE(app.cloud.server().wait_for_requests(1));
      // Restores the same session the poll belongs to; since the connection is the same, its
      // refresh is still allowed.
      app.connect("a0", "r0");
      app.cloud.release();
    }
    // A 401, a refresh with r0, and the poll once more with a1.
    EXPECT_EQ(answer_of(std::move(polled)), CommandAnswer::success(RotatingSession::kEventsText));
    // In this order the poll has already refreshed to a1 and r1 before the page restores its
    // stored a0 and r0.
    if (!restored_while_held) app.connect("a0", "r0");

    // Both orders end with the refreshed a1 and r1 in the state, not the stale stored tokens.
    EXPECT_EQ(json::parse(app("cloud_session").body)["credentials"],
              json({{"access_token", "a1"}, {"refresh_token", "r1"}, {"session_id", "s0"}}));
    EXPECT_EQ(app("cloud_workspaces"), CommandAnswer::success(R"({"workspaces":[]})"));
    service.expire_access();
    // The access token expired, so this listing gets a 401, refreshes with r1 and retries with a2.
    EXPECT_EQ(app("cloud_workspaces"), CommandAnswer::success(R"({"workspaces":[]})"));
    std::vector<std::string> refreshed_with;
    for (const auto& r : app.cloud.requests_to("POST", RotatingSession::kRefresh)) {
      refreshed_with.push_back(json::parse(r.body)["refresh_token"]);
    }
    // Exactly r0 then r1: the stale r0 the page restored was never sent again, which the rotating
    // service would have refused.
    EXPECT_EQ(refreshed_with, (std::vector<std::string>{"r0", "r1"}));
  }
}

// A command still on its way when its connection is replaced or ended must
// not spend the refresh token: the service would rotate it under the new
// connection's feet, or renew a session the user has just ended.
TEST(CloudSession, ACommandOfAConnectionReplacedOrEndedNeverRefreshes) {
  struct Case {
    std::string what;
    std::function<void(CloudApp&)> step;
  };
  // Each step replaces or ends the connection while the poll's request is held at the fake.
  const std::vector<Case> cases = {
      {"sign-out", [](CloudApp& app) { EXPECT_EQ(app("cloud_logout"), kNull); }},
      {"sign-out whose revoke fails",
       [](CloudApp& app) {
         // The revoke fails with 503, yet the connection is already taken out, so the poll must
         // still not refresh.
         app.cloud.enqueue("POST", RotatingSession::kRevoke, FakeCloudService::api_error(503, "unavailable", "later"));
         EXPECT_EQ(app("cloud_logout"), CommandAnswer::failure("unavailable: later"));
       }},
      {"restore of another session",
       [](CloudApp& app) {
         // Another session at the same address, with its own tokens and session id.
         json other = app.session("b0", "rb0");
         other["credentials"]["session_id"] = "s9";
         EXPECT_EQ(app("cloud_restore", {{"session", other}}), kNull);
       }},
      {"sign-in",
       [](CloudApp& app) {
         app.cloud.enqueue("POST", "/api/auth/login", FakeCloudService::json(200, {{"token", "t"}}));
         app.cloud.enqueue("POST", "/api/v1/auth/device-sessions", FakeCloudService::token_pair("b1", "rb1", "s9"));
         EXPECT_TRUE(app("cloud_login", {{"baseUrl", app.cloud.url()}, {"contact", "c"}, {"password", "p"}}).ok);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudApp app;
    RotatingSession service(app.cloud);
    app.connect("a0", "r0");
    // The poll's events request is held, so its 401 comes back only after the step has run.
    app.cloud.hold("GET", RotatingSession::kEvents);
    std::future<CommandAnswer> polled = poll(app);
    ASSERT_TRUE(app.cloud.server().wait_for_requests(1));
    // The step runs while the poll is still waiting for the service.
    c.step(app);
    app.cloud.release();
    // The 401 reaches the page as is, because the poll's connection is no longer the current one.
    EXPECT_EQ(answer_of(std::move(polled)), RotatingSession::kExpired);
    // No refresh was sent by anyone in this case.
    EXPECT_EQ(app.cloud.requests_to("POST", RotatingSession::kRefresh).size(), 0u);
  }
}

// A sign-out while a refresh is on its way revokes what that refresh brings:
// the token it would otherwise send has just been rotated out.
TEST(CloudSession, ASignOutRevokesTheTokenOfARefreshOnItsWay) {
  CloudApp app;
  RotatingSession service(app.cloud);
  app.connect("a0", "r0");
  // Holds the poll's refresh at the fake, so the logout starts while the refresh is on its way.
  app.cloud.hold("POST", RotatingSession::kRefresh);
  std::future<CommandAnswer> polled = poll(app);
  ASSERT_TRUE(app.cloud.server().wait_for_requests(2));  // the poll's 401, then its refresh
  auto logout = std::make_shared<std::promise<CommandAnswer>>();
  // Dispatched without waiting, because its revoke has to wait for the held refresh.
  app.router.dispatch("cloud_logout", "{}", [logout](CommandAnswer a) { logout->set_value(std::move(a)); });
  // The connection is taken out at once; its revoke comes right after.
  while (app("cloud_session") != kNoSession) std::this_thread::yield();
  // Lets the refresh finish; it was sent with r0 and brings back a1 and r1.
  app.cloud.release();
  // The logout succeeds because its revoke carries a refresh token the service still accepts.
  EXPECT_EQ(answer_of(logout->get_future()), kNull);
  // Its resend races the revoke, so either answer is right; it only has to come.
  EXPECT_NE(answer_of(std::move(polled)), CommandAnswer::failure("<no answer>"));
  auto revokes = app.cloud.requests_to("POST", RotatingSession::kRevoke);
  ASSERT_EQ(revokes.size(), 1u);
  // The revoke names r1, the token the held refresh brought; r0 had already been rotated out and
  // would be refused.
  EXPECT_EQ(revokes[0].body, R"({"refresh_token":"r1"})");
  // Only the poll's one refresh was sent; the logout did not refresh.
  EXPECT_EQ(app.cloud.requests_to("POST", RotatingSession::kRefresh).size(), 1u);
}

// Valid arguments for a command, from its table entry: a text for every
// required text, {} for a record, nothing for the optional ones.
json valid_args(const CommandSpec& spec) {
  // Records get {}, which every record argument of the table accepts since their fields have
  // defaults.
  json args = json::object();
  for (const CommandArg& a : spec.args) {
    // Every required text gets "x"; an integer argument such as after is optional and left out.
    if (a.type == ArgType::kText) args[std::string(a.key)] = "x";
    if (a.type == ArgType::kRecord) args[std::string(a.key)] = json::object();
  }
  return args;
}

// With no connection, every service command answers kNotConnected before any request, and bad
// arguments are refused before the connection is looked at.
TEST(CloudCommands, DisconnectedTheyAnswerWithoutARequestAndArgumentsComeFirst) {
  CloudApp app;
  const std::set<std::string_view> session_commands = {"cloud_login", "cloud_restore", "cloud_session",
                                                       "cloud_logout"};
  for (const CommandSpec& spec : kCommands) {
    // Picks the table's cloud commands by name, since "cloud" appears in each of them, including
    // create_cloud_workspace.
    const bool cloud = spec.name.find("cloud") != std::string_view::npos;
    // The four session commands are checked separately below, since they work without a
    // connection.
    if (!cloud || session_commands.count(spec.name) != 0) continue;
    SCOPED_TRACE(spec.name);
    // Valid arguments, so the failure can only come from the missing connection.
    EXPECT_EQ(app(spec.name, valid_args(spec)), kNotConnected);
  }
  // With no connection there is no session to read, and logging out answers null.
  EXPECT_EQ(app("cloud_session"), kNoSession);
  EXPECT_EQ(app("cloud_logout"), kNull);

  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // Covers a missing key, a null where text is required, wrong record types, a null list inside
  // options, a non-string list item, a fractional integer and a missing content.
  const std::vector<Case> bad = {
      {"cloud_workspace", json::object(), "invalid args `workspaceId` for command `cloud_workspace`: "
                                          "command cloud_workspace missing required key workspaceId"},
      {"cloud_workspace_files", {{"workspaceId", "w"}, {"path", nullptr}},
       "invalid args `path` for command `cloud_workspace_files`: invalid type: null, expected a string"},
      {"update_cloud_workspace", {{"workspaceId", "w"}, {"patch", 5}},
       "invalid args `patch` for command `update_cloud_workspace`: invalid type: integer `5`, expected "
       "struct UpdateWorkspaceRequest"},
      {"start_cloud_run", {{"workspaceId", "w"}, {"content", "c"}, {"options", "x"}},
       "invalid args `options` for command `start_cloud_run`: invalid type: string \"x\", expected struct "
       "StartCloudRunOptions"},
      {"start_cloud_run", {{"workspaceId", "w"}, {"content", "c"}, {"options", {{"attachmentIds", nullptr}}}},
       "invalid args `options` for command `start_cloud_run`: invalid type: null, expected a sequence"},
      {"start_cloud_run", {{"workspaceId", "w"}, {"content", "c"}, {"options", {{"attachmentIds", {1}}}}},
       "invalid args `options` for command `start_cloud_run`: invalid type: integer `1`, expected a string"},
      {"cloud_run_events", {{"workspaceId", "w"}, {"runId", "r"}, {"after", 1.5}},
       "invalid args `after` for command `cloud_run_events`: invalid type: floating point `1.5`, expected i64"},
      {"queue_cloud_input", {{"workspaceId", "w"}, {"runId", "r"}},
       "invalid args `content` for command `queue_cloud_input`: command queue_cloud_input missing required "
       "key content"},
  };
  // The same answers connected or not: nothing of the body runs before its
  // arguments are read.
  for (int connected = 0; connected < 2; ++connected) {
    // The second pass connects first, showing the argument errors take precedence over any network
    // work.
    if (connected) app.connect();
    for (const auto& c : bad) {
      SCOPED_TRACE(c.name + " " + c.args.dump());
      // Each answer names the argument key, the command and the reader's own message.
      EXPECT_EQ(app(c.name, c.args), CommandAnswer::failure(c.text));
    }
  }
  // Neither pass sent anything: the disconnected pass had no client and the connected pass failed
  // in argument reading.
  EXPECT_EQ(app.sent(), 0u);
}

// One command call and the one request it must send, with the scripted reply and the expected
// answer text.
struct RequestCase {
  std::string name;
  json args;
  std::string method;
  std::string target;
  std::optional<std::string> body;  // nullopt: no body at all
  // The fake's reply for this one request.
  ScriptedAnswer reply;
  // The exact answer body expected for the page.
  std::string answer;
};

// Enqueues each reply under the target's path without its query, so cases with a query still find
// their answer.
void expect_requests(CloudApp& app, const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    app.cloud.enqueue(c.method, FakeCloudService::path_of(c.target), c.reply);
    // Taken before the call so the check below sees exactly one new request.
    const std::size_t before = app.sent();
    EXPECT_EQ(app(c.name, c.args), CommandAnswer::success(c.answer));
    auto reqs = app.cloud.requests();
    // Each command sends exactly one request: no retries, no extra calls.
    ASSERT_EQ(reqs.size(), before + 1);
    // Every request carries a0, the token connect() installs by default.
    expect_json_request(reqs.back(), c.method, c.target, "a0", c.body);
  }
}

TEST(CloudCommands, WorkspaceCommandsSendTheirRequestAndAnswerTheRecord) {
  CloudApp app;
  app.connect();
  // An unknown field from the service is dropped: kSummaryText has no owner.
  json with_extra = kSummary;
  with_extra["owner"] = "someone";
  const std::string ws = "/api/v1/workspaces";
  const auto summary = [&] { return FakeCloudService::json(200, with_extra); };
  // create uses "execute" when agentMode is missing or null; update's patch is read with
  // snake_case keys, so agentMode is ignored and the array form fills fields by position; delete
  // ignores whatever body the service sends.
  expect_requests(app, {
      {"cloud_workspaces", {}, "GET", ws, std::nullopt,
       FakeCloudService::json(200, {{"workspaces", json::array()}}), R"({"workspaces":[]})"},
      {"create_cloud_workspace", {{"name", " N "}}, "POST", ws, R"({"name":" N ","agent_mode":"execute"})",
       summary(), kSummaryText},
      {"create_cloud_workspace", {{"name", ""}, {"agentMode", nullptr}}, "POST", ws,
       R"({"name":"","agent_mode":"execute"})", summary(), kSummaryText},
      {"create_cloud_workspace", {{"name", "N"}, {"agentMode", "plan"}}, "POST", ws,
       R"({"name":"N","agent_mode":"plan"})", summary(), kSummaryText},
      {"cloud_workspace", {{"workspaceId", "w1"}}, "GET", ws + "/w1", std::nullopt, summary(), kSummaryText},
      // The patch has the record's own keys; "agentMode" is none of them.
      {"update_cloud_workspace", {{"workspaceId", "w1"}, {"patch", json::object()}}, "PUT", ws + "/w1",
       R"({"name":null,"agent_mode":null})", summary(), kSummaryText},
      {"update_cloud_workspace", {{"workspaceId", "w1"}, {"patch", {{"agentMode", "plan"}}}}, "PUT",
       ws + "/w1", R"({"name":null,"agent_mode":null})", summary(), kSummaryText},
      {"update_cloud_workspace", {{"workspaceId", "w1"}, {"patch", {{"agent_mode", "plan"}, {"name", "M"}}}},
       "PUT", ws + "/w1", R"({"name":"M","agent_mode":"plan"})", summary(), kSummaryText},
      {"update_cloud_workspace", {{"workspaceId", "w1"}, {"patch", json::array({"M", nullptr})}}, "PUT",
       ws + "/w1", R"({"name":"M","agent_mode":null})", summary(), kSummaryText},
      {"delete_cloud_workspace", {{"workspaceId", "w1"}}, "DELETE", ws + "/w1", std::nullopt,
       ScriptedAnswer::respond(204, ""), "null"},
      {"delete_cloud_workspace", {{"workspaceId", "w1"}}, "DELETE", ws + "/w1", std::nullopt,
       ScriptedAnswer::respond(200, "not json"), "null"},
      {"cloud_conversation", {{"workspaceId", "w1"}}, "GET", ws + "/w1/conversation", std::nullopt,
       FakeCloudService::json(200, {{"messages", json::array()}, {"runs", json::array()}}),
       R"({"messages":[],"runs":[],"events":[]})"},
  });

  // A service error reaches the page as "code: message".
  app.cloud.enqueue("GET", ws + "/w1", FakeCloudService::api_error(404, "not_found", "no such workspace"));
  EXPECT_EQ(app("cloud_workspace", {{"workspaceId", "w1"}}), CommandAnswer::failure("not_found: no such workspace"));
  // A summary missing its other fields fails to decode.
  app.cloud.enqueue("GET", ws + "/w1", FakeCloudService::json(200, {{"id", "w1"}}));
  // rfind at position 0 tests that the answer starts with the decode-failure prefix, whatever
  // detail follows.
  EXPECT_EQ(app("cloud_workspace", {{"workspaceId", "w1"}}).body.rfind("Invalid server response: ", 0), 0u);
}

TEST(CloudCommands, FolderPathsAreFormEncodedIntoTheQuery) {
  CloudApp app;
  app.connect();
  const std::string listing = R"({"path":"docs","files":[],"truncated":false})";
  // One route answers every case, so each call finds the same listing.
  app.cloud.set_route("GET", "/api/v1/workspaces/w/files",
                      [&](const RecordedRequest&) { return FakeCloudService::json(200, json::parse(listing)); });
  // "" sends an empty path=, "/" becomes %2F and space +, "~" is escaped while "*" is kept, query
  // delimiters are escaped, and non-ASCII bytes are percent-encoded one by one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"docs", "docs"},
      {"docs/a b.txt", "docs%2Fa+b.txt"},
      {"x~y*z", "x%7Ey*z"},
      {"a+b&c=d#e", "a%2Bb%26c%3Dd%23e"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [path, query] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(app("cloud_workspace_files", {{"workspaceId", "w"}, {"path", path}}),
              CommandAnswer::success(listing));
    // The whole target is compared, so any change in encoding shows up.
    EXPECT_EQ(app.cloud.requests().back().target, "/api/v1/workspaces/w/files?path=" + query);
  }
}

TEST(CloudCommands, PreviewUrlsAreMadeAbsoluteAgainstTheServiceAddress) {
  CloudApp app;
  const std::string base = app.cloud.url() + "/svc";
  // The base carries a path, so relative preview URLs can be seen landing under /svc.
  ASSERT_EQ(app("cloud_restore", {{"session", app.session("a0", "r0", base)}}), kNull);
  const std::string route = "/svc/api/v1/workspaces/w/preview";
  const std::string origin = app.cloud.url();
  struct Case {
    json preview;
    CommandAnswer expected;
  };
  // Builds the service's preview answer with each URL field given as null or text.
  const auto access = [](json preferred, json runtime, json stat, json files) {
    return json{{"kind", "static"},          {"preferred_url", preferred}, {"runtime_url", runtime},
                {"static_url", stat},         {"file_preview_base_url", files}, {"expires_at", 7}};
  };
  // The three optional URLs are passed already quoted or as null; the file base is always a
  // string, so the format quotes it.
  const auto answer_of = [](const std::string& preferred, const std::string& runtime, const std::string& stat,
                            const std::string& files) {
    return CommandAnswer::success(fmt::format(
        R"({{"kind":"static","preferred_url":{},"runtime_url":{},"static_url":{},"file_preview_base_url":"{}","expires_at":7}})",
        preferred, runtime, stat, files));
  };
  // Absolute URLs pass as written and relative ones resolve against the base; a URL that does not
  // parse anywhere refuses the whole answer, as does any scheme other than http or https, via
  // web_preview_only's invalid_url error.
  const std::vector<Case> cases = {
      // Absolute values pass as written; relative ones land under the base
      // path; the file base is always written in its one normal spelling.
      {access(nullptr, "https://Run.EXAMPLE.com:443/a", "static/i.html", "HTTPS://Files.Example.com:443/a/../b"),
       answer_of("null", R"("https://Run.EXAMPLE.com:443/a")", "\"" + base + "/static/i.html\"",
                 "https://files.example.com/b")},
      // A leading "/" goes to the host's root, "" to the service address.
      {access("/root", "", "//other.example/x", "files/"),
       answer_of("\"" + origin + "/root\"", "\"" + base + "/\"", "\"http://other.example/x\"", base + "/files/")},
      {access(nullptr, nullptr, nullptr, "http://h:99999/"),
       CommandAnswer::failure("Invalid server URL: invalid port number")},
      {access("http://h:99999/", nullptr, nullptr, "files/"),
       CommandAnswer::failure("Invalid server URL: invalid port number")},
      // Loaded into the page, a script URL would run with the page's rights.
      {access(nullptr, "javascript:alert(1)", nullptr, "files/"),
       CommandAnswer::failure("Invalid server URL: preview URL scheme `javascript` is not http or https")},
      {access("data:text/html,<script>x</script>", nullptr, nullptr, "files/"),
       CommandAnswer::failure("Invalid server URL: preview URL scheme `data` is not http or https")},
      {access(nullptr, nullptr, nullptr, "file:///etc/"),
       CommandAnswer::failure("Invalid server URL: preview URL scheme `file` is not http or https")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview.dump());
    // One enqueued answer per case, consumed by that case's single preview request.
    app.cloud.enqueue("GET", route, FakeCloudService::json(200, c.preview));
    EXPECT_EQ(app("cloud_workspace_preview", {{"workspaceId", "w"}}), c.expected);
  }
}

TEST(CloudRuns, StartMakesOneKeyPerCallAndKeepsItAcrossARefresh) {
  CloudApp app;
  app.connect("a0", "r0");
  const std::string runs = "/api/v1/workspaces/w/runs";
  // The extra field shows unknown response fields are dropped from the answer.
  const json started = {{"run_id", "run1"}, {"turn_id", "t1"}, {"state", "queued"}, {"extra", 1}};
  app.cloud.set_route("POST", runs, [&](const RecordedRequest&) { return FakeCloudService::json(200, started); });
  const std::string started_text = R"({"run_id":"run1","turn_id":"t1","state":"queued"})";

  // Options missing, null and {} give the same defaults and a fresh key each.
  std::set<std::string> keys;
  // No options, null options and empty options all take the defaults.
  for (const json& args : {json{{"workspaceId", "w"}, {"content", " hi "}},
                           json{{"workspaceId", "w"}, {"content", " hi "}, {"options", nullptr}},
                           json{{"workspaceId", "w"}, {"content", " hi "}, {"options", json::object()}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(app("start_cloud_run", args), CommandAnswer::success(started_text));
    json body = json::parse(app.cloud.requests().back().body);
    std::string key = body["idempotency_key"];
    // The generated key is a lower-case UUID, as base::new_uuid_v4 gives it.
    EXPECT_TRUE(testing::is_lower_hex(key, testing::kUuidPattern)) << key;
    keys.insert(key);
    // The body is written in StartRunRequest's order with snake_case keys, and the content keeps
    // its spaces.
    EXPECT_EQ(app.cloud.requests().back().body,
              R"({"content":" hi ","lang":null,"attachment_ids":[],"client_message_id":null,"idempotency_key":")" +
                  key + "\"}");
  }
  // Three calls gave three different keys: none was reused.
  EXPECT_EQ(keys.size(), 3u);

  // Given options go out under the service's keys, an empty key as itself;
  // the array form holds them by position.
  const std::vector<std::pair<json, std::string>> given = {
      {{{"lang", "zh"}, {"attachmentIds", {"f1", "f2"}}, {"clientMessageId", "m1"}, {"idempotencyKey", ""},
        {"unknown", true}},
       R"({"content":"","lang":"zh","attachment_ids":["f1","f2"],"client_message_id":"m1","idempotency_key":""})"},
      {json::array({nullptr, json::array(), "m2", "k2"}),
       R"({"content":"","lang":null,"attachment_ids":[],"client_message_id":"m2","idempotency_key":"k2"})"},
  };
  // The first form shows camelCase keys sent on in snake_case, an unknown key ignored and an empty
  // key sent as itself; the second fills options by position.
  for (const auto& [options, body] : given) {
    SCOPED_TRACE(options.dump());
    EXPECT_TRUE(app("start_cloud_run", {{"workspaceId", "w"}, {"content", ""}, {"options", options}}).ok);
    EXPECT_EQ(app.cloud.requests().back().body, body);
  }

  // A 401, a refresh, and the very same bytes once more with the new bearer.
  app.cloud.enqueue("POST", runs, FakeCloudService::api_error(401, "expired", "token expired"));
  // Scripts the 401, the refresh and the retry for one start_cloud_run call.
  app.cloud.enqueue("POST", "/api/v1/auth/device-sessions/refresh", FakeCloudService::token_pair("a1", "r1"));
  app.cloud.enqueue("POST", runs, FakeCloudService::json(200, {{"run_id", "run2"}, {"turn_id", "t2"}, {"state", "running"}}));
  EXPECT_EQ(app("start_cloud_run", {{"workspaceId", "w"}, {"content", "go"}}),
            CommandAnswer::success(R"({"run_id":"run2","turn_id":"t2","state":"running"})"));
  // The route set above also answered earlier posts, so only the last two are this call's
  // attempts.
  auto posts = app.cloud.requests_to("POST", runs);
  ASSERT_GE(posts.size(), 2u);
  const auto& first = posts[posts.size() - 2];
  const auto& second = posts.back();
  // Equal bodies mean the same idempotency key: it was made once before the first attempt, not per
  // send.
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.header("authorization"), "Bearer a0");
  // Only the bearer changes on the resend, to the refreshed a1.
  EXPECT_EQ(second.header("authorization"), "Bearer a1");
}

TEST(CloudRuns, FollowingARunSendsWhatThePageAsked) {
  CloudApp app;
  app.connect();
  const std::string run = "/api/v1/workspaces/w/runs/r1";
  // The service leaves out last_sequence; the answer writes it back as null.
  const json status = {{"run_id", "r1"},       {"turn_id", "t1"},   {"workspace_id", "w"}, {"state", "paused"},
                       {"resumable", true},     {"created_at", "c"}, {"updated_at", "u"}};
  const std::string status_text =
      R"({"run_id":"r1","turn_id":"t1","workspace_id":"w","state":"paused","resumable":true,"last_sequence":null,"created_at":"c","updated_at":"u"})";
  const auto events = [] { return FakeCloudService::json(200, {{"events", json::array()}, {"terminal", false}}); };
  const std::string events_text = R"({"events":[],"next_sequence":null,"terminal":false})";
  const json ids = {{"workspaceId", "w"}, {"runId", "r1"}};
  // Copies the run ids and adds one more argument, so each case differs from ids in one key only.
  const auto with = [&](const char* key, json value) {
    json a = ids;
    a[key] = std::move(value);
    return a;
  };
  const std::string started = R"({"run_id":"r1","turn_id":"t2","state":"running"})";
  // after absent or null sends no query; 0 and -1 are sent as given, with no range check.
  expect_requests(app, {
      {"cloud_run_events", ids, "GET", run + "/events", std::nullopt, events(), events_text},
      {"cloud_run_events", with("after", nullptr), "GET", run + "/events", std::nullopt, events(), events_text},
      {"cloud_run_events", with("after", 0), "GET", run + "/events?after=0", std::nullopt, events(), events_text},
      {"cloud_run_events", with("after", -1), "GET", run + "/events?after=-1", std::nullopt, events(), events_text},
      {"cloud_run_status", ids, "GET", run, std::nullopt, FakeCloudService::json(200, status), status_text},
      {"resume_cloud_run", ids, "POST", run + "/resume", std::nullopt,
       FakeCloudService::json(200, json::parse(started)), started},
      {"cancel_cloud_run", ids, "POST", run + "/cancel", std::nullopt, ScriptedAnswer::respond(204, ""), "null"},
  });

  app.cloud.enqueue("POST", run + "/cancel", FakeCloudService::api_error(409, "conflict", "already finished"));
  // A 409 on cancel is reported as "code: message".
  EXPECT_EQ(app("cancel_cloud_run", ids), CommandAnswer::failure("conflict: already finished"));
  json unknown_state = status;
  unknown_state["state"] = "sleeping";
  app.cloud.enqueue("GET", run, FakeCloudService::json(200, unknown_state));
  // A state the decoder does not know fails the whole answer with the decode-failure prefix.
  EXPECT_EQ(app("cloud_run_status", ids).body.rfind("Invalid server response: ", 0), 0u);

  // Every queued input carries an id of its own, even with the same text.
  app.cloud.set_route("POST", run + "/inputs", [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"input_id", "i1"}, {"accepted", true}});
  });
  std::set<std::string> input_ids;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(app("queue_cloud_input", with("content", "more")),
              CommandAnswer::success(R"({"input_id":"i1","accepted":true})"));
    const RecordedRequest r = app.cloud.requests().back();
    // value() gives "" when the key is missing, which then fails the UUID check instead of
    // throwing.
    std::string id = json::parse(r.body).value("client_input_id", "");
    EXPECT_TRUE(testing::is_lower_hex(id, testing::kUuidPattern)) << id;
    // The body carries the text and a client_input_id made per call, never taken from the page.
    expect_json_request(r, "POST", run + "/inputs", "a0", R"({"content":"more","client_input_id":")" + id + "\"}");
    input_ids.insert(id);
  }
  // Two queues of the same text got two different ids.
  EXPECT_EQ(input_ids.size(), 2u);
}

// Closing the window destroys the router, which cancels its commands and
// waits for them. A service that accepts a request and never answers (or
// sends a head and then nothing) must not keep the application from ending.
TEST(CloudShutdown, DestroyingTheRouterEndsEveryCommandsRequestThatGetsNoAnswer) {
  struct Stall {
    const char* name;
    ScriptedAnswer answer;
  };
  // Either the service never answers, or it sends a head promising 100 body bytes and then
  // nothing.
  const std::vector<Stall> stalls = {
      {"no answer", ScriptedAnswer::stall()},
      {"a head and then nothing",
       ScriptedAnswer::raw().write(tarnbeck::testing::response_head(200, {{"content-length", "100"}})).then_stall()},
  };
  // Every service command is tried against each stall.
  for (const Stall& stall : stalls) {
    for (const CommandSpec& spec : kCommands) {
      const std::string name(spec.name);
      // Every cloud command that talks to the service; restore and session only read memory.
      if (name.find("cloud") == std::string::npos || name == "cloud_restore" || name == "cloud_session") continue;
      SCOPED_TRACE(name + ", " + stall.name);
      // Declared before the router, so it is destroyed after the router has stopped its commands.
      tarnbeck::testing::LoopbackServer server;  // outlives the router
      // Every request, whatever its path, gets the stall.
      server.set_fallback([&](const RecordedRequest&) { return stall.answer; });
      auto router = std::make_unique<CommandRouter>(testing::app_command_bodies(UserDirs{}));
      router->states().manage(CloudState{});
      const json session = {{"base_url", server.url()},
                            {"credentials", {{"access_token", "a0"}, {"refresh_token", "r0"}, {"session_id", "s0"}}}};
      // Connected by restore, which sends nothing to the stalling server.
      ASSERT_EQ(testing::call(*router, "cloud_restore", json{{"session", session}}.dump()), kNull);
      json args = valid_args(spec);
      // Login builds its own client from baseUrl, so it must point at the stalling server too.
      if (name == "cloud_login") args["baseUrl"] = server.url();
      auto answer = std::make_shared<std::promise<CommandAnswer>>();
      router->dispatch(name, args.dump(), [answer](CommandAnswer a) { answer->set_value(std::move(a)); });
      // The command's request has reached the server before the router is destroyed.
      ASSERT_TRUE(server.wait_for_requests(1));

      // Destroyed on another thread so the test can time it instead of hanging.
      auto destroyed = std::async(std::launch::async, [&router] { router.reset(); });
      // The router must cancel the stalled request and join within two seconds.
      const bool in_time = destroyed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      // Only so that a failing run can go on: stopping the server ends the request.
      if (!in_time) server.stop();
      // Waits for the destruction in either case before the next iteration reuses the variables.
      destroyed.wait();
      EXPECT_TRUE(in_time) << "the router was still waiting for the service after 2 s";
      // Answered before the router let go of it, whatever the answer.
      EXPECT_EQ(answer->get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
  }
}

}  // namespace
}  // namespace tarnbeck::app
