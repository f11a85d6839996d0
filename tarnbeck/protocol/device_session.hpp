/*
 * Records for the device sign-in body, the token pair returned by the exchange and the refresh,
 * the refresh and revoke requests, and the body of an error answer. Each has a json_record entry
 * listing its keys in written order, with app_version and action defaulted to null when missing
 * and every other key required.
 */
#pragma once

// Records of the device sign-in, the token exchange and the cloud service's
// error answers.

#include <cstdint>
#include <optional>
#include <string>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::protocol {

// Body of the device-session exchange.
struct DeviceInfo {
  std::string name;
  std::string platform;
  std::optional<std::string> app_version;
  bool operator==(const DeviceInfo&) const = default;
};

// Tokens of the device-session exchange and of the refresh.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  // A signed 64-bit integer; a fractional value such as 3600.5 is refused rather than rounded.
  std::int64_t expires_in = 0;
  std::string session_id;
  bool operator==(const TokenPair&) const = default;
};

struct RefreshTokenRequest {
  std::string refresh_token;
  bool operator==(const RefreshTokenRequest&) const = default;
};

// A record of its own, though it is written exactly like RefreshTokenRequest.
struct RevokeSessionRequest {
  std::string refresh_token;
  bool operator==(const RevokeSessionRequest&) const = default;
};

// Body of every non-2xx answer of the cloud service.
struct ApiErrorBody {
  std::string code;
  std::string message;
  // Must be a JSON boolean: the string "false" and the integer 1 are refused.
  bool retryable = false;
  // Defaulted, so an error body without it reads with action as nullopt and is written back with
  // null.
  std::optional<std::string> action;
  bool operator==(const ApiErrorBody&) const = default;
};

inline auto json_record(std::type_identity<DeviceInfo>) {
  namespace j = base::json;
  return j::record<DeviceInfo>("DeviceInfo", j::required("name", &DeviceInfo::name),
                               j::required("platform", &DeviceInfo::platform),
                               j::defaulted("app_version", &DeviceInfo::app_version));
}

inline auto json_record(std::type_identity<TokenPair>) {
  namespace j = base::json;
  return j::record<TokenPair>("TokenPair", j::required("access_token", &TokenPair::access_token),
                              j::required("refresh_token", &TokenPair::refresh_token),
                              j::required("token_type", &TokenPair::token_type),
                              j::required("expires_in", &TokenPair::expires_in),
                              j::required("session_id", &TokenPair::session_id));
}

inline auto json_record(std::type_identity<RefreshTokenRequest>) {
  namespace j = base::json;
  return j::record<RefreshTokenRequest>(
      "RefreshTokenRequest", j::required("refresh_token", &RefreshTokenRequest::refresh_token));
}

inline auto json_record(std::type_identity<RevokeSessionRequest>) {
  namespace j = base::json;
  return j::record<RevokeSessionRequest>(
      "RevokeSessionRequest", j::required("refresh_token", &RevokeSessionRequest::refresh_token));
}

// action is the last key and is defaulted, so a three-value array is a complete error body, while
// two values are too few.
inline auto json_record(std::type_identity<ApiErrorBody>) {
  namespace j = base::json;
  return j::record<ApiErrorBody>("ApiErrorBody", j::required("code", &ApiErrorBody::code),
                                 j::required("message", &ApiErrorBody::message),
                                 j::required("retryable", &ApiErrorBody::retryable),
                                 j::defaulted("action", &ApiErrorBody::action));
}

}  // namespace tarnbeck::protocol
