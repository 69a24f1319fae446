// A modal layer (the Settings dialog, the update overlay) keeps the keyboard to itself while it is
// shown: the page behind it is made inert by the frame, and Tab / Shift+Tab cycle through the
// layer's own controls instead of leaving it. Layers stack; the last one shown holds the keys.
const layers = [];

const FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.disabled && !el.closest('[inert]') && el.getClientRects().length > 0,
  );
}

function onKeydown(e) {
  const top = layers.at(-1);
  if (e.key !== 'Tab' || !top) return;
  const list = focusables(top);
  const active = document.activeElement;
  const i = list.indexOf(active);
  // Inside the layer the engine's own order holds (it may also stop on scrolling boxes); only the
  // steps off either end, and a focus that is not in the layer at all, are turned back.
  let next = null;
  if (list.length === 0) next = top;
  else if (!top.contains(active) || active === top) next = e.shiftKey ? list.at(-1) : list[0];
  else if (e.shiftKey && i === 0) next = list.at(-1);
  else if (!e.shiftKey && i === list.length - 1) next = list[0];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

// Svelte action. `returnFocus` names the element that gets the focus back when the layer goes.
export function modal(node, { returnFocus } = {}) {
  layers.push(node);
  if (layers.length === 1) document.addEventListener('keydown', onKeydown, true);
  if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
  (focusables(node)[0] ?? node).focus();
  return {
    destroy() {
      layers.splice(layers.indexOf(node), 1);
      if (layers.length === 0) document.removeEventListener('keydown', onKeydown, true);
      // once the page behind has stopped being inert
      if (returnFocus) setTimeout(() => returnFocus()?.focus(), 0);
    },
  };
}
