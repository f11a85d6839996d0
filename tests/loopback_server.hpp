#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarnbeck/base/http.hpp"

namespace tarnbeck::testing {

// One request as the server read it off the wire.
struct RecordedRequest {
  std::string method;
  std::string target;   // "/v1/chat/completions?x=1", exactly as sent
  std::string version;  // "HTTP/1.1"
  std::vector<base::HttpHeader> headers;  // in wire order, names as sent
  std::string body;     // decoded when it came chunked
  std::string raw_head; // request line and headers up to and including the blank line

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// What the server does with one connection after reading its request: a list
// of writes, pauses and a final stall, after which the connection is closed.
class ScriptedAnswer {
 public:
  // A complete answer with Content-Length and "Connection: close". The reason
  // phrase is deliberately not the standard one, so a client that shows the
  // server's text is caught.
  static ScriptedAnswer respond(int status, std::string body,
                                std::vector<base::HttpHeader> headers = {});
  // A head without Content-Length (the body ends with the connection), then
  // the body in the given pieces with a pause before each piece after the first.
  static ScriptedAnswer streamed(int status, std::vector<std::string> pieces,
                                 std::vector<base::HttpHeader> headers = {},
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(10));
  // Declares the whole body's length, sends only its first sent bytes, closes.
  static ScriptedAnswer cut_short(int status, std::string body, std::size_t sent);
  // A complete answer with Content-Length that leaves the connection open for
  // the client's next request, as a keep-alive server does.
  static ScriptedAnswer keep_alive(int status, std::string body,
                                   std::vector<base::HttpHeader> headers = {});
  // Closes the connection before writing anything.
  static ScriptedAnswer close_without_answer();
  // Holds the connection open without writing until the server stops.
  static ScriptedAnswer stall();
  // Nothing yet; build with the steps below.
  static ScriptedAnswer raw() { return {}; }

  ScriptedAnswer& write(std::string bytes);
  ScriptedAnswer& pause(std::chrono::milliseconds d);
  ScriptedAnswer& then_stall();

  struct Step {
    enum class Kind { kWrite, kPause, kStall } kind;
    std::string bytes;
    std::chrono::milliseconds duration{0};
  };
  const std::vector<Step>& steps() const { return steps_; }
  // Whether the connection reads another request after this answer.
  bool keeps_open() const { return keep_open_; }

 private:
  std::vector<Step> steps_;
  bool keep_open_ = false;
};

// "HTTP/1.1 {status} Scripted Reason\r\n" plus the headers and a blank line.
std::string response_head(int status, const std::vector<base::HttpHeader>& headers);

// A scripted HTTP/1.x server on 127.0.0.1 with an OS-chosen port (or on a
// UNIX socket), one thread per connection. A connection carries one request
// and one scripted answer (more while the answers keep it open), in the order
// the answers were queued; with the queue empty the fallback answers, and
// without one a 500 does.
class LoopbackServer {
 public:
  LoopbackServer();
  explicit LoopbackServer(std::string unix_socket_path);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or "http://localhost" on a UNIX socket).
  std::string url() const;
  const std::string& unix_socket_path() const { return unix_path_; }

  void enqueue(ScriptedAnswer answer);
  void set_fallback(std::function<ScriptedAnswer(const RecordedRequest&)> fallback);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far: how a test sees whether a client reuses one.
  std::size_t connection_count() const;
  // Blocks until at least n requests have been read (or the timeout passes).
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Wakes every stalled or pausing connection and joins all threads.
  void stop();

 private:
  void start();
  void accept_loop();
  void serve(int fd);
  ScriptedAnswer next_answer(const RecordedRequest& request);

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string unix_path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedAnswer> answers_;
  std::function<ScriptedAnswer(const RecordedRequest&)> fallback_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
  bool stopped_ = false;
};

// A TCP port on 127.0.0.1 that nobody listens on (bound, then released).
std::uint16_t unused_port();

}  // namespace tarnbeck::testing
