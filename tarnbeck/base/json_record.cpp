#include "tarnbeck/base/json_record.hpp"

#include "tarnbeck/base/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tarnbeck::base::json {

namespace {

// How errors quote a found string: escapes for quotes, backslashes and
// control characters, everything else as it is.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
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
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------
// Writer

std::string quote(std::string_view text) {
  std::string repaired;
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

std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
void Writer::key(std::string_view k) {
  before_value();
  out_ += quote(k);
  out_ += ':';
  after_key_ = true;
}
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
    default: return "map";
  }
}

void fail_value(std::string message) { throw Error(std::move(message)); }

void fail_value_type(const nlohmann::json& found, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

namespace detail {

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", found);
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

std::string invalid_length(std::size_t found, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", found, record,
                     fields, fields == 1 ? "" : "s");
}

void fail_eof_if_end(TextReader& r) {
  if (!r.peek()) r.fail_at_peek("EOF while parsing a value");
}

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

std::optional<char> TextReader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

namespace {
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
}  // namespace

void TextReader::fail(std::string_view message) const {
  throw Error(std::string(message) + position_text(text_, pos_));
}

void TextReader::fail_at_peek(std::string_view message) const {
  throw Error(std::string(message) + position_text(text_, std::min(pos_ + 1, text_.size())));
}

void TextReader::enter() {
  if (++depth_ > kMaxDepth) fail_at_peek("recursion limit exceeded");
}

namespace {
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
}  // namespace

bool TextReader::take_null() {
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
  fail_invalid_type("a boolean");
}

std::string TextReader::read_string(std::string_view expected) {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c != '"') fail_invalid_type(expected);
  ++pos_;
  return parse_string_token();
}

std::string TextReader::parse_string_token() {
  std::string out;
  const auto hex4 = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  };
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char c = text_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (u < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (u >= 0x80) {
      // Every byte of a multi-byte sequence is >= 0x80, so a whole run of
      // them must be valid UTF-8 on its own.
      std::size_t end = pos_;
      while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
      const std::string_view run = text_.substr(pos_, end - pos_);
      if (!is_valid_utf8(run)) fail("invalid unicode code point");
      out.append(run);
      pos_ = end;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += c;
      continue;
    }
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
        std::uint32_t cp = hex4();
        if (skipping_) {
          // The text is thrown away, so each escape only has to be well formed.
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
          pos_ += 2;
          const std::uint32_t lo = hex4();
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

namespace {
// Scans one number token at text[pos] (a '-' or a digit) the way integer
// fields need it classified: unsigned, negative, or anything else as float.
// With any_magnitude a float too large for a double is held as the largest
// finite one instead of being refused; integer fields keep refusing it.
TextReader::Number scan_number(TextReader& r, std::string_view text, std::size_t& pos,
                               bool any_magnitude = false) {
  TextReader::Number n{};
  const std::size_t start = pos;
  const bool negative = text[pos] == '-';
  if (negative) ++pos;
  const auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (!is_digit(at(pos))) {
    if (pos >= text.size()) r.fail("EOF while parsing a value");
    ++pos;
    r.fail("invalid number");
  }
  std::uint64_t significand = 0;
  bool overflow = false;
  if (text[pos] == '0') {
    ++pos;
    if (is_digit(at(pos))) {
      r.rewind(pos);
      r.fail_at_peek("invalid number");
    }
  } else {
    while (is_digit(at(pos))) {
      const std::uint64_t d = static_cast<std::uint64_t>(text[pos] - '0');
      if (significand > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++pos;
    }
  }
  bool fraction = false;
  bool negative_exponent = false;
  if (at(pos) == '.') {
    fraction = true;
    ++pos;
    if (!is_digit(at(pos))) {
      if (pos >= text.size()) r.fail("EOF while parsing a value");
      ++pos;
      r.fail("invalid number");
    }
    while (is_digit(at(pos))) ++pos;
  }
  if (at(pos) == 'e' || at(pos) == 'E') {
    fraction = true;
    ++pos;
    if (at(pos) == '+' || at(pos) == '-') {
      negative_exponent = at(pos) == '-';
      ++pos;
    }
    if (!is_digit(at(pos))) {
      if (pos >= text.size()) r.fail("EOF while parsing a value");
      ++pos;
      r.fail("invalid number");
    }
    while (is_digit(at(pos))) ++pos;
  }
  if (!fraction && !overflow) {
    if (!negative) {
      n.kind = TextReader::Number::kUnsigned;
      n.u = significand;
      return n;
    }
    // -0 and anything below the i64 range are classed as floats, so an
    // integer field refuses them instead of wrapping or dropping the sign.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = TextReader::Number::kSigned;
      n.i = significand == (std::uint64_t{1} << 63)
                ? INT64_MIN
                : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  n.kind = TextReader::Number::kFloat;
  double v = 0;
  // from_chars, not strtod: the window toolkit may switch the C locale.
  const auto res = std::from_chars(text.data() + start, text.data() + pos, v);
  if (res.ec == std::errc::result_out_of_range) {
    const bool leading_zero = text[start + (negative ? 1 : 0)] == '0';
    if (!negative_exponent && !leading_zero) {
      if (!any_magnitude) r.fail("number out of range");
      v = negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    } else {
      v = negative ? -0.0 : 0.0;
    }
  }
  n.f = v;
  return n;
}
}  // namespace

TextReader::Number TextReader::read_number(std::string_view expected) {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type(expected);
  return scan_number(*this, text_, pos_);
}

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
    case '"':
      ++pos_;
      found = "string " + debug_quote(parse_string_token());
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) fail_at_peek("expected value");
      const Number n = scan_number(*this, text_, pos_);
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
  const Number n = scan_number(*this, text_, pos_, /*any_magnitude=*/true);
  switch (n.kind) {
    case Number::kUnsigned: return n.u;
    case Number::kSigned: return n.i;
    case Number::kFloat: break;
  }
  return n.f;
}

void TextReader::skip_value() {
  // Reset however the read ends, so a reader is never left lenient.
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{skipping_, skipping_};
  skipping_ = true;
  (void)read_value();
}

void TextReader::read_colon() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing an object");
  if (*c != ':') fail_at_peek("expected `:`");
  ++pos_;
}

void TextReader::finish() {
  if (peek()) fail_at_peek("trailing characters");
}

bool TextReader::next_key(bool& first, std::string& key) {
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
  key = parse_string_token();
  return true;
}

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
  if (*c == ',') fail_at_peek("trailing comma");
  if (*c != '}') fail_at_peek("trailing characters");
  ++pos_;
}

void TextReader::end_array() {
  const auto c = peek();
  if (!c) fail_at_peek("EOF while parsing a list");
  if (*c == ',') {
    ++pos_;
    fail_at_peek(peek() == ']' ? "trailing comma" : "trailing characters");
  }
  if (*c != ']') fail_at_peek("trailing characters");
  ++pos_;
}

}  // namespace tarnbeck::base::json
