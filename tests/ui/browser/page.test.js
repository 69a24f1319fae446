// The built page itself: its files, its markup, the policy it runs under, start-up and the frame.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { CSP } from './server.js';
import { DIST, calls, commands, emit, openHarness, reply } from './harness.js';

let h;
beforeAll(async () => {
  h = await openHarness();
});
afterAll(() => h?.close());

describe('build output', () => {
  test('exactly index.html and one hashed script and stylesheet', () => {
    expect(readdirSync(DIST).sort()).toEqual(['assets', 'index.html']);
    const assets = readdirSync(join(DIST, 'assets'));
    expect(assets).toHaveLength(2);
    expect(assets.filter((f) => /^index-[\w-]+\.css$/.test(f))).toHaveLength(1);
    expect(assets.filter((f) => /^index-[\w-]+\.js$/.test(f))).toHaveLength(1);
  });

  test('the page names both with crossorigin and holds no inline script', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const assets = readdirSync(join(DIST, 'assets'));
    const css = assets.find((f) => f.endsWith('.css'));
    const js = assets.find((f) => f.endsWith('.js'));
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<title>Hollowick Tavelin<\/title>/);
    expect(html).toContain(`<script type="module" crossorigin src="/assets/${js}"></script>`);
    expect(html).toMatch(new RegExp(`<link rel="stylesheet" crossorigin href="/assets/${css}">`));
    expect(html).toMatch(/<div id="app"><\/div>/);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|style=/);
  });

  test('the policy header is the 152 characters the shell sends', () => {
    expect(CSP).toHaveLength(152);
  });
});

describe('frame', () => {
  test('starts under the policy without errors: subscriptions, then the reads, then drops', async () => {
    const page = await h.page();
    const response = await page.goto(`${h.origin}/`);
    expect(response.headers()['content-security-policy']).toBe(CSP);
    await page.waitForFunction(() => window.__fake.listenerCount('tavelin://drag-drop') > 0);
    const order = (await calls(page)).map((c) => (c.command === 'listen' ? c.args : c.command));
    expect(order).toEqual([
      'tavelin:status', 'tavelin:probed', 'tavelin:preview', 'tavelin:progress', 'tavelin:done',
      'tavelin:batch-progress', 'tavelin:batch-done', 'model:progress', 'model:done', 'model:error',
      'get_status', 'get_settings', 'check_updates', 'model_status', 'tavelin://drag-drop',
    ]);
    expect(await page.title()).toBe('Hollowick Tavelin');
    expect(await page.locator('.brand').textContent()).toBe('Hollowick\u00a0Tavelin');
    expect(await page.locator('footer').textContent()).toBe('Runs entirely on this PC — nothing is uploaded');
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe('rgb(16, 20, 24)');
    expect(page.problems).toEqual([]);
    await h.shot(page, '01-start-idle');
    await page.close();
  });

  test('an inline script is refused by the policy the page is served with', async () => {
    const page = await h.page();
    const ran = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = true';
      document.body.append(s);
      return window.__inline === true;
    });
    expect(ran).toBe(false);
    await page.close();
  });

  test('events during start-up are applied; the footer follows the status', async () => {
    const page = await h.page({ answers: { get_status: { defer: true } } });
    await page.waitForFunction(() => window.__fake.pendingCommands().includes('get_status'));
    await emit(page, 'tavelin:status', { state: 'working', message: 'Processing engine not installed yet' });
    await expect.poll(() => page.locator('footer').textContent()).toBe('Working…');
    await reply(page, 'get_status', { state: 'ready', message: 'Processing engine not installed yet' });
    await expect.poll(() => page.locator('footer').textContent()).toBe('Processing engine not installed yet');
    await expect.poll(async () => (await commands(page, 'model_status')).length).toBe(1);
    await page.close();
  });

  test('the header opens the site, switches tabs and opens settings', async () => {
    const page = await h.page();
    await page.getByRole('button', { name: 'hollowick.com' }).click();
    expect(await commands(page, 'openUrl')).toEqual(['https://hollowick.com']);
    await page.getByRole('button', { name: 'Batch', exact: true }).click();
    await expect.poll(() => page.locator('.tab.selected').textContent()).toBe('Batch');
    await page.getByRole('button', { name: 'Repair', exact: true }).click();
    expect(await page.getByTitle('Settings').textContent()).toBe('⚙');
    await page.getByTitle('Settings').click();
    await page.getByRole('dialog').waitFor();
    await page.close();
  });

  test('toasts: the error stays over info and dismissing it shows the info', async () => {
    const page = await h.page({ answers: { probe_file: { error: 'worker is not running' } } });
    await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/rec/a.wav'] });
    await page.locator('.toast.error').waitFor();
    await emit(page, 'model:done', {});
    expect(await page.locator('.toast').count()).toBe(1);
    expect(await page.locator('.toast span').textContent()).toBe('worker is not running');
    await h.shot(page, '02-error-toast');
    await page.locator('.toast.error button').click();
    await expect.poll(() => page.locator('.toast span').textContent()).toBe('Engine installed — you\'re ready.');
    await page.locator('.toast button').click();
    await expect.poll(() => page.locator('.toast').count()).toBe(0);
    await page.close();
  });
});
