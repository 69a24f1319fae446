import { afterEach, expect, test } from 'vitest';
import { bridge } from '../../../ui/src/lib/bridge.js';

afterEach(() => {
  delete globalThis.__TAVELIN__;
});

test('commands go to the shell with an argument object; errors come back as text', async () => {
  const seen = [];
  globalThis.__TAVELIN__ = {
    invoke: async (command, args) => {
      seen.push([command, args]);
      if (command === 'bad') throw new Error('boom');
      if (command === 'refused') throw 'worker is not running';
      return 42;
    },
  };
  expect(await bridge.invoke('probe_file', { path: '/a.wav' })).toBe(42);
  expect(await bridge.invoke('get_status')).toBe(42);
  expect(seen).toEqual([['probe_file', { path: '/a.wav' }], ['get_status', {}]]);
  await expect(bridge.invoke('refused')).rejects.toBe('worker is not running');
  await expect(bridge.invoke('bad')).rejects.toBe('boom');
});

test('without the shell every call is refused with a text', async () => {
  await expect(bridge.invoke('get_status')).rejects.toBe('The desktop shell is not available.');
  await expect(bridge.listen('tavelin:status', () => {})).rejects.toBeTypeOf('string');
});
