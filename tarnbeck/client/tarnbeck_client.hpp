#pragma once

// The client of the cloud service: one value per connected service, cheap to
// copy. Copies share the held credentials, the HTTP client with its open
// connections, and one refresh lock, so a token refreshed through one copy is
// what every other copy sends next, and two copies never refresh at once.
// Retiring one copy retires them all.
//
// Every operation blocks its calling thread until the service has answered
// (or the copy's cancellation token is cancelled) and throws ClientError on
// any failure.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarnbeck/base/http.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/url.hpp"
#include "tarnbeck/client/client_error.hpp"
#include "tarnbeck/client/credentials.hpp"
#include "tarnbeck/protocol/conversation.hpp"
#include "tarnbeck/protocol/device_session.hpp"
#include "tarnbeck/protocol/workspace.hpp"

namespace tarnbeck::client {

class TarnbeckClient {
 public:
  // Parses the service address (InvalidUrl when it is no absolute URL) and
  // makes its path end in "/", so that request paths land under it. Sends
  // nothing: an address that does not answer shows at the first request.
  static TarnbeckClient create(std::string_view base_url);

  // The parsed address, its path ending in "/".
  const base::Url& base_url() const { return base_url_; }

  // A copy whose requests, the refresh and any body still being read, end as
  // soon as token is cancelled (Network, or InvalidResponse for a body cut
  // off). Credentials, connections and the refresh lock stay shared as usual.
  // No request has a time limit, so this is how a command that is being shut
  // down lets go of a service that never answers.
  TarnbeckClient cancelled_by(base::CancellationToken token) const;

  // --- credentials ---------------------------------------------------------

  std::optional<Credentials> credentials() const;
  void set_credentials(std::optional<Credentials> credentials) const;
  // Trades the held refresh token for a new pair. Waits for a refresh already
  // running through any copy and then uses the tokens that one stored. On
  // any failure the held credentials stay as they were. A retired client
  // sends nothing and fails with AuthenticationRequired.
  void refresh() const;
  // Marks this client and every copy of it as no longer the connection in
  // use (another replaced it, or the user signed out). From then on none of
  // them refreshes: a 401 is answered as it came. The service rotates refresh
  // tokens, so a refresh here would spend a token that the connection in use,
  // or the session the user just ended, may still depend on. A refresh
  // already on its way goes on; revoke_session waits for it.
  void retire() const;

  // --- sign-in and session -------------------------------------------------

  // Signs in with a password and then exchanges the sign-in token for a
  // device session, whose tokens are then held. Never refreshes.
  void login_password(const std::string& email, const std::string& password,
                      const protocol::DeviceInfo& device) const;
  protocol::TokenPair exchange_device_session(const std::string& token,
                                              const protocol::DeviceInfo& device) const;
  // Ends the device session at the service and forgets the credentials; with
  // no refresh token held it only forgets them. Never refreshes, and waits
  // for a refresh on its way so as to revoke the token that one brings.
  void revoke_session() const;

  // --- workspaces, their contents and runs (all refresh once on 401) -------

  protocol::WorkspaceListResponse workspaces() const;
  protocol::WorkspaceSummary create_workspace(const protocol::CreateCloudWorkspaceRequest& request) const;
  protocol::WorkspaceSummary workspace(const std::string& workspace_id) const;
  protocol::WorkspaceSummary update_workspace(const std::string& workspace_id,
                                              const protocol::UpdateWorkspaceRequest& request) const;
  void delete_workspace(const std::string& workspace_id) const;
  protocol::ConversationResponse conversation(const std::string& workspace_id) const;
  protocol::WorkspaceFilesResponse workspace_files(const std::string& workspace_id,
                                                   const std::string& folder_path) const;
  // With its preview URLs made absolute against the service address.
  protocol::WorkspacePreviewAccess workspace_preview(const std::string& workspace_id) const;
  protocol::StartRunResponse start_run(const std::string& workspace_id,
                                       const protocol::StartRunRequest& request) const;
  protocol::RunEventsResponse run_events(const std::string& workspace_id, const std::string& run_id,
                                         std::optional<std::int64_t> after) const;
  protocol::RunStatusResponse run_status(const std::string& workspace_id,
                                         const std::string& run_id) const;
  protocol::StartRunResponse resume_run(const std::string& workspace_id,
                                        const std::string& run_id) const;
  void cancel_run(const std::string& workspace_id, const std::string& run_id) const;
  protocol::QueueRunInputResponse queue_input(const std::string& workspace_id,
                                              const std::string& run_id,
                                              const protocol::QueueRunInputRequest& request) const;

 private:
  struct CredentialStore {
    mutable std::shared_mutex mutex;
    std::optional<Credentials> value;
  };
  struct RefreshGate {
    std::mutex lock;  // held across a refresh: one at a time for all copies
    std::atomic<bool> retired{false};
  };

  // What a request does when the service answers 401. Only the device-session
  // exchange fails at once: its bearer is the sign-in token, which no refresh
  // token stands behind.
  enum class On401 { kFail, kRefreshOnce };

  TarnbeckClient(base::Url base_url, std::shared_ptr<const base::HttpClient> http);

  // Sends one request to path (resolved under the base URL) with the held
  // access token as bearer and body, when given, as JSON. Gives back the
  // answer once its head has arrived, whatever its status; the body is left
  // unread. Fails with InvalidUrl or Network.
  std::unique_ptr<base::HttpStreamResponse> send(std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& json_body) const;
  // send; on a 401 with kRefreshOnce, one refresh and one resend of the very
  // same bytes. A second 401 is answered like any other status, and so is a
  // first one once the client is retired.
  std::unique_ptr<base::HttpStreamResponse> send_refreshing(std::string_view method, std::string_view path,
                                                            const std::optional<std::string>& json_body,
                                                            On401 on_401) const;
  // send_refreshing, then a 2xx answer read whole as T; any other status is
  // the service's Api error.
  template <class T>
  T request(std::string_view method, std::string_view path, const std::optional<std::string>& json_body,
            On401 on_401) const;
  // As request, but any 2xx is success and its body is never read.
  void request_empty(std::string_view method, std::string_view path, On401 on_401) const;

  // A URL the service handed back: absolute text is given back as written;
  // anything else is resolved against the base URL and given in its
  // normalised form (InvalidUrl when that fails too).
  std::optional<std::string> absolute_optional_url(const std::optional<std::string>& text) const;

  base::Url base_url_;
  std::shared_ptr<const base::HttpClient> http_;
  std::shared_ptr<CredentialStore> credentials_;
  // Trades the refresh token as refresh() does; false, with nothing sent,
  // when the client is retired.
  bool refresh_unless_retired() const;

  std::shared_ptr<RefreshGate> refresh_gate_;
  // Never cancelled unless the copy was made by cancelled_by.
  base::CancellationToken cancel_;
};

}  // namespace tarnbeck::client
