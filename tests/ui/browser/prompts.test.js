// The engine banner (download, progress, pause, done) and the update bar and overlay.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { INSTALLED, commands, emit, focusTrail, openHarness, setAnswer } from './harness.js';

let h;
beforeAll(async () => {
  h = await openHarness();
});
afterAll(() => h?.close());

const button = (page, name) => page.getByRole('button', { name, exact: true });
const TOTAL = 562155123;

test('engine banner: download with progress, pause, resume, installed', async () => {
  const page = await h.page({ answers: { model_status: { value: { installed: false, total: TOTAL, received: 0 } } } });
  const banner = page.locator('.banner');
  await banner.waitFor();
  expect(await banner.locator('span').first().textContent())
    .toBe('First run: Hollowick Tavelin needs its processing engine (562 MB, one-time download).');
  await h.shot(page, '13-engine-banner');
  await button(page, 'Download').click();
  await banner.getByText('Installing the processing engine…').waitFor();
  expect(await commands(page, 'download_model')).toEqual([{}]);
  await emit(page, 'model:progress', { received: 41_000_000, total: TOTAL });
  await banner.getByText('41 MB / 562 MB').waitFor();
  expect(await banner.locator('progress').evaluate((p) => [p.value, p.max])).toEqual([41_000_000, TOTAL]);
  expect(await banner.locator('progress').evaluate((p) => p.getBoundingClientRect().width)).toBeLessThanOrEqual(320);
  await h.shot(page, '14-engine-downloading');
  await button(page, 'Pause').click();
  await expect.poll(async () => (await commands(page, 'cancel_download')).length).toBe(1);
  await emit(page, 'model:error', { message: 'download cancelled' });
  await page.locator('.toast.error').getByText('download cancelled').waitFor();
  // the label follows the last status read, not the bytes fetched since
  await button(page, 'Download').waitFor();

  await setAnswer(page, 'download_model', { error: 'a download is already in progress' });
  await button(page, 'Download').click();
  await page.locator('.toast.error').getByText('a download is already in progress').waitFor();
  await button(page, 'Download').waitFor();

  await setAnswer(page, 'download_model', { value: null });
  await setAnswer(page, 'model_status', { value: INSTALLED });
  await button(page, 'Download').click();
  await expect.poll(() => page.locator('.toast').count()).toBe(0);
  await emit(page, 'model:done', {});
  await page.locator('.toast').getByText('Engine installed — you\'re ready.').waitFor();
  await expect.poll(() => banner.count()).toBe(0);
  await page.close();
});

test('a partly downloaded engine offers "Resume download"; a failed status read shows no banner', async () => {
  const page = await h.page({ answers: { model_status: { value: { installed: false, total: TOTAL, received: 12 } } } });
  await button(page, 'Resume download').waitFor();
  await page.close();
  const failed = await h.page({ answers: { model_status: { error: 'no config directory' } } });
  expect(await failed.locator('.banner').count()).toBe(0);
  expect(await failed.locator('.toast').count()).toBe(0);
  await failed.close();
});

test('update bar: text with notes, Download opens the url, Later hides it', async () => {
  const page = await h.page({ answers: { check_updates: { value: { latest: '0.6.1', url: 'https://hollowick.com/tavelin', notes: 'Faster previews', updateAvailable: true, updateRequired: false } } } });
  const bar = page.locator('.update-bar');
  await bar.waitFor();
  expect(await bar.locator('span').textContent()).toBe('Version 0.6.1 is available: Faster previews.');
  await h.shot(page, '15-update-bar');
  await bar.getByRole('button', { name: 'Download' }).click();
  await expect.poll(() => commands(page, 'open_update_url')).toEqual([{ url: 'https://hollowick.com/tavelin' }]);
  await bar.getByRole('button', { name: 'Later' }).click();
  await expect.poll(() => bar.count()).toBe(0);
  await page.close();
});

test('update bar without notes reads "Version {} is available."', async () => {
  const page = await h.page({ answers: { check_updates: { value: { latest: '0.6.0', url: null, notes: '', updateAvailable: true, updateRequired: false } } } });
  await page.locator('.update-bar').waitFor();
  expect(await page.locator('.update-bar span').textContent()).toBe('Version 0.6.0 is available.');
  await page.locator('.update-bar').getByRole('button', { name: 'Download' }).click();
  await page.waitForTimeout(100);
  expect(await commands(page, 'open_update_url')).toEqual([]);
  await page.close();
});

test('a required update blocks the window, above the settings dialog', async () => {
  const page = await h.page({ answers: { check_updates: { defer: true } } });
  await page.getByTitle('Settings').click();
  await page.getByRole('dialog').waitFor();
  await page.evaluate(() => window.__fake.reply('check_updates', {
    latest: '1.0.0', url: 'https://hollowick.com/tavelin', notes: 'security fix', updateAvailable: true, updateRequired: true,
  }));
  const overlay = page.locator('.overlay');
  await overlay.waitFor();
  expect(await page.locator('.update-bar').count()).toBe(0);
  expect(await page.getByRole('button', { name: 'Later' }).count()).toBe(0);
  expect(await overlay.locator('h2').textContent()).toBe('Update needed');
  expect(await overlay.locator('p').textContent())
    .toBe('This version of Hollowick Tavelin has to be updated before it can keep running (security fix). The download only takes a moment.');
  // whatever point of the window is hit lands on the overlay, the dialog's Close button included
  const covered = await page.evaluate(() => {
    const close = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Close');
    const r = close.getBoundingClientRect();
    return [[r.x + r.width / 2, r.y + r.height / 2], [5, 5], [1100, 760]]
      .every(([x, y]) => document.elementFromPoint(x, y).closest('.overlay') !== null);
  });
  expect(covered).toBe(true);
  await h.shot(page, '16-update-overlay');
  await overlay.getByRole('button', { name: 'Download the update' }).click();
  await expect.poll(() => commands(page, 'open_update_url')).toEqual([{ url: 'https://hollowick.com/tavelin' }]);
  await page.close();
});

test('the update overlay holds the keyboard and the drops: nothing behind it can be reached', async () => {
  const required = { latest: '1.0.0', url: 'https://hollowick.com/tavelin', notes: '', updateAvailable: true, updateRequired: true };
  const page = await h.page({ answers: { check_updates: { value: required } }, dialogAnswers: ['/rec/a.wav'] });
  const overlay = page.locator('.overlay');
  await overlay.waitFor();
  expect(await page.locator('.frame').getAttribute('inert')).not.toBeNull();
  // the focus starts on the overlay's button and Tab, Shift+Tab never leave it
  expect(await page.evaluate(() => document.activeElement.textContent)).toBe('Download the update');
  const trail = [...await focusTrail(page, 'Tab', 6, '.overlay'), ...await focusTrail(page, 'Shift+Tab', 3, '.overlay')];
  expect(trail.every((f) => f.inside)).toBe(true);
  // "Open recording…" cannot be focused or activated from the keyboard
  const open = page.getByRole('button', { name: 'Open recording…', includeHidden: true });
  await open.evaluate((b) => b.focus());
  expect(await page.evaluate(() => document.activeElement.textContent)).toBe('Download the update');
  await page.keyboard.press('Enter');
  await expect.poll(() => commands(page, 'open_update_url')).toEqual([{ url: 'https://hollowick.com/tavelin' }]);
  // a drop under it loads nothing, on either tab
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/rec/dropped.wav'] });
  await page.waitForTimeout(200);
  expect(await commands(page, 'openDialog')).toEqual([]);
  expect(await commands(page, 'probe_file')).toEqual([]);
  expect(await page.getByText('Drop a recording here').count()).toBe(1);
  await page.close();
});
