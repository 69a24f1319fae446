// The strips under the header: the engine banner (its download) and the update prompts.
import { ignore, setError, setInfo } from '../state.js';

export function createEngine(app, bridge) {
  async function readModelStatus() {
    try {
      app.modelStatus = await bridge.invoke('model_status');
    } catch {
      app.modelStatus = null;
    }
  }

  async function download() {
    setError(app, null);
    app.downloading = true;
    try {
      await bridge.invoke('download_model');
    } catch (e) {
      app.downloading = false;
      setError(app, e);
    }
  }

  function openUpdate() {
    const url = app.updateInfo?.url;
    if (url) bridge.invoke('open_update_url', { url }).catch(ignore);
  }

  return {
    readModelStatus,
    handlers: {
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
    },
    actions: {
      download,
      pauseDownload: () => bridge.invoke('cancel_download').catch(ignore),
      openUpdate,
    },
  };
}
