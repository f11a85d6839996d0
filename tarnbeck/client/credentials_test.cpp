#include "tarnbeck/client/credentials.hpp"

#include <gtest/gtest.h>

#include "tests/record_test_support.hpp"

namespace tarnbeck::client {
namespace {

namespace json = base::json;
using testing::reread;

TEST(Credentials, WritesEveryKeyInOrderWithAbsentValuesAsNull) {
  EXPECT_EQ(json::to_text(Credentials{"a", std::nullopt, std::nullopt}),
            R"({"access_token":"a","refresh_token":null,"session_id":null})");
  EXPECT_EQ(json::to_text(Credentials{"a", "r", "s"}),
            R"({"access_token":"a","refresh_token":"r","session_id":"s"})");
  testing::expect_round_trips(Credentials{"a", "r", std::nullopt});
}

TEST(Credentials, ReadsTheFormsThePageHandsBack) {
  const char* full = R"({"access_token":"a","refresh_token":"r","session_id":"s"})";
  const char* bare = R"({"access_token":"a","refresh_token":null,"session_id":null})";
  testing::run_read_cases({
      {R"({"access_token":"a","refresh_token":"r","session_id":"s","extra":[1]})", &reread<Credentials>, full},
      {R"({"access_token":"a","refresh_token":null})", &reread<Credentials>, bare},
      {R"({"access_token":"a"})", &reread<Credentials>, bare},
      {R"(["a","r","s"])", &reread<Credentials>, full},
      {R"(["a",null,null])", &reread<Credentials>, bare},
      {R"({"refresh_token":"r"})", &reread<Credentials>, "missing field `access_token`"},
      {R"({"access_token":"a","refresh_token":5})", &reread<Credentials>,
       "invalid type: integer `5`, expected a string"},
      {R"({"access_token":null})", &reread<Credentials>, "invalid type: null, expected a string"},
      {R"("a")", &reread<Credentials>, "invalid type: string \"a\", expected struct Credentials"},
      {R"(["a","r"])", &reread<Credentials>,
       "invalid length 2, expected struct Credentials with 3 elements"},
      {R"(["a","r","s","t"])", &reread<Credentials>,
       "invalid length 4, expected fewer elements in array"},
  });
  // A key given twice is refused rather than the last one silently winning.
  try {
    json::from_text<Credentials>(R"({"access_token":"a","access_token":"b"})");
    ADD_FAILURE() << "duplicate key read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 30), "duplicate field `access_token`");
  }
}

TEST(Credentials, AreMadeFromATokenPairWithoutItsLifetime) {
  protocol::TokenPair pair{"a2", "r2", "Bearer", 3600, "s2"};
  EXPECT_EQ(Credentials::from(pair), (Credentials{"a2", "r2", "s2"}));
}

TEST(LoginRecords, HaveTheirWireForms) {
  EXPECT_EQ(json::to_text(LoginRequest{"me@x.org", "pw \"q\""}),
            R"({"email":"me@x.org","password":"pw \"q\""})");
  EXPECT_EQ(json::from_text<LoginResponse>(R"({"token":"t","user":{"id":1}})").token, "t");
  testing::run_read_cases({
      {R"({})", &reread<LoginResponse>, "missing field `token`"},
      {R"([])", &reread<LoginResponse>, "invalid length 0, expected struct LoginResponse with 1 element"},
  });
}

}  // namespace
}  // namespace tarnbeck::client
