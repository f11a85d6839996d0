#pragma once

// The tokens of one signed-in device session, and the two records of the
// password sign-in that comes before it.

#include <optional>
#include <string>

#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/protocol/device_session.hpp"

namespace tarnbeck::client {

struct Credentials {
  std::string access_token;                  // the bearer of every request
  std::optional<std::string> refresh_token;  // sent only to refresh and to revoke
  std::optional<std::string> session_id;     // kept for the page, never sent
  bool operator==(const Credentials&) const = default;

  // The token type and lifetime are dropped: the client refreshes only after
  // a request was answered 401, never by the clock.
  static Credentials from(const protocol::TokenPair& pair) {
    return {pair.access_token, pair.refresh_token, pair.session_id};
  }
};

struct LoginRequest {
  std::string email;
  std::string password;
  bool operator==(const LoginRequest&) const = default;
};

struct LoginResponse {
  std::string token;
  bool operator==(const LoginResponse&) const = default;
};

inline auto json_record(std::type_identity<Credentials>) {
  namespace j = base::json;
  return j::record<Credentials>("Credentials", j::required("access_token", &Credentials::access_token),
                                j::optional("refresh_token", &Credentials::refresh_token),
                                j::optional("session_id", &Credentials::session_id));
}

inline auto json_record(std::type_identity<LoginRequest>) {
  namespace j = base::json;
  return j::record<LoginRequest>("LoginRequest", j::required("email", &LoginRequest::email),
                                 j::required("password", &LoginRequest::password));
}

inline auto json_record(std::type_identity<LoginResponse>) {
  namespace j = base::json;
  return j::record<LoginResponse>("LoginResponse", j::required("token", &LoginResponse::token));
}

}  // namespace tarnbeck::client
