// Everything the UI does, acting on the one state object: start-up, the routing of the back end's
// events, and the user's actions, each screen's in its own module (control/). Components only
// render that state and call these functions.
import { ignore, isBlocked, isBusy, setError } from './state.js';
import { createBatch } from './control/batch.js';
import { createEngine } from './control/engine.js';
import { createPreview } from './control/preview.js';
import { createRepair } from './control/repair.js';
import { createSettings } from './control/settings.js';
import { DRAG_DROP_EVENT } from './bridge.js';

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

export function createController(app, bridge, sites = {}) {
  const preview = createPreview(app, bridge);
  const repair = createRepair(app, bridge, preview);
  const batch = createBatch(app, bridge);
  const engine = createEngine(app, bridge);
  const settings = createSettings(app, bridge, sites);
  let unlisteners = [];
  let stopped = false;

  const handlers = {
    'tavelin:status': (p) => {
      app.status = { state: p?.state, message: p?.message ?? null };
    },
    'tavelin:progress': (p) => (app.batchRunning ? batch.progress(p) : repair.progress(p)),
    ...repair.handlers,
    ...preview.handlers,
    ...batch.handlers,
    ...engine.handlers,
  };

  // Nothing lands under the update overlay. The shell leaves out items it cannot hand on as paths
  // and says why in "refused", which shows as the error toast: the Batch tab queues the paths left,
  // the Repair tab loads the first of them, and as loading clears the error text the reason is
  // told after it. A busy Repair tab ignores the whole drop.
  function dropped(ev) {
    if (ev?.type !== 'drop' || isBlocked(app)) return;
    const paths = Array.isArray(ev.paths) ? ev.paths : [];
    const refused = typeof ev.refused === 'string' && ev.refused ? ev.refused : null;
    if (app.tab === 'batch') {
      if (paths.length) batch.dropped(paths);
    } else if (isBusy(app)) {
      return;
    } else if (paths.length) {
      repair.actions.load(paths[0]);
    }
    if (refused) setError(app, refused);
  }

  async function subscribe(name, handler) {
    const unlisten = await bridge.listen(name, (payload) => {
      if (!stopped) handler(payload);
    });
    if (stopped) unlisten();
    else unlisteners.push(unlisten);
  }

  async function start() {
    try {
      for (const name of EVENTS) await subscribe(name, handlers[name]);
      try {
        app.status = await bridge.invoke('get_status');
      } catch {
        return;
      }
      bridge.invoke('get_settings').then((s) => {
        app.analytics = s?.analytics !== false;
      }, ignore);
      bridge.invoke('check_updates').then((info) => {
        app.updateInfo = info;
      }, ignore);
      await engine.readModelStatus();
      await subscribe(DRAG_DROP_EVENT, dropped);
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

  return {
    start,
    stop,
    dropped,
    ...repair.actions,
    ...preview.actions,
    ...batch.actions,
    ...engine.actions,
    ...settings.actions,
  };
}
