#include "tarnbeck/base/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::base {
namespace {

namespace fs = std::filesystem;
using tarnbeck::testing::names_in;
using tarnbeck::testing::read_bytes;
using tarnbeck::testing::TempDir;
using tarnbeck::testing::write_bytes;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndReportsAFailedClose) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);
    // Taking another descriptor closes the one held.
    moved = std::move(b);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
    // Handed over: no longer this owner's to close.
    EXPECT_EQ(moved.release(), fds[1]);
  }
  EXPECT_TRUE(is_open(fds[1]));

  UniqueFd closed_elsewhere(fds[1]);
  ASSERT_EQ(::close(fds[1]), 0);
  EXPECT_EQ(tarnbeck::testing::error_of([&] { closed_elsewhere.close(); }), "Bad file descriptor (os error 9)");
  EXPECT_FALSE(closed_elsewhere);
}

// More than one read's worth, so that a loop stopping early shows.
TEST(FileBytes, WriteAllAndReadAllMoveEveryByte) {
  TempDir dir("tb-file-io");
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const fs::path path = dir.path() / "f";
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    write_all(fd.get(), bytes);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_all(fd.get()), bytes);
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  // A limit stops the read once more than it is held, not at the end.
  const std::string head = read_all(fd.get(), 70000);
  EXPECT_GT(head.size(), 70000u);
  EXPECT_LT(head.size(), bytes.size());
  EXPECT_EQ(head, bytes.substr(0, head.size()));
}

TEST(AtomicWrite, ReplacesTheFileWholeAndNeverWritesThroughALink) {
  TempDir dir("tb-file-io");
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  write_bytes(folder / "notes", "old content that is longer");
  write_bytes(dir.path() / "outside", "outside");
  fs::create_symlink(dir.path() / "outside", folder / "link");

  AtomicWrite how;
  how.temp_name = ".notes.tmp";
  how.final_mode = 0600;
  EXPECT_TRUE(atomic_write(folder / "notes", "new", how));
  EXPECT_EQ(read_bytes(folder / "notes"), "new");
  // Exactly the bits asked for, whatever the creation mask took from 0666.
  EXPECT_EQ(fs::status(folder / "notes").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  how.temp_name = ".link.tmp";
  how.final_mode.reset();
  EXPECT_TRUE(atomic_write(folder / "link", "in place of the link", how));
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(read_bytes(folder / "link"), "in place of the link");
  EXPECT_EQ(read_bytes(dir.path() / "outside"), "outside");
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"link", "notes"}));

  // A temporary name already taken is never written through either.
  write_bytes(folder / ".busy", "someone else's");
  how.temp_name = ".busy";
  EXPECT_EQ(tarnbeck::testing::error_of([&] { atomic_write(folder / "notes", "x", how); }),
            "File exists (os error 17)");
  EXPECT_EQ(read_bytes(folder / ".busy"), "someone else's");
  EXPECT_EQ(read_bytes(folder / "notes"), "new");
}

// The write fails part way for real: a child process limited to files of 4
// bytes writes 40. The old file stays whole; the temporary file goes or
// stays as the caller asked.
TEST(AtomicWrite, AFailedWriteLeavesTheOldFileWhole) {
  for (bool remove_temp : {true, false}) {
    SCOPED_TRACE(remove_temp);
    TempDir dir("tb-file-io");
    const fs::path target = dir.path() / "state";
    write_bytes(target, "the old state");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{4, 4};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      AtomicWrite how;
      how.temp_name = "state.tmp";
      how.remove_temp_on_failure = remove_temp;
      how.error_context = "Could not save 'state'";
      std::string message = "no failure";
      try {
        atomic_write(target, std::string(40, 'n'), how);
      } catch (const Error& e) {
        message = e.message();
      }
      ssize_t ignored = ::write(report[1], message.data(), message.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(report[1]);
    UniqueFd from_child(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_all(from_child.get()), "Could not save 'state': File too large (os error 27)");
    EXPECT_EQ(read_bytes(target), "the old state");
    if (remove_temp) {
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state"});
    } else {
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"state", "state.tmp"}));
      EXPECT_EQ(read_bytes(dir.path() / "state.tmp"), "nnnn");
    }
  }
}

// Where a file must never be replaced (a key another process just wrote, a
// snapshot already set aside), the one already there wins.
TEST(AtomicWrite, NothingIsReplacedWhereReplacingIsRefused) {
  TempDir dir("tb-file-io");
  const fs::path key = dir.path() / "key";
  AtomicWrite how;
  how.temp_name = ".key.tmp";
  how.replace = false;
  // A file without a name until placed takes the name itself, refused alike.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed until placed" : "named from the start");
    how.unnamed_until_placed = unnamed;
    fs::remove(key);
    EXPECT_TRUE(atomic_write(key, "first", how));
    EXPECT_FALSE(atomic_write(key, "second", how));
    EXPECT_EQ(read_bytes(key), "first");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"key"});
  }

  write_bytes(dir.path() / "other", "other");
  EXPECT_FALSE(rename_no_replace(dir.path() / "other", key));
  EXPECT_EQ(read_bytes(key), "first");
  EXPECT_EQ(read_bytes(dir.path() / "other"), "other");

  const fs::path aside = set_aside(key, "key.unreadable-", ".old");
  EXPECT_EQ(aside.parent_path(), dir.path());
  const std::string name = aside.filename().string();
  ASSERT_EQ(name.size(), std::string("key.unreadable-.old").size() + 32) << name;
  EXPECT_TRUE(name.starts_with("key.unreadable-") && name.ends_with(".old")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), name.size() - 4) << name;
  EXPECT_EQ(read_bytes(aside), "first");
  EXPECT_FALSE(fs::exists(key));
  // Nothing left to set aside: the error, and nothing moved.
  EXPECT_EQ(tarnbeck::testing::error_of([&] { set_aside(key, "key.unreadable-", ".old"); }),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnbeck::base
