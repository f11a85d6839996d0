#pragma once

// What the user typed and has not sent or saved yet, kept on the native side
// for as long as the application runs. The page's web process can end under
// it at any time (an engine fault, its memory limit, a script that never
// returns, a framed site that trips one of these on purpose), and everything
// the page held in memory goes with it; the page hands its draft here on each
// change and asks for it back when it loads. Nothing is written to disk.
//
// Served to the page as plug-in operations "plugin:draft|keep" ({"draft":
// value}) and "plugin:draft|read" (the value last kept, or null).

#include "tarnbeck/app/shell/bridge_dispatcher.hpp"

namespace tarnbeck::app::shell {

void add_page_draft(BridgeDispatcher& bridge);

}  // namespace tarnbeck::app::shell
