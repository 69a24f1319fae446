// The Batch screen: the queue, the output folder, the run and its rows.
import { addToQueue, batchSummaryText, currentRecipe, ignore, isBusy, setError } from '../state.js';
import { batchFilters } from '../repair.js';
import { chosenFiles } from '../bridge.js';

export function createBatch(app, bridge) {
  async function addRecordings() {
    if (app.batchRunning) return;
    let answer;
    try {
      answer = await bridge.openDialog({ multiple: true, directory: false, filters: batchFilters() });
    } catch (e) {
      setError(app, e);
      return;
    }
    // Like a drop: the paths left join the queue, and the reason for the rest is told.
    const { paths, refused } = chosenFiles(answer);
    app.batchQueue = addToQueue(app.batchQueue, paths);
    if (refused) setError(app, refused);
  }

  async function chooseOutDir() {
    if (app.batchRunning) return;
    let dir;
    try {
      dir = await bridge.openDialog({ multiple: false, directory: true });
    } catch (e) {
      setError(app, e);
      return;
    }
    if (Array.isArray(dir)) dir = dir[0];
    if (typeof dir === 'string' && dir) app.batchOutDir = dir;
  }

  function removeFromQueue(path) {
    if (app.batchRunning || app.batchRows.length) return;
    app.batchQueue = app.batchQueue.filter((p) => p !== path);
  }

  async function startBatch() {
    if (app.batchQueue.length === 0 || !app.batchOutDir || isBusy(app)) return;
    setError(app, null);
    const paths = [...app.batchQueue];
    app.batchRows = paths.map((path) => ({ path, ok: null, error: null }));
    app.batchSummary = null;
    app.batchRunning = true;
    app.batchFileProgress = null;
    try {
      app.batchId = await bridge.invoke('batch_run', { paths, outDir: app.batchOutDir, recipe: currentRecipe(app) });
    } catch (e) {
      app.batchRunning = false;
      setError(app, e);
    }
  }

  return {
    handlers: {
      'tavelin:batch-progress': (p) => {
        const row = app.batchRows[p.index];
        if (row) {
          row.ok = p.ok;
          row.error = p.error;
        }
        app.batchFileProgress = null;
      },
      'tavelin:batch-done': (p) => {
        app.batchRunning = false;
        app.batchFileProgress = null;
        app.batchSummary = batchSummaryText(p);
      },
    },
    // The current file's progress while a batch runs.
    progress: (p) => {
      app.batchFileProgress = { frac: p.frac, etaS: p.etaS };
    },
    // Dropped files join the queue, also while a batch runs (they wait for the next run).
    dropped: (paths) => {
      app.batchQueue = addToQueue(app.batchQueue, paths);
    },
    actions: {
      addRecordings,
      chooseOutDir,
      removeFromQueue,
      startBatch,
      cancelBatch: () => bridge.invoke('batch_cancel').catch(ignore),
    },
  };
}
