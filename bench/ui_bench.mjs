// Figures for bench/ui.sh: asset sizes (raw and as the shell stores them, one Brotli stream at
// the highest quality) and navigation-to-first-screen times over fresh pages.
import { readdirSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { pathToFileURL } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, chromiumPath] = process.argv.slice(2);
const root = join(import.meta.dirname, '..');
const { chromium } = await import(pathToFileURL(join(root, 'tests/ui/node_modules/playwright-core/index.mjs')));
const { startServer } = await import(pathToFileURL(join(root, 'tests/ui/browser/server.js')));
const { installFakeShell } = await import(pathToFileURL(join(root, 'tests/ui/browser/fake_shell.js')));

const BUDGET = { js: [86_692, 27_932], css: [9_812, 1_947], html: [399, 192] };
const brotli = (buf) => brotliCompressSync(buf, {
  params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: buf.length },
}).length;
const n = (x) => x.toLocaleString('en-US');

console.log('asset                     raw (budget)          brotli (budget)');
const files = [['index.html', 'html'], ...readdirSync(join(dist, 'assets')).map((f) => [`assets/${f}`, f.endsWith('.js') ? 'js' : 'css'])];
for (const [file, kind] of files) {
  const buf = readFileSync(join(dist, file));
  const [rawBudget, brBudget] = BUDGET[kind];
  console.log(`${file.padEnd(25)} ${`${n(buf.length)} (${n(rawBudget)})`.padEnd(21)} ${n(brotli(buf))} (${n(brBudget)})`);
}

const server = await startServer(dist, tmpdir());
const profile = mkdtempSync(join(tmpdir(), 'tavelin-ui-bench-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath, headless: true, viewport: { width: 1120, height: 780 },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const answers = {
  get_status: { value: { state: 'ready', message: null } },
  get_settings: { value: { analytics: true } },
  check_updates: { value: { latest: '0.5.0', url: null, notes: null, updateAvailable: false, updateRequired: false } },
  model_status: { value: { installed: true, total: 562155123, received: 562155123 } },
};
const RUNS = 15;
const firstScreen = [];
const contentfulPaint = [];
for (let i = 0; i < RUNS; i++) {
  const page = await context.newPage();
  await page.addInitScript(installFakeShell, { answers });
  // the moment the root component has put its first screen into the page, on the page's clock
  await page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.querySelector('#app .footer')) {
        window.__firstScreen = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(`${server.origin}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__firstScreen !== undefined);
  await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
  firstScreen.push(await page.evaluate(() => window.__firstScreen));
  contentfulPaint.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime));
  await page.close();
}
await context.close();
await server.close();
rmSync(profile, { recursive: true, force: true });

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, min ${s[0].toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};
console.log(`\nnavigation to first rendered screen (${RUNS} new pages in one headless chromium profile; the first loads cold, the rest from its HTTP cache):`);
console.log(`  screen in the page:      ${stats(firstScreen)}`);
console.log(`  first contentful paint:  ${stats(contentfulPaint)}`);
