// Short texts for seconds and byte counts. "." is the decimal mark whatever the locale.

const pad2 = (n) => String(n).padStart(2, '0');

// Math.round rounds halves up for positive numbers, which is what these texts want.
const roundHalfUp = (x) => Math.floor(x + 0.5);

export function formatClock(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const c = Math.floor(s % 60);
  return h > 0 ? `${h}:${pad2(m)}:${pad2(c)}` : `${m}:${pad2(c)}`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s < 90) return `${Math.max(1, roundHalfUp(s))}s`;
  if (s < 5400) return `${roundHalfUp(s / 60)} min`;
  return `${(roundHalfUp(s / 360) / 10).toFixed(1)} h`;
}

export function formatBytes(bytes) {
  const b = Number(bytes) || 0;
  if (b > 1e9) return `${(roundHalfUp(b / 1e7) / 100).toFixed(2)} GB`;
  return `${roundHalfUp(b / 1e6)} MB`;
}
