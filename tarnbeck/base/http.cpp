#include "tarnbeck/base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tarnbeck::base {

namespace {

using Clock = std::chrono::steady_clock;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers,
                                       std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

// A control character in a value would let one header turn into two on the
// wire (a key ending in "\r\nX-Other: 1"), so it is refused, not cleaned.
bool is_valid_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

[[noreturn]] void invalid(std::string message) {
  throw HttpError(HttpErrorKind::kInvalidRequest, std::move(message));
}

// Without this check libcurl guesses a scheme for "host:port/path" and would
// happily read file:// URLs; only absolute http(s) URLs with a host pass.
void check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) invalid("out of memory");
  auto fail = [&](std::string_view why) {
    curl_url_cleanup(u);
    invalid(fmt::format("invalid URL '{}': {}", url, why));
  };
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  bool scheme_ok = scheme != nullptr && (ascii_iequal(scheme, "http") || ascii_iequal(scheme, "https"));
  bool host_ok = host != nullptr && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  if (!scheme_ok) fail("not an http or https URL");
  if (!host_ok) fail("no host");
  curl_url_cleanup(u);
}

// Loopback traffic never goes through a proxy. Setting this list replaces
// the environment's own NO_PROXY in libcurl, so the user's exemptions are
// carried over: an endpoint they keep off the proxy must stay off it.
std::string env_value(const HttpClientOptions& options, const char* name) {
  if (options.environment) return options.environment(name).value_or("");
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string no_proxy_list(const HttpClientOptions& options) {
  constexpr std::string_view kLoopback = "localhost,127.0.0.1,::1";
  std::string env = env_value(options, "no_proxy");
  if (env.empty()) env = env_value(options, "NO_PROXY");
  if (env.empty()) return std::string(kLoopback);
  if (env == "*") return "*";
  return fmt::format("{},{}", env, kLoopback);
}

// The proxy libcurl would take from the process environment for this URL,
// read from the given environment instead. The upper-case HTTP_PROXY is not
// read, as libcurl does not: a CGI program gets it from a request header.
std::string proxy_for(const HttpClientOptions& options, std::string_view url) {
  std::string scheme(url.substr(0, url.find(':')));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> names = {scheme + "_proxy"};
  if (scheme == "https") names.push_back("HTTPS_PROXY");
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const auto& name : names) {
    std::string value = env_value(options, name.c_str());
    if (!value.empty()) return value;
  }
  return {};
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpErrorKind kind_of(CURLcode rc, bool head_done, long redirects) {
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::kRedirect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return head_done ? HttpErrorKind::kBody : HttpErrorKind::kConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL was checked before sending; after a redirect it is the
      // server's Location that could not be followed.
      return redirects > 0 ? HttpErrorKind::kRedirect : HttpErrorKind::kInvalidRequest;
    default:
      return head_done ? HttpErrorKind::kBody : HttpErrorKind::kTransport;
  }
}

}  // namespace

// Idle transfer handles: a multi handle holding the connections its last
// transfer left open, with the easy handle that ran it (reset, but keeping
// its buffers, so a request does not allocate and free them again). A
// transfer takes one pair for itself alone and gives it back when it ends, so
// no libcurl handle is ever used by two threads at once (libcurl's shared
// connection cache is not safe across concurrent threads), and a client that
// sends one request after another keeps talking over the same connection.
class ConnectionPool {
 public:
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  ~ConnectionPool() {
    for (const Handles& h : idle_) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }

  Handles take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }

  // The easy handle must already be out of its multi handle.
  void give_back(Handles h) {
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(mutex_);
      // Beyond this many idle pairs the burst that made them is over; their
      // connections are closed rather than kept for ever.
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// One libcurl transfer on its own multi handle, so that a wait on it can be
// woken at once from another thread (curl_multi_wakeup) when the caller's
// token is cancelled.
struct HttpStreamResponse::Transfer {
  std::shared_ptr<ConnectionPool> pool;  // the handles go back here
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body_to_send;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  std::chrono::milliseconds read_timeout{};
  CancellationToken cancel;
  CancellationToken::Registration wake_on_cancel;
  bool follow_redirects = false;

  Clock::time_point last_activity;
  curl_off_t uploaded = 0;
  std::string pending;  // body bytes received and not yet handed out
  std::vector<HttpHeader> headers;
  int status = 0;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    // Unregister first: the callback touches the multi handle.
    wake_on_cancel = {};
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (pool != nullptr && multi != nullptr && easy != nullptr) {
      pool->give_back({multi, easy});
    } else {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
    }
    curl_slist_free_all(header_list);
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->last_activity = Clock::now();
    self->head_done = true;
    self->pending.append(data, size * count);
    return size * count;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    size_t n = size * count;
    self->last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      // End of one header block. Interim (1xx) heads and redirects that are
      // followed are not the answer; their headers are dropped.
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      // Decided from the head itself: libcurl gives no redirect URL for the
      // one past its limit, which would otherwise pass for the answer.
      bool redirect_followed =
          self->follow_redirects &&
          (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
          find_header(self->headers, "location").has_value();
      if (code >= 200 && !redirect_followed) {
        self->status = static_cast<int>(code);
        self->head_done = true;
      }
      return n;
    }
    if (line.substr(0, 5) == "HTTP/") {
      self->headers.clear();
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    // A long upload is progress too; only silence from the server should
    // count toward the read timeout.
    auto* self = static_cast<Transfer*>(self_ptr);
    if (ulnow != self->uploaded) {
      self->uploaded = ulnow;
      self->last_activity = Clock::now();
    }
    return 0;
  }

  [[noreturn]] void fail_finished() {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    HttpErrorKind kind = kind_of(result, head_done, redirects);
    switch (kind) {
      case HttpErrorKind::kRedirect:
        throw HttpError(kind, fmt::format("error following redirect: {}", detail));
      case HttpErrorKind::kBody:
        throw HttpError(kind, fmt::format("error reading response body: {}", detail));
      case HttpErrorKind::kTimeout:
        throw HttpError(kind, fmt::format("operation timed out: {}", detail));
      default:
        throw HttpError(kind, fmt::format("error sending request: {}", detail));
    }
  }

  // Runs the transfer until ready() holds or it ends. The read timeout counts
  // from the start of this wait, so a caller that pulls slowly is not blamed
  // on the server.
  template <typename Ready>
  void drive(Ready ready) {
    last_activity = Clock::now();
    while (!ready() && !finished) {
      if (cancel.is_cancelled()) throw HttpError(HttpErrorKind::kCancelled, "request cancelled");
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        throw HttpError(head_done ? HttpErrorKind::kBody : HttpErrorKind::kTransport,
                        fmt::format("error sending request: {}", curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready()) return;
      if (finished) break;
      if (cancel.is_cancelled()) throw HttpError(HttpErrorKind::kCancelled, "request cancelled");
      if (read_timeout.count() == 0) {
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
          throw HttpError(head_done ? HttpErrorKind::kBody : HttpErrorKind::kTransport,
                          fmt::format("error sending request: {}", curl_multi_strerror(mc)));
        }
        continue;
      }
      auto silent = Clock::now() - last_activity;
      if (silent >= read_timeout) {
        throw HttpError(HttpErrorKind::kTimeout,
                        fmt::format("operation timed out: no data received for {} ms",
                                    read_timeout.count()));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_timeout - silent);
      int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 1, 1000));
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        throw HttpError(head_done ? HttpErrorKind::kBody : HttpErrorKind::kTransport,
                        fmt::format("error sending request: {}", curl_multi_strerror(mc)));
      }
    }
    if (finished && result != CURLE_OK) fail_finished();
    if (finished) head_done = true;
  }
};

HttpStreamResponse::HttpStreamResponse(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)) {}

HttpStreamResponse::~HttpStreamResponse() = default;

int HttpStreamResponse::status() const { return transfer_->status; }

const std::vector<HttpHeader>& HttpStreamResponse::headers() const { return transfer_->headers; }

std::optional<std::string> HttpStreamResponse::header(std::string_view name) const {
  return find_header(transfer_->headers, name);
}

std::optional<std::string> HttpStreamResponse::read_chunk() {
  Transfer& t = *transfer_;
  if (t.pending.empty()) t.drive([&] { return !t.pending.empty(); });
  if (t.pending.empty()) return std::nullopt;
  std::string chunk;
  chunk.swap(t.pending);
  return chunk;
}

std::string HttpStreamResponse::read_all() {
  std::string all;
  while (auto chunk = read_chunk()) all += *chunk;
  return all;
}

void HttpStreamResponse::for_each_chunk(const std::function<void(std::string_view)>& fn) {
  while (auto chunk = read_chunk()) fn(*chunk);
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  if (options_.keep_connections) pool_ = std::make_shared<ConnectionPool>();
}

std::unique_ptr<HttpStreamResponse> HttpClient::open(const HttpRequest& request,
                                                     const CancellationToken& cancel) const {
  // Everything that can be refused is refused before a connection is made.
  check_url(request.url);
  if (!is_token(request.method)) invalid(fmt::format("invalid HTTP method '{}'", request.method));
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) invalid(fmt::format("invalid header name '{}'", h.name));
    if (!is_valid_header_value(h.value)) {
      invalid(fmt::format("invalid value for header '{}': control character", h.name));
    }
    if (ascii_iequal(h.name, "content-type")) has_content_type = true;
  }
  if (cancel.is_cancelled()) throw HttpError(HttpErrorKind::kCancelled, "request cancelled");

  auto t = std::make_unique<HttpStreamResponse::Transfer>();
  t->cancel = cancel;
  t->read_timeout = std::max(options_.read_timeout, std::chrono::milliseconds(0));
  t->follow_redirects = options_.follow_redirects;
  t->pool = pool_;
  if (pool_ != nullptr) {
    auto handles = pool_->take();
    t->multi = handles.multi;
    t->easy = handles.easy;
  } else {
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
  }
  if (t->multi == nullptr || t->easy == nullptr) {
    throw HttpError(HttpErrorKind::kTransport, "error sending request: out of memory");
  }

  for (const auto& h : request.headers) {
    // libcurl drops "Name:" with an empty value; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // libcurl otherwise labels a body as a form and holds large bodies back
  // waiting for "100 Continue". A POST without a body goes out through the
  // same path with an empty one, and would be labelled a form as well.
  if ((request.body || request.method == "POST") && !has_content_type) {
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }
  t->header_list = curl_slist_append(t->header_list, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, std::max(options_.max_redirects, 0L));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const std::string no_proxy = no_proxy_list(options_);
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  // An empty proxy also stops libcurl from reading the process environment.
  // libcurl keeps its own copy of the text.
  if (options_.environment) curl_easy_setopt(e, CURLOPT_PROXY, proxy_for(options_, request.url).c_str());
  // A proxy's answer to CONNECT is not the server's answer; seen by on_header
  // it could pass for the response head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::chrono::milliseconds::rep>(
                       options_.connect_timeout.count(), 0)));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStreamResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStreamResponse::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpStreamResponse::Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (!options_.unix_socket_path.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
  }
  if (!options_.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }

  if (request.body) {
    t->body_to_send = *request.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_to_send.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_to_send.data());
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) {
    throw HttpError(HttpErrorKind::kTransport, "error sending request: cannot start transfer");
  }
  CURLM* multi = t->multi;
  t->wake_on_cancel = cancel.on_cancel([multi] { curl_multi_wakeup(multi); });

  HttpStreamResponse::Transfer& ref = *t;
  ref.drive([&] { return ref.head_done; });
  return std::make_unique<HttpStreamResponse>(std::move(t));
}

HttpResponse HttpClient::send(const HttpRequest& request, const CancellationToken& cancel) const {
  auto stream = open(request, cancel);
  HttpResponse response;
  response.status = stream->status();
  response.headers = stream->headers();
  response.body = stream->read_all();
  return response;
}

std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase ? *phrase : "<unknown status code>");
}

}  // namespace tarnbeck::base
