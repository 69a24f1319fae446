// The Batch tab in the browser: queue without duplicates, a run with a failed file and a drop
// during it, rows, summary, and the rules on what can be edited when.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { DEFAULT_RECIPE, commands, emit, openHarness, pushDialog } from './harness.js';

let h;
beforeAll(async () => {
  h = await openHarness();
});
afterAll(() => h?.close());

const button = (page, name) => page.getByRole('button', { name, exact: true });
const rowTexts = (page) => page.locator('.batch-row').evaluateAll((rows) =>
  rows.map((r) => [r.querySelector('.status').textContent, r.querySelector('.name').textContent, r.querySelector('.name').title, !!r.querySelector('button')]));

test('a batch with a failed file and a drop during the run', async () => {
  const page = await h.page({ answers: { batch_run: { value: 9 } } });
  await button(page, 'Batch').click();
  await page.getByText('Drop recordings here or use “Add recordings…” — every file gets the same recipe.').waitFor();
  expect(await page.locator('.panel h3').textContent()).toBe('Batch recipe');
  expect(await page.locator('.estimate').count()).toBe(0);
  expect(await button(page, 'Start batch').isDisabled()).toBe(true);
  await h.shot(page, '09-batch-empty');

  await pushDialog(page, ['/rec/one.wav', '/rec/two.mp3']);
  await button(page, 'Add recordings…').click();
  await page.locator('.batch-row').nth(1).waitFor();
  expect((await commands(page, 'openDialog'))[0]).toEqual({
    multiple: true, directory: false,
    filters: [{ name: 'Audio & video', extensions: ['mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'wma', 'aiff', 'amr', 'mp4', 'mkv', 'avi', 'mov', 'mpg', 'mpeg', 'wmv', 'm4v', 'ts', 'webm', '3gp'] }],
  });
  // the same file again by drop, plus a new one; the tab's drop never loads a file for repair
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['C:\\rec\\three.m4a', '/rec/one.wav'] });
  await page.locator('.batch-row').nth(2).waitFor();
  expect(await rowTexts(page)).toEqual([
    ['·', 'one.wav', '/rec/one.wav', true],
    ['·', 'two.mp3', '/rec/two.mp3', true],
    ['·', 'three.m4a', 'C:\\rec\\three.m4a', true],
  ]);
  expect(await commands(page, 'probe_file')).toEqual([]);
  expect(await button(page, 'Start batch').isDisabled()).toBe(true);

  await pushDialog(page, '/out/fixed');
  await button(page, 'Choose output folder…').click();
  await button(page, 'Output: /out/fixed').waitFor();
  expect((await commands(page, 'openDialog'))[1]).toEqual({ multiple: false, directory: true });
  await page.locator('select').nth(1).selectOption('off');
  await h.shot(page, '10-batch-queue');

  await button(page, 'Start batch').click();
  expect(await commands(page, 'batch_run')).toEqual([{
    paths: ['/rec/one.wav', '/rec/two.mp3', 'C:\\rec\\three.m4a'], outDir: '/out/fixed', recipe: { ...DEFAULT_RECIPE, loudness: 'off' },
  }]);
  await button(page, 'Cancel').waitFor();
  for (const name of ['Add recordings…', 'Output: /out/fixed']) expect(await button(page, name).isDisabled()).toBe(true);
  expect(await page.locator('.recipe input:enabled, .recipe select:enabled').count()).toBe(0);
  expect(await page.locator('.batch-row button').count()).toBe(0);

  await emit(page, 'tavelin:progress', { id: 9, frac: 0.5, phase: 'process', etaS: 30 });
  await page.getByText('Current file: about 30s left').waitFor();
  await emit(page, 'tavelin:batch-progress', { id: 9, index: 0, total: 3, path: '/rec/one.wav', ok: true, error: null });
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/rec/late.wav'] });
  await emit(page, 'tavelin:batch-progress', { id: 9, index: 1, total: 3, path: '/rec/two.mp3', ok: false, error: 'Could not read this file: invalid data' });
  await emit(page, 'tavelin:progress', { id: 9, frac: 0.2, phase: 'process', etaS: 95 });
  await page.getByText('Current file: about 2 min left').waitFor();
  await h.shot(page, '11-batch-running');
  // the Repair tab is busy meanwhile
  await button(page, 'Repair').click();
  expect(await button(page, 'Choose a file…').isDisabled()).toBe(true);
  expect(await button(page, 'Open recording…').isDisabled()).toBe(true);
  await button(page, 'Batch').click();

  await emit(page, 'tavelin:batch-progress', { id: 9, index: 2, total: 3, path: 'C:\\rec\\three.m4a', ok: true, error: null });
  await emit(page, 'tavelin:batch-done', { id: 9, done: 2, total: 3, cancelled: false });
  await page.getByText('Repaired 2 of 3 recordings.').waitFor();
  expect(await page.locator('progress').count()).toBe(0);
  expect(await rowTexts(page)).toEqual([
    ['✓', 'one.wav', '/rec/one.wav', false],
    ['✗', 'two.mp3', 'Could not read this file: invalid data', false],
    ['✓', 'three.m4a', 'C:\\rec\\three.m4a', false],
  ]);
  await h.shot(page, '12-batch-done');

  // the next run takes the whole queue, the late drop included; a cancel leaves "·"
  await button(page, 'Start batch').click();
  expect((await commands(page, 'batch_run'))[1].paths).toEqual(['/rec/one.wav', '/rec/two.mp3', 'C:\\rec\\three.m4a', '/rec/late.wav']);
  await emit(page, 'tavelin:batch-progress', { id: 10, index: 0, total: 4, path: '/rec/one.wav', ok: true, error: null });
  await button(page, 'Cancel').click();
  await expect.poll(async () => (await commands(page, 'batch_cancel')).length).toBe(1);
  await emit(page, 'tavelin:batch-done', { id: 10, done: 1, total: 4, cancelled: true });
  await page.getByText('Cancelled after 1/4.').waitFor();
  expect((await rowTexts(page)).map((r) => r[0])).toEqual(['✓', '·', '·', '·']);
  expect(page.problems).toEqual([]);
  await page.close();
});

test('a several-file choice the shell left items out of adds the rest and tells why', async () => {
  const refused = '"take\uFFFD.wav" cannot be opened: its name is not valid UTF-8 text. Rename it and try again. 1 more file was left out too.';
  const page = await h.page();
  await button(page, 'Batch').click();
  await pushDialog(page, { paths: ['/rec/one.wav', '/rec/two.mp3'], refused });
  await button(page, 'Add recordings…').click();
  await page.locator('.toast.error').getByText(refused, { exact: true }).waitFor();
  expect((await rowTexts(page)).map((r) => r[2])).toEqual(['/rec/one.wav', '/rec/two.mp3']);
  await h.shot(page, '10b-batch-choice-with-refused-items');
  expect(page.problems).toEqual([]);
  await page.close();
});

test('"×" removes files before the first run; no batch while a single repair runs', async () => {
  const page = await h.page({ answers: { probe_file: { value: 1 }, start_job: { value: 2 }, batch_run: { error: 'worker is not running' } } });
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/a.wav'] });
  await emit(page, 'tavelin:probed', { id: 1, ok: true, path: '/a.wav', probe: { duration_s: 3, sample_rate: 48000, channels: 1, audio_codec: 'pcm_s16le', video_codec: null, format_name: 'wav' }, error: null });
  await pushDialog(page, '/a (repaired).wav');
  await button(page, 'Repair…').click();
  await page.getByText('Listening for hum…').waitFor();

  await button(page, 'Batch').click();
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/b.wav', '/c.wav', '/b.wav'] });
  await pushDialog(page, '/out');
  await button(page, 'Choose output folder…').click();
  await button(page, 'Output: /out').waitFor();
  expect(await button(page, 'Start batch').isDisabled()).toBe(true);
  await emit(page, 'tavelin:done', { id: 2, ok: true, cancelled: false, outPath: '/a (repaired).wav', wallS: 2, error: null });
  await expect.poll(() => button(page, 'Start batch').isDisabled()).toBe(false);

  await page.locator('.batch-row').first().getByRole('button', { name: 'Remove' }).click();
  expect((await rowTexts(page)).map((r) => r[1])).toEqual(['c.wav']);
  await button(page, 'Start batch').click();
  await page.locator('.toast.error').getByText('worker is not running').waitFor();
  expect(await button(page, 'Start batch').isDisabled()).toBe(false);
  expect(await page.locator('.batch-row button').count()).toBe(0);
  await page.close();
});

test('sixty files: the list scrolls, the buttons and the summary stay in view', async () => {
  const page = await h.page({ answers: { batch_run: { value: 3 } } });
  await button(page, 'Batch').click();
  const paths = Array.from({ length: 60 }, (_, i) => `/rec/take-${String(i + 1).padStart(2, '0')}.wav`);
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths });
  await page.locator('.batch-row').nth(59).waitFor({ state: 'attached' });
  await pushDialog(page, '/out');
  await button(page, 'Choose output folder…').click();
  await button(page, 'Start batch').click();
  for (let i = 0; i < 60; i++) await emit(page, 'tavelin:batch-progress', { id: 3, index: i, total: 60, path: paths[i], ok: true, error: null });
  await emit(page, 'tavelin:batch-done', { id: 3, done: 60, total: 60, cancelled: false });
  await page.getByText('Repaired 60 of 60 recordings.').waitFor();

  const layout = () => page.evaluate(() => {
    const main = document.querySelector('main');
    const list = document.querySelector('.rows');
    const box = (el) => el.getBoundingClientRect();
    const visible = (el) => box(el).top >= box(main).top && box(el).bottom <= box(main).bottom;
    const start = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Start batch');
    return {
      mainScrolls: main.scrollHeight > main.clientHeight + 1,
      listScrolls: list.scrollHeight > list.clientHeight + 1,
      listBottom: box(list).bottom, mainBottom: box(main).bottom,
      buttonsTop: box(start).top, startVisible: visible(start), summaryVisible: visible(document.querySelector('.summary')),
    };
  });
  const before = await layout();
  expect(before).toMatchObject({ mainScrolls: false, listScrolls: true, startVisible: true, summaryVisible: true });
  expect(before.listBottom).toBeLessThanOrEqual(before.mainBottom);
  await h.shot(page, '12b-batch-sixty-files');
  // scrolling the list (wheel over it) moves the rows, not the buttons
  const list = await page.locator('.rows').boundingBox();
  await page.mouse.move(list.x + 50, list.y + 50);
  await page.mouse.wheel(0, 5000);
  await expect.poll(() => page.locator('.rows').evaluate((l) => l.scrollTop)).toBeGreaterThan(0);
  expect(await layout()).toEqual(before);
  expect(await page.locator('.batch-row').last().evaluate((r) => {
    const l = r.parentElement.getBoundingClientRect();
    return r.getBoundingClientRect().bottom <= l.bottom + 1;
  })).toBe(true);
  await page.close();
});
