/*
 * Opens the local SQLite database, creating its parent folders and schema, and keeps the
 * connection in state that all LocalStore copies share behind one mutex. locked is the gate
 * through which the connection is used: it refuses work once the state is broken, and it breaks
 * the state when any exception other than a tarnbeck Error escapes under the lock. The folder
 * operations resolve the workspace first. They then give the relative path to a WorkspaceFolder
 * built from the stored folder path.
 */
#include "tarnbeck/local/local_store.hpp"

#include <mutex>
#include <system_error>

namespace tarnbeck::local {

namespace fs = std::filesystem;

namespace {

// Every statement is "IF NOT EXISTS", so opening an existing database leaves
// its tables and rows as they are.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS local_workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  agent_mode TEXT NOT NULL DEFAULT 'execute',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_messages (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES local_workspaces(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '',
  timestamp INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_run_events (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES local_workspaces(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  item_id TEXT,
  seq INTEGER NOT NULL,
  schema_version INTEGER NOT NULL,
  data TEXT NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  UNIQUE(workspace_id, run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_local_messages_workspace ON local_messages(workspace_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_local_events_run ON local_run_events(workspace_id, run_id, seq);
)sql";

}  // namespace

// Shared by every copy of a LocalStore. Nothing here clears broken, so once it is set it stays set
// for the life of this state.
struct LocalStore::Shared {
  explicit Shared(sqlite::Database database) : db(std::move(database)) {}
  std::mutex mutex;
  bool broken = false;  // guarded by mutex
  sqlite::Database db;
};

LocalStore LocalStore::open(const fs::path& path) {
  if (path.has_parent_path()) {
    // create_directories reports failure through ec rather than by throwing, and the OS code
    // becomes this system's Error; a bare file name skips folder creation.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error::from_os(ec.value());
  }
  // The database's destructor closes the connection when the batch throws.
  sqlite::Database db = sqlite::Database::open(path.string());
  db.exec(kSchema);
  // A second process on the same file (another window, a crashed one's
  // leftovers being checkpointed) waits its turn rather than failing at once.
  db.exec("PRAGMA busy_timeout = 5000;");
  // The connection moves into new shared state; copies of the returned handle all use it.
  return LocalStore(std::make_shared<Shared>(std::move(db)));
}

void LocalStore::locked(const std::function<void(sqlite::Database&)>& fn) const {
  // The broken flag is checked only after the lock is taken, so it is read under the lock.
  std::lock_guard lock(shared_->mutex);
  if (shared_->broken) throw Error("Local database lock is unavailable");
  try {
    fn(shared_->db);
  } catch (const Error&) {
    throw;
  } catch (...) {
    shared_->broken = true;
    throw;
  }
}

// The lookup holds the lock only while it reads the row; an unknown id throws a not-found Error,
// which leaves the lock usable.
WorkspaceFolder LocalStore::folder_of(std::string_view workspace_id) const {
  std::optional<LocalWorkspace> ws = workspace(workspace_id);
  if (!ws) throw Error("Local workspace not found", ErrorKind::kNotFound);
  return WorkspaceFolder(ws->path);
}

// Each file method resolves the folder first, so an unknown workspace fails before any file is
// touched.
std::vector<LocalFileEntry> LocalStore::list_files(std::string_view workspace_id, std::string_view relative) const {
  return folder_of(workspace_id).list(relative);
}

LocalTextFile LocalStore::read_text_file(std::string_view workspace_id, std::string_view relative) const {
  return LocalTextFile{std::string(relative), folder_of(workspace_id).read_text(relative)};
}

void LocalStore::write_text_file(std::string_view workspace_id, std::string_view relative,
                                 std::string_view content) const {
  folder_of(workspace_id).write_text(relative, content);
}

void LocalStore::create_directory(std::string_view workspace_id, std::string_view relative) const {
  folder_of(workspace_id).create_directory(relative);
}

void LocalStore::rename_path(std::string_view workspace_id, std::string_view from, std::string_view to) const {
  folder_of(workspace_id).rename(from, to);
}

void LocalStore::remove_path(std::string_view workspace_id, std::string_view relative) const {
  folder_of(workspace_id).remove(relative);
}

}  // namespace tarnbeck::local
