/*
 * Builds the ClientError values that the cloud client throws. Each factory formats the display
 * text with its variant's prefix and passes it, with an ErrorKind, a cause or both, to one of
 * three constructors that forward to Error. After construction it fills in only its own variant's
 * fields, so the others stay empty or zero.
 */
#include "tarnbeck/client/client_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace tarnbeck::client {

ClientError::ClientError(Variant variant, std::string display, ErrorKind kind)
    : Error(std::move(display), kind), variant_(variant) {}

ClientError::ClientError(Variant variant, std::string display, const Error& cause)
    : Error(std::move(display), cause), variant_(variant) {}

ClientError::ClientError(Variant variant, std::string display, ErrorKind kind, const Error& cause)
    : Error(std::move(display), kind, cause), variant_(variant) {}

ClientError ClientError::invalid_url(const Error& parser_error) {
  // The parser's message is both the display suffix and detail: a message "empty host" gives
  // "Invalid server URL: empty host".
  ClientError e(Variant::kInvalidUrl, fmt::format("Invalid server URL: {}", parser_error.message()),
                ErrorKind::kInvalidInput, parser_error);
  e.detail_ = parser_error.message();
  return e;
}

ClientError ClientError::network(const std::string& description, ErrorKind kind) {
  ClientError e(Variant::kNetwork, fmt::format("Network request failed: {}", description), kind);
  e.detail_ = description;
  return e;
}

// This overload is given no kind; the cause-only Error constructor handles the kind.
ClientError ClientError::network(const std::string& description, const Error& cause) {
  ClientError e(Variant::kNetwork, fmt::format("Network request failed: {}", description), cause);
  e.detail_ = description;
  return e;
}

ClientError ClientError::api(std::string code, std::string message,
                             std::optional<std::string> action, std::uint16_t status,
                             bool retryable) {
  // A missing thing is worth telling apart from a refusal; every other
  // status is the service saying no.
  ErrorKind kind = status == 404 ? ErrorKind::kNotFound : ErrorKind::kRemote;
  // For example, code "gone", message "No run" and status 404 display "gone: No run" with kind
  // kNotFound, while 403 would give kRemote.
  ClientError e(Variant::kApi, fmt::format("{}: {}", code, message), kind);
  e.code_ = std::move(code);
  e.api_message_ = std::move(message);
  e.action_ = std::move(action);
  e.status_ = status;
  e.retryable_ = retryable;
  return e;
}

// This variant carries no detail and no Api fields.
ClientError ClientError::authentication_required() {
  return ClientError(Variant::kAuthenticationRequired, "Authentication is required",
                     ErrorKind::kInvalidInput);
}

ClientError ClientError::invalid_response(const std::string& description, ErrorKind kind,
                                          const Error& cause) {
  // The kind is the caller's, whatever kind the cause has.
  ClientError e(Variant::kInvalidResponse, fmt::format("Invalid server response: {}", description),
                kind, cause);
  e.detail_ = description;
  return e;
}

}  // namespace tarnbeck::client
