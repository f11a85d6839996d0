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

void CloudState::replace(ActiveCloud next) const {
  std::optional<ActiveCloud> old = std::move(next);
  {
    std::unique_lock lock(shared_->mutex);
    std::swap(old, shared_->active);
  }
  // The old client goes here, outside the lock: closing its kept connections
  // is no reason to hold up the commands waiting to copy the new one.
}

std::optional<ActiveCloud> CloudState::take() const {
  std::optional<ActiveCloud> out;
  std::unique_lock lock(shared_->mutex);
  std::swap(out, shared_->active);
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
