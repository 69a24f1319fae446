import { defineConfig } from 'vitest/config';

// Unit tests run in parallel; the browser tests share one chromium, one file at a time.
export default defineConfig({
  test: {
    projects: [
      { test: { name: 'unit', include: ['unit/**/*.test.js'] } },
      {
        test: {
          name: 'browser',
          include: ['browser/**/*.test.js'],
          fileParallelism: false,
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
