// The Repair screen: loading a file (open dialog or drop), the repair run and its result.
import { clearFile, currentRecipe, ignore, isBusy, setError, setInfo } from '../state.js';
import { openFilters, saveProposal } from '../repair.js';
import { RequestTracker } from '../requests.js';

export function createRepair(app, bridge, preview) {
  const probeRequest = new RequestTracker();

  function applyProbed(ev) {
    if (!ev.ok) {
      app.repairState = 'idle';
      setError(app, ev.error);
    } else {
      app.probe = ev.probe;
      app.repairState = 'ready';
    }
  }

  // Forgets the loaded file, its result and its preview.
  function forgetFile() {
    clearFile(app);
    preview.forget();
  }

  async function load(path) {
    if (isBusy(app)) return;
    setError(app, null);
    forgetFile();
    app.repairState = 'probing';
    app.inputPath = path;
    const ticket = probeRequest.begin();
    try {
      const id = await bridge.invoke('probe_file', { path });
      const early = probeRequest.resolve(ticket, id);
      if (early) applyProbed(early);
    } catch (e) {
      if (!probeRequest.isCurrent(ticket)) return;
      probeRequest.fail(ticket);
      app.repairState = 'idle';
      setError(app, e);
    }
  }

  async function openRecording() {
    if (isBusy(app)) return;
    let path;
    try {
      path = await bridge.openDialog({ multiple: false, directory: false, filters: openFilters() });
    } catch (e) {
      setError(app, e);
      return;
    }
    if (Array.isArray(path)) path = path[0];
    if (typeof path === 'string' && path) load(path);
  }

  async function repair() {
    if (!app.inputPath || !app.probe || isBusy(app)) return;
    const input = app.inputPath;
    const { defaultPath, filters } = saveProposal(input, app.probe);
    let output;
    try {
      output = await bridge.saveDialog({ defaultPath, filters });
    } catch (e) {
      setError(app, e);
      return;
    }
    if (typeof output !== 'string' || !output || isBusy(app) || app.inputPath !== input) return;
    setError(app, null);
    app.jobProgress = null;
    app.repairState = 'running';
    try {
      app.jobId = await bridge.invoke('start_job', { input, output, recipe: currentRecipe(app) });
    } catch (e) {
      app.repairState = 'ready';
      setError(app, e);
    }
  }

  function repairAnother() {
    forgetFile();
    app.repairState = 'idle';
  }

  const handlers = {
    'tavelin:probed': (p) => {
      const ev = probeRequest.accept(p);
      if (ev) applyProbed(ev);
    },
    'tavelin:done': (p) => {
      if (app.batchRunning || app.repairState !== 'running') return;
      if (p.cancelled) {
        app.repairState = 'ready';
        setInfo(app, 'Cancelled.');
      } else if (!p.ok) {
        app.repairState = 'ready';
        setError(app, p.error);
      } else {
        app.repairState = 'done';
        app.wallTime = p.wallS;
        app.outputPath = p.outPath;
      }
    },
  };

  return {
    handlers,
    // The job's own progress; the frame routes a batch's progress elsewhere.
    progress: (p) => {
      app.jobProgress = { frac: p.frac, phase: p.phase, etaS: p.etaS };
    },
    actions: {
      load,
      openRecording,
      repair,
      repairAnother,
      cancelJob: () => bridge.invoke('cancel_job').catch(ignore),
      showInFolder: () => {
        if (app.outputPath) bridge.invoke('reveal_path', { path: app.outputPath }).catch(ignore);
      },
    },
  };
}
