// One chromium and one static server per test file; one fresh page per test.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startServer, toneWav } from './server.js';
import { installFakeShell } from './fake_shell.js';

export const DIST = process.env.TAVELIN_UI_DIST ?? join(import.meta.dirname, '../../../build/ui/dist');
const SHOTS = process.env.TAVELIN_UI_SCREENSHOTS ?? join(import.meta.dirname, '../../../build/ui-screenshots');
const CHROMIUM = process.env.TAVELIN_CHROMIUM ?? '/usr/bin/chromium';

export const READY = { state: 'ready', message: null };
export const INSTALLED = { installed: true, total: 562155123, received: 562155123 };
export const NO_UPDATE = { latest: '0.5.0', url: 'https://hollowick.com/download', notes: null, updateAvailable: false, updateRequired: false };
export const DEFAULT_RECIPE = { dehum: true, denoise: 'full', studio: false, bandwidth: false, upsampler: true, loudness: 'podcast' };

// Answers of a healthy back end with the engine installed; tests override what they need.
export const baseAnswers = () => ({
  get_status: { value: READY },
  get_settings: { value: { analytics: null } },
  check_updates: { value: NO_UPDATE },
  model_status: { value: INSTALLED },
  mcp_info: { value: { exe: null, claudeInstalled: false, claudeConfigured: false, snippet: null } },
});

export async function openHarness() {
  const view = mkdtempSync(join(tmpdir(), 'tavelin-ui-view-'));
  writeFileSync(join(view, 'preview-2-before.wav'), toneWav(20, 220));
  writeFileSync(join(view, 'preview-2-after.wav'), toneWav(20, 440));
  writeFileSync(join(view, 'preview-3-before.wav'), toneWav(20, 330));
  writeFileSync(join(view, 'preview-3-after.wav'), toneWav(20, 660));
  const server = await startServer(DIST, view);
  const profile = mkdtempSync(join(tmpdir(), 'tavelin-ui-chromium-'));
  // A fresh profile each run; playwright takes it as the persistent context's user-data dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 120_000,
    viewport: { width: 1120, height: 780 },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  mkdirSync(SHOTS, { recursive: true });

  return {
    origin: server.origin,
    // A page with the fake shell installed; `violations` collects policy and console errors.
    async page(setup = {}) {
      const page = await context.newPage();
      const problems = [];
      page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
      page.on('pageerror', (e) => problems.push(String(e)));
      await page.addInitScript(installFakeShell, { answers: { ...baseAnswers(), ...(setup.answers ?? {}) }, dialogAnswers: setup.dialogAnswers, clipboardFails: setup.clipboardFails });
      if (setup.goto !== false) {
        await page.goto(`${server.origin}/`);
        await page.locator('.frame').waitFor();
        // start-up has finished once the drop subscription exists
        await page.waitForFunction(() => window.__fake.listenerCount('tavelin://drag-drop') > 0 || window.__fake.pendingCommands().length > 0);
      }
      page.problems = problems;
      return page;
    },
    async shot(page, name) {
      await page.screenshot({ path: join(SHOTS, `${name}.png`) });
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(view, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    },
    shots: () => readdirSync(SHOTS),
  };
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const reply = (page, command, value, failed = false) =>
  page.evaluate(([c, v, f]) => window.__fake.reply(c, v, f), [command, value, failed]);
export const setAnswer = (page, command, answer) => page.evaluate(([c, a]) => (window.__fake.answers[c] = a), [command, answer]);
export const pushDialog = (page, value) => page.evaluate((v) => window.__fake.dialogAnswers.push(v), value);
export const calls = (page) => page.evaluate(() => window.__fake.calls);
export const commands = async (page, name) => (await calls(page)).filter((c) => c.command === name).map((c) => c.args);

// Presses `key` `times` times and returns, after each press, where the keyboard focus is: the focused
// element's text (or title) and whether it lies inside `inside` (a CSS selector).
export async function focusTrail(page, key, times, inside) {
  const trail = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    trail.push(await page.evaluate((sel) => {
      const el = document.activeElement;
      return { text: (el?.title || el?.textContent || el?.tagName || '').trim(), inside: !!el?.closest(sel) };
    }, inside));
  }
  return trail;
}
