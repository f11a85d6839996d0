#include "tarnbeck/agent_core/sandbox/docker_engine.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
constexpr int kNewestMinor = 49;
constexpr int kOldestMinor = 41;
// An exec's output may stay silent for as long as its command likes; the
// caller's own timer and token end the wait.
constexpr auto kStreamSilence = std::chrono::hours(24 * 365);

ErrorKind kind_of_status(int status) {
  if (status == 404) return ErrorKind::kNotFound;
  if (status == 400) return ErrorKind::kInvalidInput;
  return ErrorKind::kRemote;
}

std::string answer_message(int status, std::string_view body) {
  std::string message;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  } else {
    message = std::string(base::trim(base::from_utf8_lossy(body)));
  }
  std::string head = base::status_text(status);
  return message.empty() ? head : fmt::format("{}: {}", head, message);
}

// "1.41" as 41; nullopt for anything that is not "1.<digits>".
std::optional<int> minor_version(std::string_view text) {
  text = base::trim(text);
  if (!text.starts_with("1.")) return std::nullopt;
  std::string_view rest = text.substr(2);
  int minor = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return minor;
}

}  // namespace

DockerApiError::DockerApiError(int status, std::string message)
    : Error(std::move(message), kind_of_status(status)), status_(status) {}

std::optional<int> docker_status(const Error& e) {
  if (const auto* api = e.find_in_chain<DockerApiError>()) return api->status();
  return std::nullopt;
}

std::string docker_socket_path(const std::optional<std::string>& docker_host) {
  constexpr std::string_view kScheme = "unix://";
  if (docker_host && docker_host->starts_with(kScheme) && docker_host->size() > kScheme.size()) {
    return docker_host->substr(kScheme.size());
  }
  return std::string(kDefaultSocket);
}

std::string negotiate_api_version(const std::optional<std::string>& daemon_version) {
  int minor = kNewestMinor;
  if (daemon_version) {
    std::optional<int> theirs = minor_version(*daemon_version);
    if (!theirs) throw Error(fmt::format("unknown Docker API version '{}'", *daemon_version), ErrorKind::kUnsupported);
    if (*theirs < kOldestMinor) {
      throw Error(fmt::format("Docker API version {} is too old; 1.{} or newer is needed", *daemon_version,
                              kOldestMinor),
                  ErrorKind::kUnsupported);
    }
    minor = std::min(minor, *theirs);
  }
  return fmt::format("1.{}", minor);
}

void ExecOutputDemuxer::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (frame_left_ == 0) {
      std::size_t take = std::min(chunk.size(), 8 - header_.size());
      header_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (header_.size() < 8) return;
      frame_is_stderr_ = header_[0] == 2;
      frame_left_ = (std::size_t{static_cast<unsigned char>(header_[4])} << 24) |
                    (std::size_t{static_cast<unsigned char>(header_[5])} << 16) |
                    (std::size_t{static_cast<unsigned char>(header_[6])} << 8) |
                    std::size_t{static_cast<unsigned char>(header_[7])};
      header_.clear();
      continue;
    }
    std::size_t take = std::min(chunk.size(), frame_left_);
    keep(chunk.substr(0, take));
    chunk.remove_prefix(take);
    frame_left_ -= take;
  }
}

void ExecOutputDemuxer::keep(std::string_view bytes) {
  // Standard input and console frames count as output, as a terminal would
  // show them.
  std::string& out = frame_is_stderr_ ? stderr_ : stdout_;
  if (out.size() < max_bytes_) out.append(bytes.substr(0, max_bytes_ - out.size()));
}

void ExecOutputDemuxer::finish() const {
  if (frame_left_ != 0 || !header_.empty()) throw Error("stream ended inside a frame", ErrorKind::kIo);
}

DockerClient::DockerClient(std::string socket_path, std::string version, std::chrono::milliseconds request_timeout)
    : version_(std::move(version)),
      client_(base::HttpClientOptions{.connect_timeout = request_timeout,
                                      .read_timeout = request_timeout,
                                      .unix_socket_path = socket_path,
                                      .user_agent = "tarnbeck"}),
      stream_client_(base::HttpClientOptions{.connect_timeout = request_timeout,
                                             .read_timeout = kStreamSilence,
                                             .unix_socket_path = std::move(socket_path),
                                             .user_agent = "tarnbeck"}) {}

DockerClient DockerClient::connect(const std::string& socket_path, const base::CancellationToken& cancel,
                                   std::chrono::milliseconds request_timeout) {
  try {
    base::HttpClient ping_client(base::HttpClientOptions{.connect_timeout = request_timeout,
                                                         .read_timeout = request_timeout,
                                                         .unix_socket_path = socket_path,
                                                         .user_agent = "tarnbeck"});
    base::HttpResponse pong = ping_client.send(base::HttpRequest{"GET", "http://localhost/_ping", {}, std::nullopt},
                                               cancel);
    if (pong.status < 200 || pong.status > 299) throw DockerApiError(pong.status, answer_message(pong.status, pong.body));
    return DockerClient(socket_path, negotiate_api_version(pong.header("Api-Version")), request_timeout);
  } catch (const Error& e) {
    throw Error(fmt::format("Connect to Docker daemon: {}", e.what()), e);
  }
}

base::HttpRequest DockerClient::request(std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body) const {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = fmt::format("http://localhost/v{}{}", version_, path);
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (method == "POST") {
    // An empty POST still needs its length, or the daemon waits for a body.
    request.body = "";
  }
  return request;
}

nlohmann::json DockerClient::call(std::string_view method, std::string_view path,
                                  const std::optional<nlohmann::json>& body,
                                  const base::CancellationToken& cancel) const {
  base::HttpResponse response = client_.send(request(method, path, body), cancel);
  if (response.status < 200 || response.status > 299) {
    throw DockerApiError(response.status, answer_message(response.status, response.body));
  }
  nlohmann::json parsed = nlohmann::json::parse(response.body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::unique_ptr<base::HttpStreamResponse> DockerClient::open(std::string_view method, std::string_view path,
                                                             const std::optional<nlohmann::json>& body,
                                                             const base::CancellationToken& cancel) const {
  std::unique_ptr<base::HttpStreamResponse> response = stream_client_.open(request(method, path, body), cancel);
  int status = response->status();
  if (status < 200 || status > 299) throw DockerApiError(status, answer_message(status, response->read_all()));
  return response;
}

std::string url_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace tarnbeck::agent_core::sandbox
