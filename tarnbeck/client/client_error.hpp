#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::client {

// The one error of every cloud client operation. Only its display text
// (what()) reaches the page; the rest is for callers that decide by it.
class ClientError : public Error {
 public:
  enum class Variant {
    kInvalidUrl,              // "Invalid server URL: {}"
    kNetwork,                 // "Network request failed: {}"
    kApi,                     // "{code}: {message}"
    kAuthenticationRequired,  // "Authentication is required"
    kInvalidResponse,         // "Invalid server response: {}"
  };

  // From the URL parser's error; its message is the description.
  static ClientError invalid_url(const Error& parser_error);
  // description is the HTTP client's text ("error sending request for url (...)").
  static ClientError network(const std::string& description, ErrorKind kind);
  static ClientError network(const std::string& description, const Error& cause);
  static ClientError api(std::string code, std::string message, std::optional<std::string> action,
                         std::uint16_t status, bool retryable);
  static ClientError authentication_required();
  // A body that does not decode is the service's fault whatever the reader
  // called it, so the kind is given here rather than taken from the cause.
  static ClientError invalid_response(const std::string& description, ErrorKind kind,
                                      const Error& cause);

  Variant variant() const noexcept { return variant_; }
  // The text after "Invalid server URL: ", "Network request failed: " or
  // "Invalid server response: "; empty for the other variants.
  const std::string& detail() const noexcept { return detail_; }
  // The Api variant's values; empty or zero otherwise.
  const std::string& code() const noexcept { return code_; }
  const std::string& api_message() const noexcept { return api_message_; }
  const std::optional<std::string>& action() const noexcept { return action_; }
  std::uint16_t status() const noexcept { return status_; }
  bool retryable() const noexcept { return retryable_; }

  std::shared_ptr<const Error> clone() const override {
    return std::make_shared<const ClientError>(*this);
  }

  ClientError(Variant variant, std::string display, ErrorKind kind);
  ClientError(Variant variant, std::string display, const Error& cause);
  ClientError(Variant variant, std::string display, ErrorKind kind, const Error& cause);

 private:
  Variant variant_;
  std::string detail_;
  std::string code_;
  std::string api_message_;
  std::optional<std::string> action_;
  std::uint16_t status_ = 0;
  bool retryable_ = false;
};

}  // namespace tarnbeck::client
