#pragma once

// The application's one connection to the cloud service, shared by every
// cloud command, and the session record the page keeps in its vault.
//
// The connection lives in memory only: each start begins disconnected and the
// page hands its stored session back through cloud_restore. The lock guards
// only the copy, swap or removal of the connection, never a request: a
// command copies the client out and talks to the service with its copy, which
// shares the credentials (and so any refresh) with the connection's client.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/client/credentials.hpp"
#include "tarnbeck/client/tarnbeck_client.hpp"
#include "tarnbeck/protocol/device_session.hpp"

namespace tarnbeck::app {

inline constexpr const char* kNotConnectedText = "请先连接 Tarnbeck 云端";
inline constexpr const char* kNoSessionText = "没有可保存的云端会话";
inline constexpr const char* kNoDeviceSessionText = "登录未返回设备会话";

struct ActiveCloud {
  // The address exactly as the page gave it; the client keeps its own parsed
  // form with the trailing "/".
  std::string base_url;
  client::TarnbeckClient client;
};

// The session as the page receives it, keeps and hands back.
struct CloudSession {
  std::string base_url;
  client::Credentials credentials;
  bool operator==(const CloudSession&) const = default;
};

inline auto json_record(std::type_identity<CloudSession>) {
  namespace j = base::json;
  using R = CloudSession;
  return j::record<R>("CloudSession", j::required("base_url", &R::base_url),
                      j::required("credentials", &R::credentials));
}

// A shared handle: copies (the managed one and those the commands hold) all
// reach the same connection.
class CloudState {
 public:
  CloudState();

  // A copy of the connection, or nullopt when disconnected.
  std::optional<ActiveCloud> active() const;
  // Puts next in place of whatever was connected. The old client is not
  // revoked (its session may still be in the page's vault of another run),
  // but retired: the commands still running on it never refresh.
  void replace(ActiveCloud next) const;
  // Connects with the session, unless the connection in place already holds
  // it: the same address and the same device session (or, lacking a session
  // id, the very same tokens). That connection then stays as it is, with its
  // commands in flight and its tokens, which may be newer than the page's:
  // a page loaded again hands back what it stored before their last refresh.
  void restore(CloudSession session) const;
  // Empties the state and gives back what was there, retired.
  std::optional<ActiveCloud> take() const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    std::optional<ActiveCloud> active;
  };
  std::shared_ptr<Shared> shared_;
};

// The client every cloud command works through: a copy of the connected one
// whose requests end when the command's token is cancelled, so that shutting
// the router down never waits on a service that does not answer. Fails with
// "请先连接 Tarnbeck 云端" when disconnected.
client::TarnbeckClient cloud_client(const CloudState& state, const base::CancellationToken& cancel);

// What this device calls itself at sign-in; the platform follows the same
// rule as platform_capabilities.
protocol::DeviceInfo device_info();

}  // namespace tarnbeck::app
