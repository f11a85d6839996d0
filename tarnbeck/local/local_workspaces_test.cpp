/*
 * Tests workspace ids and LocalStore's workspace rows. The ids are checked against fixed expected
 * values. Other cases re-add one folder by another path, keep apart folders whose names are not
 * UTF-8, and check the refusals and that none of them writes a row. Each test opens a fresh
 * client.db in its own TempDir.
 */
#include <gtest/gtest.h>

#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/local/local_store.hpp"
#include "tarnbeck/local/store_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

namespace fs = std::filesystem;
using tarnbeck::testing::Failure;
using tarnbeck::testing::failure_of;
using tarnbeck::testing::TempDir;

// The expected path is canonicalised the same way add_workspace stores it, resolving any symlink
// within the temporary directory itself.
fs::path real(const fs::path& p) { return fs::canonical(p); }

// Expected values from an independent SipHash-1-3 over the components and
// their length counter.
TEST(LocalWorkspaceIdTest, HashesTheCanonicalPathsOwnBytes) {
  // The three café cases differ only in their final bytes, and each must hash to its own id; the
  // id depends on bytes, not on decoded text.
  const struct {
    std::string path;
    std::string id;
  } cases[] = {
      {"/private/tmp/demo", "local-3d35d2e1e62ae528"},
      {"/", "local-bd60acb658c79e45"},
      {"/home/u/ws", "local-5f55d71582e6b195"},
      {"/home/u/ws2", "local-013c1570309507f1"},
      {"/tmp/caf\xc3\xa9", "local-b5e1cf965952a622"},
      // The raw byte, not its lossy text: these two must not collide.
      {"/tmp/caf\xe9", "local-9242caa1a7c1a228"},
      {"/tmp/caf\xef\xbf\xbd", "local-10e7bddccbc887c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::local_workspace_id(c.path), c.id) << c.path;
}

TEST(LocalWorkspacesTest, AddingTheSameFolderAgainKeepsItsIdentityAndMovesItFirst) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  // The symlink gives a second spelling of folder a, which must lead back to the same row.
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link-to-a");
  LocalStore store = LocalStore::open(dir.path() / "client.db");

  // The first add trims the name, sets agent_mode to "execute", leaves emoji unset, and gives
  // equal created_at and updated_at.
  LocalWorkspace first = store.add_workspace("  First  ", (dir.path() / "a").string());
  EXPECT_EQ(first.summary.id, base::local_workspace_id(real(dir.path() / "a").native()));
  EXPECT_EQ(first.summary.name, "First");
  EXPECT_EQ(first.summary.agent_mode, "execute");
  EXPECT_EQ(first.summary.emoji, std::nullopt);
  EXPECT_EQ(first.summary.created_at, first.summary.updated_at);
  EXPECT_EQ(first.path, real(dir.path() / "a"));
  LocalWorkspace other = store.add_workspace("B", (dir.path() / "b").string());
  // A mode set by someone else survives the next add.
  store.connection([&](sqlite::Database& db) {
    db.prepare("UPDATE local_workspaces SET agent_mode = 'plan' WHERE id = ?").bind(1, first.summary.id).run();
  });

  // The name is padded with an ideographic space, which trim removes. The path goes through the
  // link plus ".", and it canonicalises to folder a.
  LocalWorkspace again = store.add_workspace("\u3000Second ", (dir.path() / "link-to-a/.").string());
  EXPECT_EQ(again.summary.id, first.summary.id);
  EXPECT_EQ(again.summary.name, "Second");
  EXPECT_EQ(again.summary.created_at, first.summary.created_at);
  // The re-add moves updated_at forward but keeps created_at. That is what puts this row ahead of
  // "B" in the listing below.
  EXPECT_GT(again.summary.updated_at, first.summary.updated_at);
  EXPECT_EQ(again.summary.agent_mode, "plan");
  EXPECT_EQ(again.path, first.path);

  std::vector<LocalWorkspace> listed = store.list_workspaces();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], again);
  EXPECT_EQ(listed[1], other);
  EXPECT_EQ(store.workspace(first.summary.id), again);
  // An id with no row gives nullopt rather than an error.
  EXPECT_EQ(store.workspace("local-0000000000000000"), std::nullopt);

  // A rename also refreshes updated_at, so "Renamed" moves to the front of the listing.
  LocalWorkspace renamed = store.update_workspace_name(other.summary.id, " Renamed ");
  EXPECT_EQ(renamed.summary.name, "Renamed");
  EXPECT_EQ(store.list_workspaces()[0], renamed);
}

TEST(LocalWorkspacesTest, FoldersWhoseNamesAreNotUtf8StayApartAndUsable) {
  TempDir dir;
  // The two folder names differ only in one final byte, and neither name is valid UTF-8.
  const fs::path e9 = dir.path() / "caf\xe9";
  const fs::path ea = dir.path() / "caf\xea";
  fs::create_directories(e9);
  fs::create_directories(ea);
  LocalStore store = LocalStore::open(dir.path() / "client.db");

  LocalWorkspace one = store.add_workspace("one", e9.string());
  LocalWorkspace two = store.add_workspace("two", ea.string());
  EXPECT_NE(one.summary.id, two.summary.id);
  EXPECT_EQ(one.summary.id, base::local_workspace_id(real(e9).native()));
  EXPECT_EQ(store.list_workspaces().size(), 2u);
  // Writing through the id reaches the real folder, which shows that the stored path's bytes still
  // name it.
  store.write_text_file(one.summary.id, "x.txt", "in one");
  EXPECT_EQ(tarnbeck::testing::read_bytes(e9 / "x.txt"), "in one");
}

TEST(LocalWorkspacesTest, RefusalsTable) {
  TempDir dir;
  fs::create_directories(dir.path() / "ws");
  tarnbeck::testing::write_bytes(dir.path() / "file.txt", "x");
  LocalStore store = LocalStore::open(dir.path() / "client.db");
  const std::string missing = (dir.path() / "missing").string();
  // A blank name is accepted on add and stored as "". The rename cases below use this id.
  const std::string id = store.add_workspace("   ", (dir.path() / "ws").string()).summary.id;
  EXPECT_EQ(store.workspace(id)->summary.name, "");

  const struct {
    const char* what;
    std::function<void()> call;
    Failure failure;
  } cases[] = {
      {"missing folder", [&] { store.add_workspace("x", missing); },
       {"Open local workspace " + missing, ErrorKind::kNotFound}},
      {"regular file", [&] { store.add_workspace("x", (dir.path() / "file.txt").string()); },
       {"Local workspace path is not a directory", ErrorKind::kInvalidInput}},
      {"NUL in path", [&] { store.add_workspace("x", std::string("/tmp\0/x", 7)); },
       // The display text ends where the path's NUL stands; /tmp is not added.
       {"Open local workspace /tmp", ErrorKind::kInvalidInput}},
      {"blank rename", [&] { store.update_workspace_name(id, " \t\n"); },
       {"Local workspace name is required", ErrorKind::kInvalidInput}},
      {"rename unknown", [&] { store.update_workspace_name("local-0000000000000000", "x"); },
       {"Local workspace not found", ErrorKind::kNotFound}},
  };
  // After every refusal there is still exactly one workspace and its name is still "", so no
  // refusal wrote or renamed a row.
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.call), c.failure) << c.what;
  EXPECT_EQ(store.list_workspaces().size(), 1u);
  EXPECT_EQ(store.workspace(id)->summary.name, "");
}

}  // namespace
}  // namespace tarnbeck::local
