import { defineConfig } from 'vitest/config';

// The page in headless Chromium against the mock bridge: one browser per file, files one at a time
// (each starts its own chromedriver and browser; running them side by side only adds contention).
export default defineConfig({
  test: {
    include: ['test/browser/**/*.test.ts'],
    environment: 'node',
    pool: 'forks',
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 120000,
    reporters: ['default'],
  },
});
