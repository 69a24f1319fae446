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

// A file dialog's answer as {paths, refused}: the shell answers a path, a list of paths or null, and
// for a several-file choice from which it left items out, {paths, refused} as a drop carries them.
export function chosenFiles(answer) {
  if (answer == null) return { paths: [], refused: null };
  if (typeof answer === 'string') return { paths: [answer], refused: null };
  if (Array.isArray(answer)) return { paths: answer, refused: null };
  const paths = Array.isArray(answer.paths) ? answer.paths : [];
  const refused = typeof answer.refused === 'string' && answer.refused ? answer.refused : null;
  return { paths, refused };
}
