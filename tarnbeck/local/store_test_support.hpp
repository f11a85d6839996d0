#pragma once

// Helpers shared by the local store's tests: a store on a real database file
// in a temp folder, with a registered workspace folder beside it.

#include <filesystem>
#include <string>

#include "tarnbeck/local/local_store.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local::testing {

// One integer a query gives, read through the store's own connection.
inline std::int64_t query_int(const LocalStore& store, const std::string& sql) {
  return store.connection([&](sqlite::Database& db) {
    auto stmt = db.prepare(sql);
    if (!stmt.step()) throw Error("no row for " + sql);
    return stmt.column_int64(0);
  });
}

inline std::string query_text(const LocalStore& store, const std::string& sql) {
  return store.connection([&](sqlite::Database& db) {
    auto stmt = db.prepare(sql);
    if (!stmt.step()) throw Error("no row for " + sql);
    return stmt.column_text(0);
  });
}

struct StoreFixture {
  tarnbeck::testing::TempDir dir{"tb-store"};
  std::filesystem::path db_path = dir.path() / "data" / "client.db";
  std::filesystem::path folder = dir.path() / "ws";
  LocalStore store = (std::filesystem::create_directories(folder), LocalStore::open(db_path));
  std::string workspace_id = store.add_workspace("Demo", folder.string()).summary.id;
};

}  // namespace tarnbeck::local::testing
