/*
 * Keeps registered local workspace folders in the local_workspaces SQLite table through
 * LocalStore's connection. add_workspace canonicalises the given path with realpath and requires a
 * directory. It then upserts a row whose id is the one already stored for that path, or one
 * derived from the canonical path, keeping an existing row's agent_mode and created_at. The other
 * methods read, list, rename and delete rows by id. All reads share one SELECT column order, which
 * workspace_from_row maps onto LocalWorkspace.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/text.hpp"
#include "tarnbeck/base/time.hpp"
#include "tarnbeck/local/local_store.hpp"

namespace tarnbeck::local {

namespace {

// workspace_from_row reads columns by index, so the order here must stay in step with it.
constexpr const char* kSelectWorkspace =
    "SELECT id, name, path, agent_mode, created_at, updated_at FROM local_workspaces";

LocalWorkspace workspace_from_row(const sqlite::Statement& row) {
  LocalWorkspace ws;
  ws.summary.id = row.column_text(0);
  ws.summary.name = row.column_text(1);
  ws.path = row.column_text(2);
  ws.summary.agent_mode = row.column_text(3);
  ws.summary.created_at = row.column_text(4);
  ws.summary.updated_at = row.column_text(5);
  return ws;
}

// Yields nullopt when no row has this id; otherwise it reads only the first row.
std::optional<LocalWorkspace> find_workspace(sqlite::Database& db, std::string_view id) {
  auto stmt = db.prepare(std::string(kSelectWorkspace) + " WHERE id = ?");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return workspace_from_row(stmt);
}

}  // namespace

LocalWorkspace LocalStore::add_workspace(std::string_view name, std::string_view path) const {
  std::string given(path);
  // A NUL byte would end the path early, and the prefix would be registered.
  if (given.find('\0') != std::string::npos) {
    throw Error("Open local workspace " + given, Error::from_os(EINVAL));
  }
  // With nullptr, realpath allocates the result, which must be freed. It follows symlinks and
  // drops "." and "..", so "link-to-a/." and "a" give the same canonical text. On failure errno
  // carries the cause; a missing folder surfaces as kNotFound.
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) {
    throw Error("Open local workspace " + given, Error::last_os_error());
  }
  std::string canonical(resolved);
  ::free(resolved);
  struct stat st {};
  // realpath also succeeds for regular files, so the directory check is separate. A path that stat
  // cannot reach here is refused the same way.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Error("Local workspace path is not a directory", ErrorKind::kInvalidInput);
  }

  // add accepts a name that trims to empty and stores it as "", unlike update_workspace_name.
  std::string trimmed(base::trim(name));
  std::string now = base::now_rfc3339();
  return connection([&](sqlite::Database& db) {
    // The path is stored and matched as its own bytes: two folders whose
    // names differ only in bytes that are not UTF-8 would otherwise share
    // one row, and the stored path could name no folder at all.
    sqlite::Transaction tx(db);
    std::string id;
    {
      auto stmt = db.prepare("SELECT id FROM local_workspaces WHERE path = ?");
      stmt.bind(1, canonical);
      // An existing row for this path keeps the id it already has; only a path new to the table
      // gets an id derived from its canonical bytes.
      id = stmt.step() ? stmt.column_text(0) : base::local_workspace_id(canonical);
    }
    // On conflict only name, path and updated_at change. agent_mode ('execute' on first insert)
    // and created_at therefore survive a re-add. A new row gets the same now in both time columns.
    db.prepare(
          "INSERT INTO local_workspaces (id, name, path, agent_mode, created_at, updated_at) "
          "VALUES (?, ?, ?, 'execute', ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, path = excluded.path, "
          "updated_at = excluded.updated_at")
        .bind(1, id)
        .bind(2, trimmed)
        .bind(3, canonical)
        .bind(4, now)
        .bind(5, now)
        .run();
    // The row is read back inside the transaction, so the caller gets the values as stored,
    // including a kept agent_mode.
    std::optional<LocalWorkspace> saved = find_workspace(db, id);
    if (!saved) throw Error("Local workspace was not saved");
    tx.commit();
    return std::move(*saved);
  });
}

std::vector<LocalWorkspace> LocalStore::list_workspaces() const {
  return connection([&](sqlite::Database& db) {
    // Sorted by the stored updated_at text, newest first, so the last folder added or renamed
    // comes first.
    auto stmt = db.prepare(std::string(kSelectWorkspace) + " ORDER BY updated_at DESC");
    std::vector<LocalWorkspace> out;
    while (stmt.step()) out.push_back(workspace_from_row(stmt));
    return out;
  });
}

std::optional<LocalWorkspace> LocalStore::workspace(std::string_view id) const {
  return connection([&](sqlite::Database& db) { return find_workspace(db, id); });
}

LocalWorkspace LocalStore::update_workspace_name(std::string_view id, std::string_view name) const {
  std::string trimmed(base::trim(name));
  // A blank name is refused before any database access.
  if (trimmed.empty()) throw Error("Local workspace name is required", ErrorKind::kInvalidInput);
  std::string now = base::now_rfc3339();
  std::optional<LocalWorkspace> updated = connection([&](sqlite::Database& db) {
    // An unknown id changes no row; find_workspace then yields nullopt, which becomes kNotFound
    // below.
    db.prepare("UPDATE local_workspaces SET name = ?, updated_at = ? WHERE id = ?")
        .bind(1, trimmed)
        .bind(2, now)
        .bind(3, id)
        .run();
    return find_workspace(db, id);
  });
  if (!updated) throw Error("Local workspace not found", ErrorKind::kNotFound);
  return std::move(*updated);
}

void LocalStore::remove_workspace(std::string_view id) const {
  connection([&](sqlite::Database& db) {
    // Deleting an unknown id affects no row and raises no error.
    db.prepare("DELETE FROM local_workspaces WHERE id = ?").bind(1, id).run();
  });
}

}  // namespace tarnbeck::local
