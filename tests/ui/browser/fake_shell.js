// The page-side bridge as the desktop shell installs it, scripted by the test: every call is
// recorded in order; commands answer from a table that the test may change at any time, or stay
// pending until the test replies; events are emitted by the test. Runs in the page before any of
// its scripts (page.addInitScript), so it must stand alone.
export function installFakeShell(setup) {
  const calls = [];
  const listeners = new Map();
  const pending = [];
  const answers = { ...setup.answers };
  const fake = {
    calls,
    answers,
    dialogAnswers: [...(setup.dialogAnswers ?? [])],
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    reply(command, value, failed) {
      const i = pending.findIndex((p) => p.command === command);
      if (i < 0) throw new Error(`no pending call of ${command}`);
      const [p] = pending.splice(i, 1);
      if (failed) p.reject(value);
      else p.resolve(value);
    },
    pendingCommands: () => pending.map((p) => p.command),
    listenerCount: (event) => (listeners.get(event) ?? []).length,
  };
  const answer = (command, args) => {
    calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
    const a = answers[command];
    if (a && a.defer) return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    if (a && 'error' in a) return Promise.reject(a.error);
    return Promise.resolve(a ? a.value ?? null : null);
  };
  const shell = {
    invoke: (command, args) => answer(command, args),
    listen(event, handler) {
      calls.push({ command: 'listen', args: event });
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        calls.push({ command: 'unlisten', args: event });
        listeners.set(event, listeners.get(event).filter((h) => h !== handler));
      });
    },
    previewUrl: (path) => `/view/${encodeURIComponent(path.slice(path.lastIndexOf('/') + 1))}`,
    openDialog(options) {
      calls.push({ command: 'openDialog', args: options });
      return Promise.resolve(fake.dialogAnswers.length ? fake.dialogAnswers.shift() : null);
    },
    saveDialog(options) {
      calls.push({ command: 'saveDialog', args: options });
      return Promise.resolve(fake.dialogAnswers.length ? fake.dialogAnswers.shift() : null);
    },
    openUrl(url) {
      calls.push({ command: 'openUrl', args: url });
      return Promise.resolve();
    },
    writeClipboard(text) {
      calls.push({ command: 'writeClipboard', args: text });
      return setup.clipboardFails ? Promise.reject('denied') : Promise.resolve();
    },
  };
  Object.defineProperty(window, '__TAVELIN__', { value: Object.freeze(shell), writable: false, configurable: false });
  window.__fake = fake;
}
