// The Settings dialog: each category, the MCP actions and the backdrop.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { commands, emit, focusTrail, openHarness, setAnswer } from './harness.js';

let h;
beforeAll(async () => {
  h = await openHarness();
});
afterAll(() => h?.close());

const button = (page, name) => page.getByRole('button', { name, exact: true });
const SNIPPET = '{\n  "mcpServers": {\n    "hollowick-tavelin": {\n      "command": "C:\\\\Program Files\\\\Hollowick Tavelin\\\\tavelin-mcp.exe"\n    }\n  }\n}';
const NOT_INSTALLED = { exe: 'C:\\Program Files\\Hollowick Tavelin\\tavelin-mcp.exe', claudeInstalled: false, claudeConfigured: false, snippet: SNIPPET };

test('Privacy: the stored value, a change and a refused change', async () => {
  const page = await h.page({ answers: { get_settings: { value: { analytics: false } }, set_analytics: { error: 'could not write settings.json: read-only file system' } } });
  await page.getByTitle('Settings').click();
  const dialog = page.getByRole('dialog');
  expect(await dialog.locator('h2').textContent()).toBe('Settings');
  expect(await dialog.locator('.category').allTextContents()).toEqual(['Privacy', 'AI agents', 'About']);
  expect(await dialog.locator('.category.current').textContent()).toBe('Privacy');
  expect(await dialog.locator('h3').textContent()).toBe('Privacy');
  const box = page.getByLabel('Share anonymous usage statistics');
  expect(await box.isChecked()).toBe(false);
  await dialog.getByText('Helps us see which features matter. Counts and timings only, never your audio or any content.').waitFor();
  await h.shot(page, '17-settings-privacy');
  await box.check();
  await expect.poll(() => commands(page, 'set_analytics')).toEqual([{ enabled: true }]);
  await page.locator('.toast.error').getByText('could not write settings.json: read-only file system').waitFor();
  expect(await box.isChecked()).toBe(true);
  // a click inside keeps it open; the backdrop closes it
  await dialog.locator('h2').click();
  expect(await dialog.count()).toBe(1);
  await page.mouse.click(10, 700);
  await expect.poll(() => dialog.count()).toBe(0);
  await page.close();
});

test('AI agents: Claude Desktop missing, then connect, disconnect and copy', async () => {
  const page = await h.page({ answers: { mcp_info: { value: NOT_INSTALLED } } });
  await page.getByTitle('Settings').click();
  await button(page, 'AI agents').click();
  const dialog = page.getByRole('dialog');
  expect(await dialog.locator('h3').textContent()).toBe('AI agents (MCP)');
  await dialog.getByText('Hollowick Tavelin doubles as an MCP server, so Claude and other AI agents can clean up voice recordings through it. Everything still runs locally on this PC.', { exact: true }).waitFor();
  expect(await button(page, 'Connect to Claude Desktop').isDisabled()).toBe(true);
  await dialog.getByText('Claude Desktop not found; use the config below').waitFor();
  await dialog.getByText('Using Claude Code or another MCP client? Get the config').click();
  expect(await dialog.locator('pre').textContent()).toBe(SNIPPET);
  await dialog.locator('pre').click();
  expect(await page.evaluate(() => window.getSelection().toString())).toBe(SNIPPET);
  await h.shot(page, '18-settings-agents-no-claude');
  await button(page, 'Copy config').click();
  await dialog.getByText('Copied.', { exact: true }).waitFor();
  expect(await commands(page, 'writeClipboard')).toEqual([SNIPPET]);

  // reopening reads the info again and keeps the category
  await setAnswer(page, 'mcp_info', { value: { ...NOT_INSTALLED, claudeInstalled: true } });
  await button(page, 'Close').click();
  await page.getByTitle('Settings').click();
  expect(await dialog.locator('.category.current').textContent()).toBe('AI agents');
  await expect.poll(() => button(page, 'Connect to Claude Desktop').isDisabled()).toBe(false);
  expect(await commands(page, 'mcp_info')).toHaveLength(2);
  await setAnswer(page, 'mcp_info', { value: { ...NOT_INSTALLED, claudeInstalled: true, claudeConfigured: true } });
  await button(page, 'Connect to Claude Desktop').click();
  await dialog.getByText('connected to Claude Desktop').waitFor();
  await dialog.getByText('Added. Restart Claude Desktop and the tools appear automatically.').waitFor();
  expect(await commands(page, 'mcp_add_claude')).toEqual([{}]);
  await h.shot(page, '19-settings-agents-connected');

  await setAnswer(page, 'mcp_remove_claude', { error: 'could not write claude_desktop_config.json' });
  await button(page, 'Disconnect').click();
  await dialog.getByText('could not write claude_desktop_config.json').waitFor();
  await setAnswer(page, 'mcp_remove_claude', { value: null });
  await setAnswer(page, 'mcp_info', { value: { ...NOT_INSTALLED, claudeInstalled: true } });
  await button(page, 'Disconnect').click();
  await button(page, 'Connect to Claude Desktop').waitFor();
  expect(await dialog.locator('.mcp-hint').count()).toBe(1);
  expect(await page.locator('.toast').count()).toBe(0);
  await page.close();
});

test('AI agents without the server, and a failed copy', async () => {
  const page = await h.page({ answers: { mcp_info: { error: 'x' } } });
  await page.getByTitle('Settings').click();
  await button(page, 'AI agents').click();
  // The platform's file name, as the build named it (no ".exe" but on Windows).
  const server = process.env.TAVELIN_MCP_FILE_NAME;
  expect(server).toMatch(/^tavelin-mcp(\.exe)?$/);
  await page.getByText(`The MCP server (${server}) was not found next to the app.`, { exact: true }).waitFor();
  await page.close();
  const failing = await h.page({ answers: { mcp_info: { value: NOT_INSTALLED } }, clipboardFails: true });
  await failing.getByTitle('Settings').click();
  await button(failing, 'AI agents').click();
  await failing.getByText('Using Claude Code or another MCP client? Get the config').click();
  await button(failing, 'Copy config').click();
  await failing.getByText('Copy failed. Select the snippet text and copy it manually.').waitFor();
  await failing.close();
});

test('About: the credits and the FFmpeg link', async () => {
  const page = await h.page();
  await page.getByTitle('Settings').click();
  await button(page, 'About').click();
  const dialog = page.getByRole('dialog');
  expect(await dialog.locator('h3').textContent()).toBe('About');
  expect(await dialog.locator('.category-content p').textContent()).toBe(
    'Hollowick Tavelin repairs voice recordings entirely on this PC — nothing is uploaded. Built on DeepFilterNet (MIT/Apache), ClearerVoice-Studio MossFormer2 (Apache-2.0, Alibaba Speech Lab), VoxCPM2 (Apache-2.0, OpenBMB), FFmpeg (LGPL, source) and ONNX Runtime (MIT). License texts are installed next to the models.');
  await h.shot(page, '20-settings-about');
  await button(page, 'source').click();
  expect(await commands(page, 'openUrl')).toEqual(['https://ffmpeg.org']);
  await button(page, 'Close').click();
  await expect.poll(() => dialog.count()).toBe(0);
  await page.close();
});

test('a press inside released over the backdrop keeps the dialog; a click on the backdrop closes it', async () => {
  const page = await h.page();
  await page.getByTitle('Settings').click();
  await button(page, 'About').click();
  const dialog = page.getByRole('dialog');
  // selecting the About text by dragging out of the dialog
  const text = await dialog.locator('.category-content p').boundingBox();
  await page.mouse.move(text.x + 5, text.y + 5);
  await page.mouse.down();
  await page.mouse.move(text.x + 200, text.y + 10, { steps: 5 });
  await page.mouse.move(10, 700, { steps: 10 });
  await page.mouse.up();
  await page.waitForTimeout(100);
  expect(await dialog.count()).toBe(1);
  // a press on the backdrop released inside does not close it either
  const heading = await dialog.locator('h2').boundingBox();
  await page.mouse.move(10, 700);
  await page.mouse.down();
  await page.mouse.move(heading.x + 5, heading.y + 5, { steps: 5 });
  await page.mouse.up();
  await page.waitForTimeout(100);
  expect(await dialog.count()).toBe(1);
  await page.mouse.click(10, 700);
  await expect.poll(() => dialog.count()).toBe(0);
  expect(await page.evaluate(() => document.activeElement.title)).toBe('Settings');
  await page.close();
});

test('the keyboard stays in the open dialog and comes back to ⚙ when it closes', async () => {
  const page = await h.page({ answers: { mcp_info: { value: NOT_INSTALLED }, probe_file: { value: 1 } } });
  // a finished repair puts "Show in folder" behind the dialog
  await emit(page, 'tavelin://drag-drop', { type: 'drop', paths: ['/rec/a.wav'] });
  await emit(page, 'tavelin:probed', { id: 1, ok: true, path: '/rec/a.wav', probe: { duration_s: 3, sample_rate: 48000, channels: 1, audio_codec: 'pcm_s16le', video_codec: null, format_name: 'wav' }, error: null });
  await button(page, 'Repair…').waitFor();

  await page.getByTitle('Settings').click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  expect(await page.evaluate(() => !!document.activeElement.closest('[role=dialog]'))).toBe(true);
  expect(await page.locator('.frame').getAttribute('inert')).not.toBeNull();
  await button(page, 'AI agents').click();
  await dialog.getByText('Using Claude Code or another MCP client? Get the config').click();
  const forward = await focusTrail(page, 'Tab', 12, '[role=dialog]');
  const backward = await focusTrail(page, 'Shift+Tab', 12, '[role=dialog]');
  expect([...forward, ...backward].filter((f) => !f.inside)).toEqual([]);
  // the cycle wraps: every control of the dialog is reached, the first again after the last
  // (Connect is disabled without Claude Desktop, so the keyboard skips it)
  expect([...new Set(forward.map((f) => f.text))]).toEqual(expect.arrayContaining(['Privacy', 'AI agents', 'About',
    'Using Claude Code or another MCP client? Get the config', 'Copy config', 'Close']));
  // Enter lands on the dialog's own controls only
  await page.keyboard.press('Enter');
  await page.waitForTimeout(100);
  expect(await commands(page, 'saveDialog')).toEqual([]);

  await button(page, 'Close').focus();
  await page.keyboard.press('Enter');
  await expect.poll(() => dialog.count()).toBe(0);
  await expect.poll(() => page.evaluate(() => document.activeElement.title)).toBe('Settings');
  expect(await page.locator('.frame').getAttribute('inert')).toBeNull();
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => !!document.activeElement.closest('.frame'))).toBe(true);
  await page.close();
});
