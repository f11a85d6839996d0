// A stand-in for the native shell's bridge, for both test suites. It gives the
// page exactly what the shell gives it, window.__TARNBECK__ (invoke, listen,
// pickFolder, dispatch), so the page runs unchanged, and it gives the test
// window.__testBridge to set the answers and read the calls.
//
// Plain script, no imports: Chromium runs it as an init script before the
// page, and Node runs it on a globalThis that stands in for window.
//
// Answers per command, from tables:
//   answer(cmd, value)        every call resolves with value (a function of the args is called)
//   reject(cmd, text)         every call rejects with the plain text, as the shell's adapter does
//   hold(cmd)                 calls wait until settle(cmd, {value} | {error}) (oldest first)
//   once(cmd, answer)         the next call only: {value} | {error} | {hold: true}
// A command without an answer rejects with "no test answer for <cmd>"; event
// listen/unlisten answer null unless a table says otherwise.
// The vault plug-in keeps its records in memory; the picker answers picked.
(function install(root) {
  if (root.__testBridge) return;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const calls = [];
  const answers = new Map();
  const onceAnswers = new Map();
  const held = [];
  const handlers = new Map();
  let nextHandler = 1;
  const vault = { opened: new Map(), clients: new Set(), records: new Map() };
  let picked = null;

  // The shell answers on its own time, not on the page's timers. Captured
  // now, before a browser test can install a fake page clock, so that a paused
  // clock holds back only what the page itself schedules. Unit tests step
  // replies with their fake timers on purpose, so this is opt-in.
  const shellTimer = root.setTimeout.bind(root);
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

  function post(cmd, args) {
    const sent = clone(args ?? {});
    calls.push({ cmd, args: sent });
    const answer = answerFor(cmd, sent);
    return new Promise((resolve, reject) => {
      const settle = (result) => {
        inFlight++;
        // A reply of the real shell always arrives in a later task.
        laterTask(() => {
          inFlight--;
          if ("error" in result) reject(result.error);
          else resolve(clone(result.value));
        });
      };
      if (answer.hold) held.push({ cmd, settle });
      else settle(answer);
    });
  }

  const bridge = {
    invoke: (cmd, args) => post(cmd, args),
    async listen(event, fn) {
      const id = nextHandler++;
      // As in the shell, a subscription hears events only once the native
      // side has answered for it: a held listen is a gap in which events go by.
      await post("plugin:event|listen", { event, handler: id });
      handlers.set(id, { event, fn });
      return () => {
        handlers.delete(id);
        return post("plugin:event|unlisten", { event, eventId: id });
      };
    },
    pickFolder: (options) => post("plugin:dialog|open", { ...(options ?? {}), directory: true }),
    dispatch(event, payload) {
      for (const { event: name, fn } of [...handlers.values()]) {
        if (name !== event) continue;
        // As the shell does: one failing handler neither stops the others
        // nor reaches the sender.
        try {
          fn({ event, payload: clone(payload) });
        } catch (error) {
          console.error(error);
        }
      }
    },
  };

  const control = {
    calls,
    /** Back to a freshly installed bridge: no calls, answers, held calls, listeners, vault or pick. */
    reset() {
      calls.splice(0, calls.length);
      answers.clear();
      onceAnswers.clear();
      held.splice(0, held.length);
      handlers.clear();
      vault.opened.clear();
      vault.clients.clear();
      vault.records.clear();
      picked = null;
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
    emit(event, payload) {
      bridge.dispatch(event, payload);
    },
    listenerCount: (event) => [...handlers.values()].filter((handler) => handler.event === event).length,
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

  Object.defineProperty(root, "__TARNBECK__", { value: Object.freeze(bridge), configurable: true });
  Object.defineProperty(root, "__testBridge", { value: control, configurable: true });
})(globalThis);
