// Everything the UI does: start-up, the back end's events and the user's actions, all acting on
// the one state object. Components only render that state and call these functions.
import { RequestTracker } from './requests.js';
import { addToQueue, batchSummaryText, isBusy, setError, setInfo } from './state.js';
import { batchFilters, openFilters, saveProposal } from './repair.js';

export const EVENTS = [
  'tavelin:status',
  'tavelin:probed',
  'tavelin:preview',
  'tavelin:progress',
  'tavelin:done',
  'tavelin:batch-progress',
  'tavelin:batch-done',
  'model:progress',
  'model:done',
  'model:error',
];

const ignore = () => {};

export function createController(app, bridge, sites = {}) {
  const probeRequest = new RequestTracker();
  const previewRequest = new RequestTracker();
  let player = null;
  let unlisteners = [];
  let stopped = false;

  const invoke = (command, args) => bridge.invoke(command, args);
  const recipe = () => {
    const r = app.recipe;
    return { dehum: r.dehum, denoise: r.denoise, studio: r.studio, bandwidth: r.bandwidth, upsampler: r.upsampler, loudness: r.loudness };
  };
  const playQuietly = (el) => {
    try {
      el.play()?.catch?.(ignore);
    } catch {
      // the player may refuse to play; nothing to tell the user
    }
  };

  // ---- events
  function applyProbed(ev) {
    if (!ev.ok) {
      app.repairState = 'idle';
      setError(app, ev.error);
    } else {
      app.probe = ev.probe;
      app.repairState = 'ready';
    }
  }

  function applyPreview(ev) {
    app.previewProcessing = false;
    if (!ev.ok) {
      if (ev.error != null) setError(app, ev.error);
      return;
    }
    app.beforeUrl = `${bridge.previewUrl(ev.beforePath)}?v=${ev.id}`;
    app.afterUrl = `${bridge.previewUrl(ev.afterPath)}?v=${ev.id}`;
    app.previewStart = ev.startS;
    app.previewStale = false;
    app.abChoice = 'after';
    if (player) {
      player.src = app.afterUrl;
      playQuietly(player);
    }
  }

  const handlers = {
    'tavelin:status': (p) => {
      app.status = { state: p?.state, message: p?.message ?? null };
    },
    'tavelin:probed': (p) => {
      const ev = probeRequest.accept(p);
      if (ev) applyProbed(ev);
    },
    'tavelin:preview': (p) => {
      const ev = previewRequest.accept(p);
      if (ev) applyPreview(ev);
    },
    'tavelin:progress': (p) => {
      if (app.batchRunning) app.batchFileProgress = { frac: p.frac, etaS: p.etaS };
      else app.jobProgress = { frac: p.frac, phase: p.phase, etaS: p.etaS };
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
    'model:progress': (p) => {
      app.downloadProgress = { received: p.received, total: p.total };
    },
    'model:done': () => {
      app.downloading = false;
      app.downloadProgress = null;
      readModelStatus();
      setInfo(app, 'Engine installed — you\'re ready.');
    },
    'model:error': (p) => {
      app.downloading = false;
      setError(app, p?.message);
    },
  };

  async function readModelStatus() {
    try {
      app.modelStatus = await invoke('model_status');
    } catch {
      app.modelStatus = null;
    }
  }

  async function subscribe(name, handler) {
    const unlisten = await bridge.listen(name, handler);
    if (stopped) unlisten();
    else unlisteners.push(unlisten);
  }

  // ---- start-up and tear-down
  async function start() {
    try {
      for (const name of EVENTS) {
        await subscribe(name, (payload) => {
          if (!stopped) handlers[name](payload);
        });
      }
      try {
        app.status = await invoke('get_status');
      } catch {
        return;
      }
      invoke('get_settings').then((s) => {
        app.analytics = s?.analytics !== false;
      }, ignore);
      invoke('check_updates').then((info) => {
        app.updateInfo = info;
      }, ignore);
      await readModelStatus();
      await subscribe('tavelin://drag-drop', (ev) => {
        if (!stopped) dropped(ev);
      });
    } catch {
      // a subscription the shell refused: the UI runs with what it has
    }
  }

  function stop() {
    stopped = true;
    for (const u of unlisteners) {
      try {
        u();
      } catch {
        // already gone
      }
    }
    unlisteners = [];
  }

  // ---- files
  // The shell leaves out items it cannot hand on as paths and says why in "refused".
  function dropped(ev) {
    if (ev?.type !== 'drop') return;
    const paths = Array.isArray(ev.paths) ? ev.paths : [];
    const refused = typeof ev.refused === 'string' && ev.refused ? ev.refused : null;
    if (app.tab === 'batch') {
      if (paths.length) app.batchQueue = addToQueue(app.batchQueue, paths);
    } else if (!refused && paths.length) {
      load(paths[0]);
    }
    if (refused) setError(app, refused);
  }

  async function load(path) {
    if (isBusy(app)) return;
    setError(app, null);
    app.repairState = 'probing';
    app.inputPath = path;
    app.probe = null;
    app.outputPath = null;
    app.wallTime = null;
    app.beforeUrl = null;
    app.afterUrl = null;
    app.previewStart = 0;
    app.previewStale = false;
    app.previewProcessing = false;
    previewRequest.forget();
    const ticket = probeRequest.begin();
    try {
      const id = await invoke('probe_file', { path });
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

  // ---- recipe
  function setRecipe(key, value) {
    if (isBusy(app)) return;
    app.recipe[key] = value;
    app.previewStale = app.beforeUrl != null;
  }

  // ---- repair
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
      app.jobId = await invoke('start_job', { input, output, recipe: recipe() });
    } catch (e) {
      app.repairState = 'ready';
      setError(app, e);
    }
  }

  const cancelJob = () => invoke('cancel_job').catch(ignore);

  function showInFolder() {
    if (app.outputPath) invoke('reveal_path', { path: app.outputPath }).catch(ignore);
  }

  function repairAnother() {
    app.repairState = 'idle';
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
    previewRequest.forget();
  }

  // ---- preview
  async function requestPreview() {
    if (!app.inputPath || isBusy(app) || app.previewProcessing) return;
    setError(app, null);
    app.previewProcessing = true;
    const ticket = previewRequest.begin();
    try {
      const id = await invoke('start_preview', { input: app.inputPath, recipe: recipe() });
      const early = previewRequest.resolve(ticket, id);
      if (early) applyPreview(early);
    } catch (e) {
      if (!previewRequest.isCurrent(ticket)) return;
      previewRequest.fail(ticket);
      app.previewProcessing = false;
      setError(app, e);
    }
  }

  // The card's audio element registers itself while it is shown.
  function attachPlayer(el) {
    player = el;
    el.src = app.abChoice === 'before' ? app.beforeUrl : app.afterUrl;
    return () => {
      if (player === el) player = null;
    };
  }

  function chooseAB(choice) {
    if (!player || !app.beforeUrl || !app.afterUrl || choice === app.abChoice) return;
    const position = player.currentTime;
    const playing = !player.paused;
    app.abChoice = choice;
    player.src = choice === 'before' ? app.beforeUrl : app.afterUrl;
    player.currentTime = position;
    if (playing) playQuietly(player);
  }

  // ---- batch
  async function addRecordings() {
    if (app.batchRunning) return;
    let paths;
    try {
      paths = await bridge.openDialog({ multiple: true, directory: false, filters: batchFilters() });
    } catch (e) {
      setError(app, e);
      return;
    }
    if (paths == null) return;
    app.batchQueue = addToQueue(app.batchQueue, Array.isArray(paths) ? paths : [paths]);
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
      app.batchId = await invoke('batch_run', { paths, outDir: app.batchOutDir, recipe: recipe() });
    } catch (e) {
      app.batchRunning = false;
      setError(app, e);
    }
  }

  const cancelBatch = () => invoke('batch_cancel').catch(ignore);

  // ---- engine download and updates
  async function download() {
    setError(app, null);
    app.downloading = true;
    try {
      await invoke('download_model');
    } catch (e) {
      app.downloading = false;
      setError(app, e);
    }
  }

  const pauseDownload = () => invoke('cancel_download').catch(ignore);

  function openUpdate() {
    const url = app.updateInfo?.url;
    if (url) invoke('open_update_url', { url }).catch(ignore);
  }

  // ---- settings
  async function readMcpInfo() {
    try {
      app.mcpInfo = await invoke('mcp_info');
    } catch {
      app.mcpInfo = null;
    }
  }

  function openSettings() {
    app.settingsOpen = true;
    readMcpInfo();
  }

  async function setAnalytics(enabled) {
    app.analytics = enabled;
    try {
      await invoke('set_analytics', { enabled });
    } catch (e) {
      setError(app, e);
    }
  }

  async function connectClaude() {
    app.mcpMessage = '';
    try {
      await invoke('mcp_add_claude');
    } catch (e) {
      app.mcpMessage = e;
      return;
    }
    await readMcpInfo();
    app.mcpMessage = 'Added. Restart Claude Desktop and the tools appear automatically.';
  }

  async function disconnectClaude() {
    app.mcpMessage = '';
    try {
      await invoke('mcp_remove_claude');
    } catch (e) {
      app.mcpMessage = e;
      return;
    }
    await readMcpInfo();
  }

  async function copyConfig() {
    const snippet = app.mcpInfo?.snippet;
    if (!snippet) return;
    try {
      await bridge.writeClipboard(snippet);
      app.mcpMessage = 'Copied.';
    } catch {
      app.mcpMessage = 'Copy failed. Select the snippet text and copy it manually.';
    }
  }

  const openSite = () => sites.site && bridge.openUrl(sites.site).catch(ignore);
  const openFfmpegSite = () => sites.ffmpeg && bridge.openUrl(sites.ffmpeg).catch(ignore);

  return {
    start, stop, dropped, load, openRecording, setRecipe, repair, cancelJob, showInFolder, repairAnother,
    requestPreview, attachPlayer, chooseAB, addRecordings, chooseOutDir, removeFromQueue, startBatch,
    cancelBatch, download, pauseDownload, openUpdate, openSettings, setAnalytics, connectClaude,
    disconnectClaude, copyConfig, openSite, openFfmpegSite,
  };
}
