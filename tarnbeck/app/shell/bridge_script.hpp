#pragma once

// The scripts the window injects for the bridge, from their own JavaScript
// files beside this one (bridge_relay.js, bridge_adapter.js; the build embeds
// them, and the page's tests load the same files). Those files say what each
// does.
//
// The message handler itself lives in a script world of its own, which only
// the relay (injected into the top frame alone) can reach. Registered in the
// page's own world it would be there in every frame, and the page lets frames
// load from any web address: a remote frame could then write the user's files
// and start runs. The relay and the page's adapter share the document and talk
// through events on it, which a frame from another origin cannot reach.

#include <string>
#include <string_view>

namespace tarnbeck::app::shell {

inline constexpr const char* kBridgeHandlerName = "tarnbeck";
inline constexpr const char* kBridgeWorld = "tarnbeck-bridge";

// In kBridgeWorld: passes each call to the handler and its reply back.
std::string_view bridge_relay_script();

// In the page's world: window.__TARNBECK__ and the link click handler, with
// the schemes that open outside the app (kExternalSchemes) filled in.
std::string bridge_adapter_script();

}  // namespace tarnbeck::app::shell
