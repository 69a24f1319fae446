// The before/after preview card: requesting an excerpt, the player and the A/B toggle.
import { currentRecipe, ignore, isBusy, setError } from '../state.js';
import { RequestTracker } from '../requests.js';

const playQuietly = (el) => {
  try {
    el.play()?.catch?.(ignore);
  } catch {
    // the player may refuse to play; nothing to tell the user
  }
};

export function createPreview(app, bridge) {
  const previewRequest = new RequestTracker();
  let player = null;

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

  async function requestPreview() {
    if (!app.inputPath || isBusy(app) || app.previewProcessing) return;
    setError(app, null);
    app.previewProcessing = true;
    const ticket = previewRequest.begin();
    try {
      const id = await bridge.invoke('start_preview', { input: app.inputPath, recipe: currentRecipe(app) });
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

  // Every recipe control goes through here: a change makes an existing excerpt out of date.
  function setRecipe(key, value) {
    if (isBusy(app)) return;
    app.recipe[key] = value;
    app.previewStale = app.beforeUrl != null;
  }

  return {
    handlers: {
      'tavelin:preview': (p) => {
        const ev = previewRequest.accept(p);
        if (ev) applyPreview(ev);
      },
    },
    // A preview still being made for a file the UI has let go of is never applied.
    forget: () => previewRequest.forget(),
    actions: { requestPreview, attachPlayer, chooseAB, setRecipe },
  };
}
