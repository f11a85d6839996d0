#pragma once

// The JSON record codec: one declaration per record gives its text writer, its
// value writer, and readers from response text and from a parsed JSON value.
//
// Why not nlohmann's own conversion: json::parse keeps the last of two equal
// keys, knows no positions and turns 1.0 into an integer field without a word.
// Records need duplicate keys refused the moment the second key is read, type
// errors reported where the value stands and " at line L column C" on every
// text error, so text is read by a small pull reader (TextReader below) that
// streams straight into the record. nlohmann::json stays the type of free-form
// values (sorted keys, last duplicate wins).
//
// Usage:
//
//   struct StartRunResponse {
//     std::string run_id;
//     std::string turn_id;
//     RunState state = RunState::queued;
//     std::optional<std::string> note;
//   };
//   // Found by argument-dependent lookup: declare in the record's namespace.
//   inline auto json_record(std::type_identity<StartRunResponse>) {
//     namespace j = tarnbeck::base::json;
//     return j::record<StartRunResponse>("StartRunResponse",
//         j::required("run_id", &StartRunResponse::run_id),
//         j::required("turn_id", &StartRunResponse::turn_id),
//         j::required("state", &StartRunResponse::state),
//         j::defaulted("note", &StartRunResponse::note));  // default: T{}
//   }
//   // Enums: the JSON string of each case, in declaration order. Read from
//   // the bare string or {"queued": null}; see EnumOptions for more.
//   constexpr auto json_enum(std::type_identity<RunState>) {
//     return tarnbeck::base::json::EnumNames<RunState, 2>{{
//         {RunState::queued, "queued"}, {RunState::running, "running"}}};
//   }
//   // Internally tagged variants: a std::variant of records plus the tag key
//   // and the tag text of each alternative in order.
//   using Event = std::variant<RunFinished, RunResumed>;
//   inline auto json_tagged(std::type_identity<Event>) {
//     return tarnbeck::base::json::tagged<Event>(
//         "type", "Event", {"run_finished", "run_resumed"});
//   }
//
//   std::string text = json::to_text(response);        // never throws
//   nlohmann::json v = json::to_value(response);       // never throws
//   auto r = json::from_text<StartRunResponse>(body);  // throws tarnbeck::Error
//   auto e = json::from_value<Event>(stored_value);    // throws tarnbeck::Error
//
// Field kinds:
//   required  - must be present in both forms.
//   optional  - may be missing from the object form (reads as T{}, e.g. an
//               empty std::optional); the array form must hold its element.
//   defaulted - may be missing from both forms and then takes its default
//               (T{} or the value given). An explicit null is still read by
//               the field's type, so null for a std::string is a type error.
//
// Value types: std::string, bool, int64_t, uint64_t, int32_t, uint32_t,
// uint16_t, uint8_t, double, float, nlohmann::json, std::optional<T>,
// std::vector<T>, records, enums, tagged variants, and any type with a Codec
// specialisation (see the end of this file).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base::json {

// Arrays and objects nest at most this deep, the record's own level included.
inline constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------------------
// Writing

// Compact JSON text. Strings are written as raw UTF-8 with only quotation mark,
// backslash and control characters escaped; invalid UTF-8 becomes U+FFFD.
class Writer {
 public:
  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // A free-form value, compact, keys sorted, as dump() writes it.
  void value(const nlohmann::json& v);

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  const std::string& text() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// Escapes one string the way Writer::string does, quotation marks included.
std::string quote(std::string_view text);
// A free-form value as compact text with sorted keys; never throws. A
// discarded value, which is no JSON at all, is written as null.
std::string dump(const nlohmann::json& v);

// ---------------------------------------------------------------------------
// Reading text

// A pull reader over one whole text. Errors are thrown as tarnbeck::Error of
// kind kInvalidInput and already carry " at line L column C"; none of them
// quotes more than a short excerpt of the text.
class TextReader {
 public:
  // Arrays and objects may nest at most max_depth levels.
  explicit TextReader(std::string_view text, int max_depth = kMaxDepth)
      : text_(text), max_depth_(max_depth) {}

  // Skips whitespace and looks at the next byte without taking it; nullopt at
  // the end of the text.
  std::optional<char> peek();
  void advance() { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }
  // Goes back to an offset given by offset(), for readers that look ahead.
  void rewind(std::size_t offset) noexcept { pos_ = offset; }

  // Errors placed after the last byte taken, or at the byte looked at.
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_at_peek(std::string_view message) const;

  // Enter/leave one array or object level; fails past the reader's depth.
  void enter();
  void leave() noexcept { --depth_; }

  // The next value must be a string; a wrong type fails with
  // "invalid type: X, expected <expected>".
  std::string read_string(std::string_view expected = "a string");
  bool read_bool();
  // Reads a number token; the next byte must start one. Without a fraction
  // or exponent it is an integer when it fits 64 bits (-0 is the integer 0);
  // anything else is a float, one beyond the range of a double infinite.
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number read_number(std::string_view expected);
  // A free-form value. Numbers beyond the range of a double are held as the
  // largest finite double of their sign, so a valid JSON number is never
  // refused for its size.
  nlohmann::json read_value();
  // Reads past one value that nobody keeps, building nothing: anything the
  // JSON grammar allows is taken, lone surrogate escapes included, within
  // the same depth as a value that is read.
  void skip_value();
  // Takes "null" when it comes next; false (nothing taken) otherwise.
  bool take_null();
  // Takes a scalar that is not what was expected and fails with
  // "invalid type: X, expected <expected>" (or "expected value" on a byte that
  // starts no JSON value).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Reads ':' after an object key.
  void read_colon();
  // After the value of the whole text: only whitespace may follow.
  void finish();

  // Member and element iteration over an object or array already entered
  // (its '{' or '[' taken). Each returns false on the closing bracket, which
  // is left for end_object/end_array.
  bool next_key(bool& first, std::string& key);
  // The same with the name as a view: into the text when the name holds no
  // escape, else into scratch. Valid until the next read.
  bool next_key(bool& first, std::string_view& key, std::string& scratch);
  bool next_element(bool& first);
  void end_object();
  void end_array();

 private:
  bool next_member(bool& first);
  void parse_string_token(std::string& out);
  std::string_view string_token_view(std::string& scratch);
  void skip_string_token();
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_ = kMaxDepth;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": how errors name a found value.
std::string describe(const nlohmann::json& v);
// Float text for error messages: shortest digits, never an
// exponent, always a decimal point ("1.0", "100000000000000000000.0").
std::string float_text(double v);

// ---------------------------------------------------------------------------
// Codec: how one type is written and read. Specialise for custom types with
//   static void write(Writer&, const T&);
//   static nlohmann::json to_value(const T&);
//   static T read(TextReader&);
//   static T read(const nlohmann::json&);   // errors without position
template <class T, class Enable = void>
struct Codec;

// Errors of the value reader (no position).
[[noreturn]] void fail_value(std::string message);
[[noreturn]] void fail_value_type(const nlohmann::json& found, std::string_view expected);

// ---------------------------------------------------------------------------
// Record declarations

enum class FieldKind { required, optional, defaulted };

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;
  T R::*member;
  FieldKind kind;
  T default_value{};
};

template <class R, class T>
Field<R, T> required(std::string_view key, T R::*member) {
  return {key, member, FieldKind::required, T{}};
}
template <class R, class T>
Field<R, T> optional(std::string_view key, T R::*member) {
  return {key, member, FieldKind::optional, T{}};
}
template <class R, class T>
Field<R, T> defaulted(std::string_view key, T R::*member) {
  return {key, member, FieldKind::defaulted, T{}};
}
template <class R, class T, class D>
Field<R, T> defaulted(std::string_view key, T R::*member, D&& default_value) {
  return {key, member, FieldKind::defaulted, T(std::forward<D>(default_value))};
}

template <class R, class... Fs>
struct RecordDecl {
  using Record = R;
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class R, class... Fs>
RecordDecl<R, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(std::move(fields)...)};
}

template <class E, std::size_t N>
using EnumNames = std::array<std::pair<E, std::string_view>, N>;

// How an enum is read, where it differs from the default. Declared beside the
// enum's json_enum names:
//   constexpr auto json_enum_options(std::type_identity<RunStage>) {
//     return tarnbeck::base::json::EnumOptions{.empty_object_unit = true};
//   }
struct EnumOptions {
  // Beside the bare name and {"name": null}, take {"name": {}}: how a unit
  // case looks to writers that treat every case as a struct. Anything else in
  // that object is still refused.
  bool empty_object_unit = false;
};

template <class V>
struct TaggedDecl {
  std::string_view tag_key;
  std::string_view name;
  std::array<std::string_view, std::variant_size_v<V>> tags;
};

template <class V>
TaggedDecl<V> tagged(std::string_view tag_key, std::string_view name,
                     const std::array<std::string_view, std::variant_size_v<V>>& tags) {
  return {tag_key, name, tags};
}

template <class T>
concept IsRecord = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept IsEnum = std::is_enum_v<T> && requires { json_enum(std::type_identity<T>{}); };
template <class T>
concept IsTagged = requires { json_tagged(std::type_identity<T>{}); };

// The JSON string of an enum case (empty when the case has none).
template <IsEnum E>
std::string_view enum_text(E value) {
  for (const auto& [e, text] : json_enum(std::type_identity<E>{})) {
    if (e == value) return text;
  }
  return {};
}
// The case of a JSON string, exact match.
template <IsEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& [e, t] : json_enum(std::type_identity<E>{})) {
    if (t == text) return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Entry points

template <class T>
std::string to_text(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

template <class T>
nlohmann::json to_value(const T& v) {
  return Codec<T>::to_value(v);
}

// Reads one whole text (whitespace around the value allowed).
template <class T>
T from_text(std::string_view text) {
  TextReader r(text);
  T v = Codec<T>::read(r);
  r.finish();
  return v;
}

template <class T>
T from_value(const nlohmann::json& v) {
  return Codec<T>::read(v);
}

}  // namespace tarnbeck::base::json

#include "tarnbeck/base/json_record_impl.hpp"
