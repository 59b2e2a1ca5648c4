/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { projectVersion } from './scripts/project-version.mjs';

// The page is served by the desktop program from its embedded copy of dist/: one index.html, one script,
// one style sheet and the small opener chunk, all with hashed names and nothing fetched from elsewhere.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  // The About dialog names the version the program reports: the project's, read when the page is built.
  define: { __GLINTROVE_VERSION__: JSON.stringify(projectVersion(fileURLToPath(new URL('..', import.meta.url)))) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['src/test-setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    // Tests assert on behaviour, never on time; a busy machine only makes them slower.
    testTimeout: 30_000,
  },
});
