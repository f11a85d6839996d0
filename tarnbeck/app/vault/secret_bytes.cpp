/*
 * Keeps secret bytes in libsodium's guarded allocations. Every growth goes through reserve, which
 * allocates a fresh region, copies the live bytes and frees the old one, while resize and append
 * track size_ within capacity_. Copies allocate their own region; moves hand the pointer over and
 * leave the source empty with a null pointer.
 */
#include "tarnbeck/app/vault/secret_bytes.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault {

void ensure_sodium() {
  // A function-local static is initialised once even under concurrent calls; if sodium_init fails,
  // the exception leaves it uninitialised, so a later call tries again.
  static const bool ready = [] {
    if (sodium_init() < 0) throw Error("the cryptography library could not be initialised");
    return true;
  }();
  (void)ready;
}

SecretBytes::SecretBytes(std::string_view bytes)
    : SecretBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

SecretBytes::SecretBytes(const uint8_t* data, size_t size) { append(data, size); }

SecretBytes::~SecretBytes() {
  // sodium_free wipes the whole region before it unmaps it.
  if (data_ != nullptr) sodium_free(data_);
}

SecretBytes::SecretBytes(const SecretBytes& other) { append(other.data_, other.size_); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this buffer as it was.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) sodium_free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  ensure_sodium();
  // The region is sized exactly to capacity; the doubling growth policy belongs to the callers,
  // resize and append.
  auto* fresh = static_cast<uint8_t*>(sodium_malloc(capacity));
  if (fresh == nullptr) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  if (data_ != nullptr) sodium_free(data_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBytes::resize(size_t size) {
  if (size > size_) {
    if (size > capacity_) reserve(std::max(size, capacity_ * 2));
    std::memset(data_ + size_, 0, size - size_);
  } else if (size < size_) {
    sodium_memzero(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBytes::append(const uint8_t* data, size_t size) {
  // Returning before reserve lets an empty append leave an unallocated buffer untouched with data
  // null. Otherwise appending one byte at a time reserves 1, 2, 4, 8 and so on, since each step
  // takes the larger of the needed size and twice the capacity.
  if (size == 0) return;
  // Each guarded allocation costs whole pages and a few system calls, so grow
  // geometrically; a buffer of known size is reserved up front by its maker.
  if (size_ + size > capacity_) reserve(std::max(size_ + size, capacity_ * 2));
  std::memcpy(data_ + size_, data, size);
  size_ += size;
}

}  // namespace tarnbeck::app::vault
