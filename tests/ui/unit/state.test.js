import { describe, expect, test } from 'vitest';
import {
  addToQueue, baseName, batchSummaryText, footerText, initialState, isBusy, setError, setInfo,
} from '../../../ui/src/lib/state.js';

describe('toasts', () => {
  test('an error keeps showing over a later info text; dismissing it reveals the info', () => {
    const app = initialState();
    setError(app, 'disk full');
    setInfo(app, 'Cancelled.');
    expect(app.errorToast).toBe('disk full');
    expect(app.infoToast).toBe('Cancelled.');
    app.errorToast = null; // the "×" of the error toast
    expect(app.infoToast).toBe('Cancelled.');
  });

  test('setting an error clears the info text; clearing the error does not', () => {
    const app = initialState();
    setInfo(app, 'Engine installed — you\'re ready.');
    setError(app, null);
    expect(app.infoToast).toBe('Engine installed — you\'re ready.');
    setError(app, 'worker is not running');
    expect(app.infoToast).toBeNull();
  });
});

describe('footer', () => {
  test.each([
    [{ state: 'working', message: 'Processing engine not installed yet' }, 'Working…'],
    [{ state: 'working', message: null }, 'Working…'],
    [{ state: 'ready', message: 'Processing engine not installed yet' }, 'Processing engine not installed yet'],
    [{ state: 'loading', message: '' }, 'Runs entirely on this PC — nothing is uploaded'],
    [{ state: 'ready', message: null }, 'Runs entirely on this PC — nothing is uploaded'],
  ])('%j shows %s', (status, text) => expect(footerText(status)).toBe(text));
});

describe('batch queue', () => {
  test('new paths are appended in order and queued ones skipped', () => {
    expect(addToQueue(['/a.wav'], ['/b.wav', '/a.wav', '/c.mp3', '/b.wav'])).toEqual(['/a.wav', '/b.wav', '/c.mp3']);
  });

  test('adding only known paths leaves the queue as it is', () => {
    const q = ['/a.wav', '/b.wav'];
    expect(addToQueue(q, ['/b.wav'])).toBe(q);
  });

  test('paths differing in case are different files', () => {
    expect(addToQueue(['/A.wav'], ['/a.wav'])).toEqual(['/A.wav', '/a.wav']);
  });

  test.each([
    [{ done: 2, total: 3, cancelled: false }, 'Repaired 2 of 3 recordings.'],
    [{ done: 1, total: 5, cancelled: true }, 'Cancelled after 1/5.'],
    [{ done: 0, total: 0, cancelled: false }, 'Repaired 0 of 0 recordings.'],
  ])('summary of %j', (ev, text) => expect(batchSummaryText(ev)).toBe(text));
});

test('busy while a file is read, a repair runs or a batch runs', () => {
  const app = initialState();
  expect(isBusy(app)).toBe(false);
  for (const [state, busy] of [['probing', true], ['running', true], ['ready', false], ['done', false]]) {
    app.repairState = state;
    expect(isBusy(app)).toBe(busy);
  }
  app.repairState = 'idle';
  app.batchRunning = true;
  expect(isBusy(app)).toBe(true);
});

test.each([
  ['/home/a/talk.wav', 'talk.wav'],
  ['C:\\Users\\a\\memo.m4a', 'memo.m4a'],
  ['C:\\Users/a\\mixed/x.mp3', 'x.mp3'],
  ['plain.flac', 'plain.flac'],
])('file name of %s', (path, name) => expect(baseName(path)).toBe(name));
