/*
 * Converts C++ values to JSON and back through one Codec specialisation per kind of type. Each
 * specialisation has a write to a streaming Writer, a to_value that builds an nlohmann::json, a
 * read from a TextReader over raw text and a read from an already parsed nlohmann::json. Records
 * and tagged variants are described by json_record, json_tagged and json_enum functions found by
 * argument-dependent lookup, and their fields tuple is walked at compile time. Containers, records
 * and variants recurse into the Codec of each element or field. Text readers report errors through
 * the reader, which adds a position, while value readers use fail_value and fail_value_type, which
 * carry none.
 */
#pragma once

// Template half of json_record.hpp: the Codec specialisations. Include
// json_record.hpp, not this file.

#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "tarnbeck/base/json_parse.hpp"

namespace tarnbeck::base::json {

namespace detail {

// "unknown variant `s`, expected one of `a`, `b`, `c`" (and the one- and
// two-name forms).
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);
std::string invalid_length(std::size_t found, std::string_view record, std::size_t fields);
void fail_eof_if_end(TextReader& r);

// The comma fold expands to one call per index, evaluated left to right, so f sees the fields in
// declaration order together with their positions.
template <class Tuple, class F, std::size_t... I>
void for_each_field_impl(Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), I), ...);
}
// Calls f(field, index) for each field declaration in order.
template <class Tuple, class F>
void for_each_field(Tuple& t, F&& f) {
  // Builds an index sequence as long as the fields tuple, so the fold in for_each_field_impl
  // covers every field once.
  for_each_field_impl(t, f, std::make_index_sequence<std::tuple_size_v<std::remove_const_t<Tuple>>>{});
}

template <class T>
auto decl_of() {
  // Lookup goes through std::type_identity<T>, so the json_record function must be declared where
  // argument-dependent lookup finds it, such as beside T in T's namespace. Every call builds the
  // declaration anew.
  return json_record(std::type_identity<T>{});
}

template <class T>
constexpr std::size_t field_count() {
  // Known at compile time, which lets SeenFields and the seen arrays below be sized with one flag
  // per field.
  return std::tuple_size_v<decltype(decl_of<T>().fields)>;
}

// Integer field reading, shared by every width.
template <class I>
constexpr std::string_view int_name() {
  // Only the six widths listed get a name; every other type gets the empty name, which the integer
  // Codec's enable_if uses to leave that type out. The name is also the "expected" word in error
  // messages.
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else return "";
}

// Returns the error text for a number that does not fit I, or empty.
template <class I>
std::string check_int(const TextReader::Number& n, I& out) {
  using L = std::numeric_limits<I>;
  // An unsigned reading is compared with I's maximum widened to uint64. For a u16 field, 65535
  // fits, but 65536 fails as "invalid value: integer `65536`, expected u16".
  switch (n.kind) {
    case TextReader::Number::kUnsigned:
      if (n.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<I>(n.u);
        return {};
      }
      return fmt::format("invalid value: integer `{}`, expected {}", n.u, int_name<I>());
    case TextReader::Number::kSigned:
      // For an unsigned I, is_signed is false, so every kSigned number is refused; -1 for a u16
      // gives "invalid value: integer `-1`, expected u16".
      if (L::is_signed && n.i >= static_cast<std::int64_t>(L::min())) {
        out = static_cast<I>(n.i);
        return {};
      }
      return fmt::format("invalid value: integer `{}`, expected {}", n.i, int_name<I>());
    case TextReader::Number::kFloat:
      break;
  }
  // A float is refused even when it is integral, so 1.0 for a u16 gives "invalid type: floating
  // point `1.0`, expected u16".
  return fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.f), int_name<I>());
}

TextReader::Number number_of(const nlohmann::json& v);

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
  static std::string read(TextReader& r) { return r.read_string(); }
  static std::string read(const nlohmann::json& v) {
    // The type is checked before get, so a non-string ends in this codec's own "expected a string"
    // error.
    if (!v.is_string()) fail_value_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static nlohmann::json to_value(bool v) { return v; }
  static bool read(TextReader& r) { return r.read_bool(); }
  static bool read(const nlohmann::json& v) {
    if (!v.is_boolean()) fail_value_type(v, "a boolean");
    return v.get<bool>();
  }
};

// Enabled for integral types other than bool whose int_name is non-empty, which means exactly the
// six widths named in int_name.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                 !detail::int_name<I>().empty()>> {
  static void write(Writer& w, I v) {
    // Signed and unsigned values go to separate writer calls, so a uint64 above the int64 range is
    // written exactly.
    if constexpr (std::is_signed_v<I>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static nlohmann::json to_value(I v) {
    if constexpr (std::is_signed_v<I>) {
      // Widening to int64 or uint64 chooses nlohmann's signed or unsigned number storage for the
      // value.
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static I read(TextReader& r) {
    TextReader::Number n = r.read_number(detail::int_name<I>());
    I out{};
    std::string err = detail::check_int<I>(n, out);
    // Going through r.fail gives the range error the reader's position. The value reader below
    // raises the same text without one.
    if (!err.empty()) r.fail(err);
    return out;
  }
  static I read(const nlohmann::json& v) {
    // A non-number, such as the string "1", is refused here as "invalid type: string "1", expected
    // i64" before check_int sees it.
    if (!v.is_number()) fail_value_type(v, detail::int_name<I>());
    I out{};
    std::string err = detail::check_int<I>(detail::number_of(v), out);
    if (!err.empty()) fail_value(std::move(err));
    return out;
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr std::string_view kName = std::is_same_v<F, float> ? "f32" : "f64";
  static void write(Writer& w, F v) { w.number(static_cast<double>(v)); }
  static nlohmann::json to_value(F v) { return static_cast<double>(v); }
  static F read(TextReader& r) {
    TextReader::Number n = r.read_number(kName);
    // In text, a float literal that overflows to infinity, such as 1e400, is refused. Integer
    // literals go through as_double instead, and the value reader has no such check.
    if (n.kind == TextReader::Number::kFloat && std::isinf(n.f)) r.fail("number out of range");
    return static_cast<F>(as_double(n));
  }
  static F read(const nlohmann::json& v) {
    if (!v.is_number()) fail_value_type(v, kName);
    return static_cast<F>(as_double(detail::number_of(v)));
  }
  // A uint64 or int64 is converted to double here and may round when it has more than 53
  // significant bits.
  static double as_double(const TextReader::Number& n) {
    switch (n.kind) {
      case TextReader::Number::kUnsigned: return static_cast<double>(n.u);
      case TextReader::Number::kSigned: return static_cast<double>(n.i);
      case TextReader::Number::kFloat: break;
    }
    return n.f;
  }
};

template <>
struct Codec<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v) {
    // A discarded value is no JSON: it must not reach a writer as one.
    return v.is_discarded() ? nlohmann::json() : v;
  }
  // read_value is the reader that the depth tests show refusing deep nesting with a positioned
  // "recursion limit exceeded".
  static nlohmann::json read(TextReader& r) { return r.read_value(); }
  static nlohmann::json read(const nlohmann::json& v) {
    // Copying a value recurses once per level; one built elsewhere to any
    // depth is refused before it is copied.
    if (json_nests_deeper_than(v, kMaxJsonDepth)) fail_value("recursion limit exceeded");
    return v;
  }
};

// ---------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    // An empty optional is written as null, and to_value likewise gives a null value.
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static nlohmann::json to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : nlohmann::json();
  }
  static std::optional<T> read(TextReader& r) {
    // End of input is checked before take_null, so an empty input fails here rather than inside
    // the inner codec.
    detail::fail_eof_if_end(r);
    // A null is always taken as absent; any other token is read by the inner codec.
    if (r.take_null()) return std::nullopt;
    return Codec<T>::read(r);
  }
  static std::optional<T> read(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<T>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const T& e : v) out.push_back(Codec<T>::to_value(e));
    return out;
  }
  static std::vector<T> read(TextReader& r) {
    detail::fail_eof_if_end(r);
    // Only '[' starts a sequence. A '{' for a vector field gives "invalid type: map, expected a
    // sequence" with a position.
    if (r.peek() != '[') r.fail_invalid_type("a sequence");
    // enter and leave bracket every nested container that is read in this file, and advance takes
    // the opening bracket.
    r.enter();
    r.advance();
    std::vector<T> out;
    // next_element deals with commas using `first` and returns false at the closing bracket, which
    // end_array then takes.
    bool first = true;
    while (r.next_element(first)) out.push_back(Codec<T>::read(r));
    r.end_array();
    r.leave();
    return out;
  }
  static std::vector<T> read(const nlohmann::json& v) {
    if (!v.is_array()) fail_value_type(v, "a sequence");
    std::vector<T> out;
    // The element count is known from the parsed array, so storage is reserved once.
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::read(e));
    return out;
  }
};

// ---------------------------------------------------------------------------
// Records

namespace detail {

template <class R>
void write_fields(Writer& w, const R& v) {
  // Keys are written in field declaration order, which is why to_text output follows the
  // declaration and not the input order.
  auto decl = decl_of<R>();
  for_each_field(decl.fields, [&](const auto& f, std::size_t) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    w.key(f.key);
    Codec<T>::write(w, v.*(f.member));
  });
}

template <class R>
void fields_to_value(nlohmann::json& out, const R& v) {
  auto decl = decl_of<R>();
  for_each_field(decl.fields, [&](const auto& f, std::size_t) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    // Assigning into an nlohmann object replaces any earlier entry with the same key, and dump
    // prints the object's keys sorted.
    out[std::string(f.key)] = Codec<T>::to_value(v.*(f.member));
  });
}

template <class R>
using SeenFields = std::array<bool, field_count<R>()>;

// Whether the record has a field of this name.
template <class R>
bool has_field(std::string_view key) {
  bool found = false;
  auto decl = decl_of<R>();
  // Every field is compared, because for_each_field cannot stop early.
  for_each_field(decl.fields, [&](const auto& f, std::size_t) { found = found || f.key == key; });
  return found;
}

// One member whose name is taken: reads its value into its field, or skips
// it when no field has the name.
template <class R>
void read_member(TextReader& r, std::string_view key, SeenFields<R>& seen, R& out) {
  auto decl = decl_of<R>();
  bool matched = false;
  // Only the first field whose key matches exactly is read; `matched` turns the remaining
  // iterations into no-ops.
  for_each_field(decl.fields, [&](const auto& f, std::size_t i) {
    if (matched || f.key != key) return;
    matched = true;
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    if (seen[i]) {
      // Refused before its value is looked at, whatever that value is.
      r.peek();
      r.fail(fmt::format("duplicate field `{}`", f.key));
    }
    seen[i] = true;
    r.read_colon();
    // The reader is placed just after the key, so each field reads its own colon and then its
    // value.
    out.*(f.member) = Codec<T>::read(r);
  });
  if (!matched) {
    // A key that no field has is consumed with its value and stored nowhere. Its value only has to
    // be valid JSON.
    r.read_colon();
    r.skip_value();
  }
}

// After the closing '}': missing fields named or given their defaults.
template <class R>
void finish_fields(TextReader& r, const SeenFields<R>& seen, R& out) {
  auto decl = decl_of<R>();
  for_each_field(decl.fields, [&](const auto& f, std::size_t i) {
    if (seen[i]) return;
    if (f.kind == FieldKind::required) r.fail(fmt::format("missing field `{}`", f.key));
    // Unseen optional and defaulted fields get the default from their declaration, such as "d" for
    // Sample::def.
    out.*(f.member) = f.default_value;
  });
}

// The members of an object whose '{' is taken; takes the '}'. Unknown keys
// are skipped with their values.
template <class R>
void read_object_body(TextReader& r, R& out) {
  // All flags start false, so every field starts out missing.
  SeenFields<R> seen{};
  bool first = true;
  std::string_view key;
  std::string scratch;
  while (r.next_key(first, key, scratch)) read_member(r, key, seen, out);
  r.end_object();
  finish_fields(r, seen, out);
}

// The elements of an array whose '[' is taken (first element state in
// `first`); leaves the closing bracket for end_array.
template <class R>
void read_array_body(TextReader& r, R& out, bool& first) {
  // Fields are read by position. A missing position is allowed only for a defaulted field, while
  // optional fields count as required here. For Sample, `["a",null]` defaults def at index 2 and
  // then fails at port as "invalid length 3"; `["a"]` fails at opt as "invalid length 1".
  auto decl = decl_of<R>();
  constexpr std::size_t n = field_count<R>();
  for_each_field(decl.fields, [&](const auto& f, std::size_t i) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    if (r.next_element(first)) {
      out.*(f.member) = Codec<T>::read(r);
    } else if (f.kind == FieldKind::defaulted) {
      out.*(f.member) = f.default_value;
    } else {
      // The closing bracket is taken first, so the reported position is the end of the array.
      // Surplus elements are not looked at here; the caller's end_array deals with them.
      r.end_array();
      r.fail(invalid_length(i, decl.name, n));
    }
  });
}

template <class R>
void read_value_object(const nlohmann::json& v, R& out) {
  auto decl = decl_of<R>();
  constexpr std::size_t n = field_count<R>();
  // Keys in an nlohmann object are unique, so unlike the text path there is no duplicate check.
  // Keys that match no field are ignored.
  std::array<bool, n> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    for_each_field(decl.fields, [&](const auto& f, std::size_t i) {
      if (seen[i] || f.key != key) return;
      using T = typename std::remove_cvref_t<decltype(f)>::Type;
      seen[i] = true;
      out.*(f.member) = Codec<T>::read(it.value());
    });
  }
  for_each_field(decl.fields, [&](const auto& f, std::size_t i) {
    if (seen[i]) return;
    // Value-side errors carry no position, so this gives only "missing field `s`".
    if (f.kind == FieldKind::required) fail_value(fmt::format("missing field `{}`", f.key));
    out.*(f.member) = f.default_value;
  });
}

// Elements [skip, size) of an array as the record's fields.
template <class R>
void read_value_array(const nlohmann::json& v, std::size_t skip, R& out) {
  auto decl = decl_of<R>();
  constexpr std::size_t n = field_count<R>();
  const std::size_t have = v.size() - skip;
  for_each_field(decl.fields, [&](const auto& f, std::size_t i) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    if (i < have) {
      out.*(f.member) = Codec<T>::read(v[skip + i]);
    } else if (f.kind == FieldKind::defaulted) {
      out.*(f.member) = f.default_value;
    } else {
      fail_value(invalid_length(i, decl.name, n));
    }
  });
  // Surplus elements are refused only after every field has been read, e.g. 8 elements for
  // Sample's 7 give "invalid length 8, expected fewer elements in array".
  if (have > n) fail_value(fmt::format("invalid length {}, expected fewer elements in array", have));
}

}  // namespace detail

template <IsRecord R>
struct Codec<R> {
  static void write(Writer& w, const R& v) {
    w.begin_object();
    detail::write_fields(w, v);
    w.end_object();
  }
  static nlohmann::json to_value(const R& v) {
    nlohmann::json out = nlohmann::json::object();
    detail::fields_to_value(out, v);
    return out;
  }
  static R read(TextReader& r) {
    detail::fail_eof_if_end(r);
    // Dereferencing peek relies on fail_eof_if_end having returned, meaning a character is left. R
    // must be default-constructible, since out starts value-initialised.
    const char c = *r.peek();
    R out{};
    if (c == '{') {
      r.enter();
      r.advance();
      detail::read_object_body(r, out);
      r.leave();
    } else if (c == '[') {
      r.enter();
      r.advance();
      bool first = true;
      detail::read_array_body(r, out, first);
      // Elements beyond the record's fields are refused here, when the closing bracket is
      // expected.
      r.end_array();
      r.leave();
    } else {
      // Any other token is a type error that names the record, e.g. "invalid type: boolean `true`,
      // expected struct Sample".
      r.fail_invalid_type(fmt::format("struct {}", detail::decl_of<R>().name));
    }
    return out;
  }
  static R read(const nlohmann::json& v) {
    R out{};
    if (v.is_object()) {
      detail::read_value_object(v, out);
    } else if (v.is_array()) {
      detail::read_value_array(v, 0, out);
    } else {
      fail_value_type(v, fmt::format("struct {}", detail::decl_of<R>().name));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Enums: an exact string, or an object with one member {"name": null} (or
// {"name": {}} where the enum's options allow it).

namespace detail {
template <class E>
std::vector<std::string_view> enum_texts() {
  std::vector<std::string_view> out;
  // Names come out in the order of the json_enum table and are used only to list the choices in
  // unknown-variant errors.
  for (const auto& [e, t] : json_enum(std::type_identity<E>{})) out.push_back(t);
  return out;
}
template <class E>
constexpr EnumOptions enum_options() {
  // The requires-expression finds a json_enum_options declared for E by argument-dependent lookup.
  // Without one, value-initialised options are used.
  if constexpr (requires { json_enum_options(std::type_identity<E>{}); }) {
    return json_enum_options(std::type_identity<E>{});
  } else {
    return {};
  }
}
}  // namespace detail

template <IsEnum E>
struct Codec<E> {
  static constexpr bool kEmptyObjectUnit = detail::enum_options<E>().empty_object_unit;

  static void write(Writer& w, E v) { w.string(enum_text(v)); }
  static nlohmann::json to_value(E v) { return std::string(enum_text(v)); }
  static E read(TextReader& r) {
    detail::fail_eof_if_end(r);
    const char c = *r.peek();
    // A bare string is looked up as an exact name, so "Red" does not match red.
    if (c == '"') return lookup(r, r.read_string());
    // Anything other than a string or an object, such as 3, fails as "expected value" at the
    // token.
    if (c != '{') r.fail_at_peek("expected value");
    r.enter();
    r.advance();
    detail::fail_eof_if_end(r);
    // The one member's key is the variant name, and it must be a string.
    if (r.peek() != '"') r.fail_invalid_type("variant identifier");
    E e = lookup(r, r.read_string());
    r.read_colon();
    detail::fail_eof_if_end(r);
    // The unit is null, or with kEmptyObjectUnit an empty object, which may contain blanks as in
    // `{ }`. A non-empty object fails at its first character.
    if (!r.take_null()) {
      if (!kEmptyObjectUnit || r.peek() != '{') r.fail_invalid_type("unit");
      r.enter();
      r.advance();
      const auto inner_end = r.peek();
      if (!inner_end) r.fail("EOF while parsing an object");
      if (*inner_end != '}') r.fail_at_peek("invalid type: map, expected unit");
      r.advance();
      r.leave();
    }
    // After the unit, only '}' may follow, so a second member is refused with the message existing
    // readers expect.
    const auto end = r.peek();
    if (!end) r.fail("EOF while parsing an object");
    if (*end != '}') {
      // Each form keeps the message its readers have always been given; the
      // lenient one words a second member as the value reader does.
      if constexpr (kEmptyObjectUnit) {
        r.fail_at_peek("invalid value: map, expected map with a single key");
      }
      r.fail("expected value");
    }
    r.advance();
    r.leave();
    return e;
  }
  static E read(const nlohmann::json& v) {
    // The value form accepts the same shapes but uses its own messages: an object must have
    // exactly one member, and any other type fails as "expected string or map".
    if (v.is_string()) return lookup_value(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) fail_value("invalid value: map, expected map with a single key");
      E e = lookup_value(v.begin().key());
      const nlohmann::json& unit = v.begin().value();
      if (!unit.is_null() && !(kEmptyObjectUnit && unit.is_object() && unit.empty())) {
        fail_value_type(unit, "unit");
      }
      return e;
    }
    fail_value_type(v, "string or map");
  }

 private:
  static E lookup(TextReader& r, const std::string& s) {
    // enum_from_text gives an empty result for an unknown name. The error then lists every name in
    // table order.
    if (auto e = enum_from_text<E>(s)) return *e;
    r.fail(detail::unknown_variant(s, detail::enum_texts<E>()));
  }
  static E lookup_value(const std::string& s) {
    if (auto e = enum_from_text<E>(s)) return *e;
    fail_value(detail::unknown_variant(s, detail::enum_texts<E>()));
  }
};

// ---------------------------------------------------------------------------
// Internally tagged variants: {"type":"name", ...fields} or ["name", fields...].

template <IsTagged V>
struct Codec<V> {
  static constexpr std::size_t kCount = std::variant_size_v<V>;

  static void write(Writer& w, const V& v) {
    auto decl = json_tagged(std::type_identity<V>{});
    w.begin_object();
    w.key(decl.tag_key);
    // The tag is written first and the alternative's fields follow it in their declaration order.
    w.string(decl.tags[v.index()]);
    std::visit([&](const auto& alt) { detail::write_fields(w, alt); }, v);
    w.end_object();
  }
  static nlohmann::json to_value(const V& v) {
    auto decl = json_tagged(std::type_identity<V>{});
    nlohmann::json out = nlohmann::json::object();
    std::visit([&](const auto& alt) { detail::fields_to_value(out, alt); }, v);
    // The tag is assigned after the fields, so it replaces any field with the same key. dump then
    // prints the keys sorted.
    out[std::string(decl.tag_key)] = std::string(decl.tags[v.index()]);
    return out;
  }

  static V read(TextReader& r) {
    auto decl = json_tagged(std::type_identity<V>{});
    detail::fail_eof_if_end(r);
    const char c = *r.peek();
    if (c == '{') {
      r.enter();
      r.advance();
      // The tag may stand anywhere among the members. Those before it are
      // skipped on the way and only their place kept, so that the ones the
      // chosen alternative knows can be read once it is known; the rest of
      // the object is read straight into it. No value is read twice.
      struct Earlier {
        std::size_t after_key;
        std::string key;
      };
      std::vector<Earlier> earlier;
      std::optional<std::size_t> index;
      bool first = true;
      std::string_view key;
      std::string scratch;
      while (r.next_key(first, key, scratch)) {
        if (key == decl.tag_key) {
          r.read_colon();
          // The tag value must be a string naming one alternative; an unknown name fails with the
          // list of all tags.
          index = find(r, decl, r.read_string());
          break;
        }
        // The offset is taken before the colon, so after a rewind read_member reads the colon and
        // the value itself. skip_value still checks the syntax, so `"x":[1,]` fails before the tag
        // is known.
        earlier.push_back({r.offset(), std::string(key)});
        r.read_colon();
        r.skip_value();
      }
      if (!index) {
        r.end_object();
        r.fail(fmt::format("missing field `{}`", decl.tag_key));
      }
      V out = make(*index, [&](auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        detail::SeenFields<Alt> seen{};
        // Reading resumes here, just after the tag's value, once the earlier members have been
        // replayed.
        const std::size_t resume = r.offset();
        for (const Earlier& e : earlier) {
          // Earlier keys that the alternative lacks stay skipped. Known ones go through
          // read_member and share `seen`, so a repeat among them, or a repeat after the tag, is
          // refused as a duplicate.
          if (!detail::has_field<Alt>(e.key)) continue;
          r.rewind(e.after_key);
          detail::read_member(r, e.key, seen, alt);
        }
        r.rewind(resume);
        // `first` is the same flag as in the first loop, so the member after the tag needs its
        // leading comma.
        while (r.next_key(first, key, scratch)) {
          if (key == decl.tag_key) {
            r.read_colon();
            r.fail(fmt::format("duplicate field `{}`", decl.tag_key));
          }
          detail::read_member(r, key, seen, alt);
        }
        r.end_object();
        detail::finish_fields(r, seen, alt);
      });
      r.leave();
      return out;
    }
    if (c == '[') {
      r.enter();
      r.advance();
      bool first = true;
      // An empty array has no tag and fails as "missing field `type`" after the bracket has been
      // taken.
      if (!r.next_element(first)) {
        r.end_array();
        r.fail(fmt::format("missing field `{}`", decl.tag_key));
      }
      const std::size_t index = find(r, decl, r.read_string());
      // `first` is false after the tag, so the alternative's first field is read as a later
      // element with a comma, e.g. `["run_resumed","why"]`.
      V out = make(index, [&](auto& alt) { detail::read_array_body(r, alt, first); });
      r.end_array();
      r.leave();
      return out;
    }
    r.fail_invalid_type(fmt::format("internally tagged enum {}", decl.name));
  }

  static V read(const nlohmann::json& v) {
    auto decl = json_tagged(std::type_identity<V>{});
    if (v.is_object()) {
      // The tag key stays in the object, and read_value_object skips it like any unknown key
      // unless the alternative has a field of that name.
      auto it = v.find(std::string(decl.tag_key));
      if (it == v.end()) fail_value(fmt::format("missing field `{}`", decl.tag_key));
      const std::size_t index = find_value(decl, *it);
      return make(index, [&](auto& alt) { detail::read_value_object(v, alt); });
    }
    if (v.is_array()) {
      if (v.empty()) fail_value(fmt::format("missing field `{}`", decl.tag_key));
      const std::size_t index = find_value(decl, v[0]);
      // Fields start at index 1, after the tag, which must be a string.
      return make(index, [&](auto& alt) { detail::read_value_array(v, 1, alt); });
    }
    fail_value_type(v, fmt::format("internally tagged enum {}", decl.name));
  }

 private:
  template <class D>
  static std::size_t find(TextReader& r, const D& decl, const std::string& tag) {
    // This is a linear scan over the tags in variant order, and a tag's index is its alternative's
    // index.
    for (std::size_t i = 0; i < kCount; ++i) {
      if (decl.tags[i] == tag) return i;
    }
    r.fail(detail::unknown_variant(tag, decl.tags));
  }
  template <class D>
  static std::size_t find_value(const D& decl, const nlohmann::json& tag) {
    // A tag that is not a string is a type error, given before any name is compared.
    if (!tag.is_string()) fail_value_type(tag, "a string");
    const auto& s = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kCount; ++i) {
      if (decl.tags[i] == s) return i;
    }
    fail_value(detail::unknown_variant(s, decl.tags));
  }
  // Builds alternative `index` default-constructed and lets fill read into it.
  template <class Fill, std::size_t I = 0>
  static V make(std::size_t index, Fill&& fill) {
    if constexpr (I + 1 < kCount) {
      if (index != I) return make<Fill, I + 1>(index, std::forward<Fill>(fill));
    }
    std::variant_alternative_t<I, V> alt{};
    fill(alt);
    return V(std::in_place_index<I>, std::move(alt));
  }
};

}  // namespace tarnbeck::base::json
