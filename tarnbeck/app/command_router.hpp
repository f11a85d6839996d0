#pragma once

// The command router: the one handler through which the page reaches the
// native side. A call is a command name and one JSON object of arguments; it
// is answered exactly once, with a JSON value (as text) or with an error text
// that the page shows unchanged.
//
// The names, their argument keys and whether each runs on the calling thread
// ("sync") or on a task of its own ("async") are fixed by a table: kCommands
// for the page's own commands. The vault's plug-in operations are served the
// same way from a table of their own (vault_plugin.hpp), so that one argument
// reader and one answer serve both while the two sets stay apart. Every name
// of a table has its body before the router exists; a router is never made
// with a name it could not serve.
//
// Gathering the bodies (the cloud commands plug in the same way):
//
//   CommandBodies bodies;                              // for kCommands
//   bodies.add("cloud_workspace", [](CommandCall& call) {
//     CloudState& cloud = call.state<CloudState>();    // state first, always
//     std::string id = call.text("workspaceId");       // keys in table order
//     WorkspaceSummary ws = ...;                        // throw tarnbeck::Error on failure
//     return answer(ws);                                // the record's own writer
//   });
//   ...
//   CommandRouter router(std::move(bodies));
//
// The mode comes from the table, not from the body: an async body is the same
// function, run as a task that the router owns (its token is call.token();
// the router cancels and joins its tasks when it goes). State is registered
// with router.states().manage(value) and found by its type.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/task.hpp"

namespace tarnbeck::app {

enum class CommandMode { kSync, kAsync };

enum class ArgType { kText, kOptionalText, kOptionalInteger, kRecord, kOptionalRecord };

struct CommandArg {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  // In the order the body reads them.
  std::span<const CommandArg> args;
};

// Every command the page may call: 14 sync, 19 async.
extern const std::span<const CommandSpec> kCommands;

// The table entry of a name (exact, case-sensitive), or nullptr.
const CommandSpec* find_command(std::string_view name);

// What one call is answered with: on success the result as JSON text, on
// failure the text the page shows.
struct CommandAnswer {
  bool ok = false;
  std::string body;

  static CommandAnswer success(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandAnswer failure(std::string text) { return {false, std::move(text)}; }
  bool operator==(const CommandAnswer&) const = default;
};

// Called exactly once per call, from the calling thread (unknown names,
// argument failures and sync bodies) or from the command's task.
using CommandResolver = std::function<void(CommandAnswer)>;

// The text the page receives for a body's failure: the display text, which
// for tarnbeck::Error is its outermost message only.
std::string command_error(const std::exception& e);

// The shared state that bodies reach, at most one value per type. Values are
// shared handles that synchronise themselves: the registry only finds them.
class ManagedState {
 public:
  // Registers value under its type; false (and nothing changed) when a value
  // of that type is already registered.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>(std::move(value));
    return inserted;
  }

  // The value of type T, or nullptr when none is registered.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// One call as its body sees it: the state it asks for and its arguments. Every
// reader throws tarnbeck::Error (kind kInvalidInput) with the text the page is
// answered with; the router passes it on as it is.
class CommandCall {
 public:
  CommandCall(std::string name, nlohmann::json args, std::shared_ptr<const ManagedState> states,
              base::CancellationToken token);

  const std::string& name() const { return name_; }
  // Cancelled when the router shuts down; never for a sync call.
  const base::CancellationToken& token() const { return token_; }

  // The registered state of type T; fails with "state not managed for field
  // `state` on command `{}`. ..." when there is none. Bodies ask for it before
  // any argument, so a missing state is what such a call reports.
  template <class T>
  T& state() const {
    std::shared_ptr<T> value = states_->find<T>();
    if (!value) fail_state_not_managed();
    held_.push_back(value);
    return *value;
  }

  std::string text(std::string_view key) const { return required<std::string>(key); }
  std::optional<std::string> optional_text(std::string_view key) const {
    return optional<std::string>(key);
  }
  std::optional<std::int64_t> optional_integer(std::string_view key) const {
    return optional<std::int64_t>(key);
  }
  // A record read by its value reader: object or array form, its own texts
  // ("missing field `k`", ...) without a position. Any other type with a
  // value reader of its own (the vault's bytes) is read the same way.
  template <class R>
  R record(std::string_view key) const {
    return required<R>(key);
  }
  template <class R>
  std::optional<R> optional_record(std::string_view key) const {
    return optional<R>(key);
  }

 private:
  template <class T>
  T required(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr) {
      fail_arg(key, fmt::format("command {} missing required key {}", name_, key));
    }
    return read<T>(key, *v);
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }
  template <class T>
  T read(std::string_view key, const nlohmann::json& v) const {
    try {
      return base::json::from_value<T>(v);
    } catch (const Error& e) {
      fail_arg(key, e.message());
    }
  }
  const nlohmann::json* find(std::string_view key) const;
  [[noreturn]] void fail_arg(std::string_view key, std::string_view message) const;
  [[noreturn]] void fail_state_not_managed() const;

  std::string name_;
  nlohmann::json args_;
  std::shared_ptr<const ManagedState> states_;
  base::CancellationToken token_;
  // Keeps every state a body took alive for as long as the call.
  mutable std::vector<std::shared_ptr<void>> held_;
};

// A body gives its answer as JSON text, written by the records' own writers
// (they keep declaration order, which the page relies on), or throws.
using CommandBody = std::function<std::string(CommandCall&)>;

// The answer of a record, a list of records or any value the codec writes.
template <class T>
std::string answer(const T& value) {
  return base::json::to_text(value);
}
// The answer of a command whose result is nothing.
inline std::string answer_null() { return "null"; }

// The bodies of every command of one table, gathered before the router that
// serves them is made.
class CommandBodies {
 public:
  explicit CommandBodies(std::span<const CommandSpec> table = kCommands) : table_(table) {}

  // Registers the body of a command of the table. Throws for a name not in
  // the table or one that already has a body: both are mistakes in the code,
  // found the first time it runs.
  void add(std::string_view name, CommandBody body);

 private:
  friend class CommandRouter;
  std::span<const CommandSpec> table_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

class CommandRouter {
 public:
  // Throws when a name of the table has no body: like a second body, a
  // mistake found the first time the program starts.
  explicit CommandRouter(CommandBodies bodies);
  // Cancels the async commands still running and waits for them; each still
  // gives its answer.
  ~CommandRouter();
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  ManagedState& states() { return *states_; }

  // Cancels the async commands still running without waiting for them; each
  // still gives its answer. Those called afterwards start cancelled.
  void cancel() { tasks_.cancel(); }

  // Handles one call; args is the arguments' JSON text as it came from the
  // page, read with the strict parse. Sync commands are answered before this
  // returns, async ones later from their task.
  void dispatch(std::string_view name, std::string_view args, CommandResolver resolve);
  // The same with arguments already parsed.
  void dispatch_value(std::string_view name, nlohmann::json args, CommandResolver resolve);

 private:
  struct Entry {
    const CommandSpec* spec;
    CommandBody body;
  };
  // The entry of a table name (exact, case-sensitive), or nullptr.
  const Entry* find(std::string_view name) const;

  std::shared_ptr<ManagedState> states_;
  // Never changed once made, so calls from any thread read it unlocked.
  std::map<std::string, Entry, std::less<>> entries_;
  // Last, so that it goes first: no task outlives the bodies and states.
  base::TaskGroup tasks_;
};

}  // namespace tarnbeck::app
