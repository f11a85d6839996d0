#include "tarnbeck/app/cloud_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "tarnbeck/app/cloud_state.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/url.hpp"
#include "tarnbeck/client/tarnbeck_client.hpp"
#include "tarnbeck/protocol/conversation.hpp"
#include "tarnbeck/protocol/workspace.hpp"

namespace tarnbeck::app {

namespace {

using client::TarnbeckClient;

void require_web_url(const std::string& text) {
  std::optional<base::Url> url = base::Url::try_parse(text);
  std::string scheme = url ? url->scheme() : std::string();
  if (scheme == "http" || scheme == "https") return;
  throw client::ClientError::invalid_url(
      Error(fmt::format("preview URL scheme `{}` is not http or https", scheme), ErrorKind::kRemote));
}

// The page loads preview URLs into its own document. The service may hand
// back any absolute URL, and one with a script-running scheme ("javascript:",
// "data:") would run inside the page, which can reach the session tokens and
// the local files. Only web addresses are let through; the whole answer is
// refused otherwise, as for a URL that does not resolve.
protocol::WorkspacePreviewAccess web_preview_only(protocol::WorkspacePreviewAccess access) {
  for (const std::optional<std::string>* url : {&access.preferred_url, &access.runtime_url,
                                                &access.static_url}) {
    if (*url) require_web_url(**url);
  }
  require_web_url(access.file_preview_base_url);
  return access;
}

void register_session_commands(CommandBodies& bodies) {
  bodies.add("cloud_login", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string base_url = call.text("baseUrl");
    std::string contact = call.text("contact");
    std::string password = call.text("password");
    // All the network work happens on a client of its own: until it has a
    // device session, the connection in place stays as it was.
    TarnbeckClient client = TarnbeckClient::create(base_url);
    // Only the sign-in's own requests end with this command; the client kept
    // in the state carries no command's token.
    client.cancelled_by(call.token()).login_password(contact, password, device_info());
    std::optional<client::Credentials> credentials = client.credentials();
    if (!credentials) throw Error(kNoDeviceSessionText, ErrorKind::kRemote);
    state.replace(ActiveCloud{base_url, client});
    return answer(CloudSession{std::move(base_url), std::move(*credentials)});
  });

  // The tokens are taken on trust: an expired one shows as a 401 at the next
  // request, which refreshes it.
  bodies.add("cloud_restore", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    state.restore(call.record<CloudSession>("session"));
    return answer_null();
  });

  bodies.add("cloud_session", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::optional<ActiveCloud> active = state.active();
    if (!active) throw Error(kNoSessionText, ErrorKind::kNotFound);
    // Read after the copy, so a refresh made through any copy is included.
    std::optional<client::Credentials> credentials = active->client.credentials();
    if (!credentials) throw Error(kNoSessionText, ErrorKind::kNotFound);
    return answer(CloudSession{std::move(active->base_url), std::move(*credentials)});
  });

  // Disconnected first, whatever the revoke then says: the page forgets its
  // stored session in any case, and a connection it no longer shows must not
  // linger behind it.
  bodies.add("cloud_logout", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::optional<ActiveCloud> taken = state.take();
    if (!taken) return answer_null();
    taken->client.cancelled_by(call.token()).revoke_session();
    return answer_null();
  });
}

void register_workspace_commands(CommandBodies& bodies) {
  bodies.add("cloud_workspaces", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    return answer(cloud_client(state, call.token()).workspaces());
  });
  bodies.add("create_cloud_workspace", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string name = call.text("name");
    std::optional<std::string> agent_mode = call.optional_text("agentMode");
    TarnbeckClient client = cloud_client(state, call.token());
    protocol::CreateCloudWorkspaceRequest request{std::move(name),
                                                  agent_mode ? std::move(*agent_mode) : "execute"};
    return answer(client.create_workspace(request));
  });
  bodies.add("cloud_workspace", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    return answer(cloud_client(state, call.token()).workspace(id));
  });
  bodies.add("update_cloud_workspace", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    // Read with the record's own snake_case keys, and sent on as it was read.
    auto patch = call.record<protocol::UpdateWorkspaceRequest>("patch");
    return answer(cloud_client(state, call.token()).update_workspace(id, patch));
  });
  bodies.add("delete_cloud_workspace", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    cloud_client(state, call.token()).delete_workspace(id);
    return answer_null();
  });

  bodies.add("cloud_conversation", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    return answer(cloud_client(state, call.token()).conversation(id));
  });
  bodies.add("cloud_workspace_files", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string path = call.text("path");
    return answer(cloud_client(state, call.token()).workspace_files(id, path));
  });
  bodies.add("cloud_workspace_preview", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    return answer(web_preview_only(cloud_client(state, call.token()).workspace_preview(id)));
  });
}

void register_run_commands(CommandBodies& bodies) {
  bodies.add("start_cloud_run", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string content = call.text("content");
    StartCloudRunOptions options =
        call.optional_record<StartCloudRunOptions>("options").value_or(StartCloudRunOptions{});
    TarnbeckClient client = cloud_client(state, call.token());
    // Made once per call, before the first attempt: the resend after a
    // refresh must carry the same key, or the service may start the run twice.
    protocol::StartRunRequest request{
        std::move(content), std::move(options.lang), std::move(options.attachment_ids),
        std::move(options.client_message_id),
        options.idempotency_key ? std::move(options.idempotency_key) : base::new_uuid_v4()};
    return answer(client.start_run(id, request));
  });
  bodies.add("cloud_run_events", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string run = call.text("runId");
    std::optional<std::int64_t> after = call.optional_integer("after");
    return answer(cloud_client(state, call.token()).run_events(id, run, after));
  });
  bodies.add("cloud_run_status", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string run = call.text("runId");
    return answer(cloud_client(state, call.token()).run_status(id, run));
  });
  bodies.add("resume_cloud_run", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string run = call.text("runId");
    return answer(cloud_client(state, call.token()).resume_run(id, run));
  });
  bodies.add("cancel_cloud_run", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string run = call.text("runId");
    cloud_client(state, call.token()).cancel_run(id, run);
    return answer_null();
  });
  bodies.add("queue_cloud_input", [](CommandCall& call) {
    const CloudState& state = call.state<CloudState>();
    std::string id = call.text("workspaceId");
    std::string run = call.text("runId");
    std::string content = call.text("content");
    TarnbeckClient client = cloud_client(state, call.token());
    // Fresh per call, never from the page: two inputs with the same text are
    // still two inputs.
    protocol::QueueRunInputRequest request{std::move(content), base::new_uuid_v4()};
    return answer(client.queue_input(id, run, request));
  });
}

}  // namespace

void register_cloud_commands(CommandBodies& bodies) {
  register_session_commands(bodies);
  register_workspace_commands(bodies);
  register_run_commands(bodies);
}

}  // namespace tarnbeck::app
