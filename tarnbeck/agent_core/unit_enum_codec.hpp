#pragma once

// The agent's own enums (tool classification, goal, plan and stage states)
// are read a little more leniently than the protocol's: beside the bare name
// and {"name": null}, the one-member object may also hold an empty object,
// {"name": {}}, which is how a unit value looks to writers that treat every
// case as a struct. Everything else is refused as base::json refuses it.
//
// Use: give the enum its json_enum names as usual, then right after them
//
//   template <>
//   struct tarnbeck::base::json::Codec<MyEnum> : tarnbeck::agent_core::UnitEnumCodec<MyEnum> {};
//
// (in namespace tarnbeck::base::json) before anything writes or reads it.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {

template <class E>
struct UnitEnumCodec {
  static void write(base::json::Writer& w, E v) { w.string(base::json::enum_text(v)); }
  static nlohmann::json to_value(E v) { return std::string(base::json::enum_text(v)); }

  static E read(base::json::TextReader& r) {
    base::json::detail::fail_eof_if_end(r);
    const char c = *r.peek();
    if (c == '"') return lookup(r, r.read_string());
    if (c != '{') r.fail_at_peek("expected value");
    r.enter();
    r.advance();
    base::json::detail::fail_eof_if_end(r);
    if (r.peek() != '"') r.fail_invalid_type("variant identifier");
    const E e = lookup(r, r.read_string());
    r.read_colon();
    base::json::detail::fail_eof_if_end(r);
    if (!r.take_null()) {
      if (r.peek() != '{') r.fail_invalid_type("unit");
      r.enter();
      r.advance();
      const auto inner_end = r.peek();
      if (!inner_end) r.fail("EOF while parsing an object");
      if (*inner_end != '}') r.fail_at_peek("invalid type: map, expected unit");
      r.advance();
      r.leave();
    }
    const auto end = r.peek();
    if (!end) r.fail("EOF while parsing an object");
    if (*end != '}') r.fail_at_peek("invalid value: map, expected map with a single key");
    r.advance();
    r.leave();
    return e;
  }

  static E read(const nlohmann::json& v) {
    if (v.is_string()) return lookup_value(v.get_ref<const std::string&>());
    if (!v.is_object()) base::json::fail_value_type(v, "string or map");
    if (v.size() != 1) base::json::fail_value("invalid value: map, expected map with a single key");
    const E e = lookup_value(v.begin().key());
    const nlohmann::json& unit = v.begin().value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) {
      base::json::fail_value_type(unit, "unit");
    }
    return e;
  }

 private:
  static E lookup(base::json::TextReader& r, const std::string& s) {
    if (auto e = base::json::enum_from_text<E>(s)) return *e;
    r.fail(base::json::detail::unknown_variant(s, base::json::detail::enum_texts<E>()));
  }
  static E lookup_value(const std::string& s) {
    if (auto e = base::json::enum_from_text<E>(s)) return *e;
    base::json::fail_value(
        base::json::detail::unknown_variant(s, base::json::detail::enum_texts<E>()));
  }
};

}  // namespace tarnbeck::agent_core
