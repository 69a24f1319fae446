import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The addresses the page may open and the MCP server's file name are build settings
// (cmake/settings.cmake). The build hands its configured values in; on its own (the development
// server) Vite reads the defaults from that file, with the platform's suffix for program files.
const settingsFile = new URL('../cmake/settings.cmake', import.meta.url);
function setting(name) {
  if (process.env[name]) return process.env[name];
  const m = new RegExp(`^set\\(${name}\\s+"([^"]*)"`, 'm').exec(readFileSync(settingsFile, 'utf8'));
  if (!m) throw new Error(`${name} is not set in cmake/settings.cmake`);
  return m[1].replace('${CMAKE_EXECUTABLE_SUFFIX}', process.platform === 'win32' ? '.exe' : '');
}

export default defineConfig({
  plugins: [svelte()],
  base: '/',
  define: {
    __SITE_URL__: JSON.stringify(setting('TAVELIN_MAKER_SITE_URL')),
    __FFMPEG_URL__: JSON.stringify(setting('TAVELIN_FFMPEG_SITE_URL')),
    __MCP_FILE_NAME__: JSON.stringify(setting('TAVELIN_MCP_FILE_NAME')),
  },
  // The development server the desktop program's development setup expects: this port or none.
  server: { host: '127.0.0.1', port: 1427, strictPort: true },
  build: {
    outDir: process.env.TAVELIN_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
});
