#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnbeck::app::vault {

// Makes libsodium ready for use; safe to call from any thread, any number of
// times. Every entry point of the vault calls it before touching the library.
void ensure_sodium();

// A byte buffer for secrets: it lives in guarded memory (guard pages, kept out
// of swap where the system allows) and is wiped when it grows, shrinks or goes.
// Record keys and values, the snapshot key and every plaintext stage of a
// snapshot sit in one of these, so no copy of a secret is left behind in the
// ordinary heap.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const uint8_t* data, size_t size);
  ~SecretBytes();
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  void reserve(size_t capacity);
  // Grows (with zero bytes) or shrinks to size; bytes cut off are wiped.
  void resize(size_t size);
  void append(const uint8_t* data, size_t size);
  void append(std::string_view bytes) {
    append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void push_back(uint8_t byte) { append(&byte, 1); }
  void clear() { resize(0); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator<(const SecretBytes& a, const SecretBytes& b) noexcept {
    return a.view() < b.view();
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tarnbeck::app::vault
