#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnbeck::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Strict UTF-8: overlong forms, surrogates (U+D800..U+DFFF) and code points
// above U+10FFFF are refused, as are truncated sequences.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, writing one U+FFFD for each maximal invalid
// subpart, so "\xF0\x9F\x98x" gives "\uFFFDx" and "\xED\xA0\x80" gives three.
std::string from_utf8_lossy(std::string_view bytes);

// The code points of bytes, decoded the same way as from_utf8_lossy.
std::vector<char32_t> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of c; surrogates and values above U+10FFFF are
// written as U+FFFD so the result is always valid.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space. Trimming uses this set only: isspace depends on the
// locale and misses U+3000 and friends, while U+200B is deliberately absent.
bool is_unicode_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of code points; on invalid input each maximal invalid subpart counts
// as one, matching from_utf8_lossy.
std::size_t utf8_char_count(std::string_view s);

// The first max_chars code points of s (all of s when it is shorter), as the
// original bytes. Never splits a code point.
std::string utf8_truncate_chars(std::string_view s, std::size_t max_chars);

// The longest prefix of s that has at most max_bytes bytes and does not end
// inside a multi-byte sequence.
std::string_view utf8_truncate_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace tarnbeck::base
