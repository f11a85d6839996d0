#pragma once

// Files at the level of descriptors: one owner that closes them, whole reads
// and writes, and the write that replaces a file in one step. Each caller
// keeps its own rules (names, permission bits, whether an existing file may
// be replaced, whether a failed write leaves its temporary file) and states
// them in AtomicWrite.
//
//   AtomicWrite how;
//   how.temp_name = ".notes.md.tmp";
//   atomic_write(folder_fd, "notes.md", text, how);

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnbeck::base {

// An open descriptor, closed when its owner goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor over; this owner no longer closes it.
  int release() noexcept;
  // Closes what is held (a failure is ignored) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now and throws the OS error: some file systems report a failed
  // write only here. An interrupted close has closed the descriptor all the
  // same and counts as success.
  void close();

 private:
  int fd_ = -1;
};

// Writes every byte, through short and interrupted writes. Throws the OS error.
void write_all(int fd, std::string_view bytes);

// Reads to the end of the file, or until more than `limit` bytes are held
// (the caller tells that from the size). Throws the OS error.
std::string read_all(int fd, std::size_t limit = std::string::npos);

// Renames `from` to `to` unless something is at `to`: false then, and both
// stay as they were. Where the file system has no such rename, a hard link
// gives the same refusal. Throws any other OS error.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the file at `path` out of the way, to "<prefix><32 hex digits of a
// new UUID><suffix>" in the same folder, without ever replacing a file there.
// Gives the new path; throws the OS error and then leaves `path` in place.
std::filesystem::path set_aside(const std::filesystem::path& path, std::string_view prefix,
                                std::string_view suffix);

// The points a write passes on its way, where a test can stop it.
enum class AtomicWriteStep {
  kCreated,  // the new file exists, nothing written yet
  kWritten,  // its content is written (and flushed when durable)
  kNamed,    // it has its temporary name and is about to take the target's
};

// How atomic_write makes and places its file.
struct AtomicWrite {
  // The new file's name until it is placed, in the target's folder. It is
  // made exclusively: a file already of that name fails the write.
  std::string temp_name;
  // Permission bits at creation, before the process's creation mask.
  mode_t create_mode = 0666;
  // Set exactly before the file is placed, whatever the creation mask.
  std::optional<mode_t> final_mode;
  // False: a file already at the target is left alone and the write gives
  // false (its temporary file removed).
  bool replace = true;
  // False: a failure leaves the temporary file where it is.
  bool remove_temp_on_failure = true;
  // Flush the file's content before it is placed, and its folder after, so
  // that a crash leaves the old file or the new one.
  bool durable = true;
  // The folder's flush must succeed too; otherwise it is tried and its
  // failure ignored, as the file itself is already safe.
  bool folder_sync_required = false;
  // Non-empty: every OS error reads "<context>: <strerror> (os error N)".
  std::string error_context;
  // Without a name until it is placed (an unnamed file, given the temporary
  // name only for the rename that places it), so that a writer that dies on
  // the way leaves nothing behind. Where the file system cannot make one,
  // the named temporary file serves.
  bool unnamed_until_placed = false;
  // Called at each step; lets a test stop or kill the writer there.
  std::function<void(AtomicWriteStep)> at_step;
};

// Writes `bytes` as the whole content of `name` in the folder open as
// `folder_fd`: a new file is written, then renamed onto the name, so that a
// reader sees the old content or the new one and never part of it. Neither
// the temporary file nor a link in the target's place is ever followed (the
// rename replaces the link itself). Gives false only when `replace` is false
// and a file was already there. A failure leaves the old file whole.
bool atomic_write(int folder_fd, const std::string& name, std::string_view bytes, const AtomicWrite& how);
// The same for a path; the temporary file goes beside it.
bool atomic_write(const std::filesystem::path& path, std::string_view bytes, const AtomicWrite& how);

// Removes the regular files in the folder whose names begin with `prefix`
// and whose writer died before placing them. atomic_write locks its file
// (flock) while it has a temporary name, and the lock goes with the writer's
// process however that ends; a file still locked is left alone. A writer
// that makes its named file and is seen before it locks it (two system calls
// apart, and only where unnamed files cannot be made) loses that file and
// fails its write, the old file whole. Failures are ignored: it only tidies.
void remove_abandoned_temp_files(int folder_fd, std::string_view prefix);

}  // namespace tarnbeck::base
