/*
 * Tests the JSON wire forms of Credentials and the sign-in records, and tests that the client
 * keeps each token pair the service sends. reread and run_read_cases take each input text and
 * compare either the record read back or the error message against the expected text.
 * FakeCloudService answers queued responses, matched by method and path, in the order the client
 * makes its calls.
 */
#include "tarnbeck/client/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnbeck/client/tarnbeck_client.hpp"
#include "tests/fake_cloud_service.hpp"
#include "tests/record_test_support.hpp"

namespace tarnbeck::client {
namespace {

namespace json = base::json;
using testing::FakeCloudService;
using testing::reread;

// Missing optional fields are written as null, not left out, and keys come in the order the fields
// are declared.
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
  // Extra keys are ignored, missing optional keys read as null, and an array gives the fields by
  // position but must have exactly three elements.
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
    // "duplicate field `access_token`" is exactly 30 characters, so whatever the reader adds after
    // it is not checked.
    EXPECT_EQ(std::string(e.what()).substr(0, 30), "duplicate field `access_token`");
  }
}

// Whichever way the service hands out a pair, by sign-in or by refresh, all
// three tokens are held and the next request carries the new one. Its type
// and lifetime are never looked at: a pair that has already run out, or one
// of another token type, is held like any other.
TEST(Credentials, APairFromTheServiceIsHeldWholeWhateverItsTypeOrLifetime) {
  const char* const list = "/api/v1/workspaces";
  // The list request is answered 401, the client trades r1 at the refresh path, and then it sends
  // the list request again. The three queued answers match that order.
  auto by_refresh = [list](FakeCloudService& cloud, const TarnbeckClient& client, const nlohmann::json& pair) {
    client.set_credentials(Credentials{"a1", "r1", "s1"});
    cloud.enqueue("GET", list, FakeCloudService::api_error(401, "unauthorized", "Expired"));
    cloud.enqueue("POST", "/api/v1/auth/device-sessions/refresh", FakeCloudService::json(200, pair));
    cloud.enqueue("GET", list, FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}}));
    client.workspaces();
  };
  // The sign-in token "t" is only the bearer for the exchange. The pair comes from the
  // device-session answer.
  auto by_sign_in = [](FakeCloudService& cloud, const TarnbeckClient& client, const nlohmann::json& pair) {
    cloud.enqueue("POST", "/api/auth/login", FakeCloudService::json(200, {{"token", "t"}}));
    cloud.enqueue("POST", "/api/v1/auth/device-sessions", FakeCloudService::json(200, pair));
    client.login_password("me@x.org", "pw", protocol::DeviceInfo{"Desk", "linux", "1"});
  };
  const std::vector<std::pair<const char*, std::function<void(FakeCloudService&, const TarnbeckClient&,
                                                              const nlohmann::json&)>>>
      ways = {{"refresh", by_refresh}, {"sign-in", by_sign_in}};
  // A normal hour, an expired pair and a pair with a negative lifetime of another type: 2 ways
  // times 3 kinds gives six runs. Each run gets a fresh service and client, so no queue or
  // credentials carry over.
  const std::vector<std::pair<std::string, std::int64_t>> kinds = {{"Bearer", 3600}, {"Bearer", 0}, {"mac", -60}};
  for (const auto& [way, get_pair] : ways) {
    for (const auto& [type, lifetime] : kinds) {
      SCOPED_TRACE(fmt::format("{}, {} for {} s", way, type, lifetime));
      FakeCloudService cloud;
      auto client = TarnbeckClient::create(cloud.url());
      get_pair(cloud, client,
               {{"access_token", "a2"}, {"refresh_token", "r2"}, {"token_type", type}, {"expires_in", lifetime},
                {"session_id", "s2"}});
      EXPECT_EQ(client.credentials(), (Credentials{"a2", "r2", "s2"}));
      cloud.enqueue("GET", list, FakeCloudService::json(200, {{"workspaces", nlohmann::json::array()}}));
      client.workspaces();
      // The next request's bearer shows that the new access token is used, not just stored.
      EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer a2");
    }
  }
}

TEST(LoginRecords, HaveTheirWireForms) {
  // The quotes in the password are escaped in the output. The reader ignores the extra "user" key.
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
