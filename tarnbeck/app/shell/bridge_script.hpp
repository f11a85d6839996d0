#pragma once

// The page's adapter over the bridge, injected into the top frame before any
// page script runs. It gives the page window.__TARNBECK__:
//
//   invoke(cmd, args)       -> Promise of the value; rejects with the plain error text
//   listen(event, handler)  -> Promise of an unlisten function; handler({event, payload})
//   pickFolder(options)     -> Promise of the chosen folder path, or null
//
// and keeps link clicks from taking the window away from the page.
//
// The core never rejects a message itself (see bridge_dispatcher.hpp): it
// answers with the reply's JSON text, and the rejection is made here, with
// the error text alone.
//
// The message handler itself lives in a script world of its own, which only
// the relay below (injected into the top frame alone) can reach. Registered in
// the page's own world it would be there in every frame, and the page lets
// frames load from any web address: a remote frame could then write the
// user's files and start runs. The relay and the page share the document and
// talk through events on it, which a frame from another origin cannot reach.

#include <string_view>

namespace tarnbeck::app::shell {

inline constexpr const char* kBridgeHandlerName = "tarnbeck";
inline constexpr const char* kBridgeWorld = "tarnbeck-bridge";

// In kBridgeWorld: passes each call to the handler and its reply back.
inline constexpr std::string_view kBridgeRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.tarnbeck;
  document.addEventListener('tarnbeck:call', (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    const reply = (text) =>
      document.dispatchEvent(new CustomEvent('tarnbeck:reply', { detail: JSON.stringify({ id: call.id, text }) }));
    handler.postMessage({ cmd: call.cmd, args: call.args }).then(reply, (error) =>
      reply(JSON.stringify({ ok: false, error: String(error) })));
  });
})();
)JS";

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__TARNBECK__) return;
  const pending = new Map();
  let nextCall = 1;
  document.addEventListener('tarnbeck:reply', (event) => {
    const { id, text } = JSON.parse(event.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const answer = JSON.parse(text);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });
  const post = (cmd, args) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(
        new CustomEvent('tarnbeck:call', { detail: JSON.stringify({ id, cmd, args: args ?? {} }) }));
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

  // A click on a link never takes the window away from the page: the page is
  // the application, and links in assistant messages come from model output.
  // Web, mail and phone addresses open in the system's handler; anything
  // else, links relative to the page included, does nothing. Last in line, so
  // a page handler that took the click keeps it.
  const external = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const anchor = event.target instanceof Element ? event.target.closest('a[href], area[href]') : null;
    if (!anchor) return;
    event.preventDefault();
    let url;
    try {
      url = new URL(anchor.getAttribute('href'));
    } catch {
      return;
    }
    if (!external.includes(url.protocol)) return;
    post('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  });
})();
)JS";

}  // namespace tarnbeck::app::shell
