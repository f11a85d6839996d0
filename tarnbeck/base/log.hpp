#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarnbeck::base {

enum class LogLevel { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view log_level_name(LogLevel level);

// One named value of a log event, already turned into text.
struct LogField {
  std::string name;
  std::string value;

  LogField(std::string name, std::string_view value) : name(std::move(name)), value(value) {}
  LogField(std::string name, const char* value) : name(std::move(name)), value(value ? value : "") {}
  LogField(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  LogField(std::string name, bool value) : name(std::move(name)), value(value ? "true" : "false") {}
  LogField(std::string name, double value) : name(std::move(name)), value(fmt::format("{}", value)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  LogField(std::string name, I value) : name(std::move(name)), value(fmt::format("{}", value)) {}
};

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;  // in the order the caller gave them

  // The value of the first field with this name, or nullptr.
  const std::string* field(std::string_view name) const;
};

// The lowest level that reaches stderr under a TARNBECK_LOG setting (nullptr
// when unset): debug (or trace), info, warn (or warning), error, in any case
// and with blanks around; warn for anything else; nullopt for off (or none).
std::optional<LogLevel> stderr_level_for(const char* setting);

// Emits one event: to stderr when its level passes TARNBECK_LOG (debug, info,
// warn, error or off; default warn; read once per process), and to every live
// LogCapture regardless of level.
void log(LogLevel level, std::string_view target, std::string_view message,
         std::vector<LogField> fields = {});

inline void log_debug(std::string_view target, std::string_view message, std::vector<LogField> fields = {}) {
  log(LogLevel::Debug, target, message, std::move(fields));
}
inline void log_info(std::string_view target, std::string_view message, std::vector<LogField> fields = {}) {
  log(LogLevel::Info, target, message, std::move(fields));
}
inline void log_warn(std::string_view target, std::string_view message, std::vector<LogField> fields = {}) {
  log(LogLevel::Warn, target, message, std::move(fields));
}
inline void log_error(std::string_view target, std::string_view message, std::vector<LogField> fields = {}) {
  log(LogLevel::Error, target, message, std::move(fields));
}

// True when an event at this level would go anywhere (stderr or a capture);
// lets callers skip building costly fields.
bool log_enabled(LogLevel level);

// The stderr line of an event, without the newline: level, target, message,
// then name=value pairs. Values (and the message) that would break the line or
// be ambiguous are written as quoted, escaped strings.
std::string format_log_line(const LogRecord& record);

// Records every event at any level from any thread while it lives. Several
// captures may be alive at once; each sees every event.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The records whose message is exactly message, in order.
  std::vector<LogRecord> find(std::string_view message) const;
  // The first record whose message is exactly message.
  std::optional<LogRecord> first(std::string_view message) const;
  void clear();

 private:
  friend void log(LogLevel, std::string_view, std::string_view, std::vector<LogField>);
  void add(const LogRecord& record);

  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace tarnbeck::base
