#include "tarnbeck/app/shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "tarnbeck/app/shell/navigation_policy.hpp"

namespace tarnbeck::app::shell {

// The files' text as the build embedded it (generated/bridge_scripts_data.cpp).
extern const std::string_view kBridgeRelaySource;
extern const std::string_view kBridgeAdapterSource;

namespace {
constexpr std::string_view kSchemesPlaceholder = "__EXTERNAL_SCHEMES__";
}  // namespace

std::string_view bridge_relay_script() { return kBridgeRelaySource; }

std::string bridge_adapter_script() {
  // The adapter compares URL.protocol, which keeps the colon.
  nlohmann::json protocols = nlohmann::json::array();
  for (std::string_view scheme : kExternalSchemes) protocols.push_back(std::string(scheme) + ":");
  std::string script(kBridgeAdapterSource);
  const std::size_t at = script.find(kSchemesPlaceholder);
  // The build refuses an adapter without the placeholder, so it is there.
  script.replace(at, kSchemesPlaceholder.size(),
                 protocols.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return script;
}

}  // namespace tarnbeck::app::shell
