import { describe, expect, test } from 'vitest';
import { createController, EVENTS } from '../../../ui/src/lib/controller.js';
import { initialState } from '../../../ui/src/lib/state.js';
import { fakeBridge, flush } from './fake_bridge.js';

const PROBE = { duration_s: 12.5, sample_rate: 44100, channels: 2, audio_codec: 'mp3', video_codec: null, format_name: 'mp3' };
const MODELS = { installed: true, total: 562155123, received: 562155123 };

async function started(answers = {}) {
  const bridge = fakeBridge({ get_status: { state: 'ready', message: null }, model_status: MODELS, ...answers });
  const app = initialState();
  const ui = createController(app, bridge, { site: 'https://maker.example', ffmpeg: 'https://ffmpeg.example' });
  await ui.start();
  await flush();
  return { app, ui, bridge };
}

describe('start-up', () => {
  test('subscribes to every event first, then reads status, settings, updates and engine state, then drops', async () => {
    const { bridge } = await started({ get_settings: { analytics: false }, check_updates: { updateAvailable: false } });
    expect(bridge.calls.map(([c, a]) => (c === 'listen' ? a : c))).toEqual([
      ...EVENTS, 'get_status', 'get_settings', 'check_updates', 'model_status', 'tavelin://drag-drop',
    ]);
  });

  test.each([
    [{ analytics: false }, false],
    [{ analytics: true }, true],
    [{ analytics: null }, true],
    [{}, true],
  ])('settings %j tick the analytics box: %s', async (settings, ticked) => {
    const { app } = await started({ get_settings: settings });
    expect(app.analytics).toBe(ticked);
  });

  test('events that arrive while start-up still waits are applied', async () => {
    const bridge = fakeBridge({ get_status: 'defer', model_status: 'defer' });
    const app = initialState();
    const ui = createController(app, bridge);
    const done = ui.start();
    await flush();
    bridge.emit('tavelin:status', { state: 'working', message: null });
    bridge.emit('model:progress', { received: 5, total: 10 });
    expect(app.status.state).toBe('working');
    bridge.reply('get_status', { state: 'working', message: null });
    await flush();
    bridge.emit('tavelin:status', { state: 'ready', message: 'Processing engine not installed yet' });
    bridge.reply('model_status', { installed: false, total: 10, received: 0 });
    await done;
    expect(app.status).toEqual({ state: 'ready', message: 'Processing engine not installed yet' });
    expect(app.downloadProgress).toEqual({ received: 5, total: 10 });
  });

  test('failing reads leave their state empty; a failing get_status ends start-up', async () => {
    const { app } = await started({ model_status: new Error('no config dir'), check_updates: new Error('offline') });
    expect(app.modelStatus).toBeNull();
    expect(app.updateInfo).toBeNull();
    const other = await started({ get_status: new Error('?') });
    expect(other.bridge.calls.map(([c]) => c)).not.toContain('model_status');
  });

  test('stop ends every subscription and later events change nothing', async () => {
    const { app, ui, bridge } = await started();
    ui.stop();
    expect(bridge.handlers.size).toBe(0);
    expect(bridge.calls.filter(([c]) => c === 'unlisten')).toHaveLength(EVENTS.length + 1);
    bridge.emit('tavelin:status', { state: 'working', message: null });
    expect(app.status.state).toBe('ready');
  });
});

describe('loading a file', () => {
  test('a probed event before the reply is applied once the id is known', async () => {
    const { app, ui, bridge } = await started({ probe_file: 'defer' });
    ui.load('/rec/a.mp3');
    expect(app.repairState).toBe('probing');
    bridge.emit('tavelin:probed', { id: 4, ok: true, path: '/rec/a.mp3', probe: PROBE, error: null });
    expect(app.repairState).toBe('probing');
    bridge.reply('probe_file', 4);
    await flush();
    expect(app.repairState).toBe('ready');
    expect(app.probe).toEqual(PROBE);
    expect(bridge.commands()).toContainEqual(['probe_file', { path: '/rec/a.mp3' }]);
  });

  test('events of other ids are dropped', async () => {
    const { app, ui, bridge } = await started({ probe_file: 9 });
    await ui.load('/rec/a.mp3');
    bridge.emit('tavelin:probed', { id: 8, ok: false, path: null, probe: null, error: 'old' });
    expect(app.repairState).toBe('probing');
    expect(app.errorToast).toBeNull();
    bridge.emit('tavelin:probed', { id: 9, ok: false, path: null, probe: null, error: 'Could not read this file: x' });
    expect(app.repairState).toBe('idle');
    expect(app.errorToast).toBe('Could not read this file: x');
  });

  test('a refused probe goes back to idle with the text; the recipe stays', async () => {
    const { app, ui } = await started({ probe_file: new Error('worker is not running') });
    app.recipe.loudness = 'music';
    await ui.load('/rec/a.mp3');
    expect(app.repairState).toBe('idle');
    expect(app.errorToast).toBe('worker is not running');
    expect(app.recipe.loudness).toBe('music');
  });

  test('a drop on the Repair tab loads the first path, and is ignored while busy', async () => {
    const { app, bridge } = await started({ probe_file: 'defer' });
    bridge.emit('tavelin://drag-drop', { type: 'over', paths: ['/x.wav'] });
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: [] });
    expect(bridge.commands().filter(([c]) => c === 'probe_file')).toHaveLength(0);
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/a.wav', '/b.wav'] });
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/c.wav'] });
    expect(bridge.commands().filter(([c]) => c === 'probe_file')).toEqual([['probe_file', { path: '/a.wav' }]]);
    expect(app.inputPath).toBe('/a.wav');
  });

  test('a drop the shell left items out of loads the first path left on the Repair tab and tells the reason', async () => {
    const { app, bridge } = await started({ probe_file: 'defer' });
    const refused = '"b\uFFFD.wav" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.';
    app.errorToast = 'an older error';
    app.infoToast = 'Cancelled.';
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/a.wav', '/c.wav'], refused });
    expect(bridge.commands().filter(([c]) => c === 'probe_file')).toEqual([['probe_file', { path: '/a.wav' }]]);
    expect([app.repairState, app.inputPath]).toEqual(['probing', '/a.wav']);
    expect([app.errorToast, app.infoToast]).toEqual([refused, null]);
    // the probe's answer leaves the reason showing; a failed probe's text takes its place
    bridge.reply('probe_file', 3);
    await flush();
    bridge.emit('tavelin:probed', { id: 3, ok: true, path: '/a.wav', probe: PROBE, error: null });
    expect([app.repairState, app.errorToast]).toEqual(['ready', refused]);
  });

  test('a drop with no path left only tells the reason; a busy Repair tab ignores the whole drop', async () => {
    const { app, bridge } = await started({ probe_file: 'defer' });
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: [], refused: 'first' });
    expect([app.errorToast, app.repairState, app.inputPath]).toEqual(['first', 'idle', null]);
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/a.wav'] });
    expect(app.repairState).toBe('probing');
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/b.wav'], refused: 'while reading' });
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: [], refused: 'while reading' });
    expect([app.errorToast, app.inputPath]).toEqual([null, '/a.wav']);
    expect(bridge.commands().filter(([c]) => c === 'probe_file')).toHaveLength(1);
  });

  test('a drop under the required-update overlay loads nothing and queues nothing', async () => {
    const { app, bridge } = await started({ probe_file: 1 });
    app.updateInfo = { latest: '1.0.0', url: 'https://maker.example/get', notes: null, updateAvailable: true, updateRequired: true };
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/a.wav'] });
    app.tab = 'batch';
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/b.wav'] });
    expect(bridge.commands().filter(([c]) => c === 'probe_file')).toEqual([]);
    expect([app.repairState, app.inputPath, app.batchQueue]).toEqual(['idle', null, []]);
  });

  test('a preview of the previous file never shows on the next file', async () => {
    let id = 0;
    const { app, ui, bridge } = await started({ probe_file: () => ++id, start_preview: 'defer' });
    await ui.load('/first.wav');
    bridge.emit('tavelin:probed', { id: 1, ok: true, path: '/first.wav', probe: PROBE, error: null });
    ui.requestPreview();
    expect(app.previewProcessing).toBe(true);
    await ui.load('/second.wav');
    expect(app.previewProcessing).toBe(false);
    bridge.reply('start_preview', 2);
    bridge.emit('tavelin:probed', { id: 2, ok: true, path: '/second.wav', probe: PROBE, error: null });
    await flush();
    bridge.emit('tavelin:preview', { id: 2, ok: true, beforePath: '/v/b.wav', afterPath: '/v/a.wav', startS: 3, error: null });
    expect(app.beforeUrl).toBeNull();
    expect(app.previewProcessing).toBe(false);
  });
});

async function readyApp(answers = {}) {
  const s = await started({ probe_file: 1, ...answers });
  await s.ui.load('/rec/talk.wav');
  s.bridge.emit('tavelin:probed', { id: 1, ok: true, path: '/rec/talk.wav', probe: PROBE, error: null });
  return s;
}

describe('recipe and preview', () => {
  test('a recipe change marks an existing preview stale, and nothing else', async () => {
    const { app, ui, bridge } = await readyApp({ start_preview: 2 });
    ui.setRecipe('dehum', false);
    expect(app.previewStale).toBe(false);
    await ui.requestPreview();
    expect(bridge.commands().at(-1)).toEqual(['start_preview', {
      input: '/rec/talk.wav',
      recipe: { dehum: false, denoise: 'full', studio: false, bandwidth: false, upsampler: true, loudness: 'podcast' },
    }]);
    bridge.emit('tavelin:preview', { id: 2, ok: true, beforePath: '/c/view/preview-2-before.wav', afterPath: '/c/view/preview-2-after.wav', startS: 41.5, error: null });
    expect(app.afterUrl).toBe('asset://localhost/%2Fc%2Fview%2Fpreview-2-after.wav?v=2');
    expect(app.beforeUrl).toBe('asset://localhost/%2Fc%2Fview%2Fpreview-2-before.wav?v=2');
    expect(app.previewStart).toBe(41.5);
    ui.setRecipe('studio', true);
    expect(app.previewStale).toBe(true);
    expect(app.recipe.denoise).toBe('full');
  });

  test('a failed render shows its error; a cancelled one shows nothing; the old excerpt stays', async () => {
    let id = 1;
    const { app, ui, bridge } = await readyApp({ start_preview: () => ++id });
    await ui.requestPreview();
    bridge.emit('tavelin:preview', { id: 2, ok: true, beforePath: '/b', afterPath: '/a', startS: 0, error: null });
    await ui.requestPreview();
    bridge.emit('tavelin:preview', { id: 3, ok: false, beforePath: null, afterPath: null, startS: 0, error: null });
    expect(app.errorToast).toBeNull();
    expect(app.previewProcessing).toBe(false);
    await ui.requestPreview();
    bridge.emit('tavelin:preview', { id: 4, ok: false, beforePath: null, afterPath: null, startS: 0, error: 'bad loudness: x' });
    expect(app.errorToast).toBe('bad loudness: x');
    expect(app.afterUrl).toBe('asset://localhost/%2Fa?v=2');
  });

  test('the A/B toggle keeps position and playing state', async () => {
    const { app, ui, bridge } = await readyApp({ start_preview: 2 });
    await ui.requestPreview();
    bridge.emit('tavelin:preview', { id: 2, ok: true, beforePath: '/b', afterPath: '/a', startS: 0, error: null });
    const player = { src: '', currentTime: 0, paused: true, plays: 0, play() { this.plays++; this.paused = false; return Promise.resolve(); } };
    ui.attachPlayer(player);
    expect(player.src).toBe(app.afterUrl);
    expect(player.plays).toBe(0);
    player.paused = false;
    player.currentTime = 7.25;
    ui.chooseAB('before');
    expect(player.src).toBe(app.beforeUrl);
    expect(player.currentTime).toBe(7.25);
    expect(player.plays).toBe(1);
    ui.chooseAB('before');
    expect(player.plays).toBe(1);
  });
});

describe('repair', () => {
  test('save dialog, start_job with the exact arguments, progress and done', async () => {
    const { app, ui, bridge } = await readyApp({ start_job: 5 });
    bridge.dialogAnswer = '/out/talk (repaired).wav';
    await ui.repair();
    expect(bridge.dialogs.at(-1)).toEqual(['save', {
      defaultPath: '/rec/talk (repaired).wav',
      filters: [
        { name: 'WAV', extensions: ['wav'] }, { name: 'M4A (AAC)', extensions: ['m4a'] },
        { name: 'MP3', extensions: ['mp3'] }, { name: 'FLAC', extensions: ['flac'] },
      ],
    }]);
    expect(bridge.commands().at(-1)).toEqual(['start_job', {
      input: '/rec/talk.wav', output: '/out/talk (repaired).wav',
      recipe: { dehum: true, denoise: 'full', studio: false, bandwidth: false, upsampler: true, loudness: 'podcast' },
    }]);
    expect(app.repairState).toBe('running');
    bridge.emit('tavelin:progress', { id: 5, frac: 0.5, phase: 'process', etaS: 20 });
    expect(app.jobProgress).toEqual({ frac: 0.5, phase: 'process', etaS: 20 });
    bridge.emit('tavelin:done', { id: 5, ok: true, cancelled: false, outPath: '/out/talk (repaired).wav', wallS: 31.2, error: null });
    expect(app.repairState).toBe('done');
    expect(app.wallTime).toBe(31.2);
    ui.showInFolder();
    expect(bridge.commands().at(-1)).toEqual(['reveal_path', { path: '/out/talk (repaired).wav' }]);
  });

  test('a preview being made leaves the UI free to start the repair; no preview while it runs', async () => {
    const { app, ui, bridge } = await readyApp({ start_preview: 'defer', start_job: 3 });
    ui.requestPreview();
    bridge.dialogAnswer = '/o.wav';
    await ui.repair();
    expect(app.repairState).toBe('running');
    await ui.requestPreview();
    expect(bridge.commands().filter(([c]) => c === 'start_preview')).toHaveLength(1);
  });

  test('a cancelled save dialog changes nothing; a refused start goes back to ready', async () => {
    const { app, ui, bridge } = await readyApp({ start_job: new Error('worker is not running') });
    bridge.dialogAnswer = null;
    await ui.repair();
    expect(bridge.commands().filter(([c]) => c === 'start_job')).toHaveLength(0);
    bridge.dialogAnswer = '/o.wav';
    await ui.repair();
    expect(app.repairState).toBe('ready');
    expect(app.errorToast).toBe('worker is not running');
  });

  test.each([
    [{ ok: false, cancelled: true, error: null }, 'ready', null, 'Cancelled.'],
    [{ ok: false, cancelled: false, error: 'encoder: broken pipe' }, 'ready', 'encoder: broken pipe', null],
  ])('done %j', async (done, state, error, info) => {
    const { app, ui, bridge } = await readyApp({ start_job: 5 });
    bridge.dialogAnswer = '/o.wav';
    await ui.repair();
    bridge.emit('tavelin:done', { id: 5, outPath: null, wallS: null, ...done });
    expect(app.repairState).toBe(state);
    expect(app.errorToast).toBe(error);
    expect(app.infoToast).toBe(info);
    expect(app.probe).toEqual(PROBE);
  });

  test('"Repair another…" forgets the file and its preview', async () => {
    const { app, ui, bridge } = await readyApp({ start_preview: 2 });
    await ui.requestPreview();
    bridge.emit('tavelin:preview', { id: 2, ok: true, beforePath: '/b', afterPath: '/a', startS: 4, error: null });
    ui.repairAnother();
    expect([app.repairState, app.inputPath, app.probe, app.beforeUrl, app.afterUrl]).toEqual(['idle', null, null, null, null]);
  });
});

describe('batch', () => {
  async function batchApp(answers) {
    const s = await started({ batch_run: 7, ...answers });
    s.app.tab = 'batch';
    s.bridge.dialogAnswer = ['/a.wav', '/b.wav', '/a.wav'];
    await s.ui.addRecordings();
    s.bridge.dialogAnswer = '/out';
    await s.ui.chooseOutDir();
    return s;
  }

  test('a several-file choice the shell left items out of queues the rest and shows the reason', async () => {
    const { app, ui, bridge } = await batchApp();
    const refused = '"x\uFFFD.wav" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.';
    bridge.dialogAnswer = { paths: ['/b.wav', '/c.wav'], refused };
    await ui.addRecordings();
    expect(app.batchQueue).toEqual(['/a.wav', '/b.wav', '/c.wav']);
    expect(app.errorToast).toBe(refused);
    bridge.dialogAnswer = null;
    await ui.addRecordings();
    expect(app.batchQueue).toEqual(['/a.wav', '/b.wav', '/c.wav']);
    expect(app.errorToast).toBe(refused);
  });

  test('a drop with refused items queues the accepted paths and shows the reason', async () => {
    const { app, bridge } = await batchApp();
    const refused = '"x.wav" is on another computer (nas). Copy it to this computer and open it from there.';
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/b.wav'], refused });
    expect(app.batchQueue).toEqual(['/a.wav', '/b.wav']);
    expect(app.errorToast).toBe(refused);
  });

  test('rows, progress, a failed file, a drop during the run and the summary', async () => {
    const { app, ui, bridge } = await batchApp();
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/b.wav', '/c.wav'] });
    expect(app.batchQueue).toEqual(['/a.wav', '/b.wav', '/c.wav']);
    await ui.startBatch();
    expect(bridge.commands().at(-1)).toEqual(['batch_run', {
      paths: ['/a.wav', '/b.wav', '/c.wav'], outDir: '/out',
      recipe: { dehum: true, denoise: 'full', studio: false, bandwidth: false, upsampler: true, loudness: 'podcast' },
    }]);
    bridge.emit('tavelin:progress', { id: 7, frac: 0.3, phase: 'process', etaS: 12 });
    expect(app.batchFileProgress).toEqual({ frac: 0.3, etaS: 12 });
    expect(app.jobProgress).toBeNull();
    bridge.emit('tavelin:done', { id: 7, ok: true, cancelled: false, outPath: '/out/x', wallS: 1, error: null });
    expect(app.repairState).toBe('idle');
    bridge.emit('tavelin:batch-progress', { id: 7, index: 0, total: 3, path: '/a.wav', ok: true, error: null });
    bridge.emit('tavelin://drag-drop', { type: 'drop', paths: ['/d.wav'] });
    bridge.emit('tavelin:batch-progress', { id: 7, index: 1, total: 3, path: '/b.wav', ok: false, error: 'Could not read this file: b' });
    bridge.emit('tavelin:batch-progress', { id: 7, index: 2, total: 3, path: '/c.wav', ok: true, error: null });
    bridge.emit('tavelin:batch-done', { id: 7, done: 2, total: 3, cancelled: false });
    expect(app.batchRows.map((r) => r.ok)).toEqual([true, false, true]);
    expect(app.batchRows[1].error).toBe('Could not read this file: b');
    expect(app.batchRows.map((r) => r.path)).toEqual(['/a.wav', '/b.wav', '/c.wav']);
    expect(app.batchQueue).toEqual(['/a.wav', '/b.wav', '/c.wav', '/d.wav']);
    expect(app.batchSummary).toBe('Repaired 2 of 3 recordings.');
    expect(app.batchRunning).toBe(false);
    expect(app.batchFileProgress).toBeNull();
  });

  test('"×" removes a file before the first run only', async () => {
    const { app, ui, bridge } = await batchApp();
    ui.removeFromQueue('/a.wav');
    expect(app.batchQueue).toEqual(['/b.wav']);
    await ui.startBatch();
    bridge.emit('tavelin:batch-done', { id: 7, done: 0, total: 1, cancelled: true });
    expect(app.batchSummary).toBe('Cancelled after 0/1.');
    ui.removeFromQueue('/b.wav');
    expect(app.batchQueue).toEqual(['/b.wav']);
  });

  test('a refused batch stops running and keeps its rows', async () => {
    const { app, ui } = await batchApp({ batch_run: new Error('no files given') });
    await ui.startBatch();
    expect(app.batchRunning).toBe(false);
    expect(app.batchRows).toHaveLength(2);
    expect(app.errorToast).toBe('no files given');
  });

  test('no batch starts while a single repair runs', async () => {
    const { app, ui, bridge } = await batchApp();
    app.repairState = 'running';
    await ui.startBatch();
    expect(bridge.commands().filter(([c]) => c === 'batch_run')).toHaveLength(0);
  });
});

describe('engine download', () => {
  test('download, progress, pause as an error, done reads the state again', async () => {
    const { app, ui, bridge } = await started({ model_status: { installed: false, total: 562155123, received: 0 } });
    app.errorToast = 'old';
    await ui.download();
    expect(app.errorToast).toBeNull();
    expect(app.downloading).toBe(true);
    bridge.emit('model:progress', { received: 41000000, total: 562155123 });
    ui.pauseDownload();
    bridge.emit('model:error', { message: 'download cancelled' });
    expect(app.downloading).toBe(false);
    expect(app.errorToast).toBe('download cancelled');
    bridge.answers.model_status = MODELS;
    await ui.download();
    bridge.emit('model:done', {});
    await flush();
    expect(app.modelStatus).toEqual(MODELS);
    expect(app.infoToast).toBe('Engine installed — you\'re ready.');
    expect(app.downloadProgress).toBeNull();
    expect(bridge.commands().map(([c]) => c)).toEqual(expect.arrayContaining(['download_model', 'cancel_download']));
  });

  test('a refused download shows its text', async () => {
    const { app, ui } = await started({ download_model: new Error('a download is already in progress') });
    await ui.download();
    expect(app.downloading).toBe(false);
    expect(app.errorToast).toBe('a download is already in progress');
  });
});

describe('updates and settings', () => {
  test('update download opens the url only when there is one', async () => {
    const { app, ui, bridge } = await started();
    app.updateInfo = { latest: '0.6.0', url: '', notes: null, updateAvailable: true, updateRequired: false };
    ui.openUpdate();
    app.updateInfo.url = 'https://maker.example/get';
    ui.openUpdate();
    expect(bridge.commands().filter(([c]) => c === 'open_update_url')).toEqual([['open_update_url', { url: 'https://maker.example/get' }]]);
  });

  test('analytics keeps the new value when refused', async () => {
    const { app, ui, bridge } = await started({ set_analytics: new Error('permission denied') });
    await ui.setAnalytics(false);
    expect(bridge.commands().at(-1)).toEqual(['set_analytics', { enabled: false }]);
    expect(app.analytics).toBe(false);
    expect(app.errorToast).toBe('permission denied');
  });

  test('connect, disconnect and copy set the MCP message', async () => {
    const info = { exe: '/app/tavelin-mcp.exe', claudeInstalled: true, claudeConfigured: false, snippet: '{}' };
    const { app, ui, bridge } = await started({ mcp_info: () => ({ ...info }) });
    ui.openSettings();
    await flush();
    expect(app.mcpInfo).toEqual(info);
    info.claudeConfigured = true;
    await ui.connectClaude();
    expect(app.mcpInfo.claudeConfigured).toBe(true);
    expect(app.mcpMessage).toBe('Added. Restart Claude Desktop and the tools appear automatically.');
    info.claudeConfigured = false;
    await ui.disconnectClaude();
    expect(app.mcpMessage).toBe('');
    expect(app.mcpInfo.claudeConfigured).toBe(false);
    bridge.answers.mcp_remove_claude = new Error('config is read-only');
    await ui.disconnectClaude();
    expect(app.mcpMessage).toBe('config is read-only');
    await ui.copyConfig();
    expect(bridge.clipboard).toEqual(['{}']);
    expect(app.mcpMessage).toBe('Copied.');
    bridge.clipboardFails = true;
    await ui.copyConfig();
    expect(app.mcpMessage).toBe('Copy failed. Select the snippet text and copy it manually.');
  });

  test('a failed mcp_info leaves no info', async () => {
    const { app, ui } = await started({ mcp_info: new Error('x') });
    app.mcpInfo = { exe: 'old' };
    ui.openSettings();
    await flush();
    expect(app.mcpInfo).toBeNull();
    expect(app.settingsOpen).toBe(true);
  });
});
