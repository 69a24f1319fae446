// Texts and choices of the Repair screen that follow from the input path and its probe.
import { formatDuration } from './format.js';

export const MEDIA_EXTENSIONS = [
  'mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'wma', 'aiff', 'amr',
  'mp4', 'mkv', 'avi', 'mov', 'mpg', 'mpeg', 'wmv', 'm4v', 'ts', 'webm', '3gp',
];

export const openFilters = () => [
  { name: 'Audio & video', extensions: [...MEDIA_EXTENSIONS] },
  { name: 'All files', extensions: ['*'] },
];

export const batchFilters = () => [{ name: 'Audio & video', extensions: [...MEDIA_EXTENSIONS] }];

const VIDEO_FILTERS = [
  { name: 'MP4 video', extensions: ['mp4'] },
  { name: 'MKV video', extensions: ['mkv'] },
];
const AUDIO_FILTERS = [
  { name: 'M4A (AAC)', extensions: ['m4a'] },
  { name: 'MP3', extensions: ['mp3'] },
  { name: 'WAV', extensions: ['wav'] },
  { name: 'FLAC', extensions: ['flac'] },
];

// The path without a final "." + characters that are none of ".", "/", "\".
export const stemOf = (path) => path.replace(/\.[^./\\]+$/, '');

// The lower-cased text after the last "." (the whole path when it has none).
export const extensionOf = (path) => path.slice(path.lastIndexOf('.') + 1).toLowerCase();

// Save-dialog proposal for the repaired copy: default path and filters, the default's first.
export function saveProposal(inputPath, probe) {
  const ext = extensionOf(inputPath);
  const video = probe?.video_codec != null;
  let out;
  if (video) out = ['mp4', 'mkv', 'mov', 'm4v'].includes(ext) ? (ext === 'm4v' ? 'mp4' : ext) : 'mp4';
  else out = ['wav', 'flac', 'mp3', 'm4a'].includes(ext) ? ext : 'm4a';
  const all = video ? VIDEO_FILTERS : AUDIO_FILTERS;
  const first = all.filter((f) => f.extensions[0] === out);
  const rest = all.filter((f) => f.extensions[0] !== out);
  return {
    defaultPath: `${stemOf(inputPath)} (repaired).${out}`,
    filters: [...first, ...rest].map((f) => ({ name: f.name, extensions: [...f.extensions] })),
  };
}

function rateText(sampleRate) {
  return `${(sampleRate / 1000).toFixed(1).replace(/\.0$/, '')} kHz`;
}

function channelText(channels) {
  if (channels === 1) return 'mono';
  if (channels === 2) return 'stereo';
  return `${channels} ch`;
}

// Chips of the probe card, in order; `accent` marks the video chip.
export function probeChips(probe, formatClock) {
  const chips = [
    { text: formatClock(probe.duration_s) },
    { text: rateText(probe.sample_rate) },
    { text: channelText(probe.channels) },
    { text: `♪ ${probe.audio_codec}` },
  ];
  if (probe.video_codec) chips.push({ text: `🎬 ${probe.video_codec} — picture kept`, accent: true });
  return chips;
}

export const monoHint = (probe) => probe.channels > 1;

// Rough run time on a typical PC from the slowest stage of the recipe.
export function estimate(probe, recipe) {
  if (!probe) return '';
  let v = recipe.studio ? 9 : 12;
  if (recipe.bandwidth) v = 0.7;
  if (recipe.upsampler) v = Math.min(v, 2.4);
  return `≈ ${formatDuration(Math.max(3, probe.duration_s / v))} on this PC`;
}

export function progressTexts(progress, formatDuration_) {
  const pct = Math.floor(progress.frac * 100);
  const what = progress.phase === 'encode' ? 'writing the file' : 'repairing';
  return { left: `${pct}% — ${what}`, right: `about ${formatDuration_(progress.etaS)} left` };
}
