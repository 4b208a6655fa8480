import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The rest of the page (src/mount.tsx) is a chunk the first module imports once its calls have
// gone out; index.html names it and what it imports for fetching from the start, beside the
// first module, so that waiting for the connection costs no fetch afterwards.
function fetchMountEarly(): Plugin {
  return {
    name: "fetch-mount-early",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).filter((c) => c.type === "chunk");
        const mount = chunks.find((c) => c.isDynamicEntry && c.facadeModuleId?.replace(/\\/g, "/").endsWith("/src/mount.tsx"));
        if (!mount) throw new Error("fetch-mount-early: no chunk for src/mount.tsx");
        const files = [mount.fileName, ...mount.imports.filter((f) => f !== ctx.chunk?.fileName)];
        return files.map((f) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${f}` }, injectTo: "head" as const }));
      },
    },
  };
}

// The core embeds dist/ (see src/app/CMakeLists.txt); everything the page loads comes from its
// own origin, so nothing is inlined into index.html (the policy refuses inline scripts).
export default defineConfig({
  base: "/",
  plugins: [fetchMountEarly()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
    // The terminal and the recordings player are chunks of their own, loaded when first opened
    // (frame/App.tsx, frame/OpsDialogs.tsx); what both use, xterm.js mostly, is one more, which
    // the bundler would name after the first of its own modules.
    rolldownOptions: {
      output: {
        chunkFileNames: (chunk) =>
          !chunk.isDynamicEntry && chunk.moduleIds.some((id) => /[\\/]node_modules[\\/]@xterm[\\/]xterm[\\/]/.test(id)) ? "assets/xterm-[hash].js" : "assets/[name]-[hash].js",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    watch: false,
    // A bound for a test that hangs, not a pace: on a machine shared with builds, a test that
    // drives a real browser or moves a megabyte gets a fraction of a core and can take longer
    // than Vitest's 5 s default although nothing is wrong.
    testTimeout: 30_000,
  },
});
