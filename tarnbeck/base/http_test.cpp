/*
 * Exercises HttpClient end to end against a LoopbackServer. The server answers from a queue of
 * ScriptedAnswers, or from a fallback callback once the queue is empty, and records each request
 * it receives. Each test scripts the replies, drives the client, and then inspects what arrived.
 * The tests cover request framing, streamed bodies and cancellation, the HttpErrorKind each
 * failure maps to, and checks done before anything is sent. They also cover Unix sockets, proxy
 * settings read through an injected environment, connection reuse, redirect limits and
 * status_text.
 */
#include "tarnbeck/base/http.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "tests/loopback_server.hpp"
#include "tests/thread_state.hpp"

namespace tarnbeck::base {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::ScriptedAnswer;

// Runs fn and returns the kind of the HttpError it throws. Only HttpError is caught. If fn returns
// normally, the test is marked failed through ADD_FAILURE and kInvalidRequest is returned so the
// caller's comparison still has a value.
HttpErrorKind kind_of_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const HttpError& e) {
    return e.http_kind();
  }
  ADD_FAILURE() << "no HttpError thrown";
  return HttpErrorKind::kInvalidRequest;
}

// Default options with only the read timeout changed. Tests that wait on a cancel use a long
// timeout so a timeout cannot end the wait first. The failure-kind test uses 200 ms so that stalls
// end as kTimeout quickly.
HttpClientOptions options_with_read_timeout(milliseconds timeout) {
  HttpClientOptions options;
  options.read_timeout = timeout;
  return options;
}

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
  LoopbackServer server;
  // The server answers in queue order: the 201 goes to the first POST, the 200 to the PUT and the
  // 204 to the DELETE. The fourth request gets the answer queued just before it is sent.
  server.enqueue(ScriptedAnswer::respond(201, "made", {{"X-Answer", "yes"}}));
  server.enqueue(ScriptedAnswer::respond(200, ""));
  server.enqueue(ScriptedAnswer::respond(204, ""));
  HttpClient client;

  HttpResponse r = client.send({"POST", server.url() + "/a/b?q=1",
                                {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}},
                                std::string(2000, 'x')});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "made");
  // Looked up in lower case against a header sent as X-Answer, so response header lookup ignores
  // case.
  EXPECT_EQ(r.header("x-answer"), "yes");

  // A body without a content type must not go out labelled as a form.
  client.send({"PUT", server.url() + "/p", {}, std::string("raw")});
  client.send({"DELETE", server.url() + "/d", {}, std::nullopt});
  // Nor a POST without any body.
  server.enqueue(ScriptedAnswer::respond(200, ""));
  client.send({"POST", server.url() + "/e", {}, std::nullopt});

  // Requests are recorded in arrival order, so index 0 is the first POST and index 3 the POST
  // without a body.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].method, "POST");
  // A POST with no body still states an empty length rather than leaving the length out.
  EXPECT_EQ(reqs[3].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[3].header("Content-Type")) << reqs[3].raw_head;
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a/b?q=1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Length"), "2000");
  EXPECT_EQ(reqs[0].body, std::string(2000, 'x'));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "raw");
  EXPECT_FALSE(reqs[1].header("Content-Type"));
  EXPECT_EQ(reqs[2].method, "DELETE");
  // Not even the 2000-byte body makes the client send an Expect header.
  for (const auto& req : reqs) EXPECT_FALSE(req.header("Expect")) << req.raw_head;
}

TEST(HttpClient, StreamsBodyPiecesAsTheyArriveAndCancelsMidBody) {
  LoopbackServer server;
  // Two body pieces, then the connection stays open with nothing more sent.
  server.enqueue(ScriptedAnswer::streamed(200, {"first", "second"}).then_stall());
  HttpClient client(options_with_read_timeout(std::chrono::seconds(60)));
  CancellationToken cancel;

  auto stream = client.open({"GET", server.url() + "/s", {}, std::nullopt}, cancel);
  EXPECT_EQ(stream->status(), 200);
  // "first" and "second" make 11 bytes. Pieces may arrive split or joined, so the loop below reads
  // until that total is reached, and value() throws if the stream ends first.
  std::string got;
  while (got.size() < 11) got += stream->read_chunk().value();
  EXPECT_EQ(got, "firstsecond");

  // The server now sends nothing; only the token can end the wait, and it
  // comes once this thread is blocked in the read. (Starting the canceller may
  // itself put this thread briefly to sleep, hence the latch first.)
  std::latch reading(1);
  // The reader's thread id is taken here, on the test thread, so the canceller can wait until that
  // thread sleeps inside read_chunk before cancelling.
  std::thread canceller([&, reader = testing::current_thread_id()] {
    reading.wait();
    testing::wait_until_asleep(reader);
    cancel.cancel();
  });
  reading.count_down();
  // Only the cancel can end this read, since the read timeout is 60 seconds and the server sends
  // nothing more.
  EXPECT_EQ(kind_of_failure([&] { stream->read_chunk(); }), HttpErrorKind::kCancelled);
  canceller.join();
}

TEST(HttpClient, CancelEndsAWaitForTheHeadAtOnce) {
  LoopbackServer server;
  server.enqueue(ScriptedAnswer::stall());
  HttpClient client(options_with_read_timeout(std::chrono::seconds(60)));
  CancellationToken cancel;
  std::thread canceller([&] {
    // Waiting for the request to arrive puts the cancel after the client has sent and is waiting
    // for a head the stalled server never sends.
    server.wait_for_requests(1);
    cancel.cancel();
  });
  EXPECT_EQ(kind_of_failure([&] { client.send({"GET", server.url(), {}, std::nullopt}, cancel); }),
            HttpErrorKind::kCancelled);
  canceller.join();

  // An already cancelled token sends nothing.
  EXPECT_EQ(kind_of_failure([&] { client.send({"GET", server.url(), {}, std::nullopt}, cancel); }),
            HttpErrorKind::kCancelled);
  // Still one: the second send, on the already cancelled token, never reached the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, TellsFailureKindsApart) {
  HttpClient client(options_with_read_timeout(milliseconds(200)));
  {
    // Nobody listens on this port, so the connection is refused and the failure is kConnect rather
    // than a transport or timeout kind.
    std::string url = fmt::format("http://127.0.0.1:{}/x", testing::unused_port());
    EXPECT_EQ(kind_of_failure([&] { client.send({"GET", url, {}, std::nullopt}); }),
              HttpErrorKind::kConnect);
  }
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    HttpErrorKind expected;
  };
  Case cases[] = {
      {"closed before head", ScriptedAnswer::close_without_answer(), HttpErrorKind::kTransport},
      {"body cut short", ScriptedAnswer::cut_short(200, "0123456789", 4), HttpErrorKind::kBody},
      {"stalled before head", ScriptedAnswer::stall(), HttpErrorKind::kTimeout},
      {"stalled mid body", ScriptedAnswer::streamed(200, {"abc"}).then_stall(), HttpErrorKind::kTimeout},
  };
  // Each case gets its own server. The 200 ms read timeout set above is what turns the two stalls
  // into kTimeout.
  for (auto& c : cases) {
    LoopbackServer server;
    server.enqueue(c.answer);
    EXPECT_EQ(kind_of_failure([&] { client.send({"GET", server.url(), {}, std::nullopt}); }),
              c.expected)
        << c.name;
  }
}

TEST(HttpClient, RefusesBadUrlsAndHeadersBeforeSendingAnything) {
  LoopbackServer server;
  HttpClient client;
  std::string host_port = fmt::format("127.0.0.1:{}", server.port());
  // Each must fail as kInvalidRequest: no scheme, a file scheme, an ftp scheme, no host, no scheme
  // or host at all, and a raw space in the path.
  const std::string bad_urls[] = {
      host_port + "/chat",  // libcurl would guess http:// here
      "file:///etc/passwd",
      "ftp://" + host_port + "/",
      "http://",
      "/relative/path",
      "http://127.0.0.1:" + std::to_string(server.port()) + "/a b",
  };
  for (const auto& url : bad_urls) {
    EXPECT_EQ(kind_of_failure([&] { client.send({"GET", url, {}, std::nullopt}); }),
              HttpErrorKind::kInvalidRequest)
        << url;
  }
  // Each must be refused. The first has a CR LF that would start a second header line. The second
  // is built with an explicit length of 10 so the NUL and the byte after it stay in the value. The
  // third has a space in the header name.
  const HttpHeader bad_headers[] = {
      {"Authorization", "Bearer k\r\nX-Injected: 1"},
      {"Authorization", std::string("Bearer k\0x", 10)},
      {"Bad Name", "v"},
  };
  for (const auto& h : bad_headers) {
    EXPECT_EQ(kind_of_failure([&] { client.send({"POST", server.url(), {h}, std::string("{}")}); }),
              HttpErrorKind::kInvalidRequest)
        << h.name;
  }
  // Zero requests shows every refusal happened before anything was sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, SpeaksHttpOverAUnixSocket) {
  // The process id in the name keeps concurrent runs of this test from sharing a socket directory.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("tarnbeck-http-test-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    LoopbackServer server((dir / "engine.sock").string());
    server.enqueue(ScriptedAnswer::respond(200, "{\"ok\":true}"));
    HttpClientOptions options;
    options.unix_socket_path = server.unix_socket_path();
    HttpClient client(options);
    // With a socket path set, the connection goes to the socket, and the request still carries the
    // URL's path as its target.
    HttpResponse r = client.send({"GET", "http://localhost/v1.43/info", {}, std::nullopt});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1.43/info");
  }
  // Runs after the inner scope has destroyed the server, so the socket is closed before its
  // directory is removed.
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, KeepsTheEnvironmentsProxyExemptions) {
  LoopbackServer proxy;
  proxy.enqueue(ScriptedAnswer::respond(200, "via proxy"));
  std::uint16_t port = testing::unused_port();
  // std::less<> lets find take the string_view the environment callback receives without building
  // a string.
  const std::map<std::string, std::string, std::less<>> env = {{"http_proxy", proxy.url()},
                                                              {"no_proxy", "127.0.0.2"}};
  HttpClientOptions options;
  // Replaces the process environment for this client, so proxy settings come only from the map
  // above.
  options.environment = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  HttpClient client(options);

  // Exempted: straight to the address, where nobody listens.
  EXPECT_EQ(kind_of_failure([&] {
              client.send({"GET", fmt::format("http://127.0.0.2:{}/x", port), {}, std::nullopt});
            }),
            HttpErrorKind::kConnect);
  EXPECT_EQ(proxy.request_count(), 0u);

  // Not exempted: through the proxy.
  HttpResponse r = client.send({"GET", fmt::format("http://127.0.0.3:{}/y", port), {}, std::nullopt});
  EXPECT_EQ(r.body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A request sent through a proxy carries the absolute URL as its target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, fmt::format("http://127.0.0.3:{}/y", port));
}

TEST(HttpClient, KeepsConnectionsForCopiesAndNotForOthers) {
  LoopbackServer server;
  server.set_fallback([](const testing::RecordedRequest&) {
    return ScriptedAnswer::keep_alive(200, "ok");
  });
  HttpClientOptions keep;
  keep.keep_connections = true;
  HttpClient client(keep);
  // The copy shares the original's kept connections, which is why ten requests over both clients
  // need only one connection.
  HttpClient copy = client;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.send({"GET", server.url() + "/a", {}, std::nullopt}).body, "ok");
    EXPECT_EQ(copy.send({"POST", server.url() + "/b", {}, std::string("x")}).body, "ok");
  }
  EXPECT_EQ(server.connection_count(), 1u);

  // A body dropped unread takes its connection with it; the next request
  // must then open a new one rather than read the rest of the old answer.
  server.set_fallback([](const testing::RecordedRequest& r) {
    // 1 << 20 makes a 1 MiB body, large enough that dropping the stream leaves unread bytes on the
    // connection.
    return ScriptedAnswer::keep_alive(200, r.target == "/big" ? std::string(1 << 20, 'b') : "small");
  });
  // Opens the stream and destroys it at once without reading its body.
  client.open({"GET", server.url() + "/big", {}, std::nullopt}).reset();
  EXPECT_EQ(client.send({"GET", server.url() + "/after", {}, std::nullopt}).body, "small");

  // Clients made apart share nothing.
  std::size_t before = server.connection_count();
  HttpClient other(keep);
  other.send({"GET", server.url() + "/c", {}, std::nullopt});
  // A client built separately from the same options opens a connection of its own.
  EXPECT_EQ(server.connection_count(), before + 1);
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  LoopbackServer server;
  server.set_fallback([](const testing::RecordedRequest& r) {
    if (r.target == "/end") return ScriptedAnswer::respond(200, "end");
    // "/hop/N" sends the client on to "/hop/N-1", and "/hop/0" to the end.
    int n = std::atoi(r.target.c_str() + 5);
    return ScriptedAnswer::respond(302, "", {{"Location", n == 0 ? "/end" : fmt::format("/hop/{}", n - 1)}});
  });
  HttpClientOptions options;
  options.follow_redirects = true;
  options.max_redirects = 3;
  HttpClient client(options);
  EXPECT_EQ(client.send({"GET", server.url() + "/hop/2", {}, std::nullopt}).body, "end");
  EXPECT_EQ(kind_of_failure([&] { client.send({"GET", server.url() + "/hop/3", {}, std::nullopt}); }),
            HttpErrorKind::kRedirect);
  // The same past the limit with connections kept: the last redirect must
  // not pass for the answer.
  options.keep_connections = true;
  server.set_fallback([](const testing::RecordedRequest&) {
    return ScriptedAnswer::keep_alive(302, "", {{"Location", "/loop"}});
  });
  std::size_t before = server.request_count();
  // A fresh client built from the changed options, so keep_connections applies to it.
  EXPECT_EQ(kind_of_failure([&] { HttpClient(options).send({"GET", server.url() + "/loop", {}, std::nullopt}); }),
            HttpErrorKind::kRedirect);
  // Four requests: the first one and the three redirects followed. The fourth 302 is not followed
  // but raised as kRedirect.
  EXPECT_EQ(server.request_count() - before, 4u);

  // A Location of a scheme the client does not speak is the server's fault,
  // not a bad request of the caller's.
  server.set_fallback([](const testing::RecordedRequest&) {
    return ScriptedAnswer::respond(302, "", {{"Location", "ftp://127.0.0.1/x"}});
  });
  // The ftp Location is refused as kRedirect, the same kind as running past the limit.
  EXPECT_EQ(kind_of_failure([&] { client.send({"GET", server.url() + "/x", {}, std::nullopt}); }),
            HttpErrorKind::kRedirect);
}

// Formats a code as its number and standard reason phrase. A code with no such phrase, such as
// 599, gets a fixed text instead.
TEST(HttpStatusText, UsesStandardPhrasesOnly) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace tarnbeck::base
