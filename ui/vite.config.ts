import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The program's web views are Chromium 102 (Qt WebEngine 6.4): build for that engine.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/testing/setup.ts'],
    // Wall-clock limits only guard against a hang: no test waits on the real clock (timers are
    // faked), and a starved worker on a loaded machine can stretch a correct test past 5 s.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 4,
  },
})
