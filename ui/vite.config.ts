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
  },
})
