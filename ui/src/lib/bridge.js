// The one place that talks to the desktop shell's page-side API (window.__TAVELIN__).
// Command errors arrive as text; anything else thrown is turned into text here so callers
// can show it as it is.

const shell = () => {
  const api = globalThis.__TAVELIN__;
  if (!api) throw 'The desktop shell is not available.';
  return api;
};

const asText = (e) => (typeof e === 'string' ? e : e?.message ? String(e.message) : String(e));

async function call(fn) {
  try {
    return await fn(shell());
  } catch (e) {
    throw asText(e);
  }
}

export const DRAG_DROP_EVENT = 'tavelin://drag-drop';

export const bridge = {
  invoke: (command, args = {}) => call((s) => s.invoke(command, args)),
  // Resolves to a function that ends the subscription.
  listen: (event, handler) => call((s) => s.listen(event, handler)),
  previewUrl: (path) => shell().previewUrl(path),
  openDialog: (options) => call((s) => s.openDialog(options)),
  saveDialog: (options) => call((s) => s.saveDialog(options)),
  openUrl: (url) => call((s) => s.openUrl(url)),
  writeClipboard: (text) => call((s) => s.writeClipboard(text)),
};
