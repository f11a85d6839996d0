/*
 * Serves scripted HTTP/1.1 answers on a loopback TCP port or a Unix socket. An acceptor thread
 * hands each accepted connection to its own thread. That thread parses requests with Reader,
 * records each under mutex_, wakes changed_ waiters, then takes an answer from the FIFO queue or
 * else the fallback and plays its write, pause and stall steps. A connection stays open for
 * another request only when every step succeeded and the answer keeps it open. stop() writes to an
 * eventfd that every blocking poll also watches, then joins all threads.
 */
#include "tests/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace tarnbeck::testing {

namespace {

// Compares ASCII case-insensitively, as header names need; chars go through unsigned char because
// tolower of a negative char is undefined.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Must run right after the failing call, since it reads that call's errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(fmt::format("loopback server: {}: {}", what, std::strerror(errno)));
}

// Reads from one connection, giving up when the peer closes or the server stops.
class Reader {
 public:
  // data_ keeps bytes read past the last returned piece, so the start of a next, pipelined request
  // survives between calls.
  Reader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Blocks without timeout on the socket and the stop eventfd, then appends one recv's worth.
  // Returns false on stop, poll error, peer close (recv returns 0) or recv error; stop is tested
  // first, so it wins when both are ready.
  bool fill() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return false;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  // The returned string includes the delimiter; if the stream ends first, nullopt comes back and
  // the partial bytes stay buffered.
  std::optional<std::string> until(std::string_view delimiter) {
    while (true) {
      auto at = data_.find(delimiter);
      if (at != std::string::npos) {
        std::string out = data_.substr(0, at + delimiter.size());
        data_.erase(0, at + delimiter.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> exactly(std::size_t n) {
    while (data_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = data_.substr(0, n);
    data_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  int stop_fd_;
  std::string data_;
};

// Gives nullopt when the connection ends mid-request or the request line lacks two spaces. With
// neither chunked encoding nor Content-Length the body stays empty, as for a GET.
std::optional<RecordedRequest> read_request(Reader& reader) {
  auto head = reader.until("\r\n\r\n");
  if (!head) return std::nullopt;
  RecordedRequest req;
  req.raw_head = *head;
  std::string_view rest(*head);
  auto line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  // The head ends with "\r\n\r\n", so line_end is never npos here.
  rest.remove_prefix(line_end + 2);
  auto sp1 = request_line.find(' ');
  // The target runs from the first to the last space: "GET /a b HTTP/1.1" gives target "/a b".
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(request_line.substr(sp2 + 1));
  while (true) {
    line_end = rest.find("\r\n");
    // line_end is 0 at the empty line closing the head, since the last header's CRLF was already
    // removed.
    if (line_end == 0 || line_end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }

  // Chunked encoding is checked before Content-Length, so it wins when both are sent.
  if (auto te = req.header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
    while (true) {
      auto size_line = reader.until("\r\n");
      if (!size_line) return std::nullopt;
      // The size is hex and parsing stops at the first non-hex char, so "1a\r\n" gives 26.
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        reader.until("\r\n");
        break;
      }
      // Reads the chunk data plus its trailing CRLF, which substr then drops.
      auto piece = reader.exactly(size + 2);
      if (!piece) return std::nullopt;
      req.body += piece->substr(0, size);
    }
  } else if (auto length = req.header("Content-Length")) {
    auto body = reader.exactly(std::stoul(*length));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so
    // serve just ends the connection.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps, or returns false at once when the server stops.
bool wait_unless_stopped(int stop_fd, int timeout_ms) {
  // True only if the timeout elapsed with no stop; a -1 timeout waits for stop alone, so it always
  // ends false.
  pollfd fds[1] = {{stop_fd, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc == 0;
  }
}

}  // namespace

// The first header whose name matches case-insensitively wins; later duplicates are never
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string response_head(int status, const std::vector<base::HttpHeader>& headers) {
  // The reason phrase is fixed and headers are written in the order given; no length is added
  // here.
  std::string head = fmt::format("HTTP/1.1 {} Scripted Reason\r\n", status);
  for (const auto& h : headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  head += "\r\n";
  return head;
}

ScriptedAnswer ScriptedAnswer::respond(int status, std::string body,
                                       std::vector<base::HttpHeader> headers) {
  // Content-Length and Connection: close follow the caller's headers; keep_open_ is not set,
  // unlike in keep_alive.
  headers.push_back({"Content-Length", std::to_string(body.size())});
  headers.push_back({"Connection", "close"});
  ScriptedAnswer a;
  a.write(response_head(status, headers) + body);
  return a;
}

ScriptedAnswer ScriptedAnswer::keep_alive(int status, std::string body,
                                          std::vector<base::HttpHeader> headers) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  ScriptedAnswer a;
  a.write(response_head(status, headers) + body);
  a.keep_open_ = true;
  return a;
}

ScriptedAnswer ScriptedAnswer::streamed(int status, std::vector<std::string> pieces,
                                        std::vector<base::HttpHeader> headers,
                                        std::chrono::milliseconds pause) {
  // No Content-Length is sent, so the body ends with the connection. Pauses fall only between
  // pieces: three pieces give head, p0, pause, p1, pause, p2.
  headers.push_back({"Connection", "close"});
  ScriptedAnswer a;
  a.write(response_head(status, headers));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) a.pause(pause);
    a.write(std::move(pieces[i]));
  }
  return a;
}

ScriptedAnswer ScriptedAnswer::cut_short(int status, std::string body, std::size_t sent) {
  ScriptedAnswer a;
  std::vector<base::HttpHeader> headers = {{"Content-Length", std::to_string(body.size())},
                                           {"Connection", "close"}};
  // The head announces the full length but only sent bytes follow: a 100-byte body with sent 40
  // writes 40 bytes and nothing more.
  a.write(response_head(status, headers) + body.substr(0, std::min(sent, body.size())));
  return a;
}

// No steps, so serve writes nothing for this request.
ScriptedAnswer ScriptedAnswer::close_without_answer() { return {}; }

// The stall step ends only when the server stops, so the connection stays silent until then.
ScriptedAnswer ScriptedAnswer::stall() {
  ScriptedAnswer a;
  a.then_stall();
  return a;
}

ScriptedAnswer& ScriptedAnswer::write(std::string bytes) {
  // Each builder returns *this, so steps chain and are played in the order added.
  steps_.push_back({Step::Kind::kWrite, std::move(bytes), {}});
  return *this;
}

ScriptedAnswer& ScriptedAnswer::pause(std::chrono::milliseconds d) {
  steps_.push_back({Step::Kind::kPause, {}, d});
  return *this;
}

ScriptedAnswer& ScriptedAnswer::then_stall() {
  steps_.push_back({Step::Kind::kStall, {}, {}});
  return *this;
}

LoopbackServer::LoopbackServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  start();
}

LoopbackServer::LoopbackServer(std::string unix_socket_path) : unix_path_(std::move(unix_socket_path)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length check leaves room for the NUL that memcpy copies; unlinking a leftover socket file
  // first keeps bind from failing on an existing path.
  if (unix_path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, unix_path_.c_str(), unix_path_.size() + 1);
  ::unlink(unix_path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  start();
}

void LoopbackServer::start() {
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  // The eventfd must exist before the acceptor thread starts, since accept_loop polls it.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) fail("eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // stop() joins every thread before the descriptors close, so no thread polls a closed fd.
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

std::string LoopbackServer::url() const {
  // A Unix-socket server has no port, so its URL carries only a fixed host.
  if (!unix_path_.empty()) return "http://localhost";
  return fmt::format("http://127.0.0.1:{}", port_);
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // stopped_ makes a second call, such as the destructor's after an explicit stop(), return at
    // once.
    if (stopped_) return;
    stopped_ = true;
  }
  // Never read back: the eventfd stays readable, waking every poll for good.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  // The acceptor is joined first so no new connection thread is added; connections_ is then
  // swapped out under the lock and joined outside it, because serving threads take mutex_ to
  // record requests.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void LoopbackServer::enqueue(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // One FIFO shared by every connection, taken in the order requests reach next_answer.
  answers_.push_back(std::move(answer));
}

void LoopbackServer::set_fallback(std::function<ScriptedAnswer(const RecordedRequest&)> fallback) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(fallback);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all requests recorded so far, not new ones; the predicate is checked first, so it
  // returns true at once if n is already reached.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void LoopbackServer::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    ++accepted_;
    // Each accepted connection gets its own thread; accepted_ is what connection_count() reports.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

ScriptedAnswer LoopbackServer::next_answer(const RecordedRequest& request) {
  std::function<ScriptedAnswer(const RecordedRequest&)> fallback;
  {
    std::lock_guard lock(mutex_);
    if (!answers_.empty()) {
      ScriptedAnswer a = std::move(answers_.front());
      answers_.pop_front();
      return a;
    }
    fallback = fallback_;
  }
  // The fallback is copied and called outside the lock, so it may block, as a held route does,
  // without stopping other connections from recording requests.
  if (fallback) return fallback(request);
  // With no queued answer and no fallback the request gets 500 and its connection closes.
  return ScriptedAnswer::respond(500, "no scripted answer");
}

void LoopbackServer::serve(int fd) {
  Reader reader(fd, stop_fd_);
  bool go_on = true;
  while (go_on) {
    auto request = read_request(reader);
    if (!request) break;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded and waiters woken before the answer is chosen, so a test sees it
      // even while its answer is held or stalls.
      requests_.push_back(*request);
    }
    changed_.notify_all();
    ScriptedAnswer answer = next_answer(*request);
    for (const auto& step : answer.steps()) {
      switch (step.kind) {
        case ScriptedAnswer::Step::Kind::kWrite:
          go_on = write_all(fd, step.bytes);
          break;
        case ScriptedAnswer::Step::Kind::kPause:
          go_on = wait_unless_stopped(stop_fd_, static_cast<int>(step.duration.count()));
          break;
        case ScriptedAnswer::Step::Kind::kStall:
          go_on = wait_unless_stopped(stop_fd_, -1);
          break;
      }
      if (!go_on) break;
    }
    // A failed write, a stop, or an answer without keep-open ends the connection after this
    // request.
    go_on = go_on && answer.keeps_open();
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Binds port 0 to learn a free loopback port and closes the socket before returning it, so the
// caller can bind that port.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tarnbeck::testing
