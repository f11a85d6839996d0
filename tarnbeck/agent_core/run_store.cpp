#include "tarnbeck/agent_core/run_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace tarnbeck::agent_core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void apply_event(RunSnapshot& s, OpenToolCalls& open_calls, const AgentRunEvent& event) {
  s.has_events = true;
  std::visit(
      Overloaded{
          [&](const RunStarted&) { s.started = true; },
          [&](const RunResumed&) {
            // A resumed run starts over as far as its ending goes; what it
            // was started with and which inputs still wait stay true.
            s.pending_model_step.reset();
            s.terminal = false;
            s.completed = false;
            s.cancelled = false;
            s.interrupted = false;
            s.max_rounds_reached = false;
            open_calls.clear();
          },
          [&](const InputQueued& e) {
            auto& ids = s.pending_input_ids;
            if (std::find(ids.begin(), ids.end(), e.input_id) == ids.end()) {
              ids.push_back(e.input_id);
            }
          },
          [&](const InputConsumed& e) {
            std::erase_if(s.pending_input_ids, [&](const std::string& id) {
              return std::find(e.input_ids.begin(), e.input_ids.end(), id) != e.input_ids.end();
            });
          },
          [&](const ModelRequestStarted& e) { s.pending_model_step = e.trace.step_index; },
          [&](const ModelRequestCompleted& e) {
            // Only the request that is open closes it: a late completion of
            // an earlier step must not hide the one still running.
            if (s.pending_model_step == e.trace.step_index) s.pending_model_step.reset();
          },
          [&](const ToolCallStarted& e) {
            const ToolCallStartTrace& t = e.trace;
            open_calls.insert_or_assign(
                t.tool_call_id,
                UnfinishedToolCall{t.tool_call_id, t.name, t.arguments, t.retry_safety,
                                   t.side_effect});
          },
          [&](const ToolCallCompleted& e) { open_calls.erase(e.trace.tool_call_id); },
          [&](const RunInterrupted&) {
            s.terminal = true;
            s.interrupted = true;
          },
          [&](const RunCancelled&) {
            s.terminal = true;
            s.cancelled = true;
          },
          [&](const RunFinished& e) {
            s.terminal = true;
            s.completed = !e.max_rounds_reached;
            s.max_rounds_reached = e.max_rounds_reached;
          },
          [](const auto&) {},
      },
      event);
}

RunSnapshot finish_snapshot(RunSnapshot s, OpenToolCalls open_calls) {
  s.unfinished_tool_calls.clear();
  s.unfinished_tool_calls.reserve(open_calls.size());
  for (auto& [id, call] : open_calls) s.unfinished_tool_calls.push_back(std::move(call));
  if (!s.pending_input_ids.empty()) s.completed = false;
  return s;
}

RunSnapshot reduce_run_events(const std::vector<AgentEventEnvelope>& envelopes) {
  RunSnapshot s;
  OpenToolCalls open_calls;
  for (const AgentEventEnvelope& envelope : envelopes) {
    // Set first: an event this build cannot read still took its place in
    // the run, and the next sequence must come after it.
    s.last_sequence = envelope.sequence;
    AgentRunEvent event;
    try {
      event = run_event_from_value(envelope.event);
    } catch (const std::exception&) {
      // Nobody shows why: the event simply plays no part in the state. That
      // includes one nested too deep to copy, which the reader refuses
      // before copying anything of it.
      continue;
    }
    apply_event(s, open_calls, event);
  }
  return finish_snapshot(std::move(s), std::move(open_calls));
}

}  // namespace tarnbeck::agent_core
