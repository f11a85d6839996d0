/*
 * Encodes and decodes the record codec's JSON. Writer appends tokens to a string and inserts
 * commas using a stack with one flag per open container. TextReader is a pull parser over a
 * string_view. Its caller peeks and drives it through read_value, read_string, read_number,
 * next_key, next_element, end_object and end_array, while the reader advances pos_ and counts
 * nesting depth. Every failure throws Error of kind kInvalidInput, worded "<fault> at line L
 * column C". Any found text an error quotes is cut to a 64-byte excerpt.
 */
#include "tarnbeck/base/json_record.hpp"

#include "tarnbeck/base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tarnbeck::base::json {

namespace {

// Error texts are logged, stored and broadcast, so a text found in the input
// is quoted only up to this many bytes.
constexpr std::size_t kExcerptBytes = 64;

// The part of a found text an error quotes, and what it says of the rest.
struct Excerpt {
  std::string_view head;
  std::string tail;  // empty, or "... (N bytes)"
};
// Strings of up to 64 bytes are quoted whole. A 100-byte string gives a head cut by
// utf8_truncate_bytes and the tail "... (100 bytes)".
Excerpt excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return {s, {}};
  return {utf8_truncate_bytes(s, kExcerptBytes), fmt::format("... ({} bytes)", s.size())};
}

// How errors quote a found string: escapes for quotes, backslashes and
// control characters, everything else as it is.
std::string debug_quote(std::string_view s) {
  const Excerpt e = excerpt(s);
  std::string out = "\"";
  for (char ch : e.head) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  out += e.tail;
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------
// Writer

std::string quote(std::string_view text) {
  std::string repaired;
  // Invalid UTF-8 is first replaced by from_utf8_lossy, so the escaping below works on the
  // repaired text.
  if (!is_valid_utf8(text)) {
    repaired = from_utf8_lossy(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// A copy with every discarded value replaced by null.
nlohmann::json without_discarded(const nlohmann::json& v) {
  // Rebuilds the whole value recursively, which is why dump calls this only after finding a
  // marker.
  if (v.is_discarded()) return nullptr;
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(without_discarded(e));
    return out;
  }
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v.items()) out[k] = without_discarded(e);
    return out;
  }
  return v;
}

// Whether text written by the library holds a bare `<`, which only its
// marker for a discarded value produces: JSON has no such token outside a
// string.
bool has_discarded_marker(std::string_view text) {
  // Quick check: text with no '<' at all skips the scan.
  if (text.find('<') == std::string_view::npos) return false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '<') {
      return true;
    }
  }
  return false;
}
}  // namespace

std::string dump(const nlohmann::json& v) {
  // Compact output without ASCII escaping. Invalid UTF-8 inside strings is replaced rather than
  // thrown.
  std::string out = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Rare enough to pay for a second pass only when a marker turns up.
  if (has_discarded_marker(out)) {
    out = without_discarded(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

// filled_ holds one flag per open container, set once that container has a value, so a comma goes
// before every value but the first. A value right after key() takes no comma, because the key
// already placed one. With no container open no comma is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::integer(std::int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}
void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}
void Writer::number(double v) {
  before_value();
  // Goes through dump so a double prints the same way it does inside a whole value.
  out_ += dump(nlohmann::json(v));
}
void Writer::string(std::string_view v) {
  before_value();
  out_ += quote(v);
}
void Writer::value(const nlohmann::json& v) {
  before_value();
  out_ += dump(v);
}
void Writer::begin_object() {
  before_value();
  out_ += '{';
  filled_.push_back(false);
}
// Keys go through before_value too, which is what puts the comma between members. after_key_ then
// binds the next value to this key.
void Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += ':';
  after_key_ = true;
}
// Closes the innermost container without a comma check. Each end must match an earlier begin of
// the same kind.
void Writer::end_object() {
  out_ += '}';
  filled_.pop_back();
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  filled_.push_back(false);
}
void Writer::end_array() {
  out_ += ']';
  filled_.pop_back();
}

// ---------------------------------------------------------------------------
// Error texts

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Positional text from the shortest scientific form. 1.5e-3 gives digits "15" and exponent -3,
  // so point is -2 and the text is "0.0015". 1e20 gives "1", twenty zeros and ".0". 1.2345e2 gives
  // "123.45".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a '-' but not a '+', hence the strip. Leading zeros, as in "e-03", read
  // fine.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = exponent + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    // Objects and any other remaining type are described as map.
    default: return "map";
  }
}

void fail_value(std::string message) {
  throw Error(std::move(message), ErrorKind::kInvalidInput);
}

void fail_value_type(const nlohmann::json& found, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(found), expected),
              ErrorKind::kInvalidInput);
}

namespace detail {

// Lists the expected names after the found one, which is cut to an excerpt but not escaped. With
// names a, b and c the text reads: unknown variant, the found text, then "expected one of" and the
// three names.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  const Excerpt e = excerpt(found);
  std::string out = fmt::format("unknown variant `{}`{}, ", e.head, e.tail);
  switch (names.size()) {
    case 0: return out + "there are no variants";
    case 1: return out + fmt::format("expected `{}`", names[0]);
    case 2: return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: break;
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// The word element gets a plural s unless fields is 1: 3 found for struct R with 2 fields reads
// "invalid length 3, expected struct R with 2 elements".
std::string invalid_length(std::size_t found, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", found, record,
                     fields, fields == 1 ? "" : "s");
}

void fail_eof_if_end(TextReader& r) {
  // peek skips white space first, so text that ends in white space counts as the end.
  if (!r.peek()) r.fail_at_peek("EOF while parsing a value");
}

// A non-negative signed integer is reported as kUnsigned, the same class classify gives it, so a
// value reads alike whether it was parsed or built.
TextReader::Number number_of(const nlohmann::json& v) {
  TextReader::Number n{};
  if (v.is_number_float()) {
    n.kind = TextReader::Number::kFloat;
    n.f = v.get<double>();
  } else if (v.is_number_unsigned()) {
    n.kind = TextReader::Number::kUnsigned;
    n.u = v.get<std::uint64_t>();
  } else {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) {
      n.kind = TextReader::Number::kUnsigned;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = TextReader::Number::kSigned;
      n.i = i;
    }
  }
  return n;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TextReader

namespace {

// Bytes that stand for themselves inside a JSON string and need no UTF-8
// check: printable ASCII other than quotation mark and backslash.
constexpr std::array<bool, 256> kPlainAscii = [] {
  // Marks 0x20 to 0x7F except '"' and '\\'. Control bytes and bytes from 0x80 take the slow path
  // in the string readers.
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

bool is_plain(char c) { return kPlainAscii[static_cast<unsigned char>(c)]; }

// Line from 1; column = bytes of that line before `index`.
std::string position_text(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start);
}

// On a mismatch pos steps past the wrong byte before failing, so the column names that byte
// counting from 1: "nulx" fails at column 4. Callers pass the reader's own pos_, so r.fail sees
// the advanced position.
void expect_ident(TextReader& r, std::string_view text, std::size_t& pos, std::string_view rest) {
  for (char c : rest) {
    if (pos >= text.size()) r.fail("EOF while parsing a value");
    if (text[pos] != c) {
      ++pos;
      r.fail("expected ident");
    }
    ++pos;
  }
}

// What a number token's class depends on.
struct NumberToken {
  std::size_t start = 0;
  bool negative = false;
  bool fraction = false;  // has a fraction or an exponent
  bool overflow = false;  // integer digits past 64 bits
  std::uint64_t significand = 0;
};

// Scans one number token at text[pos] (a '-' or a digit) by the JSON grammar
// and leaves pos after it.
NumberToken scan_number_token(TextReader& r, std::string_view text, std::size_t& pos) {
  NumberToken t;
  t.start = pos;
  t.negative = text[pos] == '-';
  if (t.negative) ++pos;
  // Reading past the end yields '\0', which is neither a digit nor a sign, so look-ahead never
  // leaves the text.
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  // At the end of the text the error is EOF. Otherwise pos steps over the wrong byte so the column
  // points at it.
  const auto need_digit = [&] {
    if (is_digit(at(pos))) return;
    if (pos >= text.size()) r.fail("EOF while parsing a value");
    ++pos;
    r.fail("invalid number");
  };
  need_digit();
  // A leading zero may not be followed by more digits, so "01" is refused.
  if (text[pos] == '0') {
    ++pos;
    if (is_digit(at(pos))) {
      r.rewind(pos);
      r.fail_at_peek("invalid number");
    }
  } else {
    while (is_digit(at(pos))) {
      const std::uint64_t d = static_cast<std::uint64_t>(text[pos] - '0');
      // Sets overflow before the multiply would pass 2^64 - 1. 18446744073709551615 still fits,
      // and 18446744073709551616 sets the flag, so the token becomes a float.
      if (t.significand > (UINT64_MAX - d) / 10) t.overflow = true;
      if (!t.overflow) t.significand = t.significand * 10 + d;
      ++pos;
    }
  }
  if (at(pos) == '.') {
    t.fraction = true;
    ++pos;
    need_digit();
    while (is_digit(at(pos))) ++pos;
  }
  if (at(pos) == 'e' || at(pos) == 'E') {
    t.fraction = true;
    ++pos;
    if (at(pos) == '+' || at(pos) == '-') ++pos;
    need_digit();
    while (is_digit(at(pos))) ++pos;
  }
  return t;
}

// Whether a number token from_chars found out of range is too large (rather
// than too small) for a double: the power of ten of its first significant
// digit decides, since only magnitudes near 1e308 or 1e-324 get here.
bool beyond_double_range(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  const std::size_t e = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e);
  long long power = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = token.substr(e + 1);
    const bool negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    for (char c : exp) {
      power = power * 10 + (c - '0');
      // Stops early so a long exponent cannot overflow power. Only the sign of the final power
      // matters.
      if (power > 1'000'000'000) break;  // far past either end of the range
    }
    if (negative) power = -power;
  }
  // Adds the place of the first non-zero digit to the exponent: "1e400" gives 400, "123e306" gives
  // 308 and "0.001e-400" gives -403. A power above zero means too large; any other power means too
  // small.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;  // zero
  power += first < point ? static_cast<long long>(point - first) - 1
                         : -static_cast<long long>(first - point);
  return power > 0;
}

// A token with no fraction, exponent or overflow stays an integer. Anything else is parsed as a
// double over the token's exact bytes.
TextReader::Number classify(const NumberToken& t, std::string_view text, std::size_t end) {
  TextReader::Number n{};
  if (!t.fraction && !t.overflow) {
    // -0 is the integer 0, as the JSON value reader has it.
    if (!t.negative || t.significand == 0) {
      n.kind = TextReader::Number::kUnsigned;
      n.u = t.significand;
      return n;
    }
    // Anything below the i64 range is a float, so an integer field refuses
    // it instead of wrapping or dropping the sign.
    if (t.significand <= (std::uint64_t{1} << 63)) {
      n.kind = TextReader::Number::kSigned;
      // 2^63 has no positive int64, so -9223372036854775808 is set directly as INT64_MIN.
      // -9223372036854775809 falls through to a float.
      n.i = t.significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                       : -static_cast<std::int64_t>(t.significand);
      return n;
    }
  }
  n.kind = TextReader::Number::kFloat;
  // from_chars, not strtod: the window toolkit may switch the C locale.
  const auto res = std::from_chars(text.data() + t.start, text.data() + end, n.f);
  // On an out-of-range result from_chars leaves n.f as it was, so the magnitude is chosen from the
  // token: infinity when too large, zero when too small, with the token's sign.
  if (res.ec == std::errc::result_out_of_range) {
    const double magnitude = beyond_double_range(text.substr(t.start, end - t.start))
                                 ? std::numeric_limits<double>::infinity()
                                 : 0.0;
    n.f = t.negative ? -magnitude : magnitude;
  }
  return n;
}

}  // namespace

// Skips only the four JSON white-space bytes and consumes nothing else, so the next token still
// starts at pos_ and repeated peeks are harmless.
std::optional<char> TextReader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// Reports pos_ itself, for callers that have already stepped past the byte at fault.
void TextReader::fail(std::string_view message) const {
  throw Error(std::string(message) + position_text(text_, pos_), ErrorKind::kInvalidInput);
}

void TextReader::fail_at_peek(std::string_view message) const {
  // pos_ still points at the peeked byte, so pos_ + 1 counts that byte from 1. At the end of the
  // text the index clamps to the text size, which gives column 0 for empty input.
  throw Error(std::string(message) + position_text(text_, std::min(pos_ + 1, text_.size())),
              ErrorKind::kInvalidInput);
}

// Counted before the bracket is taken, so nothing is built past max_depth. read_value and
// skip_value call leave once each container is closed.
void TextReader::enter() {
  if (++depth_ > max_depth_) fail_at_peek("recursion limit exceeded");
}

bool TextReader::take_null() {
  // Consumes nothing when the next token is not 'n', so callers can test for null first.
  if (peek() != 'n') return false;
  ++pos_;
  expect_ident(*this, text_, pos_, "ull");
  return true;
}

bool TextReader::read_bool() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c == 't') {
    ++pos_;
    expect_ident(*this, text_, pos_, "rue");
    return true;
  }
  if (*c == 'f') {
    ++pos_;
    expect_ident(*this, text_, pos_, "alse");
    return false;
  }
  // Any other token is read so the error can name it, as in "invalid type: integer `5`, expected a
  // boolean".
  fail_invalid_type("a boolean");
}

std::string TextReader::read_string(std::string_view expected) {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c != '"') fail_invalid_type(expected);
  ++pos_;
  std::string out;
  parse_string_token(out);
  return out;
}

namespace {
// The value of four hex digits at text[pos]; fails on anything else.
std::uint32_t hex4(TextReader& r, std::string_view text, std::size_t& pos) {
  // Accepts digits in both letter cases, and leaves pos after the four digits.
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos >= text.size()) r.fail("EOF while parsing a string");
    const char h = text[pos++];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= static_cast<std::uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      v |= static_cast<std::uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      v |= static_cast<std::uint32_t>(h - 'A' + 10);
    } else {
      r.fail("invalid escape");
    }
  }
  return v;
}

// The run of bytes >= 0x80 at text[pos]: every byte of a multi-byte sequence
// is one, so the run must be valid UTF-8 on its own. Leaves pos after it.
std::string_view take_utf8_run(TextReader& r, std::string_view text, std::size_t& pos) {
  // A multi-byte sequence has every byte at or above 0x80, so a run of such bytes cannot stop
  // inside one and can be checked as a whole.
  std::size_t end = pos;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
  const std::string_view run = text.substr(pos, end - pos);
  if (!is_valid_utf8(run)) r.fail("invalid unicode code point");
  pos = end;
  return run;
}
}  // namespace

// The rest of a string whose opening quote is taken, decoded onto out.
void TextReader::parse_string_token(std::string& out) {
  for (;;) {
    // Copies each stretch of plain bytes with one append rather than byte by byte.
    const std::size_t run = pos_;
    while (pos_ < text_.size() && is_plain(text_[pos_])) ++pos_;
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (u >= 0x80) {
      out.append(take_utf8_run(*this, text_, pos_));
      continue;
    }
    ++pos_;
    // Raw bytes below 0x20 are refused inside a string. Past this check the byte can only be a
    // backslash.
    if (u < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    // A backslash.
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4(*this, text_, pos_);
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
          pos_ += 2;
          const std::uint32_t lo = hex4(*this, text_, pos_);
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: fail("invalid escape");
    }
  }
}

// Returns a view into the text itself, with no copy, when the string is plain ASCII up to its
// closing quote. Otherwise the plain prefix is copied into scratch and the rest is decoded after
// it. The view is valid only as long as the text or scratch behind it.
std::string_view TextReader::string_token_view(std::string& scratch) {
  const std::size_t start = pos_;
  while (pos_ < text_.size() && is_plain(text_[pos_])) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '"') {
    ++pos_;
    return text_.substr(start, pos_ - 1 - start);
  }
  scratch.assign(text_.data() + start, pos_ - start);
  parse_string_token(scratch);
  return scratch;
}

// The rest of a string whose opening quote is taken, checked and dropped. The
// text is thrown away, so each escape only has to be well formed.
void TextReader::skip_string_token() {
  for (;;) {
    while (pos_ < text_.size() && is_plain(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (u >= 0x80) {
      take_utf8_run(*this, text_, pos_);
      continue;
    }
    ++pos_;
    if (u < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': hex4(*this, text_, pos_); break;
      default: fail("invalid escape");
    }
  }
}

// Returns the class chosen by classify, so the caller can refuse a float or a signed value for its
// field.
TextReader::Number TextReader::read_number(std::string_view expected) {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  const NumberToken t = scan_number_token(*this, text_, pos_);
  return classify(t, text_, pos_);
}

// Consumes the found token so the message can name its value, and the column then points after it.
// A malformed token raises its own error instead. Brackets are named without being read.
void TextReader::fail_invalid_type(std::string_view expected) {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      ++pos_;
      expect_ident(*this, text_, pos_, "ull");
      found = "null";
      break;
    case 't':
    case 'f':
      found = fmt::format("boolean `{}`", read_bool());
      break;
    case '"': {
      ++pos_;
      std::string s;
      parse_string_token(s);
      found = "string " + debug_quote(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) fail_at_peek("expected value");
      const NumberToken t = scan_number_token(*this, text_, pos_);
      const Number n = classify(t, text_, pos_);
      switch (n.kind) {
        case Number::kUnsigned: found = fmt::format("integer `{}`", n.u); break;
        case Number::kSigned: found = fmt::format("integer `{}`", n.i); break;
        case Number::kFloat: found = fmt::format("floating point `{}`", float_text(n.f)); break;
      }
    }
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

nlohmann::json TextReader::read_value() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  switch (*c) {
    case 'n':
      take_null();
      return nullptr;
    case 't':
    case 'f': return read_bool();
    case '"': return read_string();
    case '[': {
      // enter runs before the '[' is consumed, so a refused level is reported at the bracket
      // itself.
      enter();
      ++pos_;
      nlohmann::json out = nlohmann::json::array();
      bool first = true;
      while (next_element(first)) out.push_back(read_value());
      end_array();
      leave();
      return out;
    }
    case '{': {
      enter();
      ++pos_;
      nlohmann::json out = nlohmann::json::object();
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        read_colon();
        // A repeated key keeps its last value.
        out[key] = read_value();
      }
      end_object();
      leave();
      return out;
    }
    default: break;
  }
  if (*c != '-' && !is_digit(*c)) fail_at_peek("expected value");
  const NumberToken t = scan_number_token(*this, text_, pos_);
  const Number n = classify(t, text_, pos_);
  switch (n.kind) {
    case Number::kUnsigned: return n.u;
    case Number::kSigned: return n.i;
    case Number::kFloat: break;
  }
  // Magnitudes past the double range are stored as the largest finite double with their sign, so
  // 1e400 reads back as 1.7976931348623157e+308.
  if (std::isinf(n.f)) {
    return n.f < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  }
  return n.f;
}

// Same grammar and depth limit as read_value, but builds nothing and only checks the strings it
// passes over.
void TextReader::skip_value() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  switch (*c) {
    case 'n': take_null(); return;
    case 't':
    case 'f': read_bool(); return;
    case '"':
      ++pos_;
      skip_string_token();
      return;
    case '[': {
      enter();
      ++pos_;
      bool first = true;
      while (next_element(first)) skip_value();
      end_array();
      leave();
      return;
    }
    case '{': {
      enter();
      ++pos_;
      bool first = true;
      while (next_member(first)) {
        // next_member has already taken the key's opening quote.
        skip_string_token();
        read_colon();
        skip_value();
      }
      end_object();
      leave();
      return;
    }
    default: break;
  }
  if (*c != '-' && !is_digit(*c)) fail_at_peek("expected value");
  scan_number_token(*this, text_, pos_);
}

void TextReader::read_colon() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing an object");
  if (*c != ':') fail_at_peek("expected `:`");
  ++pos_;
}

void TextReader::finish() {
  // Any byte other than white space after the value, a NUL included, is an error.
  if (peek()) fail_at_peek("trailing characters");
}

// Up to and including the opening quote of the next member's name.
bool TextReader::next_member(bool& first) {
  // Call with first set to true for a new object. Returns false at '}' without taking it, leaving
  // it for end_object. Between members a ',' is required, and a '}' right after one is a trailing
  // comma.
  auto c = peek();
  if (!c) fail_at_peek("EOF while parsing an object");
  if (*c == '}') return false;
  if (!first) {
    if (*c != ',') fail_at_peek("expected `,` or `}`");
    ++pos_;
    c = peek();
  }
  first = false;
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c == '}') fail_at_peek("trailing comma");
  if (*c != '"') fail_at_peek("key must be a string");
  ++pos_;
  return true;
}

// Decodes the key into key, reusing its buffer.
bool TextReader::next_key(bool& first, std::string& key) {
  if (!next_member(first)) return false;
  key.clear();
  parse_string_token(key);
  return true;
}

// Makes no copy when the key has no escapes and no bytes outside printable ASCII.
bool TextReader::next_key(bool& first, std::string_view& key, std::string& scratch) {
  if (!next_member(first)) return false;
  key = string_token_view(scratch);
  return true;
}

// Works like next_member, but leaves the element's first byte for the value reader.
bool TextReader::next_element(bool& first) {
  auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a list");
  if (*c == ']') return false;
  if (!first) {
    if (*c != ',') fail_at_peek("expected `,` or `]`");
    ++pos_;
    c = peek();
  }
  first = false;
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c == ']') fail_at_peek("trailing comma");
  return true;
}

void TextReader::end_object() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing an object");
  // A ',' here is a separator with no member after it.
  if (*c == ',') fail_at_peek("trailing comma");
  if (*c != '}') fail_at_peek("trailing characters");
  ++pos_;
}

void TextReader::end_array() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a list");
  // Steps past the comma to see what follows: a ']' makes it a trailing comma, and anything else
  // counts as trailing characters.
  if (*c == ',') {
    ++pos_;
    fail_at_peek(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  if (*c != ']') fail_at_peek("trailing characters");
  ++pos_;
}

}  // namespace tarnbeck::base::json
