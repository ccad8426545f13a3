import { defineConfig } from 'vite';

// The program serves the build: index.html at "/", everything else under "/ui/".
export default defineConfig({
  base: '/ui/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    rollupOptions: { input: { index: 'index.html', tray: 'tray.html' } },
  },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
} as any);
