#include "tarnbeck/agent_core/tools/unified_diff.hpp"

#include <limits>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::tools {

namespace {

constexpr std::string_view kNoNewlineMarker = "\\ No newline at end of file";

// Byte length of the White_Space code point starting at s[i], or 0. Bytes that
// do not start a well-formed sequence are never white space; patches arrive as
// JSON strings, so those only show up when a caller hands over raw bytes.
std::size_t white_space_length_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    return base::is_unicode_white_space(lead) ? 1 : 0;
  }
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    return 0;
  }
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return base::is_unicode_white_space(cp) ? len : 0;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t ws = white_space_length_at(s, i);
    if (ws > 0) {
      if (start != std::string_view::npos) {
        parts.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += ws;
    } else {
      if (start == std::string_view::npos) {
        start = i;
      }
      ++i;
    }
  }
  if (start != std::string_view::npos) {
    parts.push_back(s.substr(start));
  }
  return parts;
}

bool is_blank(std::string_view line) { return base::trim(line).empty(); }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

// An unsigned decimal: an optional "+", then at least one digit, no overflow.
std::optional<std::size_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t value = 0;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<std::size_t>(c - '0');
    if (value > (kMax - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

struct HunkRanges {
  std::string_view old_range;  // "-a[,b]"
  std::string_view new_range;  // "+c[,d]", unchecked
};

HunkRanges read_hunk_ranges(std::string_view line) {
  if (line.substr(0, 2) != "@@") {
    throw Error("Invalid unified diff hunk header", ErrorKind::kInvalidInput);
  }
  std::string_view after = line.substr(2);
  std::size_t close = after.rfind("@@");
  std::string_view ranges = close == std::string_view::npos ? std::string_view{}
                                                            : after.substr(0, close);
  std::vector<std::string_view> parts = split_white_space(ranges);
  if (parts.empty()) {
    throw Error("Unified diff hunk is missing old range", ErrorKind::kInvalidInput);
  }
  if (parts.size() < 2) {
    throw Error("Unified diff hunk is missing new range", ErrorKind::kInvalidInput);
  }
  return {parts[0], parts[1]};
}

// The line count of a "-a,b" or "+c,d" range: 1 when the range leaves it out
// (spelled stays false), no value when the range cannot be read.
struct RangeCount {
  bool spelled = false;
  std::optional<std::size_t> value;
};

RangeCount range_count(std::string_view range, char sign) {
  if (range.empty() || range.front() != sign) {
    return {true, std::nullopt};
  }
  std::size_t comma = range.find(',');
  if (comma == std::string_view::npos) {
    return {false, std::size_t{1}};
  }
  std::string_view count_text = range.substr(comma + 1);
  return {true, parse_unsigned(count_text.substr(0, count_text.find(',')))};
}

// How many old and new lines a hunk's body holds, when its header says so.
// A header with no count on either side ("@@ -5 +5 @@") is often written by
// hand with a body that does not fit, so only headers that spell a count are
// trusted to end their hunk.
std::optional<std::pair<std::size_t, std::size_t>> hunk_body_counts(std::string_view header) {
  HunkRanges ranges = read_hunk_ranges(header);
  RangeCount old_count = range_count(ranges.old_range, '-');
  RangeCount new_count = range_count(ranges.new_range, '+');
  if (!old_count.value || !new_count.value || (!old_count.spelled && !new_count.spelled)) {
    return std::nullopt;
  }
  return std::make_pair(*old_count.value, *new_count.value);
}

UnifiedHunk open_hunk(std::string_view header) {
  auto [old_start, old_count] = parse_hunk_header(header);
  UnifiedHunk hunk;
  hunk.old_start = old_start;
  hunk.old_count = old_count;
  return hunk;
}

// Reads one hunk body of a multi-file patch, starting at lines[i], up to the
// next hunk header, file header or end; returns the index after it. A removed
// line that reads "-- x" comes out as "--- x", the very shape of a file
// header, so while the header's counts are not used up every line belongs to
// the body. Past them (or without counts) lines are read by shape: a "--- "
// line starts the next file.
std::size_t read_hunk_body(const std::vector<std::string_view>& lines, std::size_t i,
                           std::string_view header, UnifiedHunk& hunk) {
  auto is_hunk_header = [](std::string_view line) { return line.substr(0, 2) == "@@"; };
  auto is_file_header = [](std::string_view line) { return line.substr(0, 4) == "--- "; };
  if (auto counts = hunk_body_counts(header)) {
    auto [old_left, new_left] = *counts;
    while (i < lines.size() && (old_left > 0 || new_left > 0) && !is_hunk_header(lines[i])) {
      std::string_view line = lines[i];
      char marker = line.empty() ? '\0' : line.front();
      if (marker == ' ' && old_left > 0 && new_left > 0) {
        --old_left;
        --new_left;
      } else if (marker == '-' && old_left > 0) {
        --old_left;
      } else if (marker == '+' && new_left > 0) {
        --new_left;
      } else if (marker == ' ' || marker == '-' || marker == '+') {
        // More of one kind than the header allows: the counts are wrong, and
        // reading on by shape lets applying name the mismatch.
        break;
      }
      if (line != kNoNewlineMarker) {
        hunk.lines.emplace_back(line);
      }
      ++i;
    }
  }
  // Blank lines stay wherever they stand, before a header or the end too, so
  // that applying refuses them just as the single-file reader's hunks do.
  while (i < lines.size() && !is_hunk_header(lines[i]) && !is_file_header(lines[i])) {
    if (lines[i] != kNoNewlineMarker) {
      hunk.lines.emplace_back(lines[i]);
    }
    ++i;
  }
  return i;
}

}  // namespace

std::string_view patch_action_name(PatchAction action) {
  switch (action) {
    case PatchAction::Create:
      return "create";
    case PatchAction::Delete:
      return "delete";
    case PatchAction::Modify:
      break;
  }
  return "modify";
}

std::vector<std::string_view> split_patch_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string normalize_relative_path(std::string_view path, std::string_view root) {
  std::string_view p = base::trim(path);
  std::string_view r = trim_trailing_slashes(root);
  if (p == r) {
    return {};
  }
  std::string_view rest;
  if (!r.empty() && p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == '/') {
    rest = p.substr(r.size() + 1);
    // "/workspace//etc" would otherwise become an absolute path again.
    if (!rest.empty() && rest.front() == '/') {
      throw Error("Invalid workspace path", ErrorKind::kInvalidInput);
    }
  } else {
    rest = p;
    while (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    }
  }
  std::string out;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) {
      end = rest.size();
    }
    std::string_view component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == ".git") {
      throw Error("Workspace metadata is not accessible", ErrorKind::kInvalidInput);
    }
    if (component == "..") {
      throw Error("Invalid workspace path", ErrorKind::kInvalidInput);
    }
    if (!out.empty()) {
      out.push_back('/');
    }
    out.append(component);
  }
  return out;
}

std::pair<std::size_t, std::size_t> parse_hunk_header(std::string_view line) {
  HunkRanges ranges = read_hunk_ranges(line);
  std::string_view old_range = ranges.old_range;
  if (old_range.front() != '-') {
    throw Error("Invalid unified diff hunk range", ErrorKind::kInvalidInput);
  }
  old_range.remove_prefix(1);
  std::size_t comma = old_range.find(',');
  std::optional<std::size_t> start = parse_unsigned(old_range.substr(0, comma));
  std::optional<std::size_t> count = std::size_t{1};
  if (comma != std::string_view::npos) {
    std::string_view count_text = old_range.substr(comma + 1);
    count = parse_unsigned(count_text.substr(0, count_text.find(',')));
  }
  if (!start || !count) {
    throw Error("Invalid unified diff hunk range", ErrorKind::kInvalidInput);
  }
  return {*start, *count};
}

std::optional<std::string> parse_patch_file_path(std::string_view line,
                                                 std::string_view guest_workspace) {
  std::vector<std::string_view> parts = split_white_space(line);
  if (parts.size() < 2) {
    throw Error("Invalid patch file header", ErrorKind::kInvalidInput);
  }
  std::string_view raw = parts[1];
  if (raw == "/dev/null") {
    return std::nullopt;
  }
  if (raw.substr(0, 2) == "a/" || raw.substr(0, 2) == "b/") {
    raw.remove_prefix(2);
  }
  std::string path(raw);
  for (char& c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  // A local run shows its workspace at "/workspace/<id>"; a header naming that
  // path must land in the workspace itself, not in a folder called "<id>".
  std::string_view guest = trim_trailing_slashes(guest_workspace);
  std::string_view generic = kDefaultGuestWorkspace;
  std::string_view root = generic;
  if (!guest.empty() && (path == guest || (path.size() > guest.size() &&
                                           std::string_view(path).substr(0, guest.size()) == guest &&
                                           path[guest.size()] == '/'))) {
    root = guest;
  }
  std::string relative = normalize_relative_path(path, root);
  if (relative.empty()) {
    throw Error("Patch file path is required", ErrorKind::kInvalidInput);
  }
  return relative;
}

PatchOutcome apply_hunks_to_content(std::string_view content,
                                    const std::vector<UnifiedHunk>& hunks) {
  const bool trailing_newline = !content.empty() && content.back() == '\n';
  const std::vector<std::string_view> file = split_patch_lines(content);
  const std::size_t n = file.size();

  std::vector<std::string_view> out;
  out.reserve(n);
  std::size_t p = 0;
  std::size_t added = 0;
  std::size_t removed = 0;

  for (const UnifiedHunk& hunk : hunks) {
    // "-N,0" names the line the insertion follows, so it goes in at index N;
    // every other range names its own first line.
    std::size_t s = hunk.old_count == 0 ? hunk.old_start
                    : hunk.old_start == 0 ? 0
                                          : hunk.old_start - 1;
    if (s < p || s > n) {
      throw Error("Unified diff hunk start is out of range", ErrorKind::kInvalidInput);
    }
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(p),
               file.begin() + static_cast<std::ptrdiff_t>(s));
    std::size_t i = s;
    std::size_t consumed = 0;
    for (const std::string& line : hunk.lines) {
      if (line.empty()) {
        throw Error("Invalid unified diff line", ErrorKind::kInvalidInput);
      }
      std::string_view body = std::string_view(line).substr(1);
      switch (line.front()) {
        case ' ':
          if (i >= n) {
            throw Error("Unified diff context is out of range", ErrorKind::kInvalidInput);
          }
          if (file[i] != body) {
            throw Error("Unified diff context does not match file", ErrorKind::kInvalidInput);
          }
          out.push_back(file[i]);
          ++i;
          ++consumed;
          break;
        case '+':
          out.push_back(body);
          ++added;
          break;
        case '-':
          if (i >= n) {
            throw Error("Unified diff removal is out of range", ErrorKind::kInvalidInput);
          }
          if (file[i] != body) {
            throw Error("Unified diff removal does not match file", ErrorKind::kInvalidInput);
          }
          ++i;
          ++consumed;
          ++removed;
          break;
        default:
          throw Error("Unsupported unified diff marker", ErrorKind::kInvalidInput);
      }
    }
    if (consumed != hunk.old_count) {
      throw Error("Unified diff hunk line counts do not match", ErrorKind::kInvalidInput);
    }
    p = i;
  }
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(p), file.end());

  PatchOutcome outcome;
  std::size_t size = out.size();
  for (std::string_view line : out) {
    size += line.size();
  }
  outcome.content.reserve(size);
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) {
      outcome.content.push_back('\n');
    }
    outcome.content.append(out[k]);
  }
  // Counting lines rather than bytes keeps a file whose only line is empty
  // ("\n") from collapsing into the empty file.
  if (trailing_newline && !out.empty()) {
    outcome.content.push_back('\n');
  }
  outcome.hunks_applied = hunks.size();
  outcome.lines_added = added;
  outcome.lines_removed = removed;
  return outcome;
}

PatchOutcome apply_unified_diff_patch(std::string_view content, std::string_view patch) {
  std::vector<UnifiedHunk> hunks;
  for (std::string_view line : split_patch_lines(patch)) {
    if (!hunks.empty()) {
      if (line.substr(0, 2) == "@@") {
        hunks.push_back(open_hunk(line));
      } else if (line != kNoNewlineMarker) {
        hunks.back().lines.emplace_back(line);
      }
      continue;
    }
    if (line.substr(0, 4) == "--- " || line.substr(0, 4) == "+++ " || is_blank(line)) {
      continue;
    }
    if (line.substr(0, 2) != "@@") {
      throw Error("Unified diff patch must contain @@ hunk headers", ErrorKind::kInvalidInput);
    }
    hunks.push_back(open_hunk(line));
  }
  if (hunks.empty()) {
    throw Error("Unified diff patch contains no hunks", ErrorKind::kInvalidInput);
  }
  return apply_hunks_to_content(content, hunks);
}

std::vector<FilePatch> parse_unified_patch_files(std::string_view patch,
                                                 std::string_view guest_workspace) {
  const std::vector<std::string_view> lines = split_patch_lines(patch);
  std::vector<FilePatch> files;
  std::size_t i = 0;
  while (true) {
    while (i < lines.size() && is_blank(lines[i])) {
      ++i;
    }
    if (i >= lines.size()) {
      return files;
    }
    if (lines[i].substr(0, 4) != "--- ") {
      throw Error("Unified diff patch must contain --- file headers", ErrorKind::kInvalidInput);
    }
    FilePatch file;
    file.old_path = parse_patch_file_path(lines[i], guest_workspace);
    if (i + 1 >= lines.size() || lines[i + 1].substr(0, 4) != "+++ ") {
      throw Error("Unified diff patch must contain +++ file headers", ErrorKind::kInvalidInput);
    }
    file.new_path = parse_patch_file_path(lines[i + 1], guest_workspace);
    i += 2;

    while (i < lines.size() && lines[i].substr(0, 4) != "--- ") {
      if (is_blank(lines[i])) {
        ++i;
        continue;
      }
      if (lines[i].substr(0, 2) != "@@") {
        throw Error("Unified diff patch must contain @@ hunk headers", ErrorKind::kInvalidInput);
      }
      UnifiedHunk hunk = open_hunk(lines[i]);
      i = read_hunk_body(lines, i + 1, lines[i], hunk);
      file.hunks.push_back(std::move(hunk));
    }

    if (!file.old_path && !file.new_path) {
      throw Error("Patch file cannot have both paths empty", ErrorKind::kInvalidInput);
    }
    file.action = !file.old_path   ? PatchAction::Create
                  : !file.new_path ? PatchAction::Delete
                                   : PatchAction::Modify;
    files.push_back(std::move(file));
  }
}

}  // namespace tarnbeck::agent_core::tools
