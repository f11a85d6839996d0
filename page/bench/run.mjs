// Runs the page's benchmark (TypeScript, sharing the browser tests' harness)
// through Vite's module runner, against the built page in page/dist.
import { fileURLToPath } from "node:url";
import { runnerImport } from "vite";

const { module } = await runnerImport(fileURLToPath(new URL("./page_bench.ts", import.meta.url)));
await module.main();
