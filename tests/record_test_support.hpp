#pragma once

// Test helpers for records declared on the JSON record codec.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::testing {

// Reads a record from a JSON value and writes it back as text, so that one
// expected string shows both what was read and how absent values come out.
template <class T>
std::string reread(const nlohmann::json& v) {
  namespace json = base::json;
  return json::to_text(json::from_value<T>(v));
}

struct ReadCase {
  const char* input;                          // JSON text, parsed before reading
  std::string (*read)(const nlohmann::json&);  // usually &reread<T>
  const char* expect;                         // the record written back, or the error message
};

inline void run_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    try {
      got = c.read(nlohmann::json::parse(c.input));
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expect);
  }
}

// The record survives both written forms and both readers unchanged.
template <class T>
void expect_round_trips(const T& record) {
  namespace json = base::json;
  const std::string text = json::to_text(record);
  SCOPED_TRACE(text);
  EXPECT_EQ(json::from_value<T>(json::to_value(record)), record);
  EXPECT_EQ(json::from_value<T>(nlohmann::json::parse(text)), record);
  EXPECT_EQ(json::from_text<T>(text), record);
}

}  // namespace tarnbeck::testing
