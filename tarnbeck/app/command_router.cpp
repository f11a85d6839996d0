/*
 * Holds the page's command table and routes each call by name to the body registered for it.
 * dispatch checks the name, reads the argument text with the strict parse, and passes the value to
 * dispatch_value. dispatch_value runs sync commands on the calling thread and spawns async ones on
 * the router's task group. Each call's resolver goes into one shared Responder, so the task path
 * and the failure paths together call it at most once. CommandBodies gathers bodies against a
 * table, the constructor requires one body per table name, and command_error turns every body
 * failure into the page's text.
 */
#include "tarnbeck/app/command_router.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "tarnbeck/base/json_parse.hpp"

namespace tarnbeck::app {

namespace {

using A = ArgType;
constexpr auto kSync = CommandMode::kSync;
constexpr auto kAsync = CommandMode::kAsync;

// Argument lists shared by several commands. Their order is the order each body reads its keys, so
// with "{}" as arguments the first required key listed here is the one reported missing.
constexpr std::array<CommandArg, 0> kNoArgs{};
constexpr std::array<CommandArg, 1> kLegacySecret{{{"legacySecret", A::kOptionalText}}};
constexpr std::array<CommandArg, 2> kNamePath{{{"name", A::kText}, {"path", A::kText}}};
constexpr std::array<CommandArg, 2> kIdName{{{"workspaceId", A::kText}, {"name", A::kText}}};
constexpr std::array<CommandArg, 1> kId{{{"workspaceId", A::kText}}};
constexpr std::array<CommandArg, 2> kIdPath{{{"workspaceId", A::kText}, {"path", A::kText}}};
constexpr std::array<CommandArg, 3> kIdPathContent{
    {{"workspaceId", A::kText}, {"path", A::kText}, {"content", A::kText}}};
constexpr std::array<CommandArg, 3> kIdFromTo{
    {{"workspaceId", A::kText}, {"from", A::kText}, {"to", A::kText}}};
constexpr std::array<CommandArg, 3> kIdContentConfig{
    {{"workspaceId", A::kText}, {"content", A::kText}, {"config", A::kRecord}}};
constexpr std::array<CommandArg, 3> kLogin{
    {{"baseUrl", A::kText}, {"contact", A::kText}, {"password", A::kText}}};
constexpr std::array<CommandArg, 1> kSession{{{"session", A::kRecord}}};
constexpr std::array<CommandArg, 2> kNameAgentMode{{{"name", A::kText}, {"agentMode", A::kOptionalText}}};
constexpr std::array<CommandArg, 2> kIdPatch{{{"workspaceId", A::kText}, {"patch", A::kRecord}}};
constexpr std::array<CommandArg, 3> kIdContentOptions{
    {{"workspaceId", A::kText}, {"content", A::kText}, {"options", A::kOptionalRecord}}};
constexpr std::array<CommandArg, 3> kIdRunAfter{
    {{"workspaceId", A::kText}, {"runId", A::kText}, {"after", A::kOptionalInteger}}};
constexpr std::array<CommandArg, 2> kIdRun{{{"workspaceId", A::kText}, {"runId", A::kText}}};
constexpr std::array<CommandArg, 3> kIdRunContent{
    {{"workspaceId", A::kText}, {"runId", A::kText}, {"content", A::kText}}};

// Sync commands run from platform_capabilities to remove_local_path (14), and async ones from
// run_local_agent on (19). The array size must match the entry count, because surplus slots would
// be default entries that the router would also demand a body for.
const std::array<CommandSpec, 33> kTable{{
    {"platform_capabilities", kSync, kNoArgs},
    {"device_vault_config", kSync, kLegacySecret},
    {"local_workspaces", kSync, kNoArgs},
    {"add_local_workspace", kSync, kNamePath},
    {"update_local_workspace", kSync, kIdName},
    {"remove_local_workspace", kSync, kId},
    {"local_messages", kSync, kId},
    {"local_conversation", kSync, kId},
    {"local_files", kSync, kIdPath},
    {"read_local_file", kSync, kIdPath},
    {"write_local_file", kSync, kIdPathContent},
    {"create_local_directory", kSync, kIdPath},
    {"rename_local_path", kSync, kIdFromTo},
    {"remove_local_path", kSync, kIdPath},
    {"run_local_agent", kAsync, kIdContentConfig},
    {"cloud_login", kAsync, kLogin},
    {"cloud_restore", kAsync, kSession},
    {"cloud_session", kAsync, kNoArgs},
    {"cloud_logout", kAsync, kNoArgs},
    {"cloud_workspaces", kAsync, kNoArgs},
    {"create_cloud_workspace", kAsync, kNameAgentMode},
    {"cloud_workspace", kAsync, kId},
    {"update_cloud_workspace", kAsync, kIdPatch},
    {"delete_cloud_workspace", kAsync, kId},
    {"cloud_conversation", kAsync, kId},
    {"cloud_workspace_files", kAsync, kIdPath},
    {"cloud_workspace_preview", kAsync, kId},
    {"start_cloud_run", kAsync, kIdContentOptions},
    {"cloud_run_events", kAsync, kIdRunAfter},
    {"cloud_run_status", kAsync, kIdRun},
    {"resume_cloud_run", kAsync, kIdRun},
    {"cancel_cloud_run", kAsync, kIdRun},
    {"queue_cloud_input", kAsync, kIdRunContent},
}};

// Gives the answer once; any later attempt is dropped. A shared_ptr of it
// outlives a task that could not be started, so that such a call is still
// answered.
class Responder {
 public:
  explicit Responder(CommandResolver resolve) : resolve_(std::move(resolve)) {}
  void operator()(CommandAnswer a) {
    // exchange returns the previous value, so only the first caller sees false and passes through.
    if (answered_.exchange(true)) return;
    // A null resolver is accepted, and its answer is simply dropped.
    if (resolve_) resolve_(std::move(a));
  }

 private:
  CommandResolver resolve_;
  std::atomic<bool> answered_{false};
};

// Runs a body and turns whatever it throws into the page's text.
CommandAnswer run_body(const CommandBody& body, CommandCall& call) {
  try {
    // The body's text is passed on as the success body unchanged, with no check that it is JSON.
    return CommandAnswer::success(body(call));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(command_error(e));
  }
}

}  // namespace

const std::span<const CommandSpec> kCommands{kTable};

// A linear scan over the table that returns the first equal name. The comparison is byte-exact, so
// "Local_files" and "local_files " both miss.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& c : kTable) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string command_error(const std::exception& e) {
  // The outermost message alone; an OS failure was made as "<description>
  // (os error N)" where it happened. Taken as the string it is, since what()
  // would end it at a NUL byte that a path or name given by the page can hold.
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

CommandCall::CommandCall(std::string name, nlohmann::json args, std::shared_ptr<const ManagedState> states,
                         base::CancellationToken token)
    : name_(std::move(name)), args_(std::move(args)), states_(std::move(states)), token_(std::move(token)) {}

const nlohmann::json* CommandCall::find(std::string_view key) const {
  // Arguments that are not an object name no key: every required one is
  // then reported missing, the first in reading order.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

void CommandCall::fail_arg(std::string_view key, std::string_view message) const {
  throw Error(fmt::format("invalid args `{}` for command `{}`: {}", key, name_, message),
              ErrorKind::kInvalidInput);
}

void CommandCall::fail_state_not_managed() const {
  throw Error(fmt::format("state not managed for field `state` on command `{}`. You must call "
                          "`.manage()` before using this command",
                          name_));
}

void CommandBodies::add(std::string_view name, CommandBody body) {
  // Checks against this object's own table, not kCommands. For example,
  // CommandBodies(kOneTwo).add("local_workspaces") throws.
  if (std::none_of(table_.begin(), table_.end(), [&](const CommandSpec& c) { return c.name == name; })) {
    throw Error(fmt::format("no command `{}` in the command table", name), ErrorKind::kInvalidInput);
  }
  // try_emplace leaves the map unchanged on a duplicate, so the first body stays registered.
  if (!bodies_.try_emplace(std::string(name), std::move(body)).second) {
    throw Error(fmt::format("command `{}` already has a body", name), ErrorKind::kInvalidInput);
  }
}

// Walks the table, not the bodies, so a missing body is found here. Entry keeps a pointer into the
// table's storage, so that storage must outlive the router.
CommandRouter::CommandRouter(CommandBodies bodies) : states_(std::make_shared<ManagedState>()) {
  for (const CommandSpec& spec : bodies.table_) {
    auto body = bodies.bodies_.find(spec.name);
    if (body == bodies.bodies_.end()) {
      throw Error(fmt::format("command `{}` has no body", spec.name), ErrorKind::kInvalidInput);
    }
    // If a table repeated a name, only its first entry and body would be kept.
    entries_.try_emplace(std::string(spec.name), Entry{&spec, std::move(body->second)});
  }
}

CommandRouter::~CommandRouter() {
  // Cancel first so that bodies waiting on their token return. A join alone would wait for as long
  // as any running body takes. Each cancelled body still answers through its Responder.
  tasks_.cancel();
  tasks_.join();
}

const CommandRouter::Entry* CommandRouter::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void CommandRouter::dispatch(std::string_view name, std::string_view args, CommandResolver resolve) {
  // The name first: an unknown command is that, whatever its arguments.
  if (find(name) == nullptr) {
    // Answers directly without a Responder, because the return that follows ends the call.
    if (resolve) resolve(CommandAnswer::failure(fmt::format("Command {} not found", name)));
    return;
  }
  nlohmann::json value;
  try {
    // Throws Error for malformed text, trailing content, invalid UTF-8 or nesting past its limit,
    // and no body runs in any of these cases.
    value = base::parse_json_strict(args);
  } catch (const Error& e) {
    // Arguments the bridge could not even read: nothing of the call runs.
    if (resolve) {
      resolve(CommandAnswer::failure(fmt::format("invalid args for command `{}`: {}", name, e.message())));
    }
    return;
  }
  dispatch_value(name, std::move(value), std::move(resolve));
}

void CommandRouter::dispatch_value(std::string_view name, nlohmann::json args, CommandResolver resolve) {
  // Made before the lookup so that every path below answers through the same once-only guard.
  auto respond = std::make_shared<Responder>(std::move(resolve));
  const Entry* entry = find(name);
  // Repeated here because dispatch_value is public and can be called without going through
  // dispatch.
  if (entry == nullptr) {
    (*respond)(CommandAnswer::failure(fmt::format("Command {} not found", name)));
    return;
  }
  if (entry->spec->mode == CommandMode::kSync) {
    // A default token, which is never cancelled, so router shutdown does not reach sync calls.
    CommandCall call(std::string(name), std::move(args), states_, base::CancellationToken());
    (*respond)(run_body(entry->body, call));
    return;
  }
  try {
    // The lambda holds respond by shared_ptr, so the catch below can still answer if spawn throws.
    // It copies name into a string because the caller's string_view may be gone by the time the
    // task runs. entry points into entries_, which the destructor outlives by joining the tasks
    // first.
    tasks_
        .spawn([respond, entry, name = std::string(name), args = std::move(args),
                states = states_](const base::CancellationToken& token) mutable {
          // The task group's token, which is cancelled by cancel() or by the router's destructor.
          CommandCall call(std::move(name), std::move(args), states, token);
          (*respond)(run_body(entry->body, call));
        })
        .detach();
  } catch (const std::exception& e) {
    (*respond)(CommandAnswer::failure(command_error(e)));
  }
}

}  // namespace tarnbeck::app
