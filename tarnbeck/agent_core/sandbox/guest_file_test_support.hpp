#pragma once

// Test-only: one table of what the guest file programs must do, run against
// any backend that uses them (sh and python3 on the host, a real container).
// Each case works in a folder of its own inside one workspace, so a backend
// that keeps an instance per workspace needs only one.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/agent_core/sandbox/guest_files.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::sandbox::testing {

struct GuestFileCase {
  const char* name;
  // Lays out the case's host folder.
  std::function<void(const std::filesystem::path& host)> setup;
  // Acts through the backend on the case's folder, given as a tool path, and
  // describes what came back (see describe_listing and the failure text).
  std::function<std::string(const SandboxBackend& backend, const SandboxSpec& spec, const std::string& dir)> act;
  std::string expected;
  // Checks the host folder afterwards; empty when nothing is left to check.
  std::function<void(const std::filesystem::path& host)> after = nullptr;
};

// "a/,b.txt" for the listed entries below `dir_guest` (folders with "/"),
// then " truncated" when set.
inline std::string describe_listing(const DirectoryListing& listing, const std::string& dir_guest) {
  std::string out;
  for (const SandboxFileEntry& e : listing.entries) {
    if (!out.empty()) out += ',';
    std::string path = e.path;
    if (path.starts_with(dir_guest + "/")) path = path.substr(dir_guest.size() + 1);
    out += path + (e.is_dir ? "/" : "");
  }
  if (listing.truncated) out += " truncated";
  return out;
}

// The result of fn, or "error: <text> [<kind>]".
inline std::string outcome(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (const Error& e) {
    return "error: " + std::string(e.what()) + " [" + std::string(tarnbeck::error_kind_name(e.kind())) + "]";
  }
}

inline std::vector<GuestFileCase> guest_file_cases() {
  namespace fs = std::filesystem;
  using tarnbeck::testing::read_bytes;
  using tarnbeck::testing::write_bytes;
  static const base::CancellationToken token;
  auto list = [](bool recursive, std::optional<std::string> glob, std::size_t limit, std::string sub = "") {
    return [=](const SandboxBackend& b, const SandboxSpec& spec, const std::string& dir) {
      std::string target = sub.empty() ? dir : dir + "/" + sub;
      std::string guest = spec.guest_workspace + "/" + target;
      return outcome([&] { return describe_listing(b.list_directory(spec, target, recursive, glob, limit, token), guest); });
    };
  };
  auto read = [](std::string name, std::size_t limit) {
    return [=](const SandboxBackend& b, const SandboxSpec& spec, const std::string& dir) {
      return outcome([&] { return "read " + b.read_file_bytes(spec, dir + "/" + name, limit, token); });
    };
  };
  auto write = [](std::string name, std::string bytes, WriteMode mode) {
    return [=](const SandboxBackend& b, const SandboxSpec& spec, const std::string& dir) {
      return outcome([&] {
        b.write_file_bytes(spec, dir + "/" + name, bytes, mode, token);
        return std::string("written");
      });
    };
  };
  auto remove = [](std::string name) {
    return [=](const SandboxBackend& b, const SandboxSpec& spec, const std::string& dir) {
      return outcome([&] {
        b.delete_path(spec, dir + "/" + name, token);
        return std::string("deleted");
      });
    };
  };
  auto two_dirs_and_a_file = [](const fs::path& h) {
    write_bytes(h / "d1" / "x", "1");
    write_bytes(h / "d2" / "y", "2");
    write_bytes(h / "f.txt", "f");
  };
  auto folder_with_one_file = [](const fs::path& h) { write_bytes(h / "d" / "keep", "k"); };
  // Whatever the backend, a write aimed at a folder fails as the native
  // backend's does, and nothing lands inside the folder.
  const std::string kOntoFolder = "error: Is a directory (os error 21) [kInvalidInput]";
  auto only_the_file = [](const fs::path& h) {
    EXPECT_EQ(tarnbeck::testing::names_in(h / "d"), std::set<std::string>{"keep"});
    EXPECT_EQ(read_bytes(h / "d" / "keep"), "k");
  };
  auto content = [](const char* name, std::string expected) {
    return [=](const fs::path& h) { EXPECT_EQ(read_bytes(h / name), expected) << name; };
  };
  return {
      {"one level stops at the limit", two_dirs_and_a_file, list(false, std::nullopt, 2), "d1/,d2/ truncated"},
      {"a full list leaving a folder unentered is cut short", two_dirs_and_a_file, list(true, std::nullopt, 1),
       "d1/ truncated"},
      {".git is neither listed nor counted",
       [](const fs::path& h) {
         write_bytes(h / ".git" / "HEAD", "ref");
         write_bytes(h / "only.txt", "o");
       },
       list(true, std::nullopt, 1), "only.txt"},
      {"a folder holding only .git leaves nothing out",
       [](const fs::path& h) { write_bytes(h / "repo" / ".git" / "HEAD", "ref"); }, list(true, std::nullopt, 1),
       "repo/"},
      {"limit 0 of a full folder", two_dirs_and_a_file, list(true, std::nullopt, 0), " truncated"},
      {"a star pattern matches at any depth",
       [](const fs::path& h) {
         write_bytes(h / "a.py", "");
         write_bytes(h / "deep" / "er" / "b.py", "");
         write_bytes(h / "c.txt", "");
       },
       list(true, "*.py", 10), "deep/er/b.py,a.py"},
      {"a pattern is matched from the guest root",
       [](const fs::path& h) { write_bytes(h / "sub" / "x.txt", ""); }, list(true, "sub/*", 10, "sub"), ""},
      {"a dangling link is listed, not followed",
       [](const fs::path& h) {
         write_bytes(h / "real.txt", "r");
         fs::create_symlink("gone", h / "dangling");
       },
       list(true, std::nullopt, 10), "dangling,real.txt"},
      {"a link to an enclosing folder is not entered again",
       [](const fs::path& h) {
         write_bytes(h / "in" / "x", "");
         fs::create_symlink("..", h / "in" / "up");
       },
       list(true, std::nullopt, 10), "in/,in/up/,in/x"},
      {"a quote in a path and a pattern", [](const fs::path& h) { write_bytes(h / "it's" / "o'k.md", "q"); },
       list(true, "*'k.md", 10, "it's"), "o'k.md"},
      {"listing a file", [](const fs::path& h) { write_bytes(h / "f", ""); }, list(false, std::nullopt, 10, "f"),
       "error: Path is not a directory [kNotFound]"},
      {"reading an empty file", [](const fs::path& h) { write_bytes(h / "empty", ""); }, read("empty", 0), "read "},
      {"reading exactly the limit", [](const fs::path& h) { write_bytes(h / "f", std::string("\0\xff\n", 3)); },
       read("f", 3), std::string("read \0\xff\n", 8)},
      {"reading one byte past the limit", [](const fs::path& h) { write_bytes(h / "f", "four"); }, read("f", 3),
       "error: File is too large to read [kInvalidInput]"},
      {"reading a folder", [](const fs::path& h) { write_bytes(h / "d" / "x", ""); }, read("d", 10),
       "error: Path is not a file [kNotFound]"},
      {"reading a quoted name", [](const fs::path& h) { write_bytes(h / "it's", "quoted"); }, read("it's", 10),
       "read quoted"},
      {"deleting a missing path", nullptr, remove("missing"), "error: Path does not exist [kNotFound]"},
      {"deleting a folder takes its tree", [](const fs::path& h) { write_bytes(h / "d" / "e" / "f", ""); },
       remove("d"), "deleted", [](const fs::path& h) { EXPECT_FALSE(fs::exists(h / "d")); }},
      {"deleting a link leaves its target",
       [](const fs::path& h) {
         write_bytes(h / "target" / "keep", "k");
         fs::create_symlink("target", h / "link");
       },
       remove("link"), "deleted",
       [](const fs::path& h) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(h / "link")));
         EXPECT_TRUE(fs::exists(h / "target" / "keep"));
       }},
      {"deleting a dangling link", [](const fs::path& h) { fs::create_symlink("gone", h / "dangling"); },
       remove("dangling"), "deleted", [](const fs::path& h) { EXPECT_FALSE(fs::exists(fs::symlink_status(h / "dangling"))); }},
      {"appending to a missing file creates it", nullptr, write("new.txt", "app", WriteMode::Append), "written",
       content("new.txt", "app")},
      {"appending adds to the end", [](const fs::path& h) { write_bytes(h / "log", "one"); },
       write("log", "+two", WriteMode::Append), "written", content("log", "one+two")},
      {"creating over a file refuses and keeps it", [](const fs::path& h) { write_bytes(h / "f", "old"); },
       write("f", "new", WriteMode::Create), "error: File already exists [kInvalidInput]", content("f", "old")},
      {"overwriting into a folder not made yet", nullptr, write("a/b/c.bin", std::string("\0x", 2), WriteMode::Overwrite),
       "written", content("a/b/c.bin", std::string("\0x", 2))},
      {"writing a quoted name", nullptr, write("it's.txt", "q", WriteMode::Create), "written",
       content("it's.txt", "q")},
      {"overwriting a folder fails and leaves it as it was", folder_with_one_file,
       write("d", "x", WriteMode::Overwrite), kOntoFolder, only_the_file},
      {"a trailing slash names the same folder", folder_with_one_file, write("d/", "x", WriteMode::Overwrite),
       kOntoFolder, only_the_file},
      {"appending to a folder fails the same way", folder_with_one_file, write("d", "x", WriteMode::Append),
       kOntoFolder, only_the_file},
  };
}

// Runs every case in its own folder ("c<n>") of the workspace at `host_root`,
// and checks that no staging file is left on the state mount.
inline void run_guest_file_cases(const SandboxBackend& backend, const SandboxSpec& spec,
                                 const std::filesystem::path& host_root, const std::filesystem::path& state) {
  std::vector<GuestFileCase> cases = guest_file_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const GuestFileCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string dir = "c" + std::to_string(i);
    std::filesystem::path host = host_root / dir;
    std::filesystem::create_directories(host);
    if (c.setup) c.setup(host);
    EXPECT_EQ(c.act(backend, spec, dir), c.expected);
    if (c.after) c.after(host);
  }
  EXPECT_TRUE(!std::filesystem::exists(state / "sandbox-transfer") || std::filesystem::is_empty(state / "sandbox-transfer"));
}

// Counts what happens inside one host folder from now on: a file that was made
// and removed again still shows.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS & ~(IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) < 0)
      throw Error::last_os_error();
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The events queued so far; the kernel queues them as the change is made.
  int changes() const {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) ++count;
    }
    return count;
  }

 private:
  int fd_ = -1;
};

// A guest that puts a link to a host folder where the staging folder belongs,
// before a write or while its command runs. The host must never create, leave
// or remove anything through that link, and must not leave its staged file
// behind in a folder the guest moved aside.
//
// `arm_next_command(sh)` makes the guest run `sh` once, at the start of the
// next command, as a process left running in the guest would act.
inline void run_staging_link_attacks(const SandboxBackend& backend, const SandboxSpec& spec,
                                     const std::filesystem::path& host_root, const std::filesystem::path& state,
                                     const std::function<void(const std::string& sh)>& arm_next_command) {
  namespace fs = std::filesystem;
  static const base::CancellationToken token;
  fs::path outside = host_root.parent_path() / "outside";
  fs::create_directories(outside);
  std::string link_to_outside = "ln -s " + shell_quote(outside.native()) + " /state/sandbox-transfer";
  auto in_guest = [&](const std::string& sh) {
    RunResult r = backend.run_command(spec, RunRequest{sh, 30, 4096, std::nullopt});
    ASSERT_EQ(r.code, 0) << sh << ": " << r.stderr_text;
  };
  {
    SCOPED_TRACE("a link planted before the write, swapped back for a folder while it runs");
    in_guest("rm -rf /state/sandbox-transfer && " + link_to_outside);
    arm_next_command("rm -f /state/sandbox-transfer; mkdir /state/sandbox-transfer");
    FolderWatch watch(outside);
    std::optional<tarnbeck::testing::Failure> failure = tarnbeck::testing::failure_of(
        [&] { backend.write_file_bytes(spec, "staged.txt", "caller's bytes", WriteMode::Overwrite, token); });
    EXPECT_EQ(failure, (tarnbeck::testing::Failure{"Sandbox staging folder '/state/sandbox-transfer' is a link",
                                                   ErrorKind::kInvalidInput}));
    EXPECT_EQ(watch.changes(), 0);
    EXPECT_EQ(tarnbeck::testing::names_in(outside), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(host_root / "staged.txt"));
  }
  {
    SCOPED_TRACE("the staging folder moved aside for a link while the write runs");
    in_guest("rm -rf /state/sandbox-transfer && mkdir /state/sandbox-transfer");
    arm_next_command("mv /state/sandbox-transfer /state/moved-aside && " + link_to_outside);
    FolderWatch watch(outside);
    // The guest's copy finds nothing through the link; what matters is what
    // the host does around it.
    EXPECT_TRUE(tarnbeck::testing::failure_of(
        [&] { backend.write_file_bytes(spec, "staged.txt", "caller's bytes", WriteMode::Overwrite, token); }));
    EXPECT_EQ(watch.changes(), 0);
    EXPECT_EQ(tarnbeck::testing::names_in(outside), std::set<std::string>{});
    ASSERT_TRUE(fs::is_directory(state / "moved-aside"));
    EXPECT_EQ(tarnbeck::testing::names_in(state / "moved-aside"), std::set<std::string>{});
  }
  in_guest("rm -rf /state/sandbox-transfer /state/moved-aside");
  std::error_code ec;
  fs::remove_all(outside, ec);
}

}  // namespace tarnbeck::agent_core::sandbox::testing
