import { defineConfig } from 'vitest/config';

// Unit tests of the page's logic; the browser tests have their own configuration.
export default defineConfig({
  define: { __VESTRION_SITE_HOST__: JSON.stringify('quorvex.ru') },
  test: {
    include: ['test/unit/**/*.test.ts'],
    environment: 'node',
    pool: 'threads',
    maxWorkers: 2,
    // jsdom and a busy machine make a few tests slow; none of them waits on time by itself.
    testTimeout: 30000,
    reporters: ['default'],
  },
});
