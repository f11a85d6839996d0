#pragma once

// The page's eighteen cloud commands: sign-in and session, workspaces, their
// contents and runs. Every body is the same frame: the state, the arguments
// in table order, a copy of the connected client, one client operation, and
// the decoded record as the answer. The client's errors reach the page as
// their display text; nothing here retries or caches.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarnbeck/app/command_router.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::app {

// The optional `options` of start_cloud_run, with the page's camelCase keys.
struct StartCloudRunOptions {
  std::optional<std::string> lang;
  std::vector<std::string> attachment_ids;
  std::optional<std::string> client_message_id;
  // When absent one is made per call; given (the empty text included), it is
  // sent as it is.
  std::optional<std::string> idempotency_key;
  bool operator==(const StartCloudRunOptions&) const = default;
};

inline auto json_record(std::type_identity<StartCloudRunOptions>) {
  namespace j = base::json;
  using R = StartCloudRunOptions;
  // attachmentIds may be left out but not given as null: a list the page
  // meant to send and lost is better refused than read as none.
  return j::record<R>("StartCloudRunOptions", j::defaulted("lang", &R::lang),
                      j::defaulted("attachmentIds", &R::attachment_ids),
                      j::defaulted("clientMessageId", &R::client_message_id),
                      j::defaulted("idempotencyKey", &R::idempotency_key));
}

// Registers the cloud commands. They find CloudState among the router's
// managed states, which the start-up hook registers empty.
void register_cloud_commands(CommandBodies& bodies);

}  // namespace tarnbeck::app
