#pragma once

// The core side of the page's one channel to the native side. The page posts
// {"cmd": name, "args": {...}} and is always answered with
//
//   {"ok":true,"value":<the command's JSON result>}
//   {"ok":false,"error":"<text the page shows>"}
//
// never with a rejection of the message itself: the engine would turn that
// into an Error object and the page would show "Error: <text>". The page's
// adapter (bridge_script.hpp) turns the second form into a rejection with the
// plain text.
//
// A name "plugin:<plugin>|<operation>" is a plug-in operation, served here
// when one is registered and refused otherwise; every other name goes to the
// command handler (the router), which answers unknown names itself.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnbeck/app/command_router.hpp"

namespace tarnbeck::app::shell {

// A command or plug-in operation answers through the router's one answer
// type, given exactly once per call, from any thread; the window carries it
// back to the main thread before it touches the page.
using CommandHandler = std::function<void(const std::string& name, nlohmann::json args, CommandResolver reply)>;
using PluginOperation = std::function<void(const nlohmann::json& args, CommandResolver reply)>;

// The reply the page receives: {"ok":true,"value":…} or {"ok":false,"error":…}.
// A value that is not valid JSON text becomes an error answer rather than a
// reply the page cannot read.
std::string bridge_reply_json(const CommandAnswer& answer);

// The event names the page listens to, with the listener ids it gave. Used
// only on the main thread.
class EventListeners {
 public:
  void listen(const std::string& event, long long id) { ids_[event].insert(id); }
  void unlisten(const std::string& event, long long id);
  bool has_listener(std::string_view event) const;
  // A new page load starts with no listeners: the old page's are gone with it.
  void clear() { ids_.clear(); }

 private:
  std::map<std::string, std::set<long long>, std::less<>> ids_;
};

class BridgeDispatcher {
 public:
  explicit BridgeDispatcher(CommandHandler commands);

  // Serves "plugin:<plugin>|<operation>". Registering a name twice replaces it.
  void add_operation(const std::string& plugin, const std::string& operation, PluginOperation fn);

  // Handles one posted message (its JSON text); reply gets the reply JSON
  // text, exactly once. Event listen and unlisten are served here.
  void handle(std::string_view message_json, std::function<void(std::string)> reply);

  const EventListeners& listeners() const { return listeners_; }
  EventListeners& listeners() { return listeners_; }

 private:
  CommandHandler commands_;
  std::map<std::string, PluginOperation, std::less<>> operations_;
  EventListeners listeners_;
};

}  // namespace tarnbeck::app::shell
