// The bridge's relay, in the script world of its own (kBridgeWorld) that only
// the top frame's documents of the page's own origin get. It alone can reach
// the native message handler: it passes each call of the page's adapter
// (bridge_adapter.js) to the handler and the reply's JSON text back, through
// events on the document that both worlds share and that a frame from another
// origin cannot reach.
//
// The shell embeds this file as it is; the page's tests load it the same way,
// with only the native handler stood in.
(() => {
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
