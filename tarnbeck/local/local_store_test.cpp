/*
 * Tests LocalStore's opening, sharing and integrity rules against real database files. It covers
 * folder and schema creation with rows kept across a reopen, and the error text for bad files and
 * paths. It also covers one connection shared by copies, foreign keys with cascading removal, and
 * the unique run sequence. The last test checks that the lock becomes unusable after a foreign
 * exception but not after an Error.
 */
#include "tarnbeck/local/local_store.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tarnbeck/local/store_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

namespace fs = std::filesystem;
using testing::query_int;
using testing::query_text;
using testing::StoreFixture;
using tarnbeck::testing::error_of;
using tarnbeck::testing::TempDir;

// Builds a user text message with an empty payload; content defaults to "hi".
protocol::ChatMessage message(std::string id, std::int64_t timestamp, std::string content = "hi") {
  return protocol::ChatMessage{std::move(id), "user", "text", std::move(content), "", timestamp};
}

TEST(LocalStoreTest, OpenCreatesFoldersAndSchemaAndReopenKeepsRows) {
  TempDir dir;
  // Both parent folders are missing, so open must create them.
  const fs::path db_path = dir.path() / "a" / "b" / "client.db";
  fs::create_directories(dir.path() / "ws");
  std::string id;
  {
    LocalStore store = LocalStore::open(db_path);
    EXPECT_EQ(query_text(store, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(store, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(store,
                        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('local_workspaces', "
                        "'local_messages', 'local_run_events', 'idx_local_messages_workspace', "
                        "'idx_local_events_run')"),
              5);
    id = store.add_workspace("Demo", (dir.path() / "ws").string()).summary.id;
    store.save_message(id, message("m1", 5));
  }

  // Reopening runs the schema batch again; its IF NOT EXISTS statements keep the earlier workspace
  // and message.
  LocalStore again = LocalStore::open(db_path);
  ASSERT_EQ(again.list_workspaces().size(), 1u);
  EXPECT_EQ(again.list_workspaces()[0].summary.id, id);
  EXPECT_EQ(again.messages(id), std::vector{message("m1", 5)});
}

TEST(LocalStoreTest, OpenFailuresCarrySqliteAndOsMessages) {
  TempDir dir;
  tarnbeck::testing::write_bytes(dir.path() / "junk.db", std::string(4096, 'x'));
  // 4096 bytes of 'x' are not a SQLite file, so the schema batch fails with SQLite's own message.
  EXPECT_EQ(error_of([&] { LocalStore::open(dir.path() / "junk.db"); }), "file is not a database");
  tarnbeck::testing::write_bytes(dir.path() / "file", "x");
  // A regular file in place of a parent folder makes folder creation fail, reported with the OS
  // text and code.
  EXPECT_EQ(error_of([&] { LocalStore::open(dir.path() / "file" / "client.db"); }),
            "Not a directory (os error 20)");
}

TEST(LocalStoreTest, CopiesShareOneConnection) {
  StoreFixture f;
  LocalStore copy = f.store;
  copy.save_message(f.workspace_id, message("m1", 1));
  EXPECT_EQ(f.store.messages(f.workspace_id).size(), 1u);
}

TEST(LocalStoreTest, ForeignKeysRefuseOrphansAndRemovalCascades) {
  StoreFixture f;
  // An id with no workspace row is refused by the foreign key on both tables.
  EXPECT_EQ(error_of([&] { f.store.save_message("local-0000000000000000", message("m1", 1)); }),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(error_of([&] {
              f.store.append({"local-0000000000000000", "r", "t"}, agent_core::RunFinished{false});
            }),
            "FOREIGN KEY constraint failed");
  // Neither refused write left a row behind.
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(*) FROM local_run_events"), 0);

  f.store.save_message(f.workspace_id, message("m1", 1));
  f.store.append({f.workspace_id, "r", "t"}, agent_core::RunFinished{false});
  tarnbeck::testing::write_bytes(f.folder / "keep.txt", "x");

  // The cascade removes the messages and events, while the folder and its file stay on disk.
  f.store.remove_workspace(f.workspace_id);
  EXPECT_EQ(f.store.workspace(f.workspace_id), std::nullopt);
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(*) FROM local_messages"), 0);
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(*) FROM local_run_events"), 0);
  EXPECT_TRUE(fs::exists(f.folder / "keep.txt"));
  // Removing what is not there is no failure.
  EXPECT_EQ(error_of([&] { f.store.remove_workspace(f.workspace_id); }), "");
}

TEST(LocalStoreTest, OneRowPerRunSequence) {
  StoreFixture f;
  // Each insert writes seq 0 of run r under a given id, so a second insert differs only in id and
  // only the UNIQUE(workspace_id, run_id, seq) rule can refuse it.
  auto insert = [&](const char* id) {
    f.store.connection([&](sqlite::Database& db) {
      db.prepare(
            "INSERT INTO local_run_events (id, workspace_id, run_id, turn_id, item_id, seq, "
            "schema_version, data, timestamp_ms) VALUES (?, ?, 'r', 't', NULL, 0, 2, '{}', 0)")
          .bind(1, id)
          .bind(2, f.workspace_id)
          .run();
    });
  };
  insert("e1");
  EXPECT_EQ(error_of([&] { insert("e2"); }),
            "UNIQUE constraint failed: local_run_events.workspace_id, local_run_events.run_id, "
            "local_run_events.seq");
}

TEST(LocalStoreTest, AFaultUnderTheLockBreaksItForGoodButErrorsDoNot) {
  StoreFixture f;
  // A not-found Error passes through the lock without breaking it, as the listing after it shows.
  EXPECT_EQ(error_of([&] { f.store.update_workspace_name("nope", "x"); }), "Local workspace not found");
  EXPECT_EQ(f.store.list_workspaces().size(), 1u);

  // std::runtime_error is not a tarnbeck Error, so it marks the shared state broken.
  EXPECT_THROW(f.store.connection([](sqlite::Database&) { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_EQ(error_of([&] { f.store.list_workspaces(); }), "Local database lock is unavailable");
  EXPECT_EQ(error_of([&] { f.store.save_message(f.workspace_id, message("m", 1)); }),
            "Local database lock is unavailable");
  // File work fails as well, because it first looks up the workspace under the broken lock.
  EXPECT_EQ(error_of([&] { f.store.list_files(f.workspace_id, ""); }), "Local database lock is unavailable");
}

}  // namespace
}  // namespace tarnbeck::local
