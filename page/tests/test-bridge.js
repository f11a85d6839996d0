// A stand-in for the native end of the shell's bridge, for both test suites.
// The page's side of the bridge is the shell's own: its relay and adapter
// (tarnbeck/app/shell/bridge_relay.js and bridge_adapter.js, loaded after this
// script by tests/shellScripts.ts) give the page window.__TARNBECK__. This
// script stands in for what only the native side does: the message handler
// the relay posts to (window.webkit.messageHandlers.tarnbeck, answering with
// the reply's JSON text), the event listeners it keeps, and pushing an event
// through window.__TARNBECK__.dispatch. It gives the test window.__testBridge
// to set the answers and read the calls.
//
// Plain script, no imports: Chromium runs it as an init script before the
// page, and Node runs it with a fresh object standing in for window.
//
// Answers per command, from tables:
//   answer(cmd, value)        every call resolves with value (a function of the args is called)
//   reject(cmd, text)         every call is answered with the error text
//   hold(cmd)                 calls wait until settle(cmd, {value} | {error}) (oldest first)
//   once(cmd, answer)         the next call only: {value} | {error} | {hold: true}
// A command without an answer is answered "no test answer for <cmd>"; event
// listen/unlisten answer null unless a table says otherwise.
// The vault plug-in keeps its records in memory; the picker answers picked;
// the draft plug-in keeps the page's last draft.
(function install(root) {
  if (root.__testBridge) return;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const calls = [];
  const answers = new Map();
  const onceAnswers = new Map();
  const held = [];
  // As the shell keeps them: listener id -> event name, from the listen and
  // unlisten calls as they arrive.
  const listeners = new Map();
  const vault = { opened: new Map(), clients: new Set(), records: new Map() };
  let picked = null;
  // What the shell keeps of the page's draft over a reload.
  let draft = null;

  // The shell answers on its own time, not on the page's timers. Captured
  // now, before a browser test can install a fake page clock, so that a paused
  // clock holds back only what the page itself schedules. Unit tests step
  // replies with their fake timers on purpose, so this is opt-in.
  const shellTimer = setTimeout.bind(globalThis);
  let repliesOnShellClock = false;
  const laterTask = (fn) => (repliesOnShellClock ? shellTimer(fn, 0) : setTimeout(fn, 0));

  const recordKey = (args) => `${args.client}\u0000${args.key}`;

  function pluginAnswer(cmd, args) {
    switch (cmd) {
      case "plugin:vault|initialize":
        vault.opened.set(args.snapshotPath, args.password);
        return { value: null };
      case "plugin:vault|load_client":
        return vault.clients.has(args.client)
          ? { value: null }
          : { error: `client ${args.client} has nothing saved` };
      case "plugin:vault|create_client":
        vault.clients.add(args.client);
        return { value: null };
      case "plugin:vault|get_store_record": {
        const bytes = vault.records.get(recordKey(args));
        return { value: bytes === undefined ? null : [...bytes] };
      }
      case "plugin:vault|save_store_record":
        vault.records.set(recordKey(args), [...args.value]);
        return { value: null };
      case "plugin:vault|remove_store_record":
        vault.records.delete(recordKey(args));
        return { value: null };
      case "plugin:vault|save":
        return { value: null };
      case "plugin:dialog|open":
        return { value: picked };
      case "plugin:draft|keep":
        draft = clone(args.draft);
        return { value: null };
      case "plugin:draft|read":
        return { value: draft };
      // The shell grants these; a page that subscribes must not fail for
      // want of an answer nobody thought to set.
      case "plugin:event|listen":
      case "plugin:event|unlisten":
        return { value: null };
      default:
        return null;
    }
  }

  function answerFor(cmd, args) {
    const queued = onceAnswers.get(cmd);
    if (queued && queued.length > 0) return queued.shift();
    if (answers.has(cmd)) {
      const answer = answers.get(cmd);
      if (answer.hold) return answer;
      if ("error" in answer) return answer;
      return { value: typeof answer.value === "function" ? answer.value(args) : answer.value };
    }
    return pluginAnswer(cmd, args) ?? { error: `no test answer for ${cmd}` };
  }

  let inFlight = 0;

  // The reply's JSON text, as the shell writes it: {"ok":true,"value":…} or
  // {"ok":false,"error":"<text>"}.
  const replyText = (result) =>
    JSON.stringify("error" in result ? { ok: false, error: result.error } : { ok: true, value: result.value ?? null });

  function postMessage(message) {
    const cmd = message.cmd;
    const sent = clone(message.args ?? {});
    calls.push({ cmd, args: sent });
    const answer = answerFor(cmd, sent);
    // The shell registers a listener when the call arrives, before it answers.
    if (cmd === "plugin:event|listen" && !("error" in answer)) listeners.set(sent.handler, sent.event);
    if (cmd === "plugin:event|unlisten") listeners.delete(sent.eventId);
    return new Promise((resolve) => {
      const settle = (result) => {
        inFlight++;
        // A reply of the real shell always arrives in a later task.
        laterTask(() => {
          inFlight--;
          resolve(replyText(result));
        });
      };
      if (answer.hold) held.push({ cmd, settle });
      else settle(answer);
    });
  }

  const hasListener = (event) => [...listeners.values()].includes(event);

  const control = {
    calls,
    /** Back to a freshly installed bridge: no calls, answers, held calls, listeners, vault or pick. */
    reset() {
      calls.splice(0, calls.length);
      answers.clear();
      onceAnswers.clear();
      held.splice(0, held.length);
      listeners.clear();
      vault.opened.clear();
      vault.clients.clear();
      vault.records.clear();
      picked = null;
      draft = null;
    },
    /** The calls of one command (or all but the plug-in's event bookkeeping). */
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    commands: () => calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("plugin:event|")),
    clearCalls: () => calls.splice(0, calls.length),
    answer(cmd, value) {
      answers.set(cmd, { value });
    },
    reject(cmd, text) {
      answers.set(cmd, { error: text });
    },
    hold(cmd) {
      answers.set(cmd, { hold: true });
    },
    once(cmd, answer) {
      if (!onceAnswers.has(cmd)) onceAnswers.set(cmd, []);
      onceAnswers.get(cmd).push(answer);
    },
    /** Settles the oldest held call of cmd; false when none waits. */
    settle(cmd, result) {
      const index = held.findIndex((call) => call.cmd === cmd);
      if (index < 0) return false;
      held.splice(index, 1)[0].settle(result);
      return true;
    },
    heldCount: (cmd) => held.filter((call) => call.cmd === cmd).length,
    /** Answers on their way to the page (held calls are not counted until settled). */
    inFlight: () => inFlight,
    /** Replies arrive on the real clock from now on, whatever fake clock the page gets later. */
    answerOnShellClock() {
      repliesOnShellClock = true;
    },
    /** Sets every answer of a table {cmd: {value} | {error} | {hold: true}}. */
    configure(table) {
      for (const [cmd, answer] of Object.entries(table ?? {})) answers.set(cmd, answer);
    },
    pick(path) {
      picked = path;
    },
    /** Pushes an event as the shell does: only while the page listens to it. */
    emit(event, payload) {
      if (hasListener(event) && root.__TARNBECK__) root.__TARNBECK__.dispatch(event, clone(payload));
    },
    listenerCount: (event) => [...listeners.values()].filter((name) => name === event).length,
    vault,
    /** Stores a vault record the way the page writes it: the UTF-8 bytes of the text. */
    setRecord(key, text, client = "tarnbeck-client") {
      vault.clients.add(client);
      vault.records.set(`${client}\u0000${key}`, [...new TextEncoder().encode(text)]);
    },
    setRecordBytes(key, bytes, client = "tarnbeck-client") {
      vault.clients.add(client);
      vault.records.set(`${client}\u0000${key}`, [...bytes]);
    },
    /** A vault record as text, or null. */
    record(key, client = "tarnbeck-client") {
      const bytes = vault.records.get(`${client}\u0000${key}`);
      return bytes === undefined ? null : new TextDecoder().decode(new Uint8Array(bytes));
    },
  };

  root.webkit = { messageHandlers: { tarnbeck: { postMessage } } };
  Object.defineProperty(root, "__testBridge", { value: control, configurable: true });
})(window);
