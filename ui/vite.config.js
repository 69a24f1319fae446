import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Addresses the page may open in the browser; the build passes its own settings in.
const site = process.env.TAVELIN_MAKER_SITE_URL || 'https://hollowick.com';
const ffmpegSite = process.env.TAVELIN_FFMPEG_SITE_URL || 'https://ffmpeg.org';

export default defineConfig({
  plugins: [svelte()],
  base: '/',
  define: {
    __SITE_URL__: JSON.stringify(site),
    __FFMPEG_URL__: JSON.stringify(ffmpegSite),
  },
  build: {
    outDir: process.env.TAVELIN_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
});
