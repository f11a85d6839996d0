#include "tarnbeck/base/text.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::base {
namespace {

TEST(Utf8Test, ValidationAndLossyDecoding) {
  struct Case {
    std::string_view input;
    bool valid;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
      {"fo\x80o", false, "fo\uFFFDo"},
      {"\xF0\x9F\x98x", false, "\uFFFDx"},         // truncated 4-byte form: one replacement
      {"\xF0\x9F\x98", false, "\uFFFD"},           // truncated at the end of input
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},         // overlong '/'
      {"\xE0\x80\xAF", false, "\uFFFD\uFFFD\uFFFD"},  // overlong 3-byte form
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate U+D800
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5\x80", false, "\uFFFD\uFFFD"},
      {"\xFF", false, "\uFFFD"},
      {"a\xE4\xB8", false, "a\uFFFD"},
      {"\xE4\xB8\xE4\xB8\xAD", false, "\uFFFD\xE4\xB8\xAD"},  // broken form then a whole one
      // Runs of eight ASCII bytes are stepped over whole; what follows them still counts.
      {"abcdefgh\xC0\xAFijklmnop", false, "abcdefgh\uFFFD\uFFFDijklmnop"},
      {"abcdefgh\xC3\xA9ijklmnopq", true, "abcdefgh\xC3\xA9ijklmnopq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(from_utf8_lossy(c.input), c.lossy);
    EXPECT_EQ(decode_utf8(c.input).size(), utf8_char_count(c.input));
  }
}

TEST(Utf8Test, EncodeDecodeRoundTripAndInvalidCodePoints) {
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, c);
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_EQ(decode_utf8(out),
            (std::vector<char32_t>{U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}));

  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\uFFFD\uFFFD");
}

TEST(TrimTest, UsesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view input, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\u3000\u4E2D\u3000", "\u4E2D", "\u4E2D\u3000", "\u3000\u4E2D"},
      {"\u0085x\u00A0", "x", "x\u00A0", "\u0085x"},
      {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680y", "y", "y", "\u2000\u200A\u2028\u2029\u202F\u205F\u1680y"},
      // U+200B ZERO WIDTH SPACE is not White_Space.
      {"\u200Bz\u200B", "\u200Bz\u200B", "\u200Bz\u200B", "\u200Bz\u200B"},
      // Invalid bytes are content, never space.
      {" \x80 ", "\x80", "\x80 ", " \x80"},
      // ASCII spaces, then wider space behind them, then ASCII again.
      {"a \u3000 ", "a", "a \u3000 ", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(trim(c.input), c.both);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
  }
  EXPECT_FALSE(is_unicode_white_space(U'\u200B'));
  EXPECT_FALSE(is_unicode_white_space(U'\u180E'));
}

TEST(Utf8Test, CountAndTruncateByCodePoints) {
  const std::string s = "a\u00E9\u4E2D\U0001F600b";
  EXPECT_EQ(utf8_char_count(s), 5u);
  EXPECT_EQ(utf8_truncate_chars(s, 0), "");
  EXPECT_EQ(utf8_truncate_chars(s, 3), "a\u00E9\u4E2D");
  EXPECT_EQ(utf8_truncate_chars(s, 4), "a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(utf8_truncate_chars(s, 99), s);

  // Byte caps back off to the start of a cut sequence.
  EXPECT_EQ(utf8_truncate_bytes(s, 2), "a");
  EXPECT_EQ(utf8_truncate_bytes(s, 3), "a\u00E9");
  EXPECT_EQ(utf8_truncate_bytes(s, 9), "a\u00E9\u4E2D");
  EXPECT_EQ(utf8_truncate_bytes(s, 100), s);
}

}  // namespace
}  // namespace tarnbeck::base
