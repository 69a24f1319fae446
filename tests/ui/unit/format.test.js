import { describe, expect, test } from 'vitest';
import { formatBytes, formatClock, formatDuration } from '../../../ui/src/lib/format.js';

describe('formatClock', () => {
  test.each([
    [0, '0:00'],
    [9.99, '0:09'],
    [65.9, '1:05'],
    [599, '9:59'],
    [3599.9, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
  ])('%s s gives %s', (s, text) => expect(formatClock(s)).toBe(text));
});

describe('formatDuration', () => {
  test.each([
    [0, '1s'],
    [0.4, '1s'],
    [1.5, '2s'],
    [89.4, '89s'],
    [89.5, '90s'],
    [89.6, '90s'],
    [90, '2 min'],
    [149.9, '2 min'],
    [150, '3 min'],
    [5399, '90 min'],
    [5400, '1.5 h'],
    [5579, '1.5 h'],
    [5580, '1.6 h'],
    [36000, '10.0 h'],
  ])('%s s gives %s', (s, text) => expect(formatDuration(s)).toBe(text));
});

describe('formatBytes', () => {
  test.each([
    [0, '0 MB'],
    [499_999, '0 MB'],
    [500_000, '1 MB'],
    [41_000_000, '41 MB'],
    [562_155_123, '562 MB'],
    [1_000_000_000, '1000 MB'],
    [1_000_000_001, '1.00 GB'],
    [1_500_000_000, '1.50 GB'],
    [12_345_678_901, '12.35 GB'],
  ])('%s bytes give %s', (b, text) => expect(formatBytes(b)).toBe(text));
});
