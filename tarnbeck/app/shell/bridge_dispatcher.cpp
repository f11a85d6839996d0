/*
 * Turns one posted bridge message into one reply. handle parses and checks the message, wraps the
 * reply so it fires at most once, then sends ordinary names to the command handler and "plugin:"
 * names to event listen/unlisten or to an operation from add_operation. Every outcome, failures
 * included, leaves in the ok/value or ok/error shape.
 */
#include "tarnbeck/app/shell/bridge_dispatcher.hpp"

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_parse.hpp"

namespace tarnbeck::app::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_reply(std::string_view text) {
  return dump(nlohmann::json{{"ok", false}, {"error", text}});
}

// A listener id as the page's adapter sends it: a whole number.
long long listener_id(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) {
    throw Error(fmt::format("missing or invalid `{}`", key), ErrorKind::kInvalidInput);
  }
  return it->get<long long>();
}

std::string event_name(const nlohmann::json& args) {
  auto it = args.find("event");
  // An empty name is refused too, so a listen can never register under "".
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw Error("missing or invalid `event`", ErrorKind::kInvalidInput);
  }
  return it->get<std::string>();
}

}  // namespace

std::string bridge_reply_json(const CommandAnswer& answer) {
  if (!answer.ok) return error_reply(answer.body);
  // The value is spliced in as it is, so the record writers' key order reaches
  // the page; it is checked first so that a broken writer cannot hand the page
  // a reply it fails to parse.
  if (!nlohmann::json::accept(answer.body)) return error_reply("the command answered with malformed JSON");
  // For example a body of 3 becomes {"ok":true,"value":3}; an error body instead goes through
  // error_reply and is escaped as a JSON string.
  return R"({"ok":true,"value":)" + answer.body + "}";
}

void EventListeners::unlisten(const std::string& event, long long id) {
  auto it = ids_.find(event);
  if (it == ids_.end()) return;
  it->second.erase(id);
  // Dropping the emptied set matters: has_listener only checks whether the event key exists.
  if (it->second.empty()) ids_.erase(it);
}

bool EventListeners::has_listener(std::string_view event) const { return ids_.find(event) != ids_.end(); }

BridgeDispatcher::BridgeDispatcher(CommandHandler commands) : commands_(std::move(commands)) {}

void BridgeDispatcher::add_operation(const std::string& plugin, const std::string& operation, PluginOperation fn) {
  operations_.insert_or_assign(plugin + "|" + operation, std::move(fn));
}

void BridgeDispatcher::handle(std::string_view message_json, std::function<void(std::string)> reply) {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  try {
    nlohmann::json message = base::parse_json_strict(message_json);
    auto cmd = message.is_object() ? message.find("cmd") : message.end();
    if (!message.is_object() || cmd == message.end() || !cmd->is_string()) {
      throw Error("a bridge message needs a text `cmd`", ErrorKind::kInvalidInput);
    }
    name = cmd->get<std::string>();
    // A null args counts as absent and leaves the empty object, so commands always receive an
    // object.
    if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
      if (!a->is_object()) throw Error("the `args` of a bridge message must be an object", ErrorKind::kInvalidInput);
      args = std::move(*a);
    }
  } catch (const std::exception& e) {
    // These failures are answered directly, before the once wrapper exists; nothing has reached a
    // command yet.
    reply(error_reply(e.what()));
    return;
  }

  // The reply is shared so that a handler that gives it twice by mistake
  // cannot answer the page twice.
  auto once = std::make_shared<std::once_flag>();
  // Every copy of this lambda shares the one flag through the shared pointer, so only the first
  // answer from any copy reaches reply.
  auto answer = [once, reply = std::move(reply)](CommandAnswer a) {
    std::call_once(*once, [&] { reply(bridge_reply_json(a)); });
  };

  if (!std::string_view(name).starts_with(kPluginPrefix)) {
    try {
      commands_(name, std::move(args), answer);
    } catch (const std::exception& e) {
      // If the handler already answered before throwing, this failure is swallowed by the once
      // flag.
      answer(CommandAnswer::failure(e.what()));
    }
    return;
  }

  const std::string operation = name.substr(kPluginPrefix.size());
  try {
    // Listen and unlisten are matched before registered operations, so an add_operation under
    // event|listen would never be reached.
    if (operation == "event|listen") {
      const std::string event = event_name(args);
      const long long id = listener_id(args, "handler");
      listeners_.listen(event, id);
      answer(CommandAnswer::success(std::to_string(id)));
    } else if (operation == "event|unlisten") {
      listeners_.unlisten(event_name(args), listener_id(args, "eventId"));
      answer(CommandAnswer::success("null"));
    } else if (auto it = operations_.find(operation); it != operations_.end()) {
      it->second(args, answer);
    } else {
      answer(CommandAnswer::failure(fmt::format("plug-in operation {} is not permitted", operation)));
    }
  } catch (const std::exception& e) {
    answer(CommandAnswer::failure(e.what()));
  }
}

}  // namespace tarnbeck::app::shell
