/*
 * Holds the script the shell installs in the page and the one-line body it runs to deliver events.
 * The script posts every call to the "tavelin" message handler and parses the reply. Listeners are
 * kept per event name in Maps keyed by a counter, so each listen resolves to a function that
 * removes just that handler.
 */
#include "bridge_script.hpp"

namespace tavelin::shell {

// Every call goes to the shell as one JSON text and comes back as {"ok": bool, "text": string}, so
// the page's promise rejects with the shell's error text itself.
const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.__TAVELIN__) return;
  const post = window.webkit.messageHandlers.tavelin.postMessage.bind(window.webkit.messageHandlers.tavelin);
  const call = (message) =>
    post(JSON.stringify(message)).then((answer) => {
      const reply = JSON.parse(answer);
      if (!reply.ok) throw reply.text;
      return reply.text === '' ? undefined : JSON.parse(reply.text);
    });
  const listeners = new Map();
  let nextListener = 1;
  const deliver = (name, payload) => {
    const handlers = listeners.get(name);
    if (!handlers) return;
    let value;
    try { value = JSON.parse(payload); } catch (e) { return; }
    for (const handler of [...handlers.values()]) {
      try { handler(value); } catch (e) { console.error(e); }
    }
  };
  const encodePath = (path) => String(path).split('/').map(encodeURIComponent).join('/');
  const api = {
    invoke(command, args) {
      return call({ op: 'invoke', command: String(command), args: JSON.stringify(args === undefined ? {} : args) });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Map());
      const id = nextListener++;
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      });
    },
    previewUrl(path) {
      const text = String(path);
      return 'asset://localhost' + (text.startsWith('/') ? '' : '/') + encodePath(text);
    },
    openDialog(options) { return call({ op: 'openDialog', options: options || {} }); },
    saveDialog(options) { return call({ op: 'saveDialog', options: options || {} }); },
    openUrl(url) { return call({ op: 'openUrl', url: String(url) }); },
    writeClipboard(text) { return call({ op: 'writeClipboard', text: String(text) }); },
  };
  Object.defineProperty(window, '__TAVELIN__', { value: Object.freeze(api), enumerable: true });
  Object.defineProperty(window, '__tavelinDeliver', { value: Object.freeze(deliver) });
})();
)JS";

// Refers to name and payload, which must be in scope as arguments when the shell runs this body.
const char kDeliverEventCall[] = "window.__tavelinDeliver(name, payload);";

}  // namespace tavelin::shell
