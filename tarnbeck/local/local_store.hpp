#pragma once

// The local store: one SQLite database holding the registered local
// workspaces, their chat messages and the run events of every local run.
// LocalStore is a shared handle; every copy reaches the same connection behind
// the same mutex, which serialises all use of it (SQLite runs in multi-thread
// mode, without a lock of its own).
//
//   LocalStore store = LocalStore::open(data_dir / "client.db");
//   LocalWorkspace ws = store.add_workspace("Demo", "/home/u/demo");
//   store.write_text_file(ws.summary.id, "notes.md", "# Notes\n");
//   RunStore& runs = store;  // the run loop's caller appends events through it

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarnbeck/agent_core/run_event.hpp"
#include "tarnbeck/agent_core/run_store.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/local/sqlite.hpp"
#include "tarnbeck/local/workspace_files.hpp"
#include "tarnbeck/protocol/conversation.hpp"
#include "tarnbeck/protocol/workspace.hpp"

namespace tarnbeck::local {

// One registered folder.
struct LocalWorkspace {
  protocol::WorkspaceSummary summary;  // emoji always absent
  std::filesystem::path path;          // canonical, as stored
  bool operator==(const LocalWorkspace&) const = default;
};

// A file read for the editor: the path as the caller gave it, which the page
// matches its tabs by, and its text.
struct LocalTextFile {
  std::string path;
  std::string content;
  bool operator==(const LocalTextFile&) const = default;
};

inline auto json_record(std::type_identity<LocalTextFile>) {
  namespace j = base::json;
  using R = LocalTextFile;
  return j::record<R>("LocalTextFile", j::required("path", &R::path), j::required("content", &R::content));
}

// The schema version of the run event envelopes this store writes.
inline constexpr std::uint16_t kRunEventSchemaVersion = 2;

class LocalStore final : public agent_core::RunStore {
 public:
  // Creates the file's parent folders, opens (or creates) the database and
  // runs the schema batch (foreign keys on, write-ahead log, the tables and
  // indexes when missing). Throws the I/O or SQLite error; the connection is
  // closed again when the batch fails.
  static LocalStore open(const std::filesystem::path& path);

  // Runs fn with the connection under the store's lock. An error of this
  // system's own (tarnbeck::Error) passes through and the lock is simply
  // released; any other exception leaves the connection in a state nobody
  // planned for, so the lock is marked broken and every later call fails with
  // "Local database lock is unavailable".
  template <class F>
  std::invoke_result_t<F, sqlite::Database&> connection(F&& fn) const {
    using R = std::invoke_result_t<F, sqlite::Database&>;
    if constexpr (std::is_void_v<R>) {
      locked([&](sqlite::Database& db) { fn(db); });
    } else {
      std::optional<R> result;
      locked([&](sqlite::Database& db) { result.emplace(fn(db)); });
      return std::move(*result);
    }
  }

  // Workspaces.

  // Registers the folder at `path` (resolved to its canonical form) under
  // `name`, trimmed. The same folder again, by any path, keeps its id,
  // created_at and agent mode and takes the new name and updated_at.
  LocalWorkspace add_workspace(std::string_view name, std::string_view path) const;
  // Most recently updated first.
  std::vector<LocalWorkspace> list_workspaces() const;
  std::optional<LocalWorkspace> workspace(std::string_view id) const;
  LocalWorkspace update_workspace_name(std::string_view id, std::string_view name) const;
  // Deletes the row with its messages and run events; the folder stays.
  // An unknown id is success.
  void remove_workspace(std::string_view id) const;

  // Files of a workspace's folder (see WorkspaceFolder). The lock is held
  // only for the workspace lookup, never during file work.

  std::vector<LocalFileEntry> list_files(std::string_view workspace_id, std::string_view relative) const;
  LocalTextFile read_text_file(std::string_view workspace_id, std::string_view relative) const;
  void write_text_file(std::string_view workspace_id, std::string_view relative, std::string_view content) const;
  void create_directory(std::string_view workspace_id, std::string_view relative) const;
  void rename_path(std::string_view workspace_id, std::string_view from, std::string_view to) const;
  void remove_path(std::string_view workspace_id, std::string_view relative) const;

  // Messages, run events and conversations.

  // Replaces a message with the same id whole.
  void save_message(std::string_view workspace_id, const protocol::ChatMessage& message) const;
  // In time order.
  std::vector<protocol::ChatMessage> messages(std::string_view workspace_id) const;
  // Sequences count 0, 1, 2, ... per workspace and run, without gaps, also
  // under concurrent appends.
  agent_core::AgentEventEnvelope append(const agent_core::RunKey& key,
                                        const agent_core::AgentRunEvent& event) override;
  // The messages, every run's status rebuilt from its events (runs in run-id
  // order) and all events in time order.
  protocol::ConversationResponse conversation(std::string_view workspace_id) const;

 private:
  struct Shared;
  explicit LocalStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void locked(const std::function<void(sqlite::Database&)>& fn) const;
  WorkspaceFolder folder_of(std::string_view workspace_id) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnbeck::local
