#include "tarnbeck/base/text.hpp"

#include <cstdint>
#include <cstring>

namespace tarnbeck::base {
namespace {

// One step of decoding: either a code point or an invalid subpart, and how
// many bytes it covers.
struct Decoded {
  char32_t code_point;  // kReplacementChar when !valid
  std::size_t length;
  bool valid;
};

// The allowed range of the first continuation byte depends on the lead byte;
// this is what rules out overlong forms, surrogates and values past U+10FFFF
// without decoding first and checking afterwards.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {kReplacementChar, len, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) return {kReplacementChar, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Text is mostly ASCII: step over it eight bytes at a time.
    if (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    auto d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += d.length;
  }
  return out;
}

std::vector<char32_t> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode_at(s, i);
    if (!d.valid || !is_unicode_white_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // An ASCII byte is always a character of its own (invalid sequences never
  // swallow one), so the usual ASCII end is settled from the back.
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x80) {
    if (!is_unicode_white_space(static_cast<unsigned char>(s.back()))) return s;
    s.remove_suffix(1);
  }
  // Decoding backwards would need its own rules for invalid bytes; a forward
  // pass that remembers where the last non-space ended is simpler and agrees
  // with trim_start on what a character is.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_at(s, i);
    i += d.length;
    if (!d.valid || !is_unicode_white_space(d.code_point)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_at(s, i).length;
  return n;
}

std::string utf8_truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) i += decode_at(s, i).length;
  return std::string(s.substr(0, i));
}

std::string_view utf8_truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    auto len = decode_at(s, i).length;
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace tarnbeck::base
