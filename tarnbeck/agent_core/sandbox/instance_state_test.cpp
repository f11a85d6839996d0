#include "tarnbeck/agent_core/sandbox/instance_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox {
namespace {

namespace fs = std::filesystem;

// Each test keeps its state folder in a fresh temp folder of its own; the
// folder itself does not exist until something is saved.
class InstanceStateTest : public ::testing::Test {
 protected:
  tarnbeck::testing::TempDir tmp_{"tb-state"};
  fs::path dir_ = tmp_.path() / "state";
};

TEST_F(InstanceStateTest, StateFileNamesFollowThePathHash) {
  // Without a folder of their own, callers share one private to this user.
  EXPECT_EQ(instance_state_dir(),
            fs::temp_directory_path() / fmt::format("tarnbeck-sandbox-state-{}", ::geteuid()));
  EXPECT_EQ(state_file_for(SandboxKind::docker, "/data/proj").parent_path(), instance_state_dir());

  fs::path file = state_file_for(SandboxKind::docker, "/data/proj", dir_);
  EXPECT_EQ(file.parent_path(), dir_);
  EXPECT_EQ(file.filename(), state_file_for(SandboxKind::docker, "/data/proj").filename());
  std::string name = file.filename().string();
  ASSERT_EQ(name.size(), std::string("docker-").size() + 16 + 5);
  EXPECT_EQ(name.substr(0, 7), "docker-");
  EXPECT_TRUE(std::all_of(name.begin() + 7, name.end() - 5, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  EXPECT_EQ(state_file_for(SandboxKind::docker, "/data/proj/", dir_), file);
  EXPECT_EQ(state_file_for(SandboxKind::docker, "/data//proj/.", dir_), file);
  EXPECT_NE(state_file_for(SandboxKind::docker, "/data/Proj", dir_), file);
  EXPECT_NE(state_file_for(SandboxKind::microsandbox, "/data/proj", dir_), file);
}

TEST_F(InstanceStateTest, SaveLoadAndList) {
  EXPECT_EQ(load_instance_state(SandboxKind::docker, "/data/proj", dir_), std::nullopt);
  EXPECT_TRUE(list_instance_states(dir_).empty());  // folder not there yet

  SandboxInstanceState state{SandboxKind::docker, "tarnbeck-docker-x", "/data/proj", 1700000000};
  save_instance_state(state, dir_);
  fs::path file = state_file_for(SandboxKind::docker, "/data/proj", dir_);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            R"({"backend":"docker","name":"tarnbeck-docker-x","workspace_root":"/data/proj","last_active_epoch_secs":1700000000})");

  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Written through a temporary file that is gone after the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  auto loaded = load_instance_state(SandboxKind::docker, "/data/proj/", dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->backend, state.backend);
  EXPECT_EQ(loaded->name, state.name);
  EXPECT_EQ(loaded->workspace_root, state.workspace_root);
  EXPECT_EQ(loaded->last_active_epoch_secs, state.last_active_epoch_secs);

  std::ofstream(dir_ / "broken.json") << "{";
  auto listed = list_instance_states(dir_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "tarnbeck-docker-x");
}

TEST_F(InstanceStateTest, BadFilesAreReportedNotFollowed) {
  fs::path file = state_file_for(SandboxKind::microsandbox, "/data/proj", dir_);
  save_instance_state({SandboxKind::microsandbox, "m", "/data/other", 1}, dir_);
  fs::remove(state_file_for(SandboxKind::microsandbox, "/data/other", dir_));

  std::ofstream(file) << R"({"backend":"microsandbox","name":"m","workspace_root":"/w"})";
  try {
    load_instance_state(SandboxKind::microsandbox, "/data/proj", dir_);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(fmt::format("Parse sandbox state '{}': ", file.string()), 0), 0u)
        << e.what();
  }

  // A link planted in place of the state file is refused, not read.
  fs::path secret = tmp_.path() / "secret.json";
  std::ofstream(secret) << R"({"backend":"docker","name":"s","workspace_root":"/w","last_active_epoch_secs":1})";
  fs::remove(file);
  fs::create_symlink(secret, file);
  try {
    load_instance_state(SandboxKind::microsandbox, "/data/proj", dir_);
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(fmt::format("Read sandbox state '{}': ", file.string()), 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(list_instance_states(dir_).empty());
}

TEST_F(InstanceStateTest, ForeignOrLinkedStateFolderIsNotUsed) {
  fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, dir_);
  EXPECT_THROW(save_instance_state({SandboxKind::docker, "d", "/p", 1}, dir_), Error);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(load_instance_state(SandboxKind::docker, "/p", dir_), std::nullopt);

  EXPECT_TRUE(list_instance_states(tmp_.path() / "missing").empty());

  // Our own folder, but one others could write into: what is in it may be
  // theirs, so it is not tidied up and used either.
  fs::path open = tmp_.path() / "open";
  fs::create_directory(open);
  std::ofstream(state_file_for(SandboxKind::docker, "/p", open))
      << R"({"backend":"docker","name":"planted","workspace_root":"/p","last_active_epoch_secs":1})";
  fs::permissions(open, fs::perms::all);
  EXPECT_THROW(save_instance_state({SandboxKind::docker, "d", "/p", 1}, open), Error);
  EXPECT_THROW(save_instance_link(tmp_.path(), open), Error);
  EXPECT_EQ(load_instance_state(SandboxKind::docker, "/p", open), std::nullopt);
  EXPECT_TRUE(list_instance_states(open).empty());
  EXPECT_EQ(fs::status(open).permissions(), fs::perms::all);

  // Only root can hand a folder to another user, so only root reaches the
  // owner check; root would otherwise read and write anyone's folder.
  if (::geteuid() == 0) {
    fs::path foreign = tmp_.path() / "foreign";
    fs::create_directory(foreign);
    std::ofstream(state_file_for(SandboxKind::docker, "/p", foreign))
        << R"({"backend":"docker","name":"f","workspace_root":"/p","last_active_epoch_secs":1})";
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_THROW(save_instance_state({SandboxKind::docker, "d", "/p", 1}, foreign), Error);
    EXPECT_EQ(load_instance_state(SandboxKind::docker, "/p", foreign), std::nullopt);
    EXPECT_TRUE(list_instance_states(foreign).empty());
  }
}

TEST(InstanceLinks, PointAtTheirFolderAndDanglingOnesAgeOut) {
  tarnbeck::testing::TempDir dir("tb-links");
  const fs::path a = dir.path() / "a b";
  const fs::path b = dir.path() / "c'd";
  fs::create_directories(a);
  fs::create_directories(b);
  const fs::path state = dir.path() / "state";

  save_instance_link(a, state);
  const fs::path link = instance_link_for(a, state);
  EXPECT_EQ(link.parent_path(), state);
  EXPECT_EQ(fs::read_symlink(link), a);
  // A link left pointing elsewhere is replaced; one already right is kept.
  fs::remove(link);
  fs::create_symlink(b, link);
  save_instance_link(a, state);
  EXPECT_EQ(fs::read_symlink(link), a);
  save_instance_link(a, state);
  EXPECT_EQ(fs::read_symlink(link), a);

  auto planted = [&](const std::string& tag, const fs::path& target, bool old) {
    fs::path p = state / fmt::format("link-test-{}-{}-{}", tag, ::getpid(), dir.path().filename().native());
    fs::create_symlink(target, p);
    if (old) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 24 * 3600, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    return p;
  };
  const fs::path old_dangling = planted("old-dangling", dir.path() / "gone", true);
  const fs::path young_dangling = planted("young-dangling", dir.path() / "gone", false);
  const fs::path old_live = planted("old-live", a, true);
  save_instance_link(b, state);  // a new link: the folder is tidied
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dangling)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(young_dangling)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(old_live)));
  EXPECT_EQ(fs::read_symlink(instance_link_for(b, state)), b);
}

}  // namespace
}  // namespace tarnbeck::agent_core::sandbox
