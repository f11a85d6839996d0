/*
 * Drains a broadcast receiver of local run updates into batched page deliveries, driven by a GLib
 * watch on the receiver's descriptor. Each time the descriptor is readable, on_readable forwards
 * everything waiting. The watch stays while the result is kWaiting, and removes itself and clears
 * source once the channel ends or an emit fails. State sits behind a unique_ptr whose address is
 * GLib's user data. The destructor removes a watch that is still live, so GLib never calls into
 * freed state.
 */
#include "tarnbeck/app/shell/run_update_forwarder.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <string>
#include <vector>

#include "tarnbeck/base/log.hpp"

namespace tarnbeck::app::shell {

ForwardState forward_waiting_updates(base::BroadcastReceiver<local::LocalRunUpdate>& rx, const EmitUpdate& emit) {
  std::vector<std::string> waiting;
  // Delivers the batch gathered so far, if any, in one emit; a failed emit turns either outcome
  // into kEnded.
  auto send = [&](ForwardState state) {
    if (!waiting.empty() && !emit(waiting)) return ForwardState::kEnded;
    return state;
  };
  for (;;) {
    auto next = rx.try_recv();
    if (next.is_empty()) return send(ForwardState::kWaiting);
    if (next.is_closed() || next.is_cancelled()) return send(ForwardState::kEnded);
    if (auto missed = next.lagged()) {
      base::log_warn("shell", "run updates skipped: the page fell behind", {{"missed", *missed}});
      continue;
    }
    waiting.push_back(local::local_run_update_to_text(next.value()));
  }
}

struct RunUpdateForwarder::State {
  base::BroadcastReceiver<local::LocalRunUpdate> rx;
  EmitUpdate emit;
  guint source = 0;
};

namespace {

gboolean on_readable(gint, GIOCondition, gpointer data) {
  auto* state = static_cast<RunUpdateForwarder::State*>(data);
  if (forward_waiting_updates(state->rx, state->emit) == ForwardState::kWaiting) return G_SOURCE_CONTINUE;
  state->source = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

RunUpdateForwarder::RunUpdateForwarder(base::BroadcastReceiver<local::LocalRunUpdate> rx, EmitUpdate emit)
    : state_(std::make_unique<State>(State{std::move(rx), std::move(emit)})) {
  state_->source = g_unix_fd_add(state_->rx.fd(), G_IO_IN, on_readable, state_.get());
}

RunUpdateForwarder::~RunUpdateForwarder() {
  if (state_->source != 0) g_source_remove(state_->source);
}

bool RunUpdateForwarder::running() const { return state_->source != 0; }

}  // namespace tarnbeck::app::shell
