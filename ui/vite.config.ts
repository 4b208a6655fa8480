import { defineConfig } from "vitest/config";

// The core embeds dist/ (see src/app/CMakeLists.txt); everything the page loads comes from its
// own origin, so nothing is inlined into index.html (the policy refuses inline scripts).
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
    rollupOptions: { output: { codeSplitting: false } },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    watch: false,
  },
});
