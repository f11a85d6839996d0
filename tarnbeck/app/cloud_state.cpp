#include "tarnbeck/app/cloud_state.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "tarnbeck/app/local_commands.hpp"
#include "tarnbeck/base/version.hpp"

namespace tarnbeck::app {

CloudState::CloudState() : shared_(std::make_shared<Shared>()) {}

std::optional<ActiveCloud> CloudState::active() const {
  std::shared_lock lock(shared_->mutex);
  return shared_->active;
}

namespace {

bool holds_session(const ActiveCloud& active, const CloudSession& session) {
  if (active.base_url != session.base_url) return false;
  std::optional<client::Credentials> held = active.client.credentials();
  if (!held) return false;
  const client::Credentials& given = session.credentials;
  if (held->session_id && given.session_id) return *held->session_id == *given.session_id;
  return *held == given;
}

}  // namespace

void CloudState::replace(ActiveCloud next) const {
  std::optional<ActiveCloud> old = std::move(next);
  {
    std::unique_lock lock(shared_->mutex);
    std::swap(old, shared_->active);
  }
  // The old client goes here, outside the lock: closing its kept connections
  // is no reason to hold up the commands waiting to copy the new one.
  if (old) old->client.retire();
}

void CloudState::restore(CloudSession session) const {
  // Made first: an address that does not parse leaves everything as it was.
  client::TarnbeckClient client = client::TarnbeckClient::create(session.base_url);
  client.set_credentials(session.credentials);
  std::optional<ActiveCloud> old;
  {
    std::unique_lock lock(shared_->mutex);
    // Decided and swapped under one lock, so that a sign-in in between is
    // never undone. The credentials' own lock is never held across a request.
    if (shared_->active && holds_session(*shared_->active, session)) return;
    old = std::exchange(shared_->active, ActiveCloud{std::move(session.base_url), std::move(client)});
  }
  if (old) old->client.retire();
}

std::optional<ActiveCloud> CloudState::take() const {
  std::optional<ActiveCloud> out;
  {
    std::unique_lock lock(shared_->mutex);
    std::swap(out, shared_->active);
  }
  if (out) out->client.retire();
  return out;
}

client::TarnbeckClient cloud_client(const CloudState& state, const base::CancellationToken& cancel) {
  std::optional<ActiveCloud> active = state.active();
  if (!active) throw Error(kNotConnectedText, ErrorKind::kNotFound);
  return active->client.cancelled_by(cancel);
}

protocol::DeviceInfo device_info() {
  std::string platform = platform_capabilities().platform;
  return {"Tarnbeck on " + platform, platform, std::string(base::kVersion)};
}

}  // namespace tarnbeck::app
