/*
 * Tests path resolution and every WorkspaceFolder operation against a fixture holding links that
 * stay inside, lead outside, dangle, or reach a sibling whose name begins with the workspace's
 * own. Each case checks either the result or the exact failure text and kind, and the escape cases
 * also check that nothing under the outside folder changed. Saves run in forked children, one
 * under a file size limit and the others stopped at each save step and then killed or resumed,
 * while the parent checks which content survives. A resolve hook that swaps a folder for a link
 * after the check shows that each operation refuses at the point of use.
 */
#include "tarnbeck/local/workspace_files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarnbeck/local/store_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

namespace fs = std::filesystem;
using tarnbeck::testing::Failure;
using tarnbeck::testing::failure_of;
using tarnbeck::testing::read_bytes;
using tarnbeck::testing::TempDir;
using tarnbeck::testing::write_bytes;

// Every escape case expects this failure, whether the path leaves by name (absolute, "..") or by
// where a link leads.
const Failure kLeaves{"Local path cannot leave the workspace", ErrorKind::kInvalidInput};
// Expected whenever a path that has to be resolved does not exist, including a missing parent when
// only the parent is resolved.
const Failure kNoEntry{"No such file or directory (os error 2)", ErrorKind::kNotFound};

// A workspace "ws" with a sibling "outside" and a sibling "ws2" whose name
// starts with the workspace's own, and links from inside to all of them.
struct Folders {
  // Declared first because members are initialised in declaration order, so ws and outside below
  // can already use dir.path().
  TempDir dir{"tb-files"};
  fs::path ws = dir.path() / "ws";
  fs::path outside = dir.path() / "outside";

  // Every file and link lives under the TempDir, so each test gets a fresh tree that is gone when
  // the fixture is destroyed.
  Folders() {
    write_bytes(ws / "README.md", "readme");
    write_bytes(ws / "src" / "main.rs", "fn main() {}\n");
    write_bytes(outside / "secret.txt", "secret");
    write_bytes(dir.path() / "ws2" / "x.txt", "ws2");
    // A relative link target is taken from the link's own folder, so "../outside" from ws reaches
    // the sibling folder.
    fs::create_directory_symlink("../outside", ws / "link-out-dir");
    fs::create_directory_symlink("../ws2", ws / "link-ws2");
    // The one link that stays inside; operations that follow links are expected to accept it.
    fs::create_symlink("src/main.rs", ws / "link-in");
    // Its target does not exist, so a write that followed it would create a new file outside the
    // workspace.
    fs::create_symlink("../outside/new.txt", ws / "dangling-out");
  }

  // Everything under `outside`, to show that nothing there changed.
  std::vector<std::string> outside_names() const {
    // Only file names are collected; comparing the list before and after an operation shows that
    // nothing was added there or removed.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().filename());
    // Sorted so that the comparison does not depend on the order in which the iterator visits
    // entries.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each row resolves `relative` against ws and expects either a path inside the canonical root or
// an exact failure.
TEST(ResolveWorkspacePathTest, Table) {
  Folders f;
  // The resolver returns paths inside the canonical form of the folder, so the expected paths are
  // built from it as well.
  const fs::path root = fs::canonical(f.ws);
  // `failure` is read only when `resolved` is nullopt. "new/.." and "a/../b" would land inside,
  // but ".." is refused by name. "dangling-out" without must_exist gives the link itself, because
  // the last component is taken as written. "missing/x" fails as not found because its parent is
  // still resolved.
  const struct {
    std::string relative;
    bool must_exist;
    std::optional<fs::path> resolved;  // nullopt: fails with `failure`
    Failure failure{};
  } cases[] = {
      {"", true, root},
      {".", false, root},
      {"", false, root},
      {"src/", false, root / "src"},  // "a/" names a: there is no empty last name
      {"./src//main.rs", true, root / "src" / "main.rs"},
      {"link-in", true, root / "src" / "main.rs"},
      {"dangling-out", false, root / "dangling-out"},
      {"new/..", false, std::nullopt, kLeaves},
      {"a/../b", false, std::nullopt, kLeaves},
      {"../x", false, std::nullopt, kLeaves},
      // A join would give the absolute path itself.
      {(f.outside / "secret.txt").string(), true, std::nullopt, kLeaves},
      {"link-out-dir/secret.txt", true, std::nullopt, kLeaves},
      {"link-out-dir/new.txt", false, std::nullopt, kLeaves},
      {"link-out-dir", true, std::nullopt, kLeaves},
      // "/.../ws2/x.txt" starts with the text "/.../ws" but not with its components.
      {"link-ws2/x.txt", true, std::nullopt, kLeaves},
      {"missing", true, std::nullopt, kNoEntry},
      {"missing/x", false, std::nullopt, kNoEntry},
      {std::string("src\0/x", 6), false, std::nullopt, {"Invalid local path", ErrorKind::kInvalidInput}},
  };
  // failure_of runs the call and returns the failure, or nullopt if it returned. The relative text
  // is streamed so that a failing row can be identified.
  for (const auto& c : cases) {
    std::optional<fs::path> got;
    auto failure = failure_of([&] { got = resolve_workspace_path(f.ws, c.relative, c.must_exist); });
    if (c.resolved) {
      EXPECT_EQ(failure, std::nullopt) << c.relative;
      EXPECT_EQ(got, c.resolved) << c.relative;
    } else {
      EXPECT_EQ(failure, c.failure) << c.relative;
    }
  }
  // With "/" as the folder and "" as the path there is no last component to take, so this fails as
  // invalid rather than as a way out.
  EXPECT_EQ(failure_of([] { resolve_workspace_path("/", "", false); }),
            (Failure{"Invalid local path", ErrorKind::kInvalidInput}));
}

// Names are chosen so that byte order differs from case-insensitive order, and two hidden names, a
// nested file and a link to a folder are included to show how each is treated.
TEST(WorkspaceFolderTest, ListsOneLevelFoldersFirstInByteOrder) {
  TempDir dir;
  // "src/main.rs" also creates src, and its hidden sibling must not show up when src is listed.
  for (const char* name : {"b.txt", "A.txt", "a", "a.txt", "B", ".env", "src/main.rs", "src/.hidden"}) {
    write_bytes(dir.path() / name, "12345");
  }
  for (const char* name : {"Docs", ".git", "src/nested"}) fs::create_directories(dir.path() / name);
  fs::create_directory_symlink("Docs", dir.path() / "docs-link");
  WorkspaceFolder folder(dir.path());

  std::vector<std::pair<std::string, bool>> top;
  for (const LocalFileEntry& e : folder.list("")) {
    // At the top level the relative path of an entry is just its name.
    EXPECT_EQ(e.path, e.name);
    top.emplace_back(e.name, e.is_dir);
  }
  // Folders come first, then names by byte: upper case ('A', 'B') sorts before lower case, "a"
  // sorts before "a.txt" as its prefix, and docs-link counts as a file even though it points at a
  // folder. ".env" and ".git" are left out.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Docs", true}, {"src", true}, {"A.txt", false}, {"B", false}, {"a", false},
      {"a.txt", false}, {"b.txt", false}, {"docs-link", false}};
  EXPECT_EQ(top, expected);

  // The size of a folder entry depends on the file system, so it is read from stat rather than
  // written as a constant.
  struct stat nested {};
  ASSERT_EQ(::stat((dir.path() / "src" / "nested").c_str(), &nested), 0);
  // "./src/" is normalised, so paths come out as "src/…". The nested folder comes before main.rs,
  // and .hidden is left out.
  EXPECT_EQ(folder.list("./src/"),
            (std::vector<LocalFileEntry>{{"nested", "src/nested", true, static_cast<std::uint64_t>(nested.st_size)},
                                         {"main.rs", "src/main.rs", false, 5}}));
  EXPECT_EQ(folder.list("Docs"), std::vector<LocalFileEntry>{});
  // Listing a regular file is refused with an invalid-input error, not treated as a listing of one
  // entry.
  EXPECT_EQ(failure_of([&] { folder.list("a.txt"); }),
            (Failure{"Local path is not a directory", ErrorKind::kInvalidInput}));
}

// The editor limit is inclusive: a file of exactly kMaxEditorFileBytes is read, and a file one
// byte longer is refused.
TEST(WorkspaceFolderTest, ReadsTextWithinTheEditorLimit) {
  Folders f;
  write_bytes(f.ws / "exact.txt", std::string(kMaxEditorFileBytes, 'a'));
  write_bytes(f.ws / "over.txt", std::string(kMaxEditorFileBytes + 1, 'a'));
  // Bytes that the reader must refuse as text rather than return.
  write_bytes(f.ws / "image.png", "\x89PNG\r\n\x1a\n\xff");
  WorkspaceFolder folder(f.ws);

  EXPECT_EQ(folder.read_text("exact.txt").size(), kMaxEditorFileBytes);
  // A link that points inside the workspace is followed to the file's content.
  EXPECT_EQ(folder.read_text("link-in"), "fn main() {}\n");
  const struct {
    const char* relative;
    Failure failure;
  } refused[] = {
      {"over.txt", {"File exceeds the 2 MB editor limit", ErrorKind::kInvalidInput}},
      {"image.png", {"File is not valid UTF-8 text", ErrorKind::kInvalidInput}},
      {"src", {"Local path is not a file", ErrorKind::kInvalidInput}},
      {"", {"Local path is not a file", ErrorKind::kInvalidInput}},
      {"missing.txt", kNoEntry},
      {"link-out-dir/secret.txt", kLeaves},
      {"../outside/secret.txt", kLeaves},
  };
  // Both a directory and the workspace root ("") count as "not a file". Escapes through a link and
  // through ".." fail the same way.
  for (const auto& c : refused) EXPECT_EQ(failure_of([&] { folder.read_text(c.relative); }), c.failure) << c.relative;

  // A read that fails is told as the system's error, not as a verdict on the
  // bytes: the process's own memory file fails at its first page, which is
  // never mapped.
  EXPECT_EQ(failure_of([] { WorkspaceFolder("/proc/self").read_text("mem"); }),
            (Failure{"Input/output error (os error 5)", ErrorKind::kIo}));
}

// Covers creating a file, replacing one while keeping its mode, writing through an inside link,
// and refusing every way out. Afterwards it checks that the outside folder is unchanged and that
// no temporary save file is left behind.
TEST(WorkspaceFolderTest, WritesStayInsideAndNeverGoThroughALinkOut) {
  Folders f;
  WorkspaceFolder folder(f.ws);
  const auto before = f.outside_names();

  folder.write_text("new.txt", "hello");
  EXPECT_EQ(read_bytes(f.ws / "new.txt"), "hello");
  ::chmod((f.ws / "README.md").c_str(), 0640);
  folder.write_text("README.md", "short");
  EXPECT_EQ(read_bytes(f.ws / "README.md"), "short");
  EXPECT_EQ(fs::status(f.ws / "README.md").permissions(), fs::perms(0640));
  // A link to a file inside is written through, and stays a link.
  folder.write_text("link-in", "fn main() { run() }\n");
  EXPECT_EQ(read_bytes(f.ws / "src" / "main.rs"), "fn main() { run() }\n");
  EXPECT_TRUE(fs::is_symlink(f.ws / "link-in"));

  // dangling-out is refused even though its name is inside, because its target is not. "src" fails
  // with the system's is-a-directory error but is classed as invalid input.
  const struct {
    std::string relative;
    Failure failure;
  } refused[] = {
      {"dangling-out", kLeaves},
      {"link-out-dir/new.txt", kLeaves},
      {"link-out-dir/secret.txt", kLeaves},
      {"../outside/new.txt", kLeaves},
      {(f.outside / "new.txt").string(), kLeaves},
      {"missing/new.txt", kNoEntry},
      {"src", {"Is a directory (os error 21)", ErrorKind::kInvalidInput}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(failure_of([&] { folder.write_text(c.relative, "x"); }), c.failure) << c.relative;
  }
  EXPECT_EQ(f.outside_names(), before);
  EXPECT_EQ(read_bytes(f.outside / "secret.txt"), "secret");
  // The refused write must not have replaced or removed the dangling link itself.
  EXPECT_TRUE(fs::is_symlink(f.ws / "dangling-out"));
  // A refused write under a missing folder must not create that folder.
  EXPECT_FALSE(fs::exists(f.ws / "missing"));
  for (const auto& e : fs::directory_iterator(f.ws)) {
    // rfind with position 0 can match only at the start, so this is a prefix check for the name a
    // save uses for its temporary file.
    EXPECT_EQ(e.path().filename().string().rfind(".tarnbeck-save-", 0), std::string::npos) << e.path();
  }
}

// A save that fails part-way (here: the file size limit of the process)
// leaves the old content and no stray file.
TEST(WorkspaceFolderTest, AFailedSaveKeepsTheOldFileWhole) {
  // The save runs in a forked child so that the file size limit and the ignored signal apply only
  // to the child.
  TempDir dir;
  write_bytes(dir.path() / "notes.txt", "old content");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 16-byte limit lets the 11-byte old file exist but stops the 4096-byte write partway.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child's verdict reaches the parent only through its exit status. _exit skips the child's
    // static destructors and atexit handlers.
    auto failure = failure_of([&] { WorkspaceFolder(dir.path()).write_text("notes.txt", std::string(4096, 'n')); });
    ::_exit(failure && failure->text == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_bytes(dir.path() / "notes.txt"), "old content");
  // Exactly one entry means only notes.txt remains and no temporary file was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A save stopped at each of its steps by a process that is then killed, or
// let go on, as a user's machine might: the folder holds the user's file,
// whole, old or new, and nothing else once the application looks at it again.
// A save still going keeps its file meanwhile.
TEST(WorkspaceFolderTest, ASaveLeavesTheOldFileOrTheNewOneAndNothingElse) {
  using Step = base::AtomicWriteStep;
  // Three steps, file present or not, killed or resumed: 12 separate runs, each with a fresh
  // folder.
  for (Step step : {Step::kCreated, Step::kWritten, Step::kNamed}) {
    for (bool existed : {true, false}) {
      for (bool killed : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(step) << (existed ? ", replacing" : ", new")
                                          << (killed ? ", killed" : ", let go on"));
        TempDir dir;
        if (existed) write_bytes(dir.path() / "notes.md", "old content");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          // At the chosen step the child stops itself with SIGSTOP. The parent waits with
          // WUNTRACED so that it sees the stop rather than an exit.
          WorkspaceFolder folder(dir.path(), {}, [step](Step at) {
            if (at == step) ::raise(SIGSTOP);
          });
          folder.write_text("notes.md", "new content");
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        // If the child exits instead of stopping, the hook never fired and the row would test
        // nothing.
        ASSERT_TRUE(WIFSTOPPED(status)) << "the save never reached the step";
        // The application looks at the folder while the save is stopped.
        WorkspaceFolder(dir.path()).list("");
        ::kill(pid, killed ? SIGKILL : SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        // A killed save keeps the old content, or leaves no file when there was none, which the
        // empty name set below checks. A resumed save always leaves the new content.
        const std::string expected = killed ? (existed ? "old content" : "") : "new content";
        EXPECT_EQ(read_bytes(dir.path() / "notes.md"), expected);
        // Listing again clears any file that a killed save left under a hidden name, before the
        // folder's names are compared.
        WorkspaceFolder(dir.path()).list("");
        EXPECT_EQ(tarnbeck::testing::names_in(dir.path()),
                  expected.empty() ? std::set<std::string>{} : std::set<std::string>{"notes.md"});
      }
    }
  }
}

// Shows that removing and renaming act on a link itself and never on its target, including inside
// a tree that is removed recursively. It also checks mkdir and rename into a subfolder, and the
// cases that are refused.
TEST(WorkspaceFolderTest, RemoveAndRenameActOnLinksThemselves) {
  Folders f;
  write_bytes(f.ws / "tree" / "deep" / "file.txt", "x");
  // An absolute link to the outside folder, nested inside the tree that is removed below.
  fs::create_directory_symlink(f.outside, f.ws / "tree" / "deep" / "out");
  WorkspaceFolder folder(f.ws);
  const auto before = f.outside_names();

  folder.remove("link-out-dir");
  // symlink_status looks at the link itself, so this shows the link is gone, not just that its
  // target is unreachable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.ws / "link-out-dir")));
  folder.remove("dangling-out");
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.ws / "dangling-out")));
  folder.rename("link-in", "renamed-link");
  EXPECT_TRUE(fs::is_symlink(f.ws / "renamed-link"));
  EXPECT_EQ(read_bytes(f.ws / "src" / "main.rs"), "fn main() {}\n");
  // A tree holding a link out goes, and the link's target stays.
  folder.remove("tree");
  EXPECT_FALSE(fs::exists(f.ws / "tree"));
  EXPECT_EQ(f.outside_names(), before);

  folder.create_directory("made");
  // Creating a folder that already exists succeeds, and the trailing slash names the same folder.
  folder.create_directory("made/");
  EXPECT_TRUE(fs::is_directory(f.ws / "made"));
  folder.rename("README.md", "made/README.md");
  EXPECT_EQ(read_bytes(f.ws / "made" / "README.md"), "readme");

  // "", "." and "./" all name the root, and each must be refused with this failure.
  const Failure root{"Cannot delete workspace root", ErrorKind::kInvalidInput};
  const struct {
    const char* what;
    std::function<void()> call;
    Failure failure;
  } refused[] = {
      {"remove empty", [&] { folder.remove(""); }, root},
      {"remove dot", [&] { folder.remove("."); }, root},
      {"remove dot slash", [&] { folder.remove("./"); }, root},
      {"remove missing", [&] { folder.remove("missing"); }, kNoEntry},
      {"remove outside", [&] { folder.remove("../outside"); }, kLeaves},
      {"rename out", [&] { folder.rename("made", "../moved"); }, kLeaves},
      {"rename into link", [&] { folder.rename("made", "link-ws2/made"); }, kLeaves},
      {"mkdir over file", [&] { folder.create_directory("made/README.md"); },
       {"File exists (os error 17)", ErrorKind::kIo}},
  };
  for (const auto& c : refused) EXPECT_EQ(failure_of(c.call), c.failure) << c.what;
  EXPECT_TRUE(fs::is_directory(f.ws / "made"));
  EXPECT_TRUE(fs::exists(f.ws / "src" / "main.rs"));
}

// A folder swapped for a link out between the check and the use: every
// operation must notice at the use.
TEST(WorkspaceFolderTest, ALinkSwappedInAfterTheCheckIsRefused) {
  // Each operation targets something under "sub", which the hook replaces with a link to the
  // outside folder after the path has been resolved.
  const struct {
    const char* what;
    std::function<void(const WorkspaceFolder&)> call;
  } ops[] = {
      {"read", [](const WorkspaceFolder& w) { w.read_text("sub/f.txt"); }},
      {"write existing", [](const WorkspaceFolder& w) { w.write_text("sub/f.txt", "changed"); }},
      {"write new", [](const WorkspaceFolder& w) { w.write_text("sub/new.txt", "new"); }},
      {"list", [](const WorkspaceFolder& w) { w.list("sub/inner"); }},
      {"mkdir", [](const WorkspaceFolder& w) { w.create_directory("sub/made"); }},
      {"remove", [](const WorkspaceFolder& w) { w.remove("sub/f.txt"); }},
      {"rename", [](const WorkspaceFolder& w) { w.rename("sub/f.txt", "g.txt"); }},
  };
  for (const auto& op : ops) {
    Folders f;
    write_bytes(f.ws / "sub" / "f.txt", "inside");
    fs::create_directories(f.ws / "sub" / "inner");
    // The outside folder gets a same-named file and folder, so an operation that followed the
    // swapped link would find its target and succeed.
    write_bytes(f.outside / "f.txt", "outside");
    fs::create_directories(f.outside / "inner");
    const auto before = f.outside_names();
    bool swapped = false;
    // The hook swaps only on its first call. The original "sub" is kept as "sub.orig", so the
    // inside content is not deleted.
    WorkspaceFolder folder(f.ws, [&](const fs::path&) {
      if (swapped) return;
      swapped = true;
      fs::rename(f.ws / "sub", f.ws / "sub.orig");
      fs::create_directory_symlink(f.outside, f.ws / "sub");
    });
    // Refusing at the point of use still reports the same escape failure as refusing at
    // resolution.
    EXPECT_EQ(failure_of([&] { op.call(folder); }), kLeaves) << op.what;
    // Without this, a pass could mean only that the hook never ran.
    EXPECT_TRUE(swapped) << op.what;
    EXPECT_EQ(f.outside_names(), before) << op.what;
    EXPECT_EQ(read_bytes(f.outside / "f.txt"), "outside") << op.what;
  }
}

}  // namespace
}  // namespace tarnbeck::local
