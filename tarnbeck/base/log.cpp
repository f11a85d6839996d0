/*
 * Builds and emits log events. log() checks two things: the stderr threshold, read once from
 * TARNBECK_LOG, and the count of live LogCapture objects. It then hands one LogRecord to every
 * registered capture under a shared lock, and writes a formatted one-line copy to stderr under a
 * second lock. Captures add themselves to a process-wide list when built and remove themselves
 * when destroyed, so a record reaches only the captures alive at the moment of the call.
 * format_log_line quotes field values that are empty or hold blanks, quotes, '=', backslashes or
 * control bytes.
 */
#include "tarnbeck/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tarnbeck/base/text.hpp"

namespace tarnbeck::base {
namespace {

// Above Error: nothing reaches stderr.
constexpr int kOff = 4;

// Computed on the first call and kept for the process, so changing TARNBECK_LOG later has no
// effect. With "off" the threshold is kOff, which no LogLevel reaches, since Error is 3.
int stderr_threshold() {
  static const int threshold = [] {
    const auto level = stderr_level_for(std::getenv("TARNBECK_LOG"));
    return level ? static_cast<int>(*level) : kOff;
  }();
  return threshold;
}

// Captures register here; the counter lets log() skip the lock when none is
// alive, which is the normal case outside tests. These objects are never
// destroyed: detached tasks may still log while the process exits.
std::mutex& captures_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<LogCapture*>& captures() {
  static auto* v = new std::vector<LogCapture*>;
  return *v;
}
// Raised and lowered under captures_mutex, but log() reads it without the lock. A capture built
// while a call is already past its check does not get that event.
std::atomic<int> capture_count{0};

std::mutex& stderr_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// For example, "/a b" needs quotes for its space, "" needs them so the value is not invisible
// after '=', and "r-1" is written bare. Bytes above 0x7F pass, so UTF-8 text stays unquoted.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become two hex digits, so byte 0x01 is written as \x01.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The message reads best unquoted; only line breaks and control characters
// are escaped so that one event stays one line.
void append_message(std::string& out, std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 && c != '\t') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::optional<LogLevel> stderr_level_for(const char* setting) {
  // Unset gives the default, warn. An empty or unknown setting also falls through to warn at the
  // end; only off or none turns stderr off.
  if (setting == nullptr) return LogLevel::Warn;
  std::string v(trim(setting));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "debug" || v == "trace") return LogLevel::Debug;
  if (v == "info") return LogLevel::Info;
  if (v == "warn" || v == "warning") return LogLevel::Warn;
  if (v == "error") return LogLevel::Error;
  if (v == "off" || v == "none") return std::nullopt;
  return LogLevel::Warn;
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "UNKNOWN";
}

const std::string* LogRecord::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string format_log_line(const LogRecord& record) {
  std::string out(log_level_name(record.level));
  out.push_back(' ');
  out += record.target;
  out += ": ";
  append_message(out, from_utf8_lossy(record.message));
  for (const auto& f : record.fields) {
    out.push_back(' ');
    out += f.name;
    out.push_back('=');
    std::string value = from_utf8_lossy(f.value);
    if (needs_quotes(value)) {
      append_quoted(out, value);
    } else {
      out += value;
    }
  }
  return out;
}

bool log_enabled(LogLevel level) {
  // Any live capture enables every level, so tests see debug events even when stderr is at warn.
  return static_cast<int>(level) >= stderr_threshold() || capture_count.load(std::memory_order_acquire) > 0;
}

void log(LogLevel level, std::string_view target, std::string_view message, std::vector<LogField> fields) {
  const bool to_stderr = static_cast<int>(level) >= stderr_threshold();
  const bool to_captures = capture_count.load(std::memory_order_acquire) > 0;
  // Both decisions are taken before the record is built, so nothing is copied when no one would
  // receive it.
  if (!to_stderr && !to_captures) return;

  LogRecord record{level, std::string(target), std::string(message), std::move(fields)};
  if (to_captures) {
    // captures_mutex stays held while each capture copies the record under its own mutex. This way
    // a capture cannot be destroyed in the middle of delivery.
    std::lock_guard lock(captures_mutex());
    for (LogCapture* c : captures()) c->add(record);
  }
  if (to_stderr) {
    std::string line = format_log_line(record);
    line.push_back('\n');
    std::lock_guard lock(stderr_mutex());
    // One fwrite of a whole line under stderr_mutex keeps lines from different threads from
    // interleaving. The flush makes each event visible at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

LogCapture::LogCapture() {
  std::lock_guard lock(captures_mutex());
  captures().push_back(this);
  capture_count.fetch_add(1, std::memory_order_release);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(captures_mutex());
  // Removal takes the same mutex that log() holds while delivering. Once the destructor returns,
  // no thread is still adding to this capture.
  std::erase(captures(), this);
  capture_count.fetch_sub(1, std::memory_order_release);
}

void LogCapture::add(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can inspect it while other threads keep logging.
  return records_;
}

std::vector<LogRecord> LogCapture::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<LogRecord> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::optional<LogRecord> LogCapture::first(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_) {
    // The earliest match in arrival order wins.
    if (r.message == message) return r;
  }
  return std::nullopt;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace tarnbeck::base
