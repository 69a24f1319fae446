// An in-memory bridge: records every call, lets a test decide each command's answer and fire
// events at the subscribed handlers.
export function fakeBridge(answers = {}) {
  const calls = [];
  const handlers = new Map();
  const pending = [];
  const bridge = {
    calls,
    handlers,
    answers,
    // Commands whose answer is a function get it called; `deferred` answers wait for the test.
    invoke(command, args) {
      calls.push([command, args]);
      const a = answers[command];
      if (a === 'defer') {
        return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
      }
      if (typeof a === 'function') return Promise.resolve().then(() => a(args));
      if (a instanceof Error) return Promise.reject(a.message);
      return Promise.resolve(a ?? null);
    },
    listen(event, handler) {
      calls.push(['listen', event]);
      handlers.set(event, handler);
      return Promise.resolve(() => {
        calls.push(['unlisten', event]);
        handlers.delete(event);
      });
    },
    previewUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    dialogAnswer: null,
    dialogs: [],
    openDialog(options) {
      bridge.dialogs.push(['open', options]);
      return Promise.resolve(bridge.dialogAnswer);
    },
    saveDialog(options) {
      bridge.dialogs.push(['save', options]);
      return Promise.resolve(bridge.dialogAnswer);
    },
    opened: [],
    openUrl(url) {
      bridge.opened.push(url);
      return Promise.resolve();
    },
    clipboard: [],
    clipboardFails: false,
    writeClipboard(text) {
      if (bridge.clipboardFails) return Promise.reject('denied');
      bridge.clipboard.push(text);
      return Promise.resolve();
    },
    emit(event, payload) {
      const h = handlers.get(event);
      if (h) h(payload);
    },
    // Settles the oldest deferred call of `command`.
    reply(command, value, failed = false) {
      const i = pending.findIndex((p) => p.command === command);
      if (i < 0) throw new Error(`no pending ${command}`);
      const [p] = pending.splice(i, 1);
      if (failed) p.reject(value);
      else p.resolve(value);
    },
    commands: () => calls.filter(([c]) => c !== 'listen' && c !== 'unlisten'),
  };
  return bridge;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
