import { describe, expect, test } from 'vitest';
import { formatClock, formatDuration } from '../../../ui/src/lib/format.js';
import { estimate, monoHint, probeChips, progressTexts, saveProposal } from '../../../ui/src/lib/repair.js';
import { defaultRecipe } from '../../../ui/src/lib/state.js';

const audio = { duration_s: 600, sample_rate: 48000, channels: 1, audio_codec: 'pcm_s16le', video_codec: null, format_name: 'wav' };
const video = { ...audio, audio_codec: 'aac', video_codec: 'h264', format_name: 'mov,mp4,m4a,3gp,3g2,mj2' };
const names = (filters) => filters.map((f) => f.name);

describe('save dialog proposal', () => {
  test.each([
    ['/v/talk.MP4', video, '/v/talk (repaired).mp4', ['MP4 video', 'MKV video']],
    ['/v/clip.m4v', video, '/v/clip (repaired).mp4', ['MP4 video', 'MKV video']],
    ['/v/clip.mov', video, '/v/clip (repaired).mov', ['MP4 video', 'MKV video']],
    ['/v/clip.mkv', video, '/v/clip (repaired).mkv', ['MKV video', 'MP4 video']],
    ['/v/clip.avi', video, '/v/clip (repaired).mp4', ['MP4 video', 'MKV video']],
    ['/a/song.mp4', audio, '/a/song (repaired).m4a', ['M4A (AAC)', 'MP3', 'WAV', 'FLAC']],
    ['/a/memo.aac', audio, '/a/memo (repaired).m4a', ['M4A (AAC)', 'MP3', 'WAV', 'FLAC']],
    ['/a/interview.FLAC', audio, '/a/interview (repaired).flac', ['FLAC', 'M4A (AAC)', 'MP3', 'WAV']],
    ['/a/take.2.wav', audio, '/a/take.2 (repaired).wav', ['WAV', 'M4A (AAC)', 'MP3', 'FLAC']],
    ['/a/voice.mp3', audio, '/a/voice (repaired).mp3', ['MP3', 'M4A (AAC)', 'WAV', 'FLAC']],
    ['/a.dir/noext', audio, '/a.dir/noext (repaired).m4a', ['M4A (AAC)', 'MP3', 'WAV', 'FLAC']],
    ['C:\\rec.d\\x', audio, 'C:\\rec.d\\x (repaired).m4a', ['M4A (AAC)', 'MP3', 'WAV', 'FLAC']],
    ['/a/trailing.', audio, '/a/trailing. (repaired).m4a', ['M4A (AAC)', 'MP3', 'WAV', 'FLAC']],
  ])('%s', (input, probe, defaultPath, filterNames) => {
    const p = saveProposal(input, probe);
    expect(p.defaultPath).toBe(defaultPath);
    expect(names(p.filters)).toEqual(filterNames);
  });

  test('each filter names its one extension', () => {
    expect(saveProposal('/a/x.wav', audio).filters[0]).toEqual({ name: 'WAV', extensions: ['wav'] });
    expect(saveProposal('/a/x.mp4', video).filters[1]).toEqual({ name: 'MKV video', extensions: ['mkv'] });
  });
});

describe('estimate', () => {
  const r = (over) => ({ ...defaultRecipe(), ...over });
  test.each([
    ['default recipe, 10 minutes', 600, r({}), '≈ 4 min on this PC'],
    ['default recipe, 5 seconds', 5, r({}), '≈ 3s on this PC'],
    ['studio on, upsampler off', 90, r({ studio: true, upsampler: false }), '≈ 10s on this PC'],
    ['plain denoise, upsampler off', 1200, r({ upsampler: false }), '≈ 2 min on this PC'],
    ['bandwidth on whatever studio says', 70, r({ bandwidth: true, studio: true, upsampler: false }), '≈ 2 min on this PC'],
    ['bandwidth and upsampler', 7, r({ bandwidth: true }), '≈ 10s on this PC'],
  ])('%s', (_, duration, recipe, text) => expect(estimate({ ...audio, duration_s: duration }, recipe)).toBe(text));

  test('empty without a probe', () => expect(estimate(null, defaultRecipe())).toBe(''));
});

describe('probe card', () => {
  const chipTexts = (p) => probeChips(p, formatClock).map((c) => c.text);
  test.each([
    [{ ...audio, duration_s: 65.9 }, ['1:05', '48 kHz', 'mono', '♪ pcm_s16le']],
    [{ ...audio, sample_rate: 44100, channels: 2 }, ['10:00', '44.1 kHz', 'stereo', '♪ pcm_s16le']],
    [{ ...audio, sample_rate: 22050, channels: 6 }, ['10:00', '22.1 kHz', '6 ch', '♪ pcm_s16le']],
    [{ ...audio, sample_rate: 8000, channels: 0, audio_codec: '?' }, ['10:00', '8 kHz', '0 ch', '♪ ?']],
    [video, ['10:00', '48 kHz', 'mono', '♪ aac', '🎬 h264 — picture kept']],
    [{ ...audio, video_codec: '' }, ['10:00', '48 kHz', 'mono', '♪ pcm_s16le']],
  ])('%j', (probe, chips) => expect(chipTexts(probe)).toEqual(chips));

  test('only the video chip is in the accent colour', () => {
    expect(probeChips(video, formatClock).map((c) => !!c.accent)).toEqual([false, false, false, false, true]);
  });

  test.each([[0, false], [1, false], [2, true], [6, true]])('%s channels: mono hint %s', (channels, hint) =>
    expect(monoHint({ ...audio, channels })).toBe(hint));
});

describe('progress texts', () => {
  test.each([
    [{ frac: 0.01, phase: 'process', etaS: 0 }, '1% — repairing', 'about 1s left'],
    [{ frac: 0.999, phase: 'process', etaS: 125 }, '99% — repairing', 'about 2 min left'],
    [{ frac: 0.95, phase: 'encode', etaS: 4 }, '95% — writing the file', 'about 4s left'],
    [{ frac: 1, phase: 'encode', etaS: 0 }, '100% — writing the file', 'about 1s left'],
  ])('%j', (p, left, right) => expect(progressTexts(p, formatDuration)).toEqual({ left, right }));
});
