import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native shell embeds exactly these four files under these names, so the
// build must not hash, split or inline anything on its own.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-GfpsxVVz.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: (asset) => {
          const names = asset.names ?? [];
          if (names.some((name) => name.endsWith(".css"))) return "assets/index-CLz0s9gt.css";
          return "assets/[name][extname]";
        },
        codeSplitting: false,
      },
    },
  },
});
