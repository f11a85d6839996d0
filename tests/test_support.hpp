#pragma once

// Small helpers shared by the test programs.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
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

// The names of the entries directly in dir, in order.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A named pipe a child process writes to when it has got somewhere, so that a
// test acts at that moment instead of sleeping and hoping. The read end is
// opened without waiting for a writer; wait() does the waiting.
class FifoSignal {
 public:
  explicit FifoSignal(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw Error::last_os_error();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Error::last_os_error();
  }
  ~FifoSignal() { ::close(fd_); }
  FifoSignal(const FifoSignal&) = delete;
  FifoSignal& operator=(const FifoSignal&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // True once a writer has written a byte; false when the guard passes first
  // or a writer closes without writing. The guard only stops a broken test
  // from hanging.
  bool wait(std::chrono::milliseconds guard) const {
    auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char byte;
      ssize_t got = ::read(fd_, &byte, 1);
      if (got == 1) return true;
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return false;
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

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
