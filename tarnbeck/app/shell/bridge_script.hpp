#pragma once

// The page's adapter over the bridge, injected into the top frame before any
// page script runs. It gives the page window.__TARNBECK__:
//
//   invoke(cmd, args)       -> Promise of the value; rejects with the plain error text
//   listen(event, handler)  -> Promise of an unlisten function; handler({event, payload})
//   pickFolder(options)     -> Promise of the chosen folder path, or null
//
// and sends clicks on links off the page to the system's browser.
//
// The core never rejects a message itself (see bridge_dispatcher.hpp): it
// answers with the reply's JSON text, and the rejection is made here, with
// the error text alone.

#include <string_view>

namespace tarnbeck::app::shell {

inline constexpr const char* kBridgeHandlerName = "tarnbeck";

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__TARNBECK__) return;
  const handler = window.webkit.messageHandlers.tarnbeck;
  const post = (cmd, args) =>
    handler.postMessage({ cmd, args: args ?? {} }).then((text) => {
      const answer = JSON.parse(text);
      return answer.ok ? answer.value : Promise.reject(answer.error);
    });
  const handlers = new Map();
  let nextId = 1;
  const bridge = {
    invoke: (cmd, args) => post(cmd, args),
    async listen(event, fn) {
      const id = nextId++;
      handlers.set(id, { event, fn });
      try {
        await post('plugin:event|listen', { event, handler: id });
      } catch (error) {
        handlers.delete(id);
        throw error;
      }
      return () => {
        handlers.delete(id);
        return post('plugin:event|unlisten', { event, eventId: id });
      };
    },
    pickFolder: (options) => post('plugin:dialog|open', { ...(options ?? {}), directory: true }),
    // Called by the native side for every event the page listens to.
    dispatch(event, payload) {
      for (const { event: name, fn } of [...handlers.values()]) {
        if (name !== event) continue;
        try {
          fn({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, '__TARNBECK__', { value: Object.freeze(bridge) });

  // A plain click on a link off the page (one in an assistant message) opens
  // it in the system's browser instead of replacing the application. Last in
  // line, so a page handler that took the click keeps it.
  const external = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!anchor) return;
    let url;
    try {
      url = new URL(anchor.href, location.href);
    } catch {
      return;
    }
    const samePage = url.protocol === location.protocol && url.host === location.host;
    const elsewhere = anchor.target === '_blank' || event.ctrlKey || event.shiftKey;
    if ((samePage && !elsewhere) || !external.includes(url.protocol)) return;
    event.preventDefault();
    post('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  });
})();
)JS";

}  // namespace tarnbeck::app::shell
