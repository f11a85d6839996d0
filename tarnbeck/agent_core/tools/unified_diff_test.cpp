/*
 * Table-driven tests for the strict unified-diff helpers: each case pairs an input with either the
 * expected result or the exact error text, and error_of's result for a throwing call is compared
 * with that text. Hunk headers and header paths are checked on their own, then whole single-file
 * patches through apply_unified_diff_patch, then multi-file parsing through
 * parse_unified_patch_files followed by apply_hunks_to_content on each file's hunks. The last two
 * tests feed identical text to both readers and demand identical content or identical error text,
 * which keeps edit_file and apply_patch in step.
 */
#include "tarnbeck/agent_core/tools/unified_diff.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core::tools {
namespace {

using tarnbeck::testing::error_of;

TEST(ParseHunkHeader, ReadsOldRangeOrNamesTheFault) {
  struct Case {
    std::string line;
    std::size_t start = 0;
    std::size_t count = 0;
    // Empty means the call must succeed with (start, count); otherwise start and count are ignored
    // and this exact message is expected.
    std::string error;
  };
  // A "+" before a number and a third ",9" field are tolerated, tabs separate like spaces, a range
  // without a count gives count 1, a number too large for size_t is an invalid range, and only
  // text beginning "@@" is a header.
  const std::vector<Case> cases = {
      {"@@ -3,2 +3,3 @@ fn main", 3, 2, ""},
      {"@@ -5 +5 @@", 5, 1, ""},
      {"@@ -0,0 +1,2 @@", 0, 0, ""},
      {"@@ -+7,+2,9 +1 @@ heading @@ more", 7, 2, ""},
      {"@@\t-4,1\t+4,1\t@@", 4, 1, ""},
      {"@@ -1,x +1 @@", 0, 0, "Invalid unified diff hunk range"},
      {"@@ 1,2 +1,2 @@", 0, 0, "Invalid unified diff hunk range"},
      {"@@ -,2 +1 @@", 0, 0, "Invalid unified diff hunk range"},
      {"@@ -99999999999999999999 +1 @@", 0, 0, "Invalid unified diff hunk range"},
      {"@@ -1,2 @@", 0, 0, "Unified diff hunk is missing new range"},
      {"@@ -1 +1", 0, 0, "Unified diff hunk is missing old range"},
      {"@@", 0, 0, "Unified diff hunk is missing old range"},
      {" @@ -1 +1 @@", 0, 0, "Invalid unified diff hunk header"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the header line so a table row can be found.
    SCOPED_TRACE(c.line);
    if (c.error.empty()) {
      EXPECT_EQ(parse_hunk_header(c.line), std::make_pair(c.start, c.count));
    } else {
      EXPECT_EQ(error_of([&] { parse_hunk_header(c.line); }), c.error);
    }
  }
}

TEST(ParsePatchFilePath, NormalisesAgainstTheGuestWorkspace) {
  struct Case {
    std::string line;
    std::string guest;
    std::optional<std::string> path;
    std::string error;
  };
  // Paths lose an "a/" or "b/" prefix, anything after a tab, and "." or empty components;
  // backslashes act as separators. An absolute path outside the workspace is not refused but made
  // relative, so "/etc/hosts" becomes "etc/hosts". The guest prefix matches only on a component
  // boundary: "/workspace/w10/x" under guest "/workspace/w1" falls back to the "/workspace" prefix
  // and gives "w10/x". A path that reduces to nothing, like the guest path itself, is refused, and
  // "//etc" after the prefix counts as a second root.
  const std::vector<Case> cases = {
      {"--- a/src/x.rs", "/workspace", "src/x.rs", ""},
      {"+++ b/src/x.rs", "/workspace", "src/x.rs", ""},
      {"--- a/x.txt\t2024-01-01 10:00:00", "/workspace", "x.txt", ""},
      {"--- /dev/null", "/workspace", std::nullopt, ""},
      {"--- /workspace/./src//a.rs", "/workspace", "src/a.rs", ""},
      {"--- /etc/hosts", "/workspace", "etc/hosts", ""},
      {"--- a\\sub\\x", "/workspace", "a/sub/x", ""},
      {"--- docs/.github/x", "/workspace", "docs/.github/x", ""},
      // A header naming the workspace's own guest path lands inside it.
      {"+++ /workspace/w1/src/x", "/workspace/w1", "src/x", ""},
      {"+++ /workspace/w1/src/x", "/workspace/w1/", "src/x", ""},
      {"+++ /workspace/src/x", "/workspace/w1", "src/x", ""},
      {"+++ /workspace/w1/src/x", "/workspace", "w1/src/x", ""},
      {"+++ /workspace/w10/x", "/workspace/w1", "w10/x", ""},
      {"+++ /workspace/w1", "/workspace/w1", std::nullopt, "Patch file path is required"},
      {"---", "/workspace", std::nullopt, "Invalid patch file header"},
      {"--- a/", "/workspace", std::nullopt, "Patch file path is required"},
      {"--- /workspace", "/workspace", std::nullopt, "Patch file path is required"},
      {"--- a/.git/config", "/workspace", std::nullopt, "Workspace metadata is not accessible"},
      {"--- a\\..\\x", "/workspace", std::nullopt, "Invalid workspace path"},
      {"--- /workspace//etc/passwd", "/workspace", std::nullopt, "Invalid workspace path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " in " + c.guest);
    if (c.error.empty()) {
      EXPECT_EQ(parse_patch_file_path(c.line, c.guest), c.path);
    } else {
      EXPECT_EQ(error_of([&] { parse_patch_file_path(c.line, c.guest); }), c.error);
    }
  }
}

// Mirrors PatchOutcome's four fields so expected results can be written as brace lists in the
// table.
struct Outcome {
  std::string content;
  std::size_t hunks = 0;
  std::size_t added = 0;
  std::size_t removed = 0;
};

TEST(ApplyUnifiedDiffPatch, AppliesExactlyOrNamesTheFault) {
  struct Case {
    std::string name;
    std::string old_content;
    std::string patch;
    // Outcome when the patch must apply, the exact error string when it must fail.
    std::variant<Outcome, std::string> expected;  // outcome or error message
  };
  const std::vector<Case> cases = {
      {"replace middle line", "a\nb\nc\n", "--- a/f\n+++ b/f\n@@ -2,1 +2,1 @@\n-b\n+B\n",
       Outcome{"a\nB\nc\n", 1, 1, 1}},
      {"crlf in and out", "a\r\nb\r\nc\r\n", "@@ -2,1 +2,1 @@\r\n-b\r\n+B\r\n",
       Outcome{"a\nB\nc\n", 1, 1, 1}},
      {"create from empty has no final newline", "", "@@ -0,0 +1,2 @@\n+a\n+b\n",
       Outcome{"a\nb", 1, 2, 0}},
      {"missing final newline is kept", "a\nb", "@@ -2 +2 @@\n-b\n+c\n\\ No newline at end of file\n",
       Outcome{"a\nc", 1, 1, 1}},
      {"zero-length hunk inserts after its line", "a\nb\nc\n", "@@ -2,0 +3 @@\n+x\n",
       Outcome{"a\nb\nx\nc\n", 1, 1, 0}},
      {"zero-length hunk after the last line", "a\nb\n", "@@ -2,0 +3,1 @@\n+z\n",
       Outcome{"a\nb\nz\n", 1, 1, 0}},
      {"zero-length hunk past the end", "a\nb\n", "@@ -3,0 +4 @@\n+z\n",
       std::string("Unified diff hunk start is out of range")},
      {"two hunks with context", "1\n2\n3\n4\n5\n6\n",
       "@@ -1,2 +1,2 @@\n 1\n-2\n+two\n@@ -5,2 +5,3 @@\n 5\n+5b\n 6\n",
       Outcome{"1\ntwo\n3\n4\n5\n5b\n6\n", 2, 2, 1}},
      {"lone empty line survives a no-op hunk", "\n", "@@ -1 +1 @@\n \n", Outcome{"\n", 1, 0, 0}},
      {"delete everything", "a\n", "@@ -1 +0,0 @@\n-a\n", Outcome{"", 1, 0, 1}},
      {"hunks in reverse order", "1\n2\n3\n4\n", "@@ -3 +3 @@\n-3\n+c\n@@ -1 +1 @@\n-1\n+a\n",
       std::string("Unified diff hunk start is out of range")},
      {"hunk beyond the end", "a\n", "@@ -3 +3 @@\n-x\n",
       std::string("Unified diff hunk start is out of range")},
      {"empty hunk line", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n",
       std::string("Invalid unified diff line")},
      {"context past the end", "a\n", "@@ -1,2 +1,2 @@\n a\n b\n",
       std::string("Unified diff context is out of range")},
      {"context differs by white space", "x \n", "@@ -1 +1 @@\n  x\n",
       std::string("Unified diff context does not match file")},
      {"removal past the end", "a\n", "@@ -1,2 +1 @@\n a\n-b\n",
       std::string("Unified diff removal is out of range")},
      {"removal differs", "a\n", "@@ -1 +1 @@\n-b\n+c\n",
       std::string("Unified diff removal does not match file")},
      {"non-ascii marker", "a\n", "@@ -1 +1 @@\n\xC3\xA9" "a\n",
       std::string("Unsupported unified diff marker")},
      {"count under the header", "a\nb\nc\n", "@@ -1,3 +1,2 @@\n a\n-b\n",
       std::string("Unified diff hunk line counts do not match")},
      {"stray line before the hunk", "a\n", "diff --git a/f b/f\n@@ -1 +1 @@\n-a\n+b\n",
       std::string("Unified diff patch must contain @@ hunk headers")},
      {"headers only", "a\n", "--- a/f\n+++ b/f\n\n",
       std::string("Unified diff patch contains no hunks")},
      {"bad header ends the call", "a\n", "@@ -a +1 @@\n-a\n",
       std::string("Invalid unified diff hunk range")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // get_if selects the success branch; the else branch expects the call to throw the stored
    // message.
    if (const auto* want = std::get_if<Outcome>(&c.expected)) {
      PatchOutcome got = apply_unified_diff_patch(c.old_content, c.patch);
      EXPECT_EQ(got.content, want->content);
      EXPECT_EQ(got.hunks_applied, want->hunks);
      EXPECT_EQ(got.lines_added, want->added);
      EXPECT_EQ(got.lines_removed, want->removed);
    } else {
      EXPECT_EQ(error_of([&] { apply_unified_diff_patch(c.old_content, c.patch); }),
                std::get<std::string>(c.expected));
    }
  }
}

TEST(ParseUnifiedPatchFiles, ReadsFilesWithTheirActions) {
  // Four files: a modify, a create from /dev/null, a delete to /dev/null, and absolute guest paths
  // with no hunks at all, which still yields a file entry.
  const std::string patch =
      "--- a/src/x.rs\n+++ b/src/x.rs\n@@ -1 +1 @@\n-a\n+b\n"
      "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+hi\n\\ No newline at end of file\n"
      "--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-hi\n"
      "--- /workspace/w1/a.txt\n+++ /workspace/w1/a.txt\n";
  // The guest workspace "/workspace/w1" lets the fourth file's absolute header resolve to "a.txt".
  std::vector<FilePatch> files = parse_unified_patch_files(patch, "/workspace/w1");
  ASSERT_EQ(files.size(), 4u);

  EXPECT_EQ(files[0].action, PatchAction::Modify);
  EXPECT_EQ(files[0].old_path, "src/x.rs");
  EXPECT_EQ(files[0].new_path, "src/x.rs");
  ASSERT_EQ(files[0].hunks.size(), 1u);
  EXPECT_EQ(files[0].hunks[0].lines, (std::vector<std::string>{"-a", "+b"}));
  EXPECT_EQ(apply_hunks_to_content("a\n", files[0].hunks).content, "b\n");

  EXPECT_EQ(files[1].action, PatchAction::Create);
  EXPECT_EQ(files[1].old_path, std::nullopt);
  EXPECT_EQ(files[1].new_path, "new.txt");
  ASSERT_EQ(files[1].hunks.size(), 1u);
  EXPECT_EQ(files[1].hunks[0].lines, (std::vector<std::string>{"+hi"}));
  EXPECT_EQ(apply_hunks_to_content("", files[1].hunks).content, "hi");

  EXPECT_EQ(files[2].action, PatchAction::Delete);
  EXPECT_EQ(files[2].new_path, std::nullopt);
  EXPECT_EQ(apply_hunks_to_content("hi\n", files[2].hunks).content, "");

  EXPECT_EQ(files[3].new_path, "a.txt");
  EXPECT_TRUE(files[3].hunks.empty());

  EXPECT_EQ(patch_action_name(PatchAction::Create), "create");
  EXPECT_EQ(patch_action_name(PatchAction::Modify), "modify");
  EXPECT_EQ(patch_action_name(PatchAction::Delete), "delete");
  // A patch holding only a space and a blank line names no files, so the list is empty instead of
  // an error.
  EXPECT_TRUE(parse_unified_patch_files(" \n\n").empty());
}

TEST(ParseUnifiedPatchFiles, RefusesMalformedPatchesWhole) {
  struct Case {
    std::string patch;
    std::string error;
  };
  // Each failure throws for the patch as a whole; no partial file list is returned.
  const std::vector<Case> cases = {
      {"diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n",
       "Unified diff patch must contain --- file headers"},
      {"--- a/x\n@@ -1 +1 @@\n-a\n+b\n", "Unified diff patch must contain +++ file headers"},
      {"--- a/x\n", "Unified diff patch must contain +++ file headers"},
      {"--- a/x\n+++ b/x\nstray\n@@ -1 +1 @@\n", "Unified diff patch must contain @@ hunk headers"},
      {"--- /dev/null\n+++ /dev/null\n", "Patch file cannot have both paths empty"},
      {"--- a/.git/config\n+++ b/x\n", "Workspace metadata is not accessible"},
      {"--- a/x\n+++ b/x\n@@ -1 @@\n", "Unified diff hunk is missing new range"},
      // Past its counts a "--- " line is the next file's header again.
      {"--- a/x\n+++ b/x\n@@ -1,2 +1 @@\n a\n--- note\n--- note\n",
       "Unified diff patch must contain +++ file headers"},
      // A good first file does not survive a bad second one.
      {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n--- a/y\n+++ b/../y\n", "Invalid workspace path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    EXPECT_EQ(error_of([&] { parse_unified_patch_files(c.patch); }), c.error);
  }
}

// Lines that start "-- " (SQL and Lua comments, a mail signature separator) or
// "++ " turn into "--- x" and "+++ x" in a hunk: the shape of file headers.
// Both readers take them as body lines while the hunk header's counts last.
TEST(PatchReaders, BodyLinesShapedLikeFileHeaders) {
  struct Case {
    std::string name;
    std::string old_content;
    std::string hunks;                    // after "--- a/f\n+++ b/f\n"
    std::variant<std::string, Error> expected;  // new content or the error
  };
  const std::vector<Case> cases = {
      {"removed sql comment", "select 1;\n-- comment\nselect 2;\n",
       "@@ -1,3 +1,2 @@\n select 1;\n--- comment\n select 2;\n", std::string("select 1;\nselect 2;\n")},
      {"removed lines only", "-- a\n-- b\nc\n", "@@ -1,2 +0,0 @@\n--- a\n--- b\n", std::string("c\n")},
      {"signature separator swapped for an added line", "hi\n-- \nme\n",
       "@@ -1,3 +1,3 @@\n hi\n--- \n+++ me\n me\n", std::string("hi\n++ me\nme\n")},
      {"added line with the old count left out", "a\n", "@@ -1 +1,2 @@\n a\n+++ x\n", std::string("a\n++ x\n")},
      {"last line of the file, no final newline", "x\n-- end",
       "@@ -2,1 +2,1 @@\n--- end\n\\ No newline at end of file\n+++ END\n\\ No newline at end of file\n",
       std::string("x\n++ END")},
      {"body longer than its counts", "a\nb\n", "@@ -1,1 +1,1 @@\n a\n b\n",
       Error("Unified diff hunk line counts do not match")},
      {"blank line amid the body", "a\n\nb\n", "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n",
       Error("Invalid unified diff line")},
      {"body shorter than its counts", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n",
       Error("Unified diff hunk line counts do not match")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers get the same text, so any gap between them shows up as different content or
    // messages.
    const std::string patch = "--- a/f\n+++ b/f\n" + c.hunks;
    std::string single;
    std::string multi;
    try {
      single = apply_unified_diff_patch(c.old_content, patch).content;
    } catch (const Error& e) {
      // Errors become "error: " plus their message so both readers can be compared with one
      // expected string.
      single = std::string("error: ") + e.what();
    }
    try {
      std::vector<FilePatch> files = parse_unified_patch_files(patch);
      // parse_unified_patch_files must find exactly the one file "f" before its hunks are applied.
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].new_path, "f");
      multi = apply_hunks_to_content(c.old_content, files[0].hunks).content;
    } catch (const Error& e) {
      multi = std::string("error: ") + e.what();
    }
    // An expected Error is turned into the same "error: ..." form the catch blocks produce.
    const std::string want = std::holds_alternative<std::string>(c.expected)
                                 ? std::get<std::string>(c.expected)
                                 : std::string("error: ") + std::get<Error>(c.expected).what();
    EXPECT_EQ(single, want);
    EXPECT_EQ(multi, want);
  }

  // A hunk that ends on such a line still hands over to the next file.
  std::vector<FilePatch> files = parse_unified_patch_files(
      "--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1 @@\n x\n--- old\n"
      "--- a/r.lua\n+++ b/r.lua\n@@ -1 +1,2 @@\n y\n+++ new\n");
  ASSERT_EQ(files.size(), 2u);
  // The first hunk's counts end on the removal "--- old", so the following "--- a/r.lua" is read
  // as the second file's header and not as another removal.
  EXPECT_EQ(apply_hunks_to_content("x\n-- old\n", files[0].hunks).content, "x\n");
  EXPECT_EQ(files[1].new_path, "r.lua");
  // "+++ new" inside the second hunk is an added "++ new" line, since the new count of 2 is not
  // yet used up.
  EXPECT_EQ(apply_hunks_to_content("y\n", files[1].hunks).content, "y\n++ new\n");
}

// A blank line is no hunk line: edit_file refuses one in or after a hunk,
// and apply_patch must refuse it in the same places, whether the hunk ends by
// its header's counts or runs to the next file.
TEST(PatchReaders, BlankLinesInOrAfterAHunkFailInBoth) {
  struct Case {
    std::string name;
    std::string x;  // the section of x.txt, holding "a"
    std::string y;  // the section of y.txt, holding "c"
    std::string error;  // empty: both files are patched
  };
  // The y section has no final newline, so any blank line at the end comes only from a case's
  // appended "\n".
  const std::string y = "--- a/y\n+++ b/y\n@@ -1 +1 @@\n-c\n+d";
  const std::vector<Case> cases = {
      {"no blank line", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", y, ""},
      {"between the files", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n\n", y, "Invalid unified diff line"},
      {"at the end", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", y + "\n\n", "Invalid unified diff line"},
      {"after a hunk its counts end", "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n-a\n+b\n\n", y,
       "Invalid unified diff line"},
      {"after a hunk its counts end, at the end", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n",
       "--- a/y\n+++ b/y\n@@ -1,1 +1,1 @@\n-c\n+d\n\n\n", "Invalid unified diff line"},
  };
  // Keyed by each file's new path; both files must reach their after content whenever no error is
  // expected.
  const std::map<std::string, std::string> before = {{"x", "a\n"}, {"y", "c\n"}};
  const std::map<std::string, std::string> after = {{"x", "b\n"}, {"y", "d\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty want means both readers must finish without throwing.
    const std::string want = c.error.empty() ? std::string() : "error: " + c.error;
    std::string single;
    try {
      // edit_file reads each section as a separate patch, so a blank line after x's hunk fails
      // here even though y follows it in apply_patch.
      EXPECT_EQ(apply_unified_diff_patch(before.at("x"), c.x).content, after.at("x"));
      EXPECT_EQ(apply_unified_diff_patch(before.at("y"), c.y).content, after.at("y"));
    } catch (const Error& e) {
      single = std::string("error: ") + e.what();
    }
    std::string multi;
    try {
      // Concatenating the sections puts any blank line at the end of x between the two files, so
      // apply_patch must refuse it there just as edit_file refuses it at the end of x.
      for (const FilePatch& file : parse_unified_patch_files(c.x + c.y)) {
        EXPECT_EQ(apply_hunks_to_content(before.at(*file.new_path), file.hunks).content, after.at(*file.new_path));
      }
    } catch (const Error& e) {
      multi = std::string("error: ") + e.what();
    }
    EXPECT_EQ(single, want);
    EXPECT_EQ(multi, want);
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core::tools
