#pragma once

// Defaults, caps and the pure pieces of the workspace tools; the tools
// themselves are FileWorkspace members (file_workspace.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::agent_core::tools {

inline constexpr std::uint64_t kDefaultListEntries = 200;
inline constexpr std::uint64_t kMaxListEntries = 2000;
inline constexpr std::uint64_t kDefaultReadBytes = 65536;
inline constexpr std::uint64_t kMaxReadBytes = 1048576;
inline constexpr std::uint64_t kMaxReadLines = 200;
inline constexpr std::uint64_t kDefaultCommandTimeoutSecs = 20;
inline constexpr std::uint64_t kMaxCommandTimeoutSecs = 60;
inline constexpr std::uint64_t kDefaultCommandOutputBytes = 24576;
inline constexpr std::uint64_t kMaxCommandOutputBytes = 131072;
// The sandbox's own capture only has to carry the exit-code marker line: the
// command's output goes to files.
inline constexpr std::uint64_t kMaxCapturedCommandOutputBytes = 16384;
inline constexpr std::string_view kToolOutputDir = "/state/tool-output";

// Refuses, with "Invalid glob pattern: <what is wrong>", a pattern the
// backends' matcher would not read as written: "*", "?", "[set]" and "[!set]"
// with ranges, where a "]" right after "[" or "[!" belongs to the set and
// nothing escapes. The matchers take an unclosed "[" literally, which is never
// what was meant, so it is refused here instead.
void check_glob_pattern(std::string_view pattern);

// The shell script that runs a command with its two streams sent to files and
// prints "__TARNBECK_EXIT_CODE__=<status>". The command stands on lines of its
// own, so a trailing comment, a trailing "&" or a here-document keeps its
// meaning.
std::string command_wrapper_script(std::string_view output_dir, std::string_view stdout_path,
                                   std::string_view stderr_path, std::string_view command);

// The lines read_file returns, chosen from a whole text.
struct LineWindow {
  std::string content;  // the chosen lines joined by "\n"
  std::uint64_t start_line = 1;
  std::uint64_t end_line = 0;  // start_line - 1 when no line was chosen
  std::uint64_t total_lines = 1;
  std::optional<std::string> truncated_reason;  // "end_line", "max_lines" or "max_bytes"
};

// Lines from start_line (at least 1) up to end_line (raised to at least the
// start), at most max_lines of them and at most max_bytes bytes counting one
// line feed per line. Stops are tested in that order, line by line.
LineWindow select_lines(std::string_view text, std::uint64_t start_line, std::optional<std::uint64_t> end_line,
                        std::uint64_t max_lines, std::uint64_t max_bytes);

}  // namespace tarnbeck::agent_core::tools
