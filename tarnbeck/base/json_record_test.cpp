/*
 * Tests the JSON record, enum and tagged-variant codecs through from_text, from_value, to_text,
 * to_value and dump, comparing exact written text or error messages. A few types are declared with
 * json_record, json_enum and json_tagged functions beside them in this namespace, where
 * argument-dependent lookup finds them. Most tests are tables that catch tarnbeck::Error and
 * compare e.what(). Text-reader errors end in "at line L column C", while value-reader errors have
 * no position.
 */
#include "tarnbeck/base/json_record.hpp"

#include <gtest/gtest.h>

namespace codec_test {

namespace j = tarnbeck::base::json;

enum class Color { red, green, blue };
constexpr auto json_enum(std::type_identity<Color>) {
  // Three names in table order, which is the order the unknown-variant messages list.
  return j::EnumNames<Color, 3>{{{Color::red, "red"}, {Color::green, "green"}, {Color::blue, "blue"}}};
}

// An enum that also takes {"name": {}} as a unit case.
enum class Safety { safe, idempotent, unsafe };
constexpr auto json_enum(std::type_identity<Safety>) {
  return j::EnumNames<Safety, 3>{
      {{Safety::safe, "safe"}, {Safety::idempotent, "idempotent"}, {Safety::unsafe, "unsafe"}}};
}
constexpr auto json_enum_options(std::type_identity<Safety>) {
  // Turns on the lenient unit, so {"safe":{}} reads as safe.
  return j::EnumOptions{.empty_object_unit = true};
}

struct Inner {
  std::int64_t n = 0;
};
inline auto json_record(std::type_identity<Inner>) {
  // One required field, so the array form `[4]` reads as {"n":4} and `[]` fails with "expected
  // struct Inner with 1 element".
  return j::record<Inner>("Inner", j::required("n", &Inner::n));
}

// One field of every kind; `def` is defaulted but not last, so a short array
// shows which position the length error names.
struct Sample {
  std::string s;
  std::optional<std::int64_t> opt;
  std::string def;
  std::uint16_t port = 0;
  Color color = Color::red;
  std::vector<Inner> items;
  nlohmann::json value;
};
inline auto json_record(std::type_identity<Sample>) {
  // Declaration order fixes both the written key order and the positions 0 to 6 used by the array
  // form and its length errors. Required, optional and defaulted kinds all appear.
  return j::record<Sample>("Sample", j::required("s", &Sample::s), j::optional("opt", &Sample::opt),
                           j::defaulted("def", &Sample::def, "d"), j::required("port", &Sample::port),
                           j::required("color", &Sample::color),
                           j::defaulted("items", &Sample::items), j::required("value", &Sample::value));
}

struct Finished {
  bool max_rounds_reached = false;
};
inline auto json_record(std::type_identity<Finished>) {
  return j::record<Finished>("Finished", j::required("max_rounds_reached", &Finished::max_rounds_reached));
}
struct Resumed {
  std::optional<std::string> reason;
};
inline auto json_record(std::type_identity<Resumed>) {
  return j::record<Resumed>("Resumed", j::optional("reason", &Resumed::reason));
}
using Event = std::variant<Finished, Resumed>;
inline auto json_tagged(std::type_identity<Event>) {
  // Tags are given in variant order, so index 0 is Finished, named "run_finished", and "type" is
  // the tag key.
  return j::tagged<Event>("type", "Event", {"run_finished", "run_resumed"});
}

struct Case {
  std::string input;
  // A success is the record written back (starts with '{'); otherwise the
  // error, exact when it names a position, else a prefix before " at line".
  std::string expected;
};

template <class T, class Read>
void run_table(const std::vector<Case>& cases, Read read, bool positions) {
  // Each input is read and then written back with to_text, so a success is compared as text. A
  // thrown error's message takes its place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    try {
      got = j::to_text(read(c.input));
    } catch (const tarnbeck::Error& e) {
      got = e.what();
    }
    // expected must never be empty, since front() is read. A success, a table without positions,
    // or an expected text that already contains " at line " is compared exactly. Otherwise only
    // the part before the position is compared, and a position must be present.
    if (c.expected.front() == '{' || !positions ||
        c.expected.find(" at line ") != std::string::npos) {
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_EQ(got.substr(0, got.find(" at line ")), c.expected);
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
}

// The four required members of Sample without braces, so cases can splice them. Dropping the last
// character removes value's 0, letting another value be appended.
const std::string kMin = R"("s":"a","port":1,"color":"red","value":0)";

std::string nested(int levels) {
  // nested(3) is "[[[]]]": the given number of array levels, opened and then closed.
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonRecordText, ReadsAndRefusesPerRules) {
  // What every minimal Sample reads back as, with opt null, def "d" and items empty filled in.
  const std::string full =
      R"({"s":"a","opt":null,"def":"d","port":1,"color":"red","items":[],"value":0})";
  // In the depth cases, 126 array levels inside the record make 127 levels and still read, while
  // 127 array levels fail. In the array cases, `["a",null]` reaches port at index 3 after def has
  // been defaulted.
  std::vector<Case> cases = {
      // Object form, keys in any order; a free-form value keeps the last of
      // a repeated key and comes out sorted.
      {R"({"value":{"b":0,"a":[2,{"d":1,"c":2}],"b":1},"items":[{"n":-3},[4]],"color":{"blue":null},"port":65535,"def":"x","opt":-9223372036854775808,"s":"é/"})",
       R"({"s":"é/","opt":-9223372036854775808,"def":"x","port":65535,"color":"blue","items":[{"n":-3},{"n":4}],"value":{"a":[2,{"c":2,"d":1}],"b":1}})"},
      // Missing optional and defaulted fields; whitespace around the value.
      {" \n\t{" + kMin + "}\r\n ", full},
      // Unknown keys, repeated, with any value, even one nested deeply.
      {R"({"x":{"y":[1,{"z":null}]},"x":null,"s":"a","x":[],"port":1,"color":"red","value":0,"x":"q"})", full},
      // Array form; the defaulted fields may run out, nothing else may.
      {R"(["a",null,"d",1,"red",[],0])", full},
      {R"(["a",null])", "invalid length 3, expected struct Sample with 7 elements at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 7 elements"},
      {R"({)" + kMin + R"(,"items":[[]]})", "invalid length 0, expected struct Inner with 1 element"},
      {R"(["a",null,"d",1,"red",[],0,1])", "trailing characters at line 1 column 28"},
      {R"(["a",null,"d",1,"red",[],0,])", "trailing comma at line 1 column 28"},
      // Duplicates are refused at the second key, whatever its value.
      {R"({"s":"a", "s" :5})", "duplicate field `s` at line 1 column 14"},
      {R"({"opt":1,"opt":null})", "duplicate field `opt`"},
      {R"({"port":1})", "missing field `s` at line 1 column 10"},
      {R"({"s":"a","port":1})", "missing field `color`"},
      // Whole-text rules.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{" + kMin + "} {}", "trailing characters at line 1 column 44"},
      {"{" + kMin, "EOF while parsing an object"},
      {R"({"s" "a"})", "expected `:`"},
      {R"({"s":"a",})", "trailing comma"},
      // Type errors name what was found.
      {R"({"s":5})", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"({"s":null})", "invalid type: null, expected a string"},
      {R"({"s":"a","def":null})", "invalid type: null, expected a string"},
      {R"({"s":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"s":["x"]})", "invalid type: sequence, expected a string"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct Sample)"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"-1.5e0", "invalid type: floating point `-1.5`, expected struct Sample"},
      // Number classes.
      {R"({"s":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"s":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"s":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"s":"a","opt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"s":"a","opt":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64"},
      {R"({"s":"a","opt":1e20})", "invalid type: floating point `100000000000000000000.0`, expected i64"},
      {R"({"s":"a","opt":018})", "invalid number at line 1 column 17"},
      // Enums: exact names, or a one-member object holding null.
      {R"({"s":"a","color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 22"},
      {R"({"s":"a","color":3})", "expected value at line 1 column 18"},
      {R"({"s":"a","color":{}})", "expected value"},
      {R"({"s":"a","color":{"red":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"s":"a","color":{"red":{}}})", "invalid type: map, expected unit at line 1 column 24"},
      {R"({"s":"a","color":{"red":null,"x":null}})", "expected value"},
      // Depth counts the record's own level: 127 in all is the most.
      {"{" + kMin.substr(0, kMin.size() - 1) + nested(126) + "}",
       R"({"s":"a","opt":null,"def":"d","port":1,"color":"red","items":[],"value":)" + nested(126) + "}"},
      {"{" + kMin.substr(0, kMin.size() - 1) + nested(127) + "}",
       "recursion limit exceeded at line 1 column 167"},
      {R"({"x":)" + nested(127) + "," + kMin + "}", "recursion limit exceeded"},
      // A skipped value may be any valid JSON, even one no field could hold.
      {R"({"x":[1e400,-1e999,"\ud800\udc00\udc00"],)" + kMin + "}", full},
      // A free-form number too large for a double stays a number.
      {"{" + kMin.substr(0, kMin.size() - 1) + "[1e400,-1e400,1e-400]}",
       R"({"s":"a","opt":null,"def":"d","port":1,"color":"red","items":[],"value":[1.7976931348623157e+308,-1.7976931348623157e+308,0.0]})"},
      // In integer fields -0 is 0, and a number past the range of a double
      // is a float like any other.
      {R"({"s":"a","opt":-0,"port":-0,"color":"red","value":-0})",
       R"({"s":"a","opt":0,"def":"d","port":0,"color":"red","items":[],"value":0})"},
      {R"({"s":"a","opt":1e400})", "invalid type: floating point `inf`, expected i64 at line 1 column 20"},
      {R"({"s":"a","port":-1e400})", "invalid type: floating point `-inf`, expected u16"},
      {R"({"s":"a","port":-0.0})", "invalid type: floating point `-0.0`, expected u16"},
      // Strings: escapes decoded, raw control characters and bad UTF-8 refused.
      {R"({"s":"\u00e9\ud83d\ude00\n","port":1,"color":"red","value":0})",
       "{\"s\":\"é😀\\n\",\"opt\":null,\"def\":\"d\",\"port\":1,\"color\":\"red\",\"items\":[],\"value\":0}"},
      {"{\"s\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"s\":\"\xff\"}", "invalid unicode code point"},
  };
  // Text reader with positions checked.
  run_table<Sample>(cases, [](const std::string& in) { return j::from_text<Sample>(in); }, true);
}

TEST(JsonRecordValue, ReadsAndRefusesWithoutPositions) {
  const std::string full =
      R"({"s":"a","opt":null,"def":"d","port":1,"color":"red","items":[],"value":0})";
  // The value reader gives its own messages where the text reader differs, e.g. "expected string
  // or map" for a number in an enum field and "fewer elements in array" for surplus elements.
  std::vector<Case> cases = {
      {"{" + kMin + R"(,"extra":[1,{}]})", full},
      {R"(["a",null,"d",1,{"red":null},[[4]],0])",
       R"({"s":"a","opt":null,"def":"d","port":1,"color":"red","items":[{"n":4}],"value":0})"},
      {R"(["a",null])", "invalid length 3, expected struct Sample with 7 elements"},
      {R"(["a",null,"d",1,"red",[],0,8])", "invalid length 8, expected fewer elements in array"},
      {R"({"port":1})", "missing field `s`"},
      {R"({"s":"a","def":null})", "invalid type: null, expected a string"},
      {R"({"s":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"s":"a","opt":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"s":"a","opt":"1"})", R"(invalid type: string "1", expected i64)"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {R"({"s":"a","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"s":"a","color":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"s":"a","color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"s":"a","color":{"red":{}}})", "invalid type: map, expected unit"},
  };
  // Positions off: every expected text is compared exactly.
  run_table<Sample>(
      cases, [](const std::string& in) { return j::from_value<Sample>(nlohmann::json::parse(in)); },
      false);
}

// With empty_object_unit the unit may also be {}; nothing else changes, and
// both readers agree on what reads.
TEST(JsonRecordEnum, EmptyObjectUnitOption) {
  struct ECase {
    std::string input;
    // Inputs with an empty from_value are not valid JSON, so only the text reader is tried on
    // them.
    std::string from_value;  // the name read, or the error; empty: not JSON
    std::string from_text;   // the name read, or the error with its position
  };
  const std::string names = "expected one of `safe`, `idempotent`, `unsafe`";
  // The two readers agree on what reads but word some errors differently; for `{}` the text reader
  // says "expected value" where the value reader names the single-key rule.
  const std::vector<ECase> cases = {
      {R"("unsafe")", "unsafe", "unsafe"},
      {R"({"idempotent":null})", "idempotent", "idempotent"},
      {R"({"safe":{}})", "safe", "safe"},
      {R"( {"safe" : { } } )", "safe", "safe"},
      {R"("Unsafe")", "unknown variant `Unsafe`, " + names,
       "unknown variant `Unsafe`, " + names + " at line 1 column 8"},
      {R"({"unsafe ":null})", "unknown variant `unsafe `, " + names,
       "unknown variant `unsafe `, " + names + " at line 1 column 10"},
      {R"({"safe":{"x":1}})", "invalid type: map, expected unit",
       "invalid type: map, expected unit at line 1 column 10"},
      {R"({"safe":1})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({})", "invalid value: map, expected map with a single key", "expected value at line 1 column 2"},
      {R"({"safe":null,"unsafe":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key at line 1 column 13"},
      {R"({"safe":{},"unsafe":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key at line 1 column 11"},
      {R"(2)", "invalid type: integer `2`, expected string or map", "expected value at line 1 column 1"},
      {R"(null)", "invalid type: null, expected string or map", "expected value at line 1 column 1"},
      {R"({"safe":{})", "", "EOF while parsing an object at line 1 column 10"},
  };
  for (const ECase& c : cases) {
    SCOPED_TRACE(c.input);
    // A read enum is turned back into its name, so a success and an error are both compared as
    // strings.
    const auto read = [&](auto reader) -> std::string {
      try {
        return std::string(j::enum_text(reader()));
      } catch (const tarnbeck::Error& e) {
        return e.what();
      }
    };
    if (!c.from_value.empty()) {
      EXPECT_EQ(read([&] { return j::from_value<Safety>(nlohmann::json::parse(c.input)); }), c.from_value);
    }
    EXPECT_EQ(read([&] { return j::from_text<Safety>(c.input); }), c.from_text);
  }
  // Written as the bare name whatever form it was read from.
  EXPECT_EQ(j::to_text(j::from_text<Safety>(R"({"idempotent":{}})")), R"("idempotent")");
  EXPECT_EQ(j::to_value(Safety::unsafe), "unsafe");
}

TEST(JsonRecordTagged, ReadsTagFirstFromTextAndValue) {
  struct TCase {
    std::string input;
    // Compared as a prefix, because the text reader appends a position that the value reader does
    // not.
    std::string expected;  // the event written as text, or the error's start
  };
  const std::vector<TCase> cases = {
      {R"({"max_rounds_reached":true,"type":"run_finished","seq":1})",
       R"({"type":"run_finished","max_rounds_reached":true})"},
      {R"({"type":"run_resumed"})", R"({"type":"run_resumed","reason":null})"},
      {R"(["run_resumed","why"])", R"({"type":"run_resumed","reason":"why"})"},
      {R"(["run_finished"])", "invalid length 0, expected struct Finished with 1 element"},
      {R"({"type":"RunFinished"})", "unknown variant `RunFinished`, expected `run_finished` or `run_resumed`"},
      {R"({"reason":null})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"run_finished"})", "missing field `max_rounds_reached`"},
      {R"({"type":"run_finished","max_rounds_reached":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The text and value readers must both give the same prefix for every case.
    for (bool from_text : {true, false}) {
      std::string got;
      try {
        Event e = from_text ? j::from_text<Event>(c.input)
                            : j::from_value<Event>(nlohmann::json::parse(c.input));
        got = j::to_text(e);
      } catch (const tarnbeck::Error& e) {
        got = e.what();
      }
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    }
  }
  // The value form is a sorted JSON object; it reads back to the same event.
  const Event e = Finished{true};
  // In the value form, keys come out sorted, so the tag follows max_rounds_reached.
  EXPECT_EQ(j::dump(j::to_value(e)), R"({"max_rounds_reached":true,"type":"run_finished"})");
  // The value form reads back to an event that writes the same text as the original.
  EXPECT_EQ(j::to_text(j::from_value<Event>(j::to_value(e))), j::to_text(e));
}

TEST(JsonRecordTagged, ReadsTheTagWhereverItStandsFromText) {
  // Members before the tag, known or not, are read once the tag is known;
  // repeats are refused wherever they stand.
  const std::string big = "[" + std::string(1000, '1') + ",{\"k\":\"\\ud800\"}]";
  const std::vector<Case> cases = {
      {R"({"reason":"a","x":)" + big + R"(,"type":"run_resumed","y":null})",
       R"({"type":"run_resumed","reason":"a"})"},
      {R"({"x":1,"max_rounds_reached":true,"type":"run_finished"})",
       R"({"type":"run_finished","max_rounds_reached":true})"},
      {R"({"reason":"a","reason":"b","type":"run_resumed"})",
       "duplicate field `reason` at line 1 column 22"},
      {R"({"reason":"a","type":"run_resumed","reason":"b"})",
       "duplicate field `reason` at line 1 column 43"},
      {R"({"type":"run_resumed","type":"run_resumed"})", "duplicate field `type` at line 1 column 29"},
      {R"({"max_rounds_reached":1,"type":"run_finished"})",
       "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"reason":"a","x":[1,],"type":"run_resumed"})", "trailing comma at line 1 column 22"},
      {R"({"reason":"a","x":2})", "missing field `type` at line 1 column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    try {
      got = j::to_text(j::from_text<Event>(c.input));
    } catch (const tarnbeck::Error& e) {
      got = e.what();
    }
    // These are text-only cases, so the positions are compared exactly.
    EXPECT_EQ(got, c.expected);
  }
}

// A value nested deeper than anything may copy or print is refused before it
// is built or copied, on every path into a record.
TEST(JsonRecordDepth, DeepValuesAreRefusedNotCopied) {
  // Far beyond the nesting limit: each path must refuse such input before building or copying it.
  constexpr int kDeep = 200000;
  const std::string deep = nested(kDeep);
  for (const std::string& text : {R"({"s":"a","value":)" + deep + "}", R"({"x":)" + deep + "}",
                                  R"({"reason":)" + deep + R"(,"type":"run_resumed"})"}) {
    SCOPED_TRACE(text.substr(0, 20));
    try {
      // Only the tagged input contains "type"; the other two are read as Sample.
      if (text.find("type") != std::string::npos) {
        (void)j::from_text<Event>(text);
      } else {
        (void)j::from_text<Sample>(text);
      }
      ADD_FAILURE() << "read";
    } catch (const tarnbeck::Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("recursion limit exceeded at line 1 column "))
          << e.what();
      // A refusal is raised as kInvalidInput.
      EXPECT_EQ(e.kind(), tarnbeck::ErrorKind::kInvalidInput);
    }
  }

  // Built here without recursing, as a value read elsewhere might be.
  nlohmann::json value = nlohmann::json::array();
  nlohmann::json* innermost = &value;
  // Built with a loop, so no recursion is needed to make it; each round adds one array level
  // inside the innermost one.
  for (int i = 1; i < kDeep; ++i) innermost = &innermost->emplace_back(nlohmann::json::array());
  nlohmann::json record = {{"s", "a"}, {"port", 1}, {"color", "red"}, {"value", nullptr}};
  record["value"] = std::move(value);
  try {
    (void)j::from_value<Sample>(record);
    ADD_FAILURE() << "read";
  } catch (const tarnbeck::Error& e) {
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded");
    EXPECT_EQ(e.kind(), tarnbeck::ErrorKind::kInvalidInput);
  }
}

TEST(JsonRecordErrors, QuoteOnlyAnExcerptOfWhatWasFound) {
  // 10 << 20 is 10485760 bytes, the size the messages quote, while the quoted excerpt is 64 bytes.
  const std::string huge(10 << 20, 'x');
  const std::string head(64, 'x');
  // A character the excerpt's end would cut is left out whole.
  const std::string accented = std::string(63, 'x') + "\xc3\xa9" + std::string(100, 'y');
  const std::vector<Case> cases = {
      {R"({"s":"a","port":")" + huge + R"("})",
       R"(invalid type: string ")" + head + R"("... (10485760 bytes), expected u16)"},
      {R"({"s":"a","port":")" + accented + R"("})",
       R"(invalid type: string ")" + std::string(63, 'x') + R"("... (165 bytes), expected u16)"},
      {R"({"s":"a","color":")" + huge + R"("})",
       "unknown variant `" + head + "`... (10485760 bytes), expected one of `red`, `green`, `blue`"},
      {R"({"s":")" + huge, "EOF while parsing a string"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      (void)j::from_text<Sample>(c.input);
    } catch (const tarnbeck::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got.substr(0, got.find(" at line ")), c.expected);
    // However large the input, the message stays under 300 bytes.
    EXPECT_LT(got.size(), 300u);
  }
  try {
    (void)j::from_value<Sample>(nlohmann::json{{"s", huge}, {"port", huge}});
  } catch (const tarnbeck::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              R"(invalid type: string ")" + head + R"("... (10485760 bytes), expected u16)");
  }
}

TEST(JsonRecordWriter, ExactBytes) {
  Sample s;
  s.s = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f é\0", 16);
  // As the expected bytes show, each ill-formed group is written as one or more U+FFFD replacement
  // characters.
  s.def = "ok\xff|\xe2\x82|\xf0\x80|\xed\xa0\x80";  // invalid UTF-8, lossy
  s.port = 8;
  s.color = Color::green;
  // The free-form value's keys are written sorted.
  s.value = nlohmann::json::parse(R"({"z":[],"a":"\u0001"})");
  EXPECT_EQ(j::to_text(s),
            "{\"s\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\\u0000\",\"opt\":null,"
            "\"def\":\"ok\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"port\":8,\"color\":\"green\",\"items\":[],"
            "\"value\":{\"a\":\"\\u0001\",\"z\":[]}}");
  // The value form matches the text form up to key order.
  s.def = "d";
  EXPECT_EQ(j::dump(j::to_value(s)), j::dump(nlohmann::json::parse(j::to_text(s))));
}

TEST(JsonRecordWriter, DiscardedValuesAreWrittenAsNull) {
  // A discarded value is the state nlohmann's parser uses for a rejected value; here it is built
  // directly.
  const nlohmann::json discarded(nlohmann::json::value_t::discarded);
  Sample s;
  s.s = "<a>";
  s.value = discarded;
  const std::string expected =
      R"({"s":"<a>","opt":null,"def":"","port":0,"color":"red","items":[],"value":null})";
  // The writer and to_value both turn a discarded value into null.
  EXPECT_EQ(j::to_text(s), expected);
  EXPECT_EQ(j::dump(j::to_value(s)), j::dump(nlohmann::json::parse(expected)));
  // Nested ones too, with text that merely looks like the library's marker
  // left alone.
  s.value = nlohmann::json::array({1, discarded, {{"<discarded>", discarded}}, "<discarded>"});
  // j::dump prints discarded values as null at any depth, while a key or string that only spells
  // "<discarded>" is printed unchanged.
  EXPECT_EQ(j::dump(s.value), R"([1,null,{"<discarded>":null},"<discarded>"])");
  EXPECT_EQ(j::dump(discarded), "null");
}

}  // namespace codec_test
