// The UI's whole state as one plain object; the root component wraps it in a reactive proxy
// and every screen reads and writes it through the controller.

export const defaultRecipe = () => ({
  dehum: true,
  denoise: 'full',
  studio: false,
  bandwidth: false,
  upsampler: true,
  loudness: 'podcast',
});

export function initialState() {
  return {
    status: { state: 'loading', message: null },
    updateInfo: null,
    updateBarDismissed: false,
    settingsOpen: false,
    settingsCategory: 'privacy',
    analytics: true,
    mcpInfo: null,
    mcpMessage: '',
    tab: 'repair',
    infoToast: null,
    errorToast: null,
    modelStatus: null,
    downloading: false,
    downloadProgress: null,
    repairState: 'idle',
    inputPath: null,
    probe: null,
    jobId: 0,
    recipe: defaultRecipe(),
    previewProcessing: false,
    previewStale: false,
    beforeUrl: null,
    afterUrl: null,
    previewStart: 0,
    abChoice: 'after',
    jobProgress: null,
    wallTime: null,
    outputPath: null,
    batchId: 0,
    batchQueue: [],
    batchOutDir: null,
    batchRunning: false,
    batchRows: [],
    batchSummary: null,
    batchFileProgress: null,
  };
}

export const isBusy = (app) =>
  app.repairState === 'running' || app.repairState === 'probing' || app.batchRunning;

// A required update holds the whole window: nothing behind its overlay may be used.
export const isBlocked = (app) => app.updateInfo?.updateRequired === true;

// The recipe as the back end takes it: the six values, nothing else.
export function currentRecipe(app) {
  const r = app.recipe;
  return { dehum: r.dehum, denoise: r.denoise, studio: r.studio, bandwidth: r.bandwidth, upsampler: r.upsampler, loudness: r.loudness };
}

// Forgets the loaded file with everything that came from it: its probe, its result and its preview.
export function clearFile(app) {
  app.inputPath = null;
  app.probe = null;
  app.outputPath = null;
  app.wallTime = null;
  app.jobProgress = null;
  app.beforeUrl = null;
  app.afterUrl = null;
  app.previewStart = 0;
  app.previewProcessing = false;
  app.previewStale = false;
}

// For results and errors the user is not told about.
export const ignore = () => {};

// Setting an error hides (and drops) the info text; an info text never pushes an error away.
export function setError(app, text) {
  app.errorToast = text;
  if (text != null) app.infoToast = null;
}

export function setInfo(app, text) {
  app.infoToast = text;
}

export function footerText(status) {
  if (status?.state === 'working') return 'Working…';
  if (status?.message) return status.message;
  return 'Runs entirely on this PC — nothing is uploaded';
}

// The file name is what follows the last "/" or "\".
export function baseName(path) {
  const p = String(path ?? '');
  return p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);
}

// Appends the paths not queued yet, in their order; a path given twice in one call counts once.
export function addToQueue(queue, paths) {
  const seen = new Set(queue);
  const added = [];
  for (const p of paths) {
    if (typeof p !== 'string' || seen.has(p)) continue;
    seen.add(p);
    added.push(p);
  }
  return added.length ? [...queue, ...added] : queue;
}

export function batchSummaryText({ done, total, cancelled }) {
  return cancelled ? `Cancelled after ${done}/${total}.` : `Repaired ${done} of ${total} recordings.`;
}
