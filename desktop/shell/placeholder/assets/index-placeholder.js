// Stands in for the web UI until its build output is embedded: shows the back end's status.
const app = document.getElementById('app');
const bridge = window.__TAVELIN__;
app.innerHTML = '<h1>Hollowick Tavelin</h1><p id="status">Starting…</p>';
const status = document.getElementById('status');
const show = (s) => { status.textContent = s.message ? `${s.state}: ${s.message}` : s.state; };
bridge.listen('tavelin:status', show);
bridge.invoke('get_status').then(show, (e) => { status.textContent = String(e); });
bridge.invoke('check_updates').catch(() => {});
