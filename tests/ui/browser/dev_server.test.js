// The development server of the web UI: it serves the page on 127.0.0.1:1427, and when that port is
// taken it stops with an error instead of moving to another one.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { afterEach, expect, test } from 'vitest';

const UI = join(import.meta.dirname, '../../../ui');
const PORT = 1427;

// Servers this file started; none outlives its test, even one that failed half-way.
const started = [];
afterEach(() => {
  for (const child of started.splice(0)) if (child.exitCode === null) child.kill();
});

function startVite() {
  // Plain text: with CI set, Vite would colour its lines even into a pipe.
  const env = { ...process.env, NO_COLOR: '1' };
  delete env.FORCE_COLOR;
  const child = spawn(process.execPath, ['node_modules/vite/bin/vite.js', '--clearScreen', 'false'], {
    cwd: UI,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started.push(child);
  let output = '';
  const append = (d) => (output += String(d).replace(/\x1b\[[0-9;]*m/g, ''));
  child.stdout.on('data', append);
  child.stderr.on('data', append);
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // Resolves with the exit code, or with 'serving' once the server says where it listens.
  const outcome = new Promise((resolve) => {
    exited.then(resolve);
    const check = () => (/Local:/.test(output) ? resolve('serving') : null);
    child.stdout.on('data', check);
  });
  return { child, exited, outcome, output: () => output };
}

async function holdPort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', (e) => reject(new Error(`port ${PORT} is taken by another program on this machine: ${e.code}`)));
    server.listen(PORT, '127.0.0.1', resolve);
  });
  return server;
}

test('serves on 127.0.0.1:1427 only', async () => {
  const blocker = await holdPort();
  try {
    const refused = startVite();
    const outcome = await refused.outcome;
    if (outcome === 'serving') refused.child.kill();
    expect(refused.output()).toContain(`${PORT}`);
    expect(outcome).not.toBe('serving');
    expect(outcome).not.toBe(0);
  } finally {
    await new Promise((r) => blocker.close(r));
  }

  const vite = startVite();
  try {
    expect(await vite.outcome).toBe('serving');
    expect(vite.output()).toContain(`http://127.0.0.1:${PORT}/`);
    const page = await (await fetch(`http://127.0.0.1:${PORT}/`)).text();
    expect(page).toContain('<div id="app"></div>');
    expect(page).toContain('<title>Hollowick Tavelin</title>');
  } finally {
    vite.child.kill();
    await vite.exited;
  }
}, 300_000);
