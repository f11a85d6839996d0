#pragma once

// Small helpers shared by the test programs.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::testing {

// The display text of the tarnbeck::Error that fn throws, or "" when it
// succeeds. Any other exception escapes and fails the test loudly.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// What a caller of a failing call gets to decide on: the display text and the
// kind of the tarnbeck::Error thrown.
struct Failure {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  bool operator==(const Failure&) const = default;
};

// The failure fn throws, or nullopt when it succeeds. Any other exception
// escapes and fails the test loudly.
inline std::optional<Failure> failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return Failure{e.what(), e.kind()};
  }
  return std::nullopt;
}

// A fresh folder under the temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tb-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw Error::last_os_error();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to p, creating its parent folders.
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The bytes of p; "" when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnbeck::testing

namespace tarnbeck {

// Names instead of numbers in test failure messages.
inline std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "kOther";
    case ErrorKind::kNotFound: return "kNotFound";
    case ErrorKind::kCancelled: return "kCancelled";
    case ErrorKind::kTimedOut: return "kTimedOut";
    case ErrorKind::kInvalidInput: return "kInvalidInput";
    case ErrorKind::kIo: return "kIo";
    case ErrorKind::kRemote: return "kRemote";
    case ErrorKind::kUnsupported: return "kUnsupported";
  }
  return "?";
}

inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << error_kind_name(kind); }

namespace testing {
inline void PrintTo(const Failure& f, std::ostream* os) { *os << '"' << f.text << "\" " << error_kind_name(f.kind); }
}  // namespace testing

}  // namespace tarnbeck
