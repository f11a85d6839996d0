/*
 * Tests TarnbeckClient against FakeCloudService, a local HTTP service that records every request
 * it gets and answers from standing routes (set_route), from answers queued per method and path
 * and taken in order (enqueue), or with scripted faults such as closed connections, cut-short
 * bodies, stalls and redirect loops. The tests cover how request URLs are built from the base URL,
 * which headers and JSON bodies go out, and how each failure becomes a ClientError with its
 * variant, kind, status and text. They also cover the single refresh and resend after a 401,
 * refreshes that run one after the other across copies, the redirect limit, and how preview URLs
 * are resolved. The last tests cover sharing one kept connection and cancelling one copy. Copies
 * of a client share credentials, so a token stored through one is seen by all. failure_of and
 * text_of turn a thrown ClientError into text that EXPECT_EQ can compare.
 */
#include "tarnbeck/client/tarnbeck_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/fake_cloud_service.hpp"

namespace tarnbeck::client {
namespace {

namespace json = base::json;
using testing::FakeCloudService;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// The display text of what fn throws, and the error itself for a closer look.
std::optional<ClientError> failure_of(const std::function<void()>& fn) {
  // Only ClientError is caught; any other exception escapes and fails the test on its own, so a
  // wrong exception type cannot pass as a mapped error.
  try {
    fn();
  } catch (const ClientError& e) {
    return e;
  }
  // Reached only when fn returned normally, so nullopt means the call succeeded.
  return std::nullopt;
}

// A fixed marker stands in for success, so one EXPECT_EQ shows the actual error text whether the
// call failed or not.
std::string text_of(const std::optional<ClientError>& e) { return e ? e->what() : "(no error)"; }

// The defaults "a1", "r1" and session "s1" are relied on later, e.g. the refresh body
// {"refresh_token":"r1"} and the "Bearer a1" header expected in the operations table.
TarnbeckClient signed_in(const std::string& base, std::string access = "a1",
                         std::optional<std::string> refresh = "r1") {
  auto client = TarnbeckClient::create(base);
  client.set_credentials(Credentials{std::move(access), std::move(refresh), "s1"});
  return client;
}

// Relative to the service root; a base URL with a path puts its path in front of this.
const char* const kList = "/api/v1/workspaces";

TEST(TarnbeckClient, RequestPathsLandUnderTheBasePath) {
  FakeCloudService cloud;
  cloud.set_route("GET", kList, [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}});
  });
  cloud.set_route("GET", "/base/api/v1/workspaces", [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}});
  });
  struct Case {
    std::string base;
    std::string target;
  };
  const std::string u = cloud.url();
  // A base with and without a trailing slash must give the same target, e.g. u + "/base" and u +
  // "/base/" both lead to "/base/api/v1/workspaces".
  const std::vector<Case> cases = {
      {u, kList},
      {u + "/", kList},
      {u + "/base", "/base/api/v1/workspaces"},
      {u + "/base/", "/base/api/v1/workspaces"},
      // The base's own query is kept in the base, never carried to requests.
      {u + "/base?tenant=1#x", "/base/api/v1/workspaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    std::size_t before = cloud.requests().size();
    // A fresh client per case; counting requests before and after proves each case sends exactly
    // one request.
    TarnbeckClient::create(c.base).workspaces();
    auto got = cloud.requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().target, c.target);
  }
  // Ids go into paths as they were received: nothing escapes them beyond
  // what the URL parser does to any path, and "/" or ".." in one is the
  // service's business. Whatever an id holds, the request stays on the
  // service's host: in an http URL a backslash is a slash, and neither
  // "//host" nor "\\host" after the path's start names another host.
  auto client = TarnbeckClient::create(u + "/base/");
  // Traced outcomes: "^" becomes %5E while "|" stays as is, a space becomes %20, and "x/../y"
  // collapses so the request ends at ".../workspaces/y" instead of leaving the workspaces path. A
  // backslash id is turned into slashes just like the "//" one.
  for (const auto& [id, target] : std::vector<std::pair<std::string, std::string>>{
           {"a|b^c", "/base/api/v1/workspaces/a|b%5Ec"},
           {"w 1", "/base/api/v1/workspaces/w%201"},
           {"x/../y", "/base/api/v1/workspaces/y"},
           {"//evil.example/w", "/base/api/v1/workspaces///evil.example/w"},
           {"\\\\evil.example\\w", "/base/api/v1/workspaces///evil.example/w"}}) {
    SCOPED_TRACE(id);
    // Each id gets its own one-shot answer, keyed by the path part of the expected target, so a
    // request that landed elsewhere would fail to find it.
    cloud.enqueue("GET", FakeCloudService::path_of(target),
                  FakeCloudService::json(200, json::to_value(protocol::WorkspaceSummary{})));
    EXPECT_EQ(text_of(failure_of([&] { client.workspace(id); })), "(no error)");
    EXPECT_EQ(cloud.requests().back().target, target);
  }
  // Without a trailing slash the base path gains one, so relative request paths append to "/base/"
  // and do not replace "base".
  EXPECT_EQ(TarnbeckClient::create(u + "/base").base_url().path(), "/base/");
  // The query stays on the stored base URL even though the first loop shows it is left off every
  // request.
  EXPECT_EQ(TarnbeckClient::create(u + "/base?q=1").base_url().query(), "q=1");
}

TEST(TarnbeckClient, SendsItsHeadersAndAJsonBodyOnlyWhenThereIsOne) {
  FakeCloudService cloud;
  cloud.set_route("POST", kList, [](const RecordedRequest&) {
    return FakeCloudService::json(200, json::to_value(protocol::WorkspaceSummary{}));
  });
  cloud.set_route("GET", kList, [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}});
  });
  auto client = TarnbeckClient::create(cloud.url());
  // Sent before any credentials are set, so the first request must carry no authorization header;
  // being a GET with no body, it must carry no content-type either.
  client.workspaces();
  client.set_credentials(Credentials{"tok", std::nullopt, std::nullopt});
  // The unset agent_mode must be written as null and not left out, as the body check below shows.
  client.create_workspace({"Name", std::nullopt});

  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.raw_head);
    EXPECT_EQ(r.header("user-agent"), "TarnbeckClient/0.1.0");
    EXPECT_EQ(r.header("accept"), "*/*");
  }
  // header() gives an optional; EXPECT_FALSE checks that the header is absent, not merely empty.
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_FALSE(reqs[0].header("content-type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"name":"Name","agent_mode":null})");
  // Header names go out in lower case.
  EXPECT_NE(reqs[1].raw_head.find("\r\nauthorization: "), std::string::npos);
}

TEST(TarnbeckClient, RefusesBeforeSendingWhatCannotBeSent) {
  FakeCloudService cloud;
  // The fake's real port makes the ftp address point at a listening server, so the failure below
  // comes from the scheme and not from a closed port.
  const std::string port = std::to_string(cloud.server().port());
  // Malformed base URLs fail already in create, before any client exists.
  EXPECT_EQ(text_of(failure_of([] { TarnbeckClient::create("not a url"); })),
            "Invalid server URL: relative URL without a base");
  EXPECT_EQ(text_of(failure_of([] { TarnbeckClient::create("http://h:99999/"); })),
            "Invalid server URL: invalid port number");

  // Another scheme is accepted as an address and fails at every request.
  auto ftp = signed_in("ftp://127.0.0.1:" + port + "/x");
  auto e = failure_of([&] { ftp.workspaces(); });
  EXPECT_EQ(text_of(e), fmt::format("Network request failed: builder error for url "
                                    "(ftp://127.0.0.1:{}/x/api/v1/workspaces)", port));
  // Both URL-building failures map to the network variant but with kind kInvalidInput, unlike the
  // kIo of a failed connection below.
  EXPECT_EQ(e->variant(), ClientError::Variant::kNetwork);
  EXPECT_EQ(e->kind(), ErrorKind::kInvalidInput);

  // A line break in a token would split the authorization header in two.
  auto broken = signed_in(cloud.url(), "a1\r\nx-admin: 1");
  EXPECT_EQ(text_of(failure_of([&] { broken.workspaces(); })), "Network request failed: builder error");
  EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST(TarnbeckClient, TellsNoAnswerFromABrokenBody) {
  FakeCloudService cloud;
  auto client = signed_in(cloud.url());
  const std::string url = cloud.url() + kList;
  const std::string workspace = std::string(kList) + "/w";
  // Each case is run twice: once through an operation that decodes the answer and once through
  // delete_workspace, which only checks the status.
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string read_text;    // of an operation that reads the answer
    std::string status_text;  // of one that looks only at the status; empty: success
  };
  // For a 2xx, a status-only operation succeeds even when the body is cut, empty or of the wrong
  // shape. Only a missing answer fails both operations, and the URL in the text is the URL of that
  // request.
  const std::vector<Case> cases = {
      {"no answer at all", ScriptedAnswer::close_without_answer(),
       "Network request failed: error sending request for url (" + url + ")",
       "Network request failed: error sending request for url (" + url + "/w)"},
      {"a 2xx with a body cut short", ScriptedAnswer::cut_short(200, R"({"workspaces":[]})", 5),
       "Invalid server response: request or response body error", ""},
      {"a 2xx with an empty body", ScriptedAnswer::keep_alive(200, ""),
       "Invalid server response: error decoding response body", ""},
      {"a 2xx of another record", FakeCloudService::json(200, {{"workspace", 1}}),
       "Invalid server response: error decoding response body", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One queued answer per route per case, used up by the single call that follows.
    cloud.enqueue("GET", kList, c.answer);
    EXPECT_EQ(text_of(failure_of([&] { client.workspaces(); })), c.read_text);
    cloud.enqueue("DELETE", workspace, c.answer);
    auto deleted = failure_of([&] { client.delete_workspace("w"); });
    EXPECT_EQ(deleted ? std::string(deleted->what()) : "", c.status_text);
  }

  // Nobody listening at all.
  auto nobody = TarnbeckClient::create(fmt::format("http://127.0.0.1:{}/", testing::unused_port()));
  auto e = failure_of([&] { nobody.workspaces(); });
  // 55 is the length of the fixed prefix up to "(", so only the prefix is compared and the URL
  // after it may vary.
  EXPECT_EQ(text_of(e).substr(0, 55), "Network request failed: error sending request for url (");
  // A refused connection is reported as kIo, set apart from the kInvalidInput of a bad URL.
  EXPECT_EQ(e->kind(), ErrorKind::kIo);
}

TEST(TarnbeckClient, MakesApiErrorsFromErrorBodiesOrTheStatus) {
  FakeCloudService cloud;
  auto client = signed_in(cloud.url());
  struct Case {
    ScriptedAnswer answer;
    std::string text;
    std::uint16_t status;
    std::optional<std::string> action;
    bool retryable;
  };
  // A body counts as an API error only when it decodes with code, message and retryable. Otherwise
  // the text is "request_failed: " plus the status reason, e.g. 404 gives "Not Found", and 599,
  // which has no standard reason, gives "Request failed". Extra fields are ignored and an empty
  // message is kept as is.
  const std::vector<Case> cases = {
      // No route: the fake's web server answers with an HTML page.
      {ScriptedAnswer::keep_alive(404, "<html>Not here</html>", {{"Content-Type", "text/html"}}),
       "request_failed: Not Found", 404, std::nullopt, false},
      {ScriptedAnswer::keep_alive(599, ""), "request_failed: Request failed", 599, std::nullopt, false},
      {FakeCloudService::json(429, {{"code", "rate_limited"}, {"message", "Slow down"},
                                    {"retryable", true}, {"action", "wait"}, {"extra", {1, 2}}}),
       "rate_limited: Slow down", 429, "wait", true},
      {FakeCloudService::json(409, {{"code", "conflict"}, {"message", ""}, {"retryable", false}}),
       "conflict: ", 409, std::nullopt, false},
      // Without "retryable" it is no error body.
      {FakeCloudService::json(400, {{"code", "bad"}, {"message", "Bad"}}),
       "request_failed: Bad Request", 400, std::nullopt, false},
      {ScriptedAnswer::cut_short(503, R"({"code":"down","message":"x","retryable":true})", 10),
       "request_failed: Service Unavailable", 503, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cloud.enqueue("GET", kList, c.answer);
    auto e = failure_of([&] { client.workspaces(); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), c.text);
    // Every non-2xx status becomes the API variant, whether or not the body could be read.
    EXPECT_EQ(e->variant(), ClientError::Variant::kApi);
    EXPECT_EQ(e->status(), c.status);
    EXPECT_EQ(e->action(), c.action);
    EXPECT_EQ(e->retryable(), c.retryable);
    // An operation that reads no answer reads errors the same way.
    cloud.enqueue("DELETE", std::string(kList) + "/w", c.answer);
    EXPECT_EQ(text_of(failure_of([&] { client.delete_workspace("w"); })), c.text);
  }
}

TEST(TarnbeckClient, RefreshesOnceOn401AndResendsTheSameBytes) {
  FakeCloudService cloud;
  const std::string inputs = "/api/v1/workspaces/w/runs/r/inputs";
  // Queued in order: the first POST to inputs gets 401, the resend gets 200, and the refresh route
  // answers with the new pair.
  cloud.enqueue("POST", inputs, FakeCloudService::api_error(401, "unauthorized", "Expired"));
  cloud.enqueue("POST", inputs, FakeCloudService::json(200, {{"input_id", "i"}, {"accepted", true}}));
  cloud.enqueue("POST", "/api/v1/auth/device-sessions/refresh", FakeCloudService::token_pair("a2", "r2", "s2"));
  auto client = signed_in(cloud.url());
  // The call goes through a copy, so the check at the end shows that the refreshed credentials are
  // shared with the original.
  auto copy = client;

  // Non-ASCII text and escaped quotes make a byte-for-byte comparison of the resent body
  // meaningful.
  auto answer = copy.queue_input("w", "r", {"héllo \"you\"", "c-1"});
  EXPECT_TRUE(answer.accepted);

  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer a1");
  EXPECT_EQ(reqs[1].target, "/api/v1/auth/device-sessions/refresh");
  // The refresh request still carries the expired access token a1 as its bearer, along with r1 in
  // the body.
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer a1");
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(reqs[2].header("authorization"), "Bearer a2");
  EXPECT_EQ(reqs[2].body, reqs[0].body);
  EXPECT_EQ(reqs[0].body, R"({"content":"héllo \"you\"","client_input_id":"c-1"})");
  // The first copy holds what the second stored.
  EXPECT_EQ(client.credentials(), (Credentials{"a2", "r2", "s2"}));
}

TEST(TarnbeckClient, A401ThatRefreshCannotMendEndsTheRequest) {
  const std::string refresh = "/api/v1/auth/device-sessions/refresh";
  struct Case {
    const char* name;
    std::optional<Credentials> held;
    std::vector<ScriptedAnswer> refresh_answers;
    std::vector<ScriptedAnswer> list_answers;  // after the first 401
    std::string text;
    std::size_t requests;
    std::optional<Credentials> after;
  };
  const Credentials held{"a1", "r1", "s1"};
  // Cases in order: without credentials, or without a refresh token, the 401 becomes
  // "Authentication is required" after one request. A refused refresh surfaces the refresh's own
  // error. A refresh answer without expires_in fails to decode and leaves the held credentials
  // untouched. A second 401 after the resend ends the request with three requests, while the new
  // pair stays stored.
  const std::vector<Case> cases = {
      {"no credentials", std::nullopt, {}, {}, "Authentication is required", 1, std::nullopt},
      {"no refresh token", Credentials{"a1", std::nullopt, std::nullopt}, {}, {},
       "Authentication is required", 1, Credentials{"a1", std::nullopt, std::nullopt}},
      {"refresh refused", held, {FakeCloudService::api_error(401, "invalid_token", "Refresh token revoked")},
       {}, "invalid_token: Refresh token revoked", 2, held},
      {"refresh answer without expires_in", held,
       {FakeCloudService::json(200, {{"access_token", "a2"}, {"refresh_token", "r2"},
                                     {"token_type", "Bearer"}, {"session_id", "s2"}})},
       {}, "Invalid server response: error decoding response body", 2, held},
      {"401 again after the resend", held, {FakeCloudService::token_pair("a2", "r2", "s2")},
       {FakeCloudService::api_error(401, "unauthorized", "Still no")}, "unauthorized: Still no", 3,
       Credentials{"a2", "r2", "s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case, so request counts start from zero.
    FakeCloudService cloud;
    cloud.enqueue("GET", kList, FakeCloudService::api_error(401, "unauthorized", "Expired"));
    for (const auto& a : c.list_answers) cloud.enqueue("GET", kList, a);
    for (const auto& a : c.refresh_answers) cloud.enqueue("POST", refresh, a);
    auto client = TarnbeckClient::create(cloud.url());
    client.set_credentials(c.held);
    auto e = failure_of([&] { client.workspaces(); });
    EXPECT_EQ(text_of(e), c.text);
    EXPECT_EQ(cloud.requests().size(), c.requests);
    EXPECT_EQ(client.credentials(), c.after);
    // The number of refresh requests equals the number of scripted refresh answers, which is never
    // more than one, so no request refreshes twice.
    EXPECT_EQ(cloud.requests_to("POST", refresh).size(), c.refresh_answers.size());
  }
}

TEST(TarnbeckClient, ConcurrentRefreshesRunOneAfterTheOther) {
  FakeCloudService cloud;
  const std::string refresh = "/api/v1/auth/device-sessions/refresh";
  // Only the original token a1 is refused, so any request carrying a refreshed token succeeds.
  cloud.set_route("GET", kList, [](const RecordedRequest& r) {
    if (r.header("authorization") == "Bearer a1") {
      return FakeCloudService::api_error(401, "unauthorized", "Expired");
    }
    return FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}});
  });
  // Each refresh answers the next pair in the row; a refresh that came with
  // a stale token would show in the recorded bodies.
  std::atomic<int> refreshes{0};
  cloud.set_route("POST", refresh, [&refreshes](const RecordedRequest&) {
    // n counts from 2, so the first refresh hands out a2/r2 and the second a3/r3.
    int n = ++refreshes + 1;
    return FakeCloudService::token_pair(fmt::format("a{}", n), fmt::format("r{}", n));
  });
  auto client = signed_in(cloud.url());
  // Both first requests are answered only once both have arrived, so both
  // carry the old token and both get 401.
  cloud.hold("GET", kList);
  std::vector<std::optional<ClientError>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Each thread captures its own copy of client by value; the copies still share the
    // credentials, which the final check reads from the original.
    threads.emplace_back([&, i, copy = client] { results[i] = failure_of([&] { copy.workspaces(); }); });
  }
  // Releasing only after two requests have arrived ensures both were sent with a1 and will both
  // get 401.
  ASSERT_TRUE(cloud.server().wait_for_requests(2, std::chrono::seconds(30)));
  cloud.release();
  for (auto& t : threads) t.join();

  EXPECT_EQ(text_of(results[0]), "(no error)");
  EXPECT_EQ(text_of(results[1]), "(no error)");
  auto refreshes_sent = cloud.requests_to("POST", refresh);
  // Two refreshes, not one: each 401 leads to its own refresh.
  ASSERT_EQ(refreshes_sent.size(), 2u);
  // The second refresh sends r2 and bearer a2, so it started only after the first had stored its
  // pair; had they overlapped, both bodies would hold r1.
  EXPECT_EQ(refreshes_sent[0].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(refreshes_sent[1].body, R"({"refresh_token":"r2"})");
  EXPECT_EQ(refreshes_sent[1].header("authorization"), "Bearer a2");
  // The last refresh wins, giving a3/r3 and the session that token_pair supplies when none is
  // passed.
  EXPECT_EQ(client.credentials(), (Credentials{"a3", "r3", "session-1"}));
}

TEST(TarnbeckClient, GivesUpAfterTenRedirects) {
  FakeCloudService cloud;
  cloud.redirect_loop("GET", kList);
  auto client = signed_in(cloud.url());
  auto e = failure_of([&] { client.workspaces(); });
  EXPECT_EQ(text_of(e), "Network request failed: error following redirect for url (" + cloud.url() +
                            kList + ")");
  // 11 requests is the first one plus ten followed redirects; the next redirect is not followed
  // and the call fails instead.
  EXPECT_EQ(cloud.requests().size(), 11u);
}

TEST(TarnbeckClient, MakesServiceUrlsAbsolute) {
  FakeCloudService cloud;
  cloud.set_route("GET", "/base/api/v1/workspaces/w/preview", [](const RecordedRequest&) {
    // Expected resolution: preferred_url is taken as given, with its case kept. "/rt/x" resolves
    // from the host and drops "/base", "st/index.html" resolves under "/base/", and the absolute
    // file URL is normalised to a lower-case scheme and host, without the default port 443 and
    // with ".." removed.
    return FakeCloudService::json(200, {{"kind", "runtime"},
                                        {"preferred_url", "HTTP://Preview.Example/App"},
                                        {"runtime_url", "/rt/x"},
                                        {"static_url", "st/index.html"},
                                        {"file_preview_base_url", "HTTPS://Files.Example:443/a/../f"},
                                        {"expires_at", 7}});
  });
  auto client = TarnbeckClient::create(cloud.url() + "/base");
  auto access = client.workspace_preview("w");
  EXPECT_EQ(access.preferred_url, "HTTP://Preview.Example/App");
  EXPECT_EQ(access.runtime_url, cloud.url() + "/rt/x");
  EXPECT_EQ(access.static_url, cloud.url() + "/base/st/index.html");
  EXPECT_EQ(access.file_preview_base_url, "https://files.example/f");
  EXPECT_EQ(access.expires_at, 7);

  // No URL stays none; an empty one is the base itself; one without a
  // scheme takes the service's.
  cloud.set_route("GET", "/base/api/v1/workspaces/u/preview", [](const RecordedRequest&) {
    // null stays nullopt; "" resolves to the base itself; "//other.example/p" takes the service's
    // http scheme; "f/" lands under "/base/".
    return FakeCloudService::json(200, {{"kind", "static"},
                                        {"preferred_url", nullptr},
                                        {"runtime_url", ""},
                                        {"static_url", "//other.example/p"},
                                        {"file_preview_base_url", "f/"},
                                        {"expires_at", 0}});
  });
  access = client.workspace_preview("u");
  EXPECT_EQ(access.preferred_url, std::nullopt);
  EXPECT_EQ(access.runtime_url, cloud.url() + "/base/");
  EXPECT_EQ(access.static_url, "http://other.example/p");
  EXPECT_EQ(access.file_preview_base_url, cloud.url() + "/base/f/");

  cloud.set_route("GET", "/base/api/v1/workspaces/v/preview", [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"kind", "none"},
                                        {"preferred_url", nullptr},
                                        {"runtime_url", nullptr},
                                        {"static_url", "http://[::1"},
                                        {"file_preview_base_url", ""},
                                        {"expires_at", 0}});
  });
  // A single URL that cannot be parsed fails the whole call with a server URL error, not only that
  // field.
  EXPECT_EQ(text_of(failure_of([&] { client.workspace_preview("v"); })),
            "Invalid server URL: invalid IPv6 address");
}

TEST(TarnbeckClient, CopiesShareOneKeptConnection) {
  FakeCloudService cloud;
  cloud.set_route("GET", kList, [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}});
  });
  auto client = signed_in(cloud.url());
  // Each copy lives for one iteration only, yet all 20 requests must reuse one connection, so the
  // connection is held in state the copies share.
  for (int i = 0; i < 20; ++i) {
    TarnbeckClient copy = client;
    copy.workspaces();
  }
  EXPECT_EQ(cloud.requests().size(), 20u);
  EXPECT_EQ(cloud.connection_count(), 1u);
}

// A copy bound to a token lets go of a service that never answers once the
// token is cancelled; the client it was copied from keeps no such token, and
// still shares the credentials with it.
TEST(TarnbeckClient, ACancelledCopyEndsItsOwnRequestOnly) {
  FakeCloudService cloud;
  // stall() never answers, so only cancellation can end the request.
  cloud.set_route("GET", kList, [](const RecordedRequest&) { return ScriptedAnswer::stall(); });
  auto client = signed_in(cloud.url());
  base::CancellationToken token;
  // The copy is bound to the token; the original client stays unbound.
  TarnbeckClient copy = client.cancelled_by(token);
  // Credentials set through the copy are read back from the original right after.
  copy.set_credentials(Credentials{"a2", "r2", "s2"});
  EXPECT_EQ(client.credentials()->access_token, "a2");

  std::promise<std::string> ended;
  std::thread listing([&] { ended.set_value(text_of(failure_of([&] { copy.workspaces(); }))); });
  // Waiting until the request has reached the service makes the cancel interrupt a request in
  // flight, not one that has not yet started.
  ASSERT_TRUE(cloud.server().wait_for_requests(1));
  token.cancel();
  auto text = ended.get_future();
  // Two seconds bounds the wait, so a cancel that never takes effect fails the test instead of
  // hanging it.
  const bool in_time = text.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!in_time) cloud.server().stop();  // only so that a failing run can end
  listing.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(text.get(), fmt::format("Network request failed: error sending request for url ({}{})", cloud.url(), kList));

  // After the cancel the route answers normally, and the original client, which has no token, must
  // still succeed.
  cloud.set_route("GET", kList, [](const RecordedRequest&) {
    return FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}});
  });
  EXPECT_EQ(text_of(failure_of([&] { client.workspaces(); })), "(no error)");
}

// Every operation of the service: what goes on the wire, and whether a 401
// leads to one refresh and one resend.
TEST(TarnbeckClient, OperationsSendTheirRequestsAndRefreshWhereAllowed) {
  const protocol::DeviceInfo device{"Desk", "macos", "0.1.0"};
  const std::string device_json = R"({"name":"Desk","platform":"macos","app_version":"0.1.0"})";
  const std::string pair = json::to_text(protocol::TokenPair{"a9", "r9", "Bearer", 60, "s9"});
  const std::string summary = json::to_text(protocol::WorkspaceSummary{});
  const std::string started = json::to_text(protocol::StartRunResponse{});
  struct Case {
    const char* name;
    // call takes a const client, so every operation, including those that store or clear
    // credentials, must work through a const reference.
    std::function<void(const TarnbeckClient&)> call;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::string answer;  // the 2xx body
    bool refreshes;
    // Default bearer of the signed_in client; the exchange case overrides it with the token it is
    // given, "t".
    std::string bearer = "Bearer a1";
  };
  // Query encoding traced: "src/a b~+%é" becomes "src%2Fa+b%7E%2B%25%C3%A9", with the slash
  // escaped, the space sent as "+", "~", "+" and "%" escaped and "é" sent as its UTF-8 bytes. An
  // empty path still sends "path=". run_events leaves out "after" when it is nullopt and sends -1
  // as it stands.
  const std::vector<Case> cases = {
      {"login_password", [&](auto& c) { c.login_password("me@x.org", "pw", device); }, "POST",
       "/api/auth/login", R"({"email":"me@x.org","password":"pw"})", R"({"token":"t"})", false},
      {"exchange_device_session", [&](auto& c) { c.exchange_device_session("t", device); }, "POST",
       "/api/v1/auth/device-sessions", device_json, pair, false, "Bearer t"},
      {"refresh", [](auto& c) { c.refresh(); }, "POST", "/api/v1/auth/device-sessions/refresh",
       R"({"refresh_token":"r1"})", pair, false},
      {"revoke_session", [](auto& c) { c.revoke_session(); }, "POST",
       "/api/v1/auth/device-sessions/revoke", R"({"refresh_token":"r1"})", "", false},
      {"workspaces", [](auto& c) { c.workspaces(); }, "GET", "/api/v1/workspaces", std::nullopt,
       R"({"workspaces":[]})", true},
      {"create_workspace", [](auto& c) { c.create_workspace({"N", "chat"}); }, "POST",
       "/api/v1/workspaces", R"({"name":"N","agent_mode":"chat"})", summary, true},
      {"workspace", [](auto& c) { c.workspace("w-1"); }, "GET", "/api/v1/workspaces/w-1",
       std::nullopt, summary, true},
      {"update_workspace", [](auto& c) { c.update_workspace("w-1", {"M", std::nullopt}); }, "PUT",
       "/api/v1/workspaces/w-1", R"({"name":"M","agent_mode":null})", summary, true},
      {"delete_workspace", [](auto& c) { c.delete_workspace("w-1"); }, "DELETE",
       "/api/v1/workspaces/w-1", std::nullopt, "", true},
      {"conversation", [](auto& c) { c.conversation("w-1"); }, "GET",
       "/api/v1/workspaces/w-1/conversation", std::nullopt, R"({"messages":[],"runs":[]})", true},
      {"workspace_files", [](auto& c) { c.workspace_files("w-1", "src/a b~+%é"); }, "GET",
       "/api/v1/workspaces/w-1/files?path=src%2Fa+b%7E%2B%25%C3%A9", std::nullopt,
       R"({"path":"","files":[],"truncated":false})", true},
      {"workspace_files of the root", [](auto& c) { c.workspace_files("w-1", ""); }, "GET",
       "/api/v1/workspaces/w-1/files?path=", std::nullopt,
       R"({"path":"","files":[],"truncated":false})", true},
      {"workspace_preview", [](auto& c) { c.workspace_preview("w-1"); }, "GET",
       "/api/v1/workspaces/w-1/preview", std::nullopt,
       json::to_text(protocol::WorkspacePreviewAccess{}), true},
      {"start_run", [](auto& c) { c.start_run("w-1", {"go", std::nullopt, {"f"}, std::nullopt, "k"}); },
       "POST", "/api/v1/workspaces/w-1/runs",
       R"({"content":"go","lang":null,"attachment_ids":["f"],"client_message_id":null,"idempotency_key":"k"})",
       started, true},
      {"run_events", [](auto& c) { c.run_events("w-1", "r-1", std::nullopt); }, "GET",
       "/api/v1/workspaces/w-1/runs/r-1/events", std::nullopt,
       R"({"events":[],"next_sequence":null,"terminal":false})", true},
      {"run_events after", [](auto& c) { c.run_events("w-1", "r-1", -1); }, "GET",
       "/api/v1/workspaces/w-1/runs/r-1/events?after=-1", std::nullopt,
       R"({"events":[],"next_sequence":3,"terminal":true})", true},
      {"run_status", [](auto& c) { c.run_status("w-1", "r-1"); }, "GET",
       "/api/v1/workspaces/w-1/runs/r-1", std::nullopt,
       json::to_text(protocol::RunStatusResponse{}), true},
      {"resume_run", [](auto& c) { c.resume_run("w-1", "r-1"); }, "POST",
       "/api/v1/workspaces/w-1/runs/r-1/resume", std::nullopt, started, true},
      {"cancel_run", [](auto& c) { c.cancel_run("w-1", "r-1"); }, "POST",
       "/api/v1/workspaces/w-1/runs/r-1/cancel", std::nullopt, "", true},
      {"queue_input", [](auto& c) { c.queue_input("w-1", "r-1", {"more", "c-1"}); }, "POST",
       "/api/v1/workspaces/w-1/runs/r-1/inputs", R"({"content":"more","client_input_id":"c-1"})",
       R"({"input_id":"i","accepted":true})", true},
  };
  const std::string refresh = "/api/v1/auth/device-sessions/refresh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's routes are keyed by the path that path_of derives from the target, which for the
    // files and events cases includes a query.
    const std::string path = FakeCloudService::path_of(c.target);
    FakeCloudService cloud;
    // The login's answer leads on to the exchange, which then succeeds.
    cloud.set_route("POST", "/api/v1/auth/device-sessions", [&](const RecordedRequest&) {
      return ScriptedAnswer::keep_alive(200, pair);
    });

    // On success: the request as it should be, and the answer read.
    cloud.enqueue(c.method, path, ScriptedAnswer::keep_alive(200, c.answer));
    auto client = signed_in(cloud.url());
    c.call(client);
    // front() is the operation's own first request; for login_password the exchange comes after
    // it.
    auto first = cloud.requests().front();
    EXPECT_EQ(first.method, c.method);
    EXPECT_EQ(first.target, c.target);
    EXPECT_EQ(first.header("authorization"), c.bearer);
    // content-type must be present exactly when a body is expected.
    EXPECT_EQ(first.header("content-type").has_value(), c.body.has_value());
    EXPECT_EQ(first.body, c.body.value_or(""));

    // On 401.
    FakeCloudService refused;
    refused.enqueue(c.method, path, FakeCloudService::api_error(401, "unauthorized", "Expired"));
    refused.enqueue(c.method, path, ScriptedAnswer::keep_alive(200, c.answer));
    refused.enqueue("POST", refresh, FakeCloudService::token_pair("a2", "r2"));
    auto other = signed_in(refused.url());
    auto e = failure_of([&] { c.call(other); });
    auto sent = refused.requests_to(c.method, path);
    // Operations marked as refreshing must resend once with a2 and an identical body. The four
    // auth operations must instead report the 401 as an API error after one request, with no
    // refresh.
    if (c.refreshes) {
      EXPECT_EQ(text_of(e), "(no error)");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].header("authorization"), "Bearer a2");
      EXPECT_EQ(sent[1].body, sent[0].body);
    } else {
      EXPECT_EQ(text_of(e), "unauthorized: Expired");
      EXPECT_EQ(e->status(), 401);
      EXPECT_EQ(sent.size(), 1u);
      // For the refresh case the refresh path is the operation's own path, so counting refresh
      // requests would count the call itself.
      if (path != refresh) {
        EXPECT_EQ(refused.requests_to("POST", refresh).size(), 0u);
      }
    }
  }
}

TEST(TarnbeckClient, SignInHoldsTheDeviceSessionAndSignOutForgetsIt) {
  FakeCloudService cloud;
  cloud.enqueue("POST", "/api/auth/login", FakeCloudService::json(200, {{"token", "signin"}}));
  cloud.enqueue("POST", "/api/v1/auth/device-sessions", FakeCloudService::token_pair("a1", "r1", "s1"));
  cloud.enqueue("POST", "/api/v1/auth/device-sessions/revoke", ScriptedAnswer::keep_alive(204, ""));
  auto client = TarnbeckClient::create(cloud.url());
  // Empty email and password are sent as they are; the login goes out without authorization, and
  // the exchange uses the login's token "signin" as its bearer.
  client.login_password("", "", {"Desk", "macos", std::nullopt});
  EXPECT_EQ(client.credentials(), (Credentials{"a1", "r1", "s1"}));
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("authorization"));
  EXPECT_EQ(reqs[0].body, R"({"email":"","password":""})");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer signin");

  // A successful revoke clears the stored credentials; it is sent with the access token a1.
  client.revoke_session();
  EXPECT_EQ(client.credentials(), std::nullopt);
  EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer a1");
  // With no credentials left, the revoke fails locally with no request made.
  EXPECT_EQ(text_of(failure_of([&] { client.revoke_session(); })), "Authentication is required");

  // A refused revoke keeps the session; one without a refresh token sends nothing.
  client.set_credentials(Credentials{"a1", "r1", "s1"});
  cloud.enqueue("POST", "/api/v1/auth/device-sessions/revoke",
                FakeCloudService::api_error(500, "internal", "Try later", true));
  EXPECT_EQ(text_of(failure_of([&] { client.revoke_session(); })), "internal: Try later");
  EXPECT_EQ(client.credentials(), (Credentials{"a1", "r1", "s1"}));
  std::size_t before = cloud.requests().size();
  // With no refresh token there is nothing to revoke: the credentials are dropped and the request
  // count stays the same.
  client.set_credentials(Credentials{"a1", std::nullopt, std::nullopt});
  client.revoke_session();
  EXPECT_EQ(client.credentials(), std::nullopt);
  EXPECT_EQ(cloud.requests().size(), before);

  // A sign-in answer of another shape.
  cloud.enqueue("POST", "/api/auth/login", FakeCloudService::json(200, {{"access", "x"}}));
  EXPECT_EQ(text_of(failure_of([&] { client.login_password("a", "b", {"D", "macos", std::nullopt}); })),
            "Invalid server response: error decoding response body");
}

}  // namespace
}  // namespace tarnbeck::client
