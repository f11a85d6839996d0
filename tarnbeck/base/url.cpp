/*
 * Parses URL text into Url objects with a character-by-character state machine, and serialises
 * them back. UrlParser::run normalises the input (length cap, lossy UTF-8, trimming of C0 controls
 * and spaces, removal of tabs and newlines), then parse walks one pointer through the states and
 * fills the Url's scheme, userinfo, host, port, path segments, query and fragment. Hosts go
 * through parse_host: bracketed IPv6, opaque hosts for non-special schemes, and domains via
 * percent-decoding, IDNA (libidn2 plus a local Punycode codec) and IPv4 detection. Url::parse
 * throws an Error carrying the Failure text, try_parse returns nullopt, and each setter reruns the
 * parser from a fixed state on its one component; all of them rebuild href_ with update_href
 * afterwards. form_urlencode encodes with the widest byte set and turns spaces into '+'.
 */
#include "tarnbeck/base/url.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include <idn2.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::base {

namespace {

// Why a parse failed; each has one fixed description, which is what callers
// show (the cloud client puts it after "Invalid server URL: ").
enum class Failure {
  // kNone is the success value; describe has no text of its own for it.
  kNone,
  kEmptyHost,
  kInvalidPort,
  kInvalidIpv4,
  kInvalidIpv6,
  kInvalidDomainCharacter,
  kInvalidIdn,
  kRelativeWithoutBase,
  kRelativeWithOpaqueBase,
  kTooLong,
};

// kNone, and any value outside the listed cases, falls through to the generic "invalid URL".
const char* describe(Failure f) {
  switch (f) {
    case Failure::kEmptyHost: return "empty host";
    case Failure::kInvalidPort: return "invalid port number";
    case Failure::kInvalidIpv4: return "invalid IPv4 address";
    case Failure::kInvalidIpv6: return "invalid IPv6 address";
    case Failure::kInvalidDomainCharacter: return "invalid domain character";
    case Failure::kInvalidIdn: return "invalid international domain name";
    case Failure::kRelativeWithoutBase: return "relative URL without a base";
    case Failure::kRelativeWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
    case Failure::kTooLong: return "URLs more than 4 GB are not supported";
    case Failure::kNone: break;
  }
  return "invalid URL";
}

// ---- character classes and percent-encode sets ------------------------------

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bit tables over bytes: a set bit means "percent-encode this byte". Every
// byte of a multi-byte UTF-8 sequence is >= 0x80 and in every set, so the
// sets can be applied byte by byte to UTF-8 text.
using EncodeSet = std::array<bool, 256>;

// With a base, the new set starts as a copy of it; without one it starts as the C0 control set.
// The extra bytes are then added, so each set is a superset of its base: kPathSet, for example, is
// kQuerySet plus "?^`{}". Being constexpr, the tables are built at compile time.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* base) {
  EncodeSet s{};
  if (base != nullptr) {
    s = *base;
  } else {
    // DEL (0x7F) and every byte from 0x80 up are above 0x7E, so they are encoded by every set.
    for (int c = 0; c < 256; ++c) s[c] = c < 0x20 || c > 0x7E;
  }
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}

constexpr EncodeSet kC0ControlSet = make_set("", nullptr);
// Each set extends the one named as its base: fragment and query from C0 control, special-query
// adds only the apostrophe, path builds on query, userinfo on path, component on userinfo, and
// form on component.
constexpr EncodeSet kFragmentSet = make_set(" \"<>`", &kC0ControlSet);
constexpr EncodeSet kQuerySet = make_set(" \"#<>", &kC0ControlSet);
constexpr EncodeSet kSpecialQuerySet = make_set("'", &kQuerySet);
constexpr EncodeSet kPathSet = make_set("?^`{}", &kQuerySet);
constexpr EncodeSet kUserinfoSet = make_set("/:;=@[\\]^|", &kPathSet);
constexpr EncodeSet kComponentSet = make_set("$%&+,", &kUserinfoSet);
constexpr EncodeSet kFormSet = make_set("!'()~", &kComponentSet);

// Only indices 0..15 are read; the literal's terminating NUL is never reached.
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes the high nibble, then the low one: 0xC3 becomes "%C3".
void percent_encode_byte(std::string& out, unsigned char b) {
  out += '%';
  out += kHexUpper[b >> 4];
  out += kHexUpper[b & 0xF];
}

// The byte is copied unchanged unless the set marks it.
void append_encoded(std::string& out, char c, const EncodeSet& set) {
  const auto b = static_cast<unsigned char>(c);
  if (set[b]) {
    percent_encode_byte(out, b);
  } else {
    out += c;
  }
}

void append_encoded(std::string& out, std::string_view s, const EncodeSet& set) {
  for (char c : s) append_encoded(out, c, set);
}

// Only '%' followed by two hex digits is decoded; any other '%' is kept as is. For example,
// "a%41%4" becomes "aA%4". Decoded bytes need not be valid UTF-8, which is why parse_host passes
// the result through from_utf8_lossy.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two hex digits; the loop's own increment then moves past the last of them.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- schemes ----------------------------------------------------------------

bool is_special_scheme(std::string_view s) {
  // Special schemes take backslashes as slashes, require a host, get real domain parsing instead
  // of opaque hosts, and encode the apostrophe in queries.
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// ---- hosts --------------------------------------------------------------------

bool is_forbidden_host_char(unsigned char c) {
  // Characters that end or break a host; opaque hosts are checked against this list alone.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every other C0 control, '%' and DEL. The check runs after IDNA mapping, so a
// "%25" that was decoded to '%' is refused here.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Empty parts are kept: "a..b." gives {"a", "", "b", ""}. Empty input gives one empty part, so the
// result is never empty and callers may use back() safely.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values are capped just above 32 bits so that huge parts still read as
// "too large" without overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is not a number; parse_ipv4 then fails the whole address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves nothing to read and so yields 0. A leading "0" switches to octal only when
  // more digits follow, so "0" by itself is decimal zero.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // The cap of 2^32 is already too large for every limit parse_ipv4 uses, and it keeps value *
    // 16 + 15 far inside 64 bits.
    if (value > 0xFFFFFFFFull + 1) value = 0xFFFFFFFFull + 1;
  }
  return value;
}

// Whether the host's last label is a number, which makes the whole host an
// IPv4 address (or a failure) rather than a domain.
bool ends_in_number(std::string_view s) {
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4". A host that is only "" or "." has
  // no number label and yields false.
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All decimal digits count even when they are not a valid IPv4 part: "a.09" ends in a number
  // here, but parse_ipv4 then rejects "09" as octal, and the host fails as kInvalidIpv4.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  // Catches hex and octal forms such as "0x7f", and also the bare "0x".
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // A single trailing dot is dropped unless it is the only part.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four parts; a fifth fails the address even if each part is valid.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes that are left: with n parts it must be below 256^(5-n). So
  // with 2 parts it must be below 2^24, and a single part may use all 32 bits.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // Part i is shifted to byte 3 - i. For "127.1" that gives (127 << 24) + 1, which is 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Dotted decimal, highest byte first, with no leading zeros.
std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

// Fills eight 16-bit pieces left to right, with compress holding the piece index where "::" was
// seen; at the end the pieces after it are moved to the right end. For example, "1::2" reads 1
// into piece 0, compress is 1 and 2 goes into piece 1; the one swap then moves it to piece 7,
// giving 1:0:0:0:0:0:0:2.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Past the end, at returns -1, which matches no character test.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' is only allowed as "::". It sets both piece and compress to 1, so "::1" puts 1
  // in piece 1, and the swap then moves it to piece 7.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Input left over after eight pieces fails.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read into a piece; a fifth digit is then an unexpected character
    // and fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' right after the digits means the rest is an embedded IPv4 address; the pointer rewinds
    // so that those digits are read again as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 tail needs two free pieces, so it cannot start after piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two IPv4 numbers fill one piece, high byte first; piece advances after the second and
        // fourth numbers.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // The embedded address must have exactly four numbers.
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the very end fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after compress to the right end, one at a time from the last. The gap
  // they leave stays zero because the array started zeroed.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // best starts at 1 and only a strictly longer run replaces it, so a single zero is never
  // compressed and ties keep the first run. For example, 1:0:0:2:0:0:0:3 compresses the run of
  // three: "[1:0:0:2::3]".
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  // ignore0 skips the rest of the compressed zero run; the first non-zero piece after it ends the
  // skipping.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Inside the address the previous piece already wrote one ':', so one more makes "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // "%x" writes lower-case hex without leading zeros; at most four digits plus the NUL fit in
    // the buffer.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ---- international domain names ---------------------------------------------

// Punycode (the encoding inside "xn--" labels), with the parameters every
// domain name uses. libidn2 does the mapping and the validity checks but
// refuses labels that a page accepts (see domain_to_ascii), and keeps its own
// Punycode to itself; the encoder and decoder here let those labels be put
// together from pieces that libidn2 does accept.
constexpr std::uint32_t kPunyBase = 36, kPunyTmin = 1, kPunyTmax = 26, kPunySkew = 38, kPunyDamp = 700;

// Bias adaptation: delta is scaled down (by the damp of 700 the first time, by half after that),
// then delta / points is added, and each division by 35 while delta stays large adds 36 to k.
std::uint32_t puny_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kPunyDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kPunyBase - kPunyTmin) * kPunyTmax) / 2) {
    delta /= kPunyBase - kPunyTmin;
    k += kPunyBase;
  }
  return k + (kPunyBase - kPunyTmin + 1) * delta / (delta + kPunySkew);
}

// Clamps k - bias into the range 1..26.
std::uint32_t puny_threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kPunyTmin;
  if (k >= bias + kPunyTmax) return kPunyTmax;
  return k - bias;
}

// Digit values 0..25 become 'a'..'z' and 26..35 become '0'..'9'.
char puny_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

// ASCII code points are copied first, lower-cased, followed by a '-' if there were any. Then each
// larger code point, in increasing order, is written as one variable-length number: the delta of
// its value and position since the last insertion. nullopt means delta would pass 32 bits.
std::optional<std::string> punycode_encode(const std::vector<char32_t>& in) {
  std::string out;
  for (char32_t c : in) {
    if (c < 0x80) out += lower(static_cast<char>(c));
  }
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, h = basic;
  // h counts the code points already written; the loop ends once each of them is out.
  while (h < in.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    // (m - n) * (h + 1) is formed in 64 bits and checked against the room left in delta before it
    // is added.
    const std::uint64_t step = std::uint64_t{m - n} * (h + 1);
    if (step > 0xFFFFFFFFu - delta) return std::nullopt;
    delta += static_cast<std::uint32_t>(step);
    n = m;
    for (char32_t c : in) {
      // Each smaller code point passed on the way adds one to delta; a wrap to zero means
      // overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      // Digits are emitted while q is at least the threshold; the digit below the threshold ends
      // the number.
      for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
        const std::uint32_t t = puny_threshold(k, bias);
        if (q < t) break;
        out += puny_digit(t + (q - t) % (kPunyBase - t));
        q = (q - t) / (kPunyBase - t);
      }
      out += puny_digit(q);
      // Only the first adaptation after the basic code points uses the damping divisor.
      bias = puny_adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Everything before the last '-' is copied as basic code points and must be ASCII. Each following
// number adds to i; i / count advances the code point n, and i % count is where n is inserted.
// Every step is overflow-checked, and a result above U+10FFFF or in the surrogate range is
// refused.
std::optional<std::vector<char32_t>> punycode_decode(std::string_view in) {
  std::vector<char32_t> out;
  const auto last_dash = in.rfind('-');
  std::size_t pos = 0;
  // A '-' at index 0 is not taken as the delimiter, so it reaches the digit loop below and is
  // refused there.
  if (last_dash != std::string_view::npos && last_dash > 0) {
    for (std::size_t i = 0; i < last_dash; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    pos = last_dash + 1;
  }
  std::uint32_t n = 0x80, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
      // Input that ends in the middle of a number fails.
      if (pos >= in.size()) return std::nullopt;
      const char c = in[pos++];
      std::uint32_t digit;
      if (is_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0' + 26);
      } else if (is_alpha(c)) {
        digit = static_cast<std::uint32_t>(lower(c) - 'a');
      } else {
        return std::nullopt;
      }
      // Refuses when i + digit * w would pass 32 bits; the check divides instead of multiplying so
      // that it cannot overflow itself.
      if (digit > (0xFFFFFFFFu - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = puny_threshold(k, bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (kPunyBase - t)) return std::nullopt;
      w *= kPunyBase - t;
    }
    // count is the length after this insertion, so n advances once for each full pass over the
    // positions.
    const auto count = static_cast<std::uint32_t>(out.size() + 1);
    bias = puny_adapt(i - old_i, count, old_i == 0);
    if (i / count > 0xFFFFFFFFu - n) return std::nullopt;
    n += i / count;
    i %= count;
    // The decoded value must be a scalar value: no surrogates and nothing above U+10FFFF.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The letters are compared without case, so "XN--" counts too; the two hyphens must be literal.
bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Converts one label with nontransitional mapping. Any result other than IDN2_OK gives nullopt.
// libidn2's buffer is copied into a std::string and then freed.
std::optional<std::string> idn2_label(const std::string& label) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string result = out;
  idn2_free(out);
  return result;
}

// A label as libidn2 maps it, in Unicode: its A-label decoded again.
std::optional<std::vector<char32_t>> mapped_label(const std::string& piece) {
  auto ascii = idn2_label(piece);
  if (!ascii) return std::nullopt;
  // An A-label is decoded from its Punycode after "xn--"; anything else is returned as libidn2
  // gave it, decoded from UTF-8.
  if (!has_ace_prefix(*ascii)) return decode_utf8(*ascii);
  return punycode_decode(std::string_view(*ascii).substr(4));
}

// One label of a domain that holds something other than ASCII.
std::optional<std::string> label_to_ascii(const std::string& label) {
  // ASCII labels without "xn--" are only lower-cased and never reach libidn2.
  if (is_ascii(label)) {
    if (!has_ace_prefix(label)) return ascii_lower(label);
    // An A-label must decode to a label that itself encodes back to it:
    // Punycode that does not decode, or that only spells ASCII, is refused.
    auto decoded = punycode_decode(std::string_view(label).substr(4));
    if (!decoded || decoded->empty()) return std::nullopt;
    bool all_ascii = true;
    std::string unicode;
    for (char32_t c : *decoded) {
      all_ascii = all_ascii && c < 0x80;
      append_utf8(unicode, c);
    }
    // Punycode that only spells ASCII is refused as well.
    if (all_ascii) return std::nullopt;
    auto again = idn2_label(unicode);
    // Encoding the decoded text again must give back the input, compared without case; any other
    // spelling of the same label is refused.
    if (!again || *again != ascii_lower(label)) return std::nullopt;
    return again;
  }
  // "xn--" announces Punycode, which is ASCII alone.
  if (has_ace_prefix(label)) return std::nullopt;
  // Most non-ASCII labels end here, converted whole by libidn2.
  if (auto whole = idn2_label(label)) return whole;
  // libidn2 also applies the registration rules for hyphens (none at the
  // start or end, none in the third and fourth place), which a page does
  // not. Hyphens map to themselves and never compose, so the label can be
  // mapped piece by piece between them and encoded whole.
  if (label.find('-') == std::string::npos) return std::nullopt;
  // For a label "-ab-", the empty pieces before and after the hyphens are skipped and "ab" is
  // mapped by libidn2; the hyphens are then put back, and the joined code points are encoded once
  // below.
  std::vector<char32_t> joined;
  std::size_t start = 0;
  for (;;) {
    const auto dash = label.find('-', start);
    const std::string piece = label.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (!piece.empty()) {
      auto mapped = mapped_label(piece);
      if (!mapped) return std::nullopt;
      joined.insert(joined.end(), mapped->begin(), mapped->end());
    }
    if (dash == std::string::npos) break;
    joined.push_back(U'-');
    start = dash + 1;
  }
  bool all_ascii = true;
  for (char32_t c : joined) all_ascii = all_ascii && c < 0x80;
  // A label that mapped to ASCII alone is returned without the "xn--" prefix.
  if (all_ascii) {
    std::string out;
    for (char32_t c : joined) out += static_cast<char>(c);
    return out;
  }
  auto encoded = punycode_encode(joined);
  if (!encoded) return std::nullopt;
  return "xn--" + *encoded;
}

// Domain to ASCII with the lenient options a page uses (no hyphen rules, no
// DNS length limits, no STD3 rules). A domain of ASCII alone is only
// lower-cased, Punycode labels and all, which also spares libidn2 for
// nearly every host a client meets.
std::optional<std::string> domain_to_ascii(std::string_view domain, Failure& failure) {
  // An ASCII domain is only lower-cased here; its "xn--" labels are not checked.
  std::string result;
  if (is_ascii(domain)) {
    result = ascii_lower(domain);
  } else {
    // Labels are taken one at a time so that libidn2's limits on label and
    // domain length, which a page does not apply, never come into play. The
    // ideographic and full-width full stops separate labels like ".".
    std::string dotted;
    for (char32_t c : decode_utf8(domain)) {
      append_utf8(dotted, (c == U'\u3002' || c == U'\uFF0E' || c == U'\uFF61') ? U'.' : c);
    }
    bool first = true;
    for (auto label : split_dots(dotted)) {
      if (!first) result += '.';
      first = false;
      // Empty labels (from "a..b" or a trailing dot) stay empty, and their dots are kept.
      if (label.empty()) continue;
      auto ascii = label_to_ascii(std::string(label));
      if (!ascii) {
        failure = Failure::kInvalidIdn;
        return std::nullopt;
      }
      result += *ascii;
    }
  }
  // An empty result fails as kInvalidIdn.
  if (result.empty()) {
    failure = Failure::kInvalidIdn;
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque, Failure& failure) {
  // A bracketed host must end in ']' and parse as IPv6. It is stored in its serialised, compressed
  // form with the brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      failure = Failure::kInvalidIpv6;
      return std::nullopt;
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      failure = Failure::kInvalidIpv6;
      return std::nullopt;
    }
    return serialize_ipv6(*address);
  }
  // Opaque hosts (non-special schemes) get no IDNA and no IPv4 reading: any forbidden character
  // fails, and everything else is kept with C0-control encoding.
  if (opaque) {
    for (char c : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) {
        failure = Failure::kInvalidDomainCharacter;
        return std::nullopt;
      }
    }
    std::string out;
    append_encoded(out, input, kC0ControlSet);
    return out;
  }
  // Percent-decoding comes first, so an encoded host such as "%41" is mapped like "A". Bytes that
  // are not valid UTF-8 after decoding become U+FFFD before the IDNA step.
  const std::string domain = from_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain, failure);
  if (!ascii) return std::nullopt;
  // Runs on the mapped ASCII form, so characters introduced by decoding or mapping are caught too.
  for (char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
      failure = Failure::kInvalidDomainCharacter;
      return std::nullopt;
    }
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) {
      failure = Failure::kInvalidIpv4;
      return std::nullopt;
    }
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// ---- paths ------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  // A drive letter is an ASCII letter followed by ':' or '|'.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compares without ASCII case, so "%2E" matches "%2e".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Percent-encoded dots count as dots, in either case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---- the state machine ----------------------------------------------------------

class UrlParser {
 public:
  // Each state reads the character at pointer_. A state that wants the next state to see the same
  // character steps pointer_ back, and the loop's increment then brings it forward again.
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // Runs the parser over input into url. With an override state the input is
  // one component (a setter's value) and the other components stay.
  static Failure run(std::string_view raw, const Url* base, Url& url,
                     std::optional<State> state_override = std::nullopt) {
    // Inputs of 2^32 bytes or more are refused before any copy is made.
    if (raw.size() >= (std::size_t{1} << 32)) return Failure::kTooLong;
    // Input is taken as scalar values: invalid UTF-8 reads as U+FFFD, which
    // then percent-encodes like any other non-ASCII character.
    std::string_view trimmed = raw;
    std::string owned;
    // Each invalid sequence becomes U+FFFD, which the encode sets then percent-encode like any
    // other non-ASCII text.
    if (!is_valid_utf8(raw)) {
      owned = from_utf8_lossy(raw);
      trimmed = owned;
    }
    // Only whole URLs are trimmed; a setter's value keeps its leading and trailing spaces.
    if (!state_override) {
      while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
      while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    }
    std::string input;
    input.reserve(trimmed.size());
    for (char c : trimmed) {
      // Tabs, CR and LF are dropped anywhere in the text, setters included.
      if (c != '\t' && c != '\n' && c != '\r') input += c;
    }
    // The parser keeps a view of input, which lives only until run returns, so the parser must not
    // outlive this call.
    UrlParser p(input, base, url, state_override);
    return p.parse();
  }

 private:
  UrlParser(std::string_view input, const Url* base, Url& url, std::optional<State> state_override)
      : in_(input), base_(base), url_(url), override_(state_override) {}

  // -1 marks the end of the input.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  bool special() const { return is_special_scheme(url_.scheme_); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  Failure parse() {
    // Setters start in their component's state; whole URLs start at the scheme.
    State state = override_.value_or(State::kSchemeStart);
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    Failure failure = Failure::kNone;

    // pointer_ is unsigned: stepping back from 0 wraps to the maximum value, and the loop's ++
    // returns it to 0.
    for (pointer_ = 0;; ++pointer_) {
      const int c = at(pointer_);
      switch (state) {
        case State::kSchemeStart:
          if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::kScheme;
          } else {
            state = State::kNoScheme;
            // No letter at the start means there is no scheme; the same character is read again as
            // relative input.
            --pointer_;
          }
          break;

        case State::kScheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::kFile;
            } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
              state = State::kSpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::kSpecialAuthoritySlashes;
            } else if (at(pointer_ + 1) == '/') {
              state = State::kPathOrAuthority;
              ++pointer_;
            } else {
              // A non-special scheme with no slash gets an opaque path, so "mailto:a@b" holds
              // "a@b" as its single path string.
              url_.opaque_path_ = true;
              url_.path_.assign(1, std::string());
              state = State::kOpaquePath;
            }
          } else {
            // A character that cannot be part of a scheme means there was none. The buffer is
            // dropped and parsing restarts at index 0 in kNoScheme; -1 plus the loop's ++ gives 0.
            buffer.clear();
            state = State::kNoScheme;
            pointer_ = static_cast<std::size_t>(-1);
          }
          break;

        case State::kNoScheme:
          // Input without a scheme needs a base.
          if (base_ == nullptr) return Failure::kRelativeWithoutBase;
          // An opaque-path base accepts only a fragment, such as "#x" against "mailto:a", which
          // keeps everything but the fragment.
          if (base_->opaque_path_ && c != '#') return Failure::kRelativeWithOpaqueBase;
          if (base_->opaque_path_ && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (base_->scheme_ != "file") {
            state = State::kRelative;
            --pointer_;
          } else {
            state = State::kFile;
            --pointer_;
          }
          break;

        case State::kSpecialRelativeOrAuthority:
          if (c == '/' && at(pointer_ + 1) == '/') {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++pointer_;
          } else {
            state = State::kRelative;
            --pointer_;
          }
          break;

        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --pointer_;
          }
          break;

        case State::kRelative:
          // Relative input keeps the base's scheme. Apart from a leading slash, it takes the whole
          // base, and a path character drops the base's last segment: "c" against "/a/b" gives
          // "/a/c".
          url_.scheme_ = base_->scheme_;
          if (c == '/' || (special() && c == '\\')) {
            state = State::kRelativeSlash;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != -1) {
              url_.query_.reset();
              shorten_path();
              state = State::kPath;
              --pointer_;
            }
          }
          break;

        case State::kRelativeSlash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::kSpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::kAuthority;
          } else {
            // "/x" keeps the base's userinfo, host and port but not its path.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::kPath;
            --pointer_;
          }
          break;

        // Missing slashes are tolerated, so "http:example.com" still reaches the authority.
        case State::kSpecialAuthoritySlashes:
          if (c == '/' && at(pointer_ + 1) == '/') {
            state = State::kSpecialAuthorityIgnoreSlashes;
            ++pointer_;
          } else {
            state = State::kSpecialAuthorityIgnoreSlashes;
            --pointer_;
          }
          break;

        // Any run of '/' or '\' is skipped before the authority.
        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --pointer_;
          }
          break;

        case State::kAuthority:
          // Every '@' moves the buffer into the userinfo. Only the first ':' over all of them
          // starts the password, and each later '@' keeps the earlier one as "%40": "a:b@c@h"
          // gives user "a", password "b%40c" and host "h".
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, b, kUserinfoSet);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return Failure::kEmptyHost;
            // Rewinds to the start of the text after the last '@' (or the start of the authority),
            // so that kHost reads it again.
            pointer_ -= buffer.size() + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kHost:
          // A ':' inside brackets is part of an IPv6 address, not the start of a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return Failure::kEmptyHost;
            // Non-special schemes get opaque hosts.
            auto host = parse_host(buffer, !special(), failure);
            if (!host) return failure;
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::kPort;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --pointer_;
            // Only special schemes need a host; a non-special URL may end up with an empty one.
            if (special() && buffer.empty()) return Failure::kEmptyHost;
            auto host = parse_host(buffer, !special(), failure);
            if (!host) return failure;
            url_.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::kPort:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after each digit, so a long run of digits fails before it can overflow.
                if (port > 65535) return Failure::kInvalidPort;
              }
              // Comparing with nullopt is false, so schemes without a default port always keep an
              // explicit port.
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --pointer_;
          } else {
            return Failure::kInvalidPort;
          }
          break;

        case State::kFile:
          // File URLs always have a host, even if only an empty one.
          url_.scheme_ = "file";
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::kFileSlash;
          } else if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::kFragment;
            } else if (c != -1) {
              url_.query_.reset();
              // Input that starts with a drive letter replaces the base's whole path instead of
              // only its last segment.
              if (!starts_with_windows_drive_letter(in_.substr(pointer_))) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = State::kPath;
              --pointer_;
            }
          } else {
            state = State::kPath;
            --pointer_;
          }
          break;

        case State::kFileSlash:
          if (c == '/' || c == '\\') {
            state = State::kFileHost;
          } else {
            // "/x" against a file base keeps the base's host, and its drive letter unless the
            // input brings its own.
            if (base_ != nullptr && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              if (!starts_with_windows_drive_letter(in_.substr(pointer_)) && !base_->path_.empty() &&
                  is_normalized_windows_drive_letter(base_->path_[0])) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = State::kPath;
            --pointer_;
          }
          break;

        case State::kFileHost:
          if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            // Setters never take a drive letter for a path this way.
            if (!override_ && is_windows_drive_letter(buffer)) {
              // "file://C:/x": the drive letter was a path, not a host; the
              // buffer carries over into the path state.
              state = State::kPath;
            } else if (buffer.empty()) {
              url_.host_ = std::string();
              state = State::kPathStart;
            } else {
              auto host = parse_host(buffer, !special(), failure);
              if (!host) return failure;
              // "localhost" is stored as the empty host.
              if (*host == "localhost") host->clear();
              url_.host_ = std::move(*host);
              buffer.clear();
              state = State::kPathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kPathStart:
          // Special schemes consume one leading '/' or '\' here; any further slashes become empty
          // segments.
          if (special()) {
            state = State::kPath;
            if (c != '/' && c != '\\') --pointer_;
          } else if (!override_ && c == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (!override_ && c == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (c != -1) {
            state = State::kPath;
            if (c != '/') --pointer_;
          } else if (override_ && !url_.host_) {
            url_.path_.emplace_back();
          }
          break;

        case State::kPath:
          // A segment ends at '/', at '\' for special schemes, at the end, and (except in setters)
          // at '?' or '#'. ".." removes a segment and "." adds none, but at the end without a
          // slash both leave an empty segment, so "/a/.." gives "/" and "/a/." gives "/a/".
          if (c == -1 || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // A drive letter in the first segment of a file path is normalised, so "C|" becomes
              // "C:".
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::kQuery;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            // Each byte is encoded as it arrives, so the dot-segment tests above see the encoded
            // text; that is why "%2e" is tested there.
            append_encoded(buffer, static_cast<char>(c), kPathSet);
          }
          break;

        case State::kOpaquePath:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (c == ' ') {
            // A space right before the query or fragment is encoded so that
            // the path cannot end in a space that a later edit would strip.
            const int next = at(pointer_ + 1);
            url_.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
          } else if (c != -1) {
            // An opaque path encodes only C0 controls and non-ASCII bytes.
            append_encoded(url_.path_[0], static_cast<char>(c), kC0ControlSet);
          }
          break;

        case State::kQuery:
          // The query is collected raw and encoded once at '#' or at the end; special schemes also
          // encode the apostrophe. In a setter '#' is plain content, so the query set encodes it.
          if ((!override_ && c == '#') || c == -1) {
            append_encoded(*url_.query_, buffer, special() ? kSpecialQuerySet : kQuerySet);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::kFragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kFragment:
          // The fragment is encoded one byte at a time and runs to the end of the input.
          if (c != -1) append_encoded(*url_.fragment_, static_cast<char>(c), kFragmentSet);
          break;
      }
      // A state that stepped back at the end reads the end again.
      if (pointer_ == in_.size()) break;
    }
    return Failure::kNone;
  }

  // A view into the string owned by run.
  std::string_view in_;
  const Url* base_;
  // Components are written straight into the caller's Url, so on failure it may hold partial
  // values; parse and try_parse throw that Url away.
  Url& url_;
  std::optional<State> override_;
  // Index of the character being read; -1 stands for the end.
  std::size_t pointer_ = 0;
};

// ---- Url ----------------------------------------------------------------------

Url Url::parse(std::string_view input, const Url* base) {
  Url url;
  const Failure f = UrlParser::run(input, base, url);
  // The failure becomes an Error of kind kInvalidInput, with the fixed text from describe.
  if (f != Failure::kNone) throw Error(describe(f), ErrorKind::kInvalidInput);
  // href_ is built only once all components are set.
  url.update_href();
  return url;
}

std::optional<Url> Url::try_parse(std::string_view input, const Url* base) {
  Url url;
  if (UrlParser::run(input, base, url) != Failure::kNone) return std::nullopt;
  url.update_href();
  return url;
}

// This URL is the base; failures throw as in parse.
Url Url::join(std::string_view input) const { return parse(input, this); }

std::string Url::path() const {
  // An opaque path is its single string. Otherwise each segment gets a leading '/', so no segments
  // give "" and {"a", ""} gives "/a/".
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::origin() const {
  // Only these five schemes have a tuple origin, written as scheme, host and non-default port;
  // file and every other scheme give "null".
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    // Appended piece by piece: GCC 12's optimiser reports a false overlap
    // warning for the chained operator+ here.
    std::string out = scheme_;
    out += "://";
    out += host();
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  // A blob URL is created by a page, and carries that page's origin.
  if (scheme_ == "blob" && opaque_path_) {
    // The path of a blob URL is parsed as a URL of its own, and only an http or https inner URL
    // lends its origin.
    auto inner = try_parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
  }
  return "null";
}

void Url::set_path(std::string_view serialized_path) {
  // An opaque path is replaced by the value with only C0-control encoding, with no dot handling.
  if (opaque_path_) {
    path_.assign(1, std::string());
    append_encoded(path_[0], serialized_path, kC0ControlSet);
  } else {
    // The path is parsed again from kPathStart, so dot segments are resolved and, for special
    // schemes, one leading slash or backslash is optional.
    path_.clear();
    UrlParser::run(serialized_path, nullptr, *this, UrlParser::State::kPathStart);
  }
  update_href();
}

void Url::set_query(std::optional<std::string_view> q) {
  if (!q) {
    query_.reset();
  } else {
    // The parser appends to the query, so it is reset to empty first; nullopt removes it entirely.
    query_ = std::string();
    UrlParser::run(*q, nullptr, *this, UrlParser::State::kQuery);
  }
  update_href();
}

void Url::set_fragment(std::optional<std::string_view> f) {
  if (!f) {
    fragment_.reset();
  } else {
    // Reset to empty for the same reason; the parser only appends encoded bytes.
    fragment_ = std::string();
    UrlParser::run(*f, nullptr, *this, UrlParser::State::kFragment);
  }
  update_href();
}

void Url::update_href() {
  // Serialises in order: scheme, then "//" and authority if there is a host, then path, query and
  // fragment. This must run after every change, since href_ is not updated anywhere else.
  href_ = scheme_;
  href_ += ':';
  if (host_) {
    href_ += "//";
    // Userinfo is written only if either part is non-empty, and ':' only if there is a password.
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += *host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, "web+demo:/.//not-a-host/" would serialise to a text
    // that reads back with "not-a-host" as its host.
    href_ += "/.";
  }
  href_ += path();
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Space becomes '+' and everything else goes through the form set, so "a b&c+" gives
  // "a+b%26c%2B".
  for (char c : bytes) {
    if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, c, kFormSet);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Pairs become "name=value" joined by '&'; an empty list gives an empty string.
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

}  // namespace tarnbeck::base
