// The page's adapter over the bridge, run in the page's own world before any
// page script. It gives the page window.__TARNBECK__:
//
//   invoke(cmd, args)       -> Promise of the value; rejects with the plain error text
//   listen(event, handler)  -> Promise of an unlisten function; handler({event, payload})
//   pickFolder(options)     -> Promise of the chosen folder path, or null
//   dispatch(event, payload)   what the native side calls to push an event
//
// and keeps link clicks from taking the window away from the page.
//
// The core never rejects a message itself (see bridge_dispatcher.hpp): it
// answers with the reply's JSON text, and the rejection is made here, with
// the error text alone. Calls reach the native handler through the relay
// (bridge_relay.js), which runs in a world the page's frames cannot reach.
//
// The shell embeds this file and puts the schemes it opens outside the app in
// place of the placeholder that `external` is set to below
// (bridge_script.cpp), so the click handler and the navigation policy share
// one list; the page's tests load it the same way.
(() => {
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
  const external = __EXTERNAL_SCHEMES__;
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
