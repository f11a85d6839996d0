#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {

// What went wrong with a transfer. Callers decide on retries by kind, never by
// parsing the text.
enum class HttpErrorKind {
  kInvalidRequest,  // refused before anything was sent (bad URL, bad header)
  kConnect,         // no connection could be made (refused, unresolvable)
  kTimeout,         // connect timeout, or no byte received for the read timeout
  kTransport,       // the connection broke before a complete response head
  kBody,            // the head arrived but the body could not be read to its end
  kCancelled,       // the caller's token was cancelled
  kRedirect,        // too many redirects in a row, or a target that cannot be followed
};

// The general kind of a transfer failure.
constexpr ErrorKind error_kind_of(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::kInvalidRequest: return ErrorKind::kInvalidInput;
    case HttpErrorKind::kTimeout: return ErrorKind::kTimedOut;
    case HttpErrorKind::kCancelled: return ErrorKind::kCancelled;
    case HttpErrorKind::kRedirect: return ErrorKind::kRemote;
    case HttpErrorKind::kConnect:
    case HttpErrorKind::kTransport:
    case HttpErrorKind::kBody: return ErrorKind::kIo;
  }
  return ErrorKind::kIo;
}

class HttpError : public Error {
 public:
  HttpError(HttpErrorKind kind, std::string message)
      : Error(std::move(message), error_kind_of(kind)), kind_(kind) {}
  // The transfer's own kind; Error::kind() gives the general one.
  HttpErrorKind http_kind() const noexcept { return kind_; }
  std::shared_ptr<const Error> clone() const override { return std::make_shared<const HttpError>(*this); }
  bool is_timeout() const noexcept { return kind_ == HttpErrorKind::kTimeout; }
  bool is_connect() const noexcept { return kind_ == HttpErrorKind::kConnect; }
  bool is_cancelled() const noexcept { return kind_ == HttpErrorKind::kCancelled; }

 private:
  HttpErrorKind kind_;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute http or https URL. Over a UNIX socket the host part is only the
  // Host header (for example "http://localhost/v1.43/info").
  std::string url;
  // Sent as given, in order. A body without a Content-Type header goes out with
  // none at all rather than the form type libcurl would pick.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// Pull-based source of byte chunks. Shared with anything that consumes a body
// piece by piece (the model answer stream reads through this).
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // The next non-empty chunk, or nullopt at the end. Throws HttpError (kind
  // kBody, kTimeout or kCancelled) when the body breaks off.
  virtual std::optional<std::string> read_chunk() = 0;
};

// A response whose head has arrived and whose body is read on demand. It owns
// the transfer; dropping it abandons whatever the server has not sent yet.
class HttpStreamResponse : public ChunkReader {
 public:
  ~HttpStreamResponse() override;
  HttpStreamResponse(const HttpStreamResponse&) = delete;
  HttpStreamResponse& operator=(const HttpStreamResponse&) = delete;

  int status() const;
  const std::vector<HttpHeader>& headers() const;
  std::optional<std::string> header(std::string_view name) const;

  std::optional<std::string> read_chunk() override;
  // The rest of the body.
  std::string read_all();
  // Pushes every remaining chunk to fn.
  void for_each_chunk(const std::function<void(std::string_view)>& fn);

  struct Transfer;
  explicit HttpStreamResponse(std::unique_ptr<Transfer> transfer);

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct HttpClientOptions {
  // Reaching the server, TLS included. Zero leaves libcurl's own ceiling.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest stretch without a single byte from the server, counted only while
  // the caller is waiting for one; a stalled server otherwise hangs a caller
  // for ever. Zero: no limit, for callers whose own caller decides how long.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(300)};
  // Talk HTTP over this UNIX socket instead of TCP (the Docker daemon).
  std::string unix_socket_path;
  bool follow_redirects = false;
  std::string user_agent;
  // Redirects followed in a row before the transfer fails (kRedirect).
  long max_redirects = 10;
  // Keep a finished transfer's connection open for the next request of this
  // client or any copy of it. A client polled every few hundred milliseconds
  // would otherwise pay a new TCP (and TLS) handshake per request.
  bool keep_connections = false;
  // Where the proxy variables (http_proxy, https_proxy, all_proxy, no_proxy
  // and their upper-case forms) are read: the process environment when empty.
  std::function<std::optional<std::string>(std::string_view name)> environment = nullptr;
};

class ConnectionPool;

// A thin client over libcurl. Immutable after construction, so one instance
// serves any number of threads at once; every call is its own transfer.
// Copies share the connection pool (with keep_connections).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer. Any status is an answer;
  // only transport failures throw (HttpError).
  HttpResponse send(const HttpRequest& request,
                    const CancellationToken& cancel = CancellationToken()) const;

  // Sends the request and returns once the response head has arrived.
  std::unique_ptr<HttpStreamResponse> open(
      const HttpRequest& request, const CancellationToken& cancel = CancellationToken()) const;

 private:
  HttpClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

// The standard reason phrase of a status code, or nullopt for codes without one.
std::optional<std::string_view> reason_phrase(int status);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a
// standard phrase. The server's own phrase is never used: it is free text.
std::string status_text(int status);

}  // namespace tarnbeck::base
