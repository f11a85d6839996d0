#pragma once

// Carries every update of the local runs to the page as the event
// "local-run-update", in the order sent, on the main thread. It watches the
// broadcast receiver's descriptor from the GLib main loop instead of running
// a thread of its own, so the page is only ever touched from the thread that
// owns it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnbeck/base/broadcast.hpp"
#include "tarnbeck/local/local_run_update.hpp"

namespace tarnbeck::app::shell {

inline constexpr const char* kLocalRunUpdateEvent = "local-run-update";

// Sends the JSON of updates, in order, to the page in one delivery; false when
// the page can no longer be reached (the window is gone).
using EmitUpdate = std::function<bool(const std::vector<std::string>& payloads_json)>;

enum class ForwardState { kWaiting, kEnded };

// Emits every update waiting on rx, all in one call. A receiver that fell behind skips what it
// missed (logging how many) and goes on: the page learns that a run ended only
// from its "finished" or "failed", and stopping here would leave it waiting
// for one for ever. Ends when the channel is closed or an emit fails.
ForwardState forward_waiting_updates(base::BroadcastReceiver<local::LocalRunUpdate>& rx, const EmitUpdate& emit);

// Forwards from the default main context until the channel closes or an emit
// fails; dropping the handle stops it. Main thread only.
class RunUpdateForwarder {
 public:
  RunUpdateForwarder(base::BroadcastReceiver<local::LocalRunUpdate> rx, EmitUpdate emit);
  ~RunUpdateForwarder();
  RunUpdateForwarder(const RunUpdateForwarder&) = delete;
  RunUpdateForwarder& operator=(const RunUpdateForwarder&) = delete;

  bool running() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarnbeck::app::shell
