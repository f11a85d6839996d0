#pragma once

// A small client of the Docker Engine API over the daemon's UNIX socket: one
// connection per backend call, every request raced against the caller's
// token, and a failed answer kept as an error that carries its status.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/http.hpp"

namespace tarnbeck::agent_core::sandbox {

// A non-2xx answer of the daemon: "<status text>: <the body's message>".
class DockerApiError : public Error {
 public:
  DockerApiError(int status, std::string message);
  int status() const noexcept { return status_; }
  std::shared_ptr<const Error> clone() const override { return std::make_shared<const DockerApiError>(*this); }

 private:
  int status_;
};

// The daemon's status when `e` (or one of its causes) is a DockerApiError.
std::optional<int> docker_status(const Error& e);

// The socket of DOCKER_HOST when it names one ("unix://<path>"); anything else,
// a TCP address included, gives "/var/run/docker.sock".
std::string docker_socket_path(const std::optional<std::string>& docker_host);

// The newest API version both sides speak: the daemon's (ping's Api-Version,
// any letter case) capped at 1.49, the one this client was written against.
// Daemons below 1.41 lack what the backend sends, so they are refused.
std::string negotiate_api_version(const std::optional<std::string>& daemon_version);

// Splits a multiplexed exec stream (8-byte headers: stream, three zero bytes,
// big-endian length) into its two outputs, whatever chunk boundaries the
// transport chose, keeping at most `max_bytes` of each.
class ExecOutputDemuxer {
 public:
  explicit ExecOutputDemuxer(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  void feed(std::string_view chunk);
  // Fails when the stream ended inside a frame.
  void finish() const;
  const std::string& stdout_bytes() const { return stdout_; }
  const std::string& stderr_bytes() const { return stderr_; }

 private:
  void keep(std::string_view bytes);

  std::size_t max_bytes_;
  std::string header_;
  std::size_t frame_left_ = 0;
  bool frame_is_stderr_ = false;
  std::string stdout_;
  std::string stderr_;
};

class DockerClient {
 public:
  // The longest a request may wait for the daemon's next byte.
  static constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(120)};

  // Pings the daemon (unversioned "/_ping") and settles the API version.
  // Fails with "Connect to Docker daemon: <cause>".
  static DockerClient connect(const std::string& socket_path, const base::CancellationToken& cancel,
                              std::chrono::milliseconds request_timeout = kRequestTimeout);

  const std::string& api_version() const { return version_; }

  // One request to "/v<version><path>"; a non-2xx answer throws
  // DockerApiError. The body is sent as JSON when present.
  nlohmann::json call(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                      const base::CancellationToken& cancel) const;
  // Like call, but hands back the body to read as it arrives. Requests that
  // stream (an exec's output) are not bounded by the request timeout.
  std::unique_ptr<base::HttpStreamResponse> open(std::string_view method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body,
                                                 const base::CancellationToken& cancel) const;

 private:
  DockerClient(std::string socket_path, std::string version, std::chrono::milliseconds request_timeout);
  base::HttpRequest request(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body) const;

  std::string version_;
  base::HttpClient client_;
  base::HttpClient stream_client_;
};

// "%"-escapes everything but unreserved characters, for query values.
std::string url_escape(std::string_view text);

}  // namespace tarnbeck::agent_core::sandbox
