#include "tarnbeck/client/tarnbeck_client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/base/version.hpp"

namespace tarnbeck::client {

namespace {

namespace json = base::json;

constexpr std::string_view kRefreshPath = "api/v1/auth/device-sessions/refresh";

const std::string kUserAgent = "TarnbeckClient/" + std::string(base::kVersion);

bool is_success(int status) { return status >= 200 && status <= 299; }

// What a header value may hold: a control character would end the header
// line early and let the rest of the token pass for another header.
bool is_valid_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string for_url(std::string_view what, const std::string& url) {
  return fmt::format("{} for url ({})", what, url);
}

std::string workspace_path(const std::string& workspace_id, std::string_view rest = {}) {
  return fmt::format("api/v1/workspaces/{}{}", workspace_id, rest);
}

std::string run_path(const std::string& workspace_id, const std::string& run_id,
                     std::string_view rest = {}) {
  return fmt::format("api/v1/workspaces/{}/runs/{}{}", workspace_id, run_id, rest);
}

// The Api error of an answer that is no success: the service's error body
// when it reads as one, otherwise "request_failed" with the reason phrase.
ClientError api_error(base::HttpStreamResponse& response) {
  const int status = response.status();
  std::optional<protocol::ApiErrorBody> body;
  try {
    body = json::from_text<protocol::ApiErrorBody>(response.read_all());
  } catch (const Error&) {
    // An error page, a cut body or a body of another shape: the status alone
    // then tells what happened.
  }
  auto status16 = static_cast<std::uint16_t>(status);
  if (body) {
    return ClientError::api(std::move(body->code), std::move(body->message), std::move(body->action),
                            status16, body->retryable);
  }
  auto phrase = base::reason_phrase(status);
  return ClientError::api("request_failed", phrase ? std::string(*phrase) : "Request failed",
                          std::nullopt, status16, false);
}

// The whole body of a 2xx answer (InvalidResponse when it breaks off), or
// the api_error of any other.
std::string read_success_body(base::HttpStreamResponse& response) {
  if (!is_success(response.status())) throw api_error(response);
  try {
    return response.read_all();
  } catch (const base::HttpError& e) {
    // The head came and the body broke off: the service did answer, so this
    // is not told as a failure to reach it.
    throw ClientError::invalid_response("request or response body error", e.kind(), e);
  }
}

// A 2xx answer read whole as T; any other status gives api_error.
template <class T>
T decode(base::HttpStreamResponse& response) {
  std::string body = read_success_body(response);
  try {
    return json::from_text<T>(body);
  } catch (const Error& e) {
    throw ClientError::invalid_response("error decoding response body", ErrorKind::kRemote, e);
  }
}

}  // namespace

TarnbeckClient::TarnbeckClient(base::Url base_url, std::shared_ptr<const base::HttpClient> http)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      credentials_(std::make_shared<CredentialStore>()),
      refresh_gate_(std::make_shared<RefreshGate>()) {}

TarnbeckClient TarnbeckClient::create(std::string_view base_url) {
  std::optional<base::Url> url;
  try {
    url = base::Url::parse(base_url);
  } catch (const Error& e) {
    throw ClientError::invalid_url(e);
  }
  // Without the trailing "/" the last segment of the base path would be
  // replaced by every request path instead of prefixing it.
  std::string path = url->path();
  if (path.empty() || path.back() != '/') url->set_path(path + "/");

  base::HttpClientOptions options;
  options.user_agent = kUserAgent;
  options.follow_redirects = true;
  options.max_redirects = 10;
  // The service decides how long an answer takes; a command lasts as long as
  // its request.
  options.connect_timeout = std::chrono::milliseconds(0);
  options.read_timeout = std::chrono::milliseconds(0);
  // The page polls a running run every 600 ms: a handshake per poll would
  // cost more than the poll.
  options.keep_connections = true;
  return TarnbeckClient(std::move(*url), std::make_shared<const base::HttpClient>(options));
}

TarnbeckClient TarnbeckClient::cancelled_by(base::CancellationToken token) const {
  TarnbeckClient copy = *this;
  copy.cancel_ = std::move(token);
  return copy;
}

std::unique_ptr<base::HttpStreamResponse> TarnbeckClient::send(
    std::string_view method, std::string_view path,
    const std::optional<std::string>& json_body) const {
  // Every path here is relative ("api/..."), so it always lands under the
  // base path.
  std::optional<base::Url> url;
  try {
    url = base_url_.join(path);
  } catch (const Error& e) {
    throw ClientError::invalid_url(e);
  }
  const std::string& href = url->href();
  std::string scheme = url->scheme();
  if (scheme != "http" && scheme != "https") {
    throw ClientError::network(for_url("builder error", href), ErrorKind::kInvalidInput);
  }

  base::HttpRequest request;
  request.method = std::string(method);
  request.url = href;
  request.headers.push_back({"user-agent", kUserAgent});
  request.headers.push_back({"accept", "*/*"});
  if (auto held = credentials()) {
    if (!is_valid_header_value(held->access_token)) {
      throw ClientError::network("builder error", ErrorKind::kInvalidInput);
    }
    request.headers.push_back({"authorization", "Bearer " + held->access_token});
  }
  if (json_body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = *json_body;
  }

  try {
    return http_->open(request, cancel_);
  } catch (const base::HttpError& e) {
    switch (e.http_kind()) {
      case base::HttpErrorKind::kInvalidRequest:
        throw ClientError::network(for_url("builder error", href), e);
      case base::HttpErrorKind::kRedirect:
        throw ClientError::network(for_url("error following redirect", href), e);
      default:
        throw ClientError::network(for_url("error sending request", href), e);
    }
  }
}

std::unique_ptr<base::HttpStreamResponse> TarnbeckClient::send_refreshing(
    std::string_view method, std::string_view path, const std::optional<std::string>& json_body,
    On401 on_401) const {
  auto response = send(method, path, json_body);
  if (response->status() != 401 || on_401 != On401::kRefreshOnce) return response;
  // Read before the refresh: the client may be retired while it waits for
  // the refresh lock, and then this 401 is the answer.
  ClientError unauthorised = api_error(*response);
  response.reset();
  if (!refresh_unless_retired()) throw unauthorised;
  return send(method, path, json_body);
}

template <class T>
T TarnbeckClient::request(std::string_view method, std::string_view path,
                          const std::optional<std::string>& json_body, On401 on_401) const {
  auto response = send_refreshing(method, path, json_body, on_401);
  return decode<T>(*response);
}

void TarnbeckClient::request_empty(std::string_view method, std::string_view path, On401 on_401) const {
  auto response = send_refreshing(method, path, std::nullopt, on_401);
  if (!is_success(response->status())) throw api_error(*response);
}

std::optional<std::string> TarnbeckClient::absolute_optional_url(
    const std::optional<std::string>& text) const {
  if (!text) return std::nullopt;
  if (base::Url::try_parse(*text)) return text;
  try {
    return base_url_.join(*text).href();
  } catch (const Error& e) {
    throw ClientError::invalid_url(e);
  }
}

std::optional<Credentials> TarnbeckClient::credentials() const {
  std::shared_lock lock(credentials_->mutex);
  return credentials_->value;
}

void TarnbeckClient::set_credentials(std::optional<Credentials> credentials) const {
  std::unique_lock lock(credentials_->mutex);
  credentials_->value = std::move(credentials);
}

void TarnbeckClient::refresh() const {
  if (!refresh_unless_retired()) throw ClientError::authentication_required();
}

bool TarnbeckClient::refresh_unless_retired() const {
  std::lock_guard lock(refresh_gate_->lock);
  // Checked under the lock: retire() is followed by a revoke that takes it
  // too, so no refresh starts after a sign-out has begun.
  if (refresh_gate_->retired) return false;
  // Read only now: a refresh that ran while this one waited has stored a new
  // refresh token, and the old one may no longer be good.
  auto held = credentials();
  if (!held || !held->refresh_token) throw ClientError::authentication_required();
  auto response = send("POST", kRefreshPath,
                       json::to_text(protocol::RefreshTokenRequest{*held->refresh_token}));
  auto pair = decode<protocol::TokenPair>(*response);
  set_credentials(Credentials::from(pair));
  return true;
}

void TarnbeckClient::retire() const { refresh_gate_->retired = true; }

void TarnbeckClient::login_password(const std::string& email, const std::string& password,
                                    const protocol::DeviceInfo& device) const {
  auto response = send("POST", "api/auth/login", json::to_text(LoginRequest{email, password}));
  auto login = decode<LoginResponse>(*response);
  exchange_device_session(login.token, device);
}

protocol::TokenPair TarnbeckClient::exchange_device_session(
    const std::string& token, const protocol::DeviceInfo& device) const {
  set_credentials(Credentials{token, std::nullopt, std::nullopt});
  auto pair = request<protocol::TokenPair>("POST", "api/v1/auth/device-sessions",
                                           json::to_text(device), On401::kFail);
  set_credentials(Credentials::from(pair));
  return pair;
}

void TarnbeckClient::revoke_session() const {
  std::lock_guard lock(refresh_gate_->lock);
  auto held = credentials();
  if (!held) throw ClientError::authentication_required();
  if (held->refresh_token) {
    auto response = send("POST", "api/v1/auth/device-sessions/revoke",
                         json::to_text(protocol::RevokeSessionRequest{*held->refresh_token}));
    if (!is_success(response->status())) throw api_error(*response);
  }
  set_credentials(std::nullopt);
}

protocol::WorkspaceListResponse TarnbeckClient::workspaces() const {
  return request<protocol::WorkspaceListResponse>("GET", "api/v1/workspaces", std::nullopt,
                                                  On401::kRefreshOnce);
}

protocol::WorkspaceSummary TarnbeckClient::create_workspace(
    const protocol::CreateCloudWorkspaceRequest& request_body) const {
  return request<protocol::WorkspaceSummary>("POST", "api/v1/workspaces",
                                             json::to_text(request_body), On401::kRefreshOnce);
}

protocol::WorkspaceSummary TarnbeckClient::workspace(const std::string& workspace_id) const {
  return request<protocol::WorkspaceSummary>("GET", workspace_path(workspace_id), std::nullopt,
                                             On401::kRefreshOnce);
}

protocol::WorkspaceSummary TarnbeckClient::update_workspace(
    const std::string& workspace_id, const protocol::UpdateWorkspaceRequest& request_body) const {
  return request<protocol::WorkspaceSummary>("PUT", workspace_path(workspace_id),
                                             json::to_text(request_body), On401::kRefreshOnce);
}

void TarnbeckClient::delete_workspace(const std::string& workspace_id) const {
  request_empty("DELETE", workspace_path(workspace_id), On401::kRefreshOnce);
}

protocol::ConversationResponse TarnbeckClient::conversation(const std::string& workspace_id) const {
  return request<protocol::ConversationResponse>("GET", workspace_path(workspace_id, "/conversation"),
                                                 std::nullopt, On401::kRefreshOnce);
}

protocol::WorkspaceFilesResponse TarnbeckClient::workspace_files(
    const std::string& workspace_id, const std::string& folder_path) const {
  std::string query = "/files?path=" + base::form_urlencode(folder_path);
  return request<protocol::WorkspaceFilesResponse>("GET", workspace_path(workspace_id, query),
                                                   std::nullopt, On401::kRefreshOnce);
}

protocol::WorkspacePreviewAccess TarnbeckClient::workspace_preview(
    const std::string& workspace_id) const {
  auto access = request<protocol::WorkspacePreviewAccess>(
      "GET", workspace_path(workspace_id, "/preview"), std::nullopt, On401::kRefreshOnce);
  access.preferred_url = absolute_optional_url(access.preferred_url);
  access.runtime_url = absolute_optional_url(access.runtime_url);
  access.static_url = absolute_optional_url(access.static_url);
  // Always resolved and re-serialised, absolute or not: the page builds file
  // links by appending to it and needs the one normal spelling.
  try {
    access.file_preview_base_url = base_url_.join(access.file_preview_base_url).href();
  } catch (const Error& e) {
    throw ClientError::invalid_url(e);
  }
  return access;
}

protocol::StartRunResponse TarnbeckClient::start_run(
    const std::string& workspace_id, const protocol::StartRunRequest& request_body) const {
  return request<protocol::StartRunResponse>("POST", workspace_path(workspace_id, "/runs"),
                                             json::to_text(request_body), On401::kRefreshOnce);
}

protocol::RunEventsResponse TarnbeckClient::run_events(const std::string& workspace_id,
                                                       const std::string& run_id,
                                                       std::optional<std::int64_t> after) const {
  std::string rest = after ? fmt::format("/events?after={}", *after) : std::string("/events");
  return request<protocol::RunEventsResponse>("GET", run_path(workspace_id, run_id, rest),
                                              std::nullopt, On401::kRefreshOnce);
}

protocol::RunStatusResponse TarnbeckClient::run_status(const std::string& workspace_id,
                                                       const std::string& run_id) const {
  return request<protocol::RunStatusResponse>("GET", run_path(workspace_id, run_id), std::nullopt,
                                              On401::kRefreshOnce);
}

protocol::StartRunResponse TarnbeckClient::resume_run(const std::string& workspace_id,
                                                      const std::string& run_id) const {
  return request<protocol::StartRunResponse>("POST", run_path(workspace_id, run_id, "/resume"),
                                             std::nullopt, On401::kRefreshOnce);
}

void TarnbeckClient::cancel_run(const std::string& workspace_id, const std::string& run_id) const {
  request_empty("POST", run_path(workspace_id, run_id, "/cancel"), On401::kRefreshOnce);
}

protocol::QueueRunInputResponse TarnbeckClient::queue_input(
    const std::string& workspace_id, const std::string& run_id,
    const protocol::QueueRunInputRequest& request_body) const {
  return request<protocol::QueueRunInputResponse>("POST", run_path(workspace_id, run_id, "/inputs"),
                                                  json::to_text(request_body), On401::kRefreshOnce);
}

}  // namespace tarnbeck::client
