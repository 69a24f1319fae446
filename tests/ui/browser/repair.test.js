// The Repair tab in the browser: open, probe card, recipe, preview with A/B, repair, done.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { DEFAULT_RECIPE, commands, emit, openHarness, reply, setAnswer } from './harness.js';

let h;
beforeAll(async () => {
  h = await openHarness();
});
afterAll(() => h?.close());

const STEREO = { duration_s: 754.2, sample_rate: 44100, channels: 2, audio_codec: 'flac', video_codec: null, format_name: 'flac' };
const VIDEO = { duration_s: 5, sample_rate: 48000, channels: 6, audio_codec: 'aac', video_codec: 'h264', format_name: 'mov,mp4,m4a,3gp,3g2,mj2' };
const INPUT = '/home/ana/Talks/interview.FLAC';
const texts = (loc) => loc.allTextContents();
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function loaded(page, probe, path = INPUT) {
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: [path] });
  await page.waitForFunction(() => window.__fake.pendingCommands().includes('probe_file'));
  await emit(page, 'tavelin:probed', { id: 1, ok: true, path, probe, error: null });
  await reply(page, 'probe_file', 1);
  await page.locator('.file-name').waitFor();
}

test('open, probe card, preview with A/B, repair with progress, done card', async () => {
  const page = await h.page({ answers: { probe_file: { defer: true }, start_preview: { value: 2 }, start_job: { value: 4 } }, dialogAnswers: [INPUT] });

  // open flow: the dialog's filters, then "Reading file…" with the inputs disabled
  await button(page, 'Open recording…').click();
  await page.getByText('Reading file…').waitFor();
  expect(await commands(page, 'openDialog')).toEqual([{
    multiple: false, directory: false,
    filters: [
      { name: 'Audio & video', extensions: ['mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'wma', 'aiff', 'amr', 'mp4', 'mkv', 'avi', 'mov', 'mpg', 'mpeg', 'wmv', 'm4v', 'ts', 'webm', '3gp'] },
      { name: 'All files', extensions: ['*'] },
    ],
  }]);
  expect(await commands(page, 'probe_file')).toEqual([{ path: INPUT }]);
  expect(await button(page, 'Open recording…').isDisabled()).toBe(true);
  await h.shot(page, '03-repair-reading');
  // a drop while the file is read is ignored
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/other.wav'] });
  // the event comes before the command's reply and is applied once the id is known
  await emit(page, 'tavelin:probed', { id: 1, ok: true, path: INPUT, probe: STEREO, error: null });
  await page.waitForTimeout(100);
  expect(await page.getByText('Reading file…').count()).toBe(1);
  await reply(page, 'probe_file', 1);

  await page.locator('.file-name').waitFor();
  expect(await commands(page, 'probe_file')).toHaveLength(1);
  expect(await page.locator('.file-name').textContent()).toBe('interview.FLAC');
  expect(await texts(page.locator('.chip'))).toEqual(['12:34', '44.1 kHz', 'stereo', '♪ flac']);
  await page.getByText('Voice repair works in mono — the repaired audio will be mono.').waitFor();
  expect(await page.locator('.panel h3').textContent()).toBe('Repair recipe');
  expect(await page.locator('.estimate').textContent()).toBe('≈ 5 min on this PC');
  expect(await page.locator('.preview-head').textContent()).toContain('20 seconds from 0:00');
  expect(await texts(page.locator('.recipe label.check'))).toEqual([
    'Remove mains hum (auto-detected)', 'Studio voice isolation', 'Crisp up muffled audio', 'Upsampler',
  ].map((t) => expect.stringContaining(t)));
  expect(await texts(page.locator('.recipe .hint'))).toEqual([
    'For really bad recordings — replaces the fast denoiser.',
    'Rebuilds missing treble (phone memos, old tapes). Much slower.',
    'Regenerates the voice in studio quality. Best for speech.',
  ]);
  const [noise, volume] = [page.locator('select').nth(0), page.locator('select').nth(1)];
  expect(await texts(noise.locator('option'))).toEqual(['Off', 'Gentle (keeps some room tone)', 'Full']);
  expect(await texts(volume.locator('option'))).toEqual(['Leave as is', 'Podcast standard (−16 LUFS)', 'Broadcast (−23 LUFS)', 'Music / loud (−14 LUFS)']);
  expect(await noise.inputValue()).toBe('full');
  expect(await volume.inputValue()).toBe('podcast');
  await h.shot(page, '04-repair-ready');

  // studio on disables the noise list and keeps its value; the estimate follows the recipe
  await page.getByLabel('Studio voice isolation').check();
  expect(await noise.isDisabled()).toBe(true);
  await page.getByLabel('Upsampler').uncheck();
  expect(await page.locator('.estimate').textContent()).toBe('≈ 84s on this PC');
  await page.getByLabel('Studio voice isolation').uncheck();
  await page.getByLabel('Upsampler').check();
  await volume.selectOption('broadcast');

  // preview: exact arguments, the processing label, then the player with the after excerpt
  await button(page, 'Hear a before / after preview').click();
  const recipe = { ...DEFAULT_RECIPE, loudness: 'broadcast' };
  expect(await commands(page, 'start_preview')).toEqual([{ input: INPUT, recipe }]);
  expect(await button(page, 'Processing preview…').isDisabled()).toBe(true);
  await emit(page, 'tavelin:preview', { id: 2, ok: true, beforePath: '/c/view/preview-2-before.wav', afterPath: '/c/view/preview-2-after.wav', startS: 41.5, error: null });
  const audio = page.locator('audio');
  await audio.waitFor();
  expect(await audio.evaluate((a) => new URL(a.src).pathname + new URL(a.src).search)).toBe('/view/preview-2-after.wav?v=2');
  expect(await audio.evaluate((a) => a.paused)).toBe(true);
  expect(await page.locator('.preview-head').textContent()).toContain('20 seconds from 0:41');
  expect(await page.locator('.ab button.selected').textContent()).toBe('Repaired');
  expect(await button(page, 'Update preview').count()).toBe(0);

  // toggling while playing continues from the same place in the other excerpt
  await audio.evaluate((a) => a.play());
  await expect.poll(() => audio.evaluate((a) => a.currentTime), { timeout: 15_000 }).toBeGreaterThan(0.5);
  await audio.evaluate((a) => a.pause());
  await audio.evaluate((a) => { a.currentTime = 6.5; return a.play(); });
  await button(page, 'Original').click();
  expect(await page.locator('.ab button.selected').textContent()).toBe('Original');
  expect(await audio.evaluate((a) => new URL(a.src).pathname)).toBe('/view/preview-2-before.wav');
  await expect.poll(() => audio.evaluate((a) => !a.paused && a.currentTime >= 6.5 && a.currentTime < 9), { timeout: 15_000 }).toBe(true);
  await audio.evaluate((a) => a.pause());

  // a recipe change makes it stale; "Update preview" brings the new excerpt, back on "Repaired"
  await page.getByLabel('Remove mains hum (auto-detected)').uncheck();
  await button(page, 'Update preview').waitFor();
  await h.shot(page, '05-repair-preview-stale');
  await setAnswer(page, 'start_preview', { value: 3 });
  await button(page, 'Update preview').click();
  expect((await commands(page, 'start_preview'))[1]).toEqual({ input: INPUT, recipe: { ...recipe, dehum: false } });
  await emit(page, 'tavelin:preview', { id: 3, ok: true, beforePath: '/c/view/preview-3-before.wav', afterPath: '/c/view/preview-3-after.wav', startS: 0, error: null });
  await expect.poll(() => page.locator('.ab button.selected').textContent()).toBe('Repaired');
  expect(await audio.evaluate((a) => new URL(a.src).pathname)).toBe('/view/preview-3-after.wav');
  await expect.poll(() => audio.evaluate((a) => !a.paused), { timeout: 15_000 }).toBe(true);
  await audio.evaluate((a) => a.pause());
  expect(await button(page, 'Update preview').count()).toBe(0);

  // repair: the save dialog's proposal, then the job with the same recipe
  await page.evaluate(() => window.__fake.dialogAnswers.push('/home/ana/Out/interview (repaired).flac'));
  await button(page, 'Repair…').click();
  expect(await commands(page, 'saveDialog')).toEqual([{
    defaultPath: '/home/ana/Talks/interview (repaired).flac',
    filters: [
      { name: 'FLAC', extensions: ['flac'] }, { name: 'M4A (AAC)', extensions: ['m4a'] },
      { name: 'MP3', extensions: ['mp3'] }, { name: 'WAV', extensions: ['wav'] },
    ],
  }]);
  expect(await commands(page, 'start_job')).toEqual([{ input: INPUT, output: '/home/ana/Out/interview (repaired).flac', recipe: { ...recipe, dehum: false } }]);
  await page.getByText('Listening for hum…').waitFor();
  expect(await page.locator('progress').evaluate((p) => p.hasAttribute('value'))).toBe(false);
  expect(await page.locator('.panel').count()).toBe(0);
  expect(await button(page, 'Open recording…').isDisabled()).toBe(true);
  await emit(page, 'tavelin:progress', { id: 4, frac: 0.427, phase: 'process', etaS: 150 });
  await page.getByText('42% — repairing').waitFor();
  expect(await page.locator('.progress-row').textContent()).toContain('about 3 min left');
  await h.shot(page, '06-repair-progress');
  await emit(page, 'tavelin:progress', { id: 4, frac: 0.95, phase: 'encode', etaS: 0 });
  await page.getByText('95% — writing the file').waitFor();
  expect(await page.locator('.progress-row').textContent()).toContain('about 1s left');
  await button(page, 'Cancel').click();
  await expect.poll(async () => (await commands(page, 'cancel_job')).length).toBe(1);

  await emit(page, 'tavelin:done', { id: 4, ok: true, cancelled: false, outPath: '/home/ana/Out/interview (repaired).flac', wallS: 93.4, error: null });
  await page.locator('.done-card').waitFor();
  expect(await page.locator('.done-mark').textContent()).toBe('✓');
  expect(await page.locator('.done-card h2').textContent()).toBe('Repaired');
  expect(await page.locator('.out-path').textContent()).toBe('/home/ana/Out/interview (repaired).flac');
  await page.getByText('12:34 of audio in 2 min').waitFor();
  expect(await page.locator('.preview h3').textContent()).toBe('Hear the difference');
  expect(await page.locator('audio').count()).toBe(1);
  await h.shot(page, '07-repair-done');
  await button(page, 'Show in folder').click();
  await expect.poll(() => commands(page, 'reveal_path')).toEqual([{ path: '/home/ana/Out/interview (repaired).flac' }]);
  await button(page, 'Repair another…').click();
  await button(page, 'Choose a file…').waitFor();
  expect(page.problems).toEqual([]);
  await page.close();
});

test('video input: the picture chip, the hint, the proposal; a cancelled and a failed repair', async () => {
  const page = await h.page({ answers: { probe_file: { defer: true }, start_job: { value: 2 } }, dialogAnswers: ['/v/talk (repaired).mp4', '/v/x.mkv'] });
  await loaded(page, VIDEO, '/v/talk.MP4');
  expect(await texts(page.locator('.chip'))).toEqual(['0:05', '48 kHz', '6 ch', '♪ aac', '🎬 h264 — picture kept']);
  expect(await page.locator('.chip.accent').evaluate((c) => getComputedStyle(c).color)).toBe('rgb(85, 220, 186)');
  expect(await page.locator('.estimate').textContent()).toBe('≈ 3s on this PC');
  await h.shot(page, '08-repair-video-card');
  await button(page, 'Repair…').click();
  expect(await commands(page, 'saveDialog')).toEqual([{
    defaultPath: '/v/talk (repaired).mp4',
    filters: [{ name: 'MP4 video', extensions: ['mp4'] }, { name: 'MKV video', extensions: ['mkv'] }],
  }]);
  await page.getByText('Listening for hum…').waitFor();
  await emit(page, 'tavelin:done', { id: 2, ok: false, cancelled: true, outPath: null, wallS: null, error: null });
  await page.locator('.toast').getByText('Cancelled.').waitFor();
  expect(await page.locator('.file-name').textContent()).toBe('talk.MP4');
  await button(page, 'Repair…').click();
  await page.getByText('Listening for hum…').waitFor();
  await emit(page, 'tavelin:done', { id: 2, ok: false, cancelled: false, outPath: null, wallS: null, error: 'ffmpeg encoder failed: Broken pipe' });
  await page.locator('.toast.error').getByText('ffmpeg encoder failed: Broken pipe').waitFor();
  expect(await page.locator('.panel').count()).toBe(1);
  await page.close();
});

test('a failed probe goes back to the drop zone with the error', async () => {
  const page = await h.page({ answers: { probe_file: { value: 1 } } });
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/x/broken.wav'] });
  await page.getByText('Reading file…').waitFor();
  await emit(page, 'tavelin:probed', { id: 1, ok: false, path: null, probe: null, error: 'Could not read this file: ffprobe failed' });
  await page.locator('.toast.error').getByText('Could not read this file: ffprobe failed').waitFor();
  await button(page, 'Choose a file…').waitFor();
  await page.close();
});

test('a drop the shell left an item out of loads the first path left and tells why beside it', async () => {
  const refused = '"take\uFFFD.wav" cannot be opened: its name is not valid UTF-8 text. Rename it and try again.';
  const page = await h.page({ answers: { probe_file: { value: 1 } } });
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: [INPUT], refused });
  await page.getByText('Reading file…').waitFor();
  expect(await commands(page, 'probe_file')).toEqual([{ path: INPUT }]);
  await page.locator('.toast.error').getByText(refused, { exact: true }).waitFor();
  await emit(page, 'tavelin:probed', { id: 1, ok: true, path: INPUT, probe: STEREO, error: null });
  await page.locator('.file-name').waitFor();
  expect(await page.locator('.toast.error span').textContent()).toBe(refused);
  await h.shot(page, '02b-repair-drop-with-refused-item');
  await page.close();
});

test('a long error text stays a few lines tall and scrolls inside the toast; "Repair…" stays in view', async () => {
  const long = `Repair failed: ffmpeg exited with status 1: ${'[aac @ 0x55d0c8a4e2c0] Input contains (near) NaN/+-inf; error while encoding frame. '.repeat(40)}(end of engine output)`;
  const page = await h.page({ answers: { probe_file: { defer: true }, start_job: { value: 4 } }, dialogAnswers: ['/out/x.flac'] });
  await loaded(page, STEREO);
  await button(page, 'Repair…').click();
  await emit(page, 'tavelin:done', { id: 4, ok: false, cancelled: false, outPath: null, wallS: null, error: long });
  const toast = page.locator('.toast.error');
  await toast.waitFor();
  const m = await page.evaluate(() => {
    const text = document.querySelector('.toast span');
    const toastBox = document.querySelector('.toast').getBoundingClientRect();
    const main = document.querySelector('main').getBoundingClientRect();
    const repair = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Repair…').getBoundingClientRect();
    const lineHeight = parseFloat(getComputedStyle(text).lineHeight);
    return { lines: text.clientHeight / lineHeight, scrolls: text.scrollHeight > text.clientHeight * 3, toastHeight: toastBox.height,
      repairInView: repair.top >= main.top && repair.bottom <= main.bottom && repair.bottom <= innerHeight };
  });
  expect(m.lines).toBeGreaterThanOrEqual(3);
  expect(m.lines).toBeLessThanOrEqual(4.05);
  expect(m).toMatchObject({ scrolls: true, repairInView: true });
  await h.shot(page, '07b-long-error-toast');
  // the rest of the text is reachable by scrolling inside the toast
  await toast.locator('span').evaluate((s) => s.scrollTo(0, s.scrollHeight));
  expect(await toast.locator('span').evaluate((s) => s.scrollTop + s.clientHeight >= s.scrollHeight - 1)).toBe(true);
  expect(await toast.locator('span').textContent()).toBe(long);
  await page.close();
});

test('both choice lists are drawn like buttons, not by the toolkit', async () => {
  const page = await h.page();
  await button(page, 'Batch').click();
  const looks = await page.locator('.recipe select').evaluateAll((all) => all.map((s) => {
    const c = getComputedStyle(s);
    return { appearance: c.appearance, background: c.backgroundColor, border: `${c.borderTopWidth} ${c.borderTopStyle} ${c.borderTopColor}`,
      radius: c.borderTopLeftRadius, padding: [c.paddingTop, c.paddingLeft, c.paddingBottom].join(' '), arrow: c.backgroundImage.startsWith('url("data:image/svg+xml'),
      height: Math.round(s.getBoundingClientRect().height) };
  }));
  expect(looks).toHaveLength(2);
  for (const look of looks) {
    expect(look).toMatchObject({ appearance: 'none', background: 'rgb(32, 41, 50)', border: '1px solid rgb(41, 50, 59)', radius: '6px', padding: '5px 8px 5px', arrow: true });
    expect(look.height).toBeLessThanOrEqual(32);
  }
  await page.locator('.recipe select').first().hover();
  expect(await page.locator('.recipe select').first().evaluate((s) => getComputedStyle(s).borderTopColor)).toBe('rgb(47, 191, 157)');
  await h.shot(page, '21-choice-lists');
  await page.close();
});
