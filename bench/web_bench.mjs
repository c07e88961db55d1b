// kestrune.mjs's filterRgba on a 1080p RGBA frame in Node.js, in both
// builds (kestrune.wasm, the look-up's scalar form; kestrune-simd.wasm, its
// SIMD form), beside a copy
// of the same frame in JavaScript (TypedArray.set, the memory limit here),
// each the fastest of interleaved repetitions; with --native=JSON (the
// frei0r benchmark's --benchmark_out of the same run, tools/bench-web.sh)
// the native scalar form, the native plugin and memcpy beside them, and the
// ratios. The filtered frame is checked against the level tables.
//   node bench/web_bench.mjs WASM_DIR [--levels=N] [--native=JSON] [--repetitions=N]
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [wasmDir, ...options] = process.argv.slice(2);
const option = (name, fallback) => {
  const found = options.find((o) => o.startsWith(`--${name}=`));
  return found === undefined ? fallback : found.slice(name.length + 3);
};
const levels = Number(option("levels", "5"));
const repetitions = Number(option("repetitions", "5"));
const nativeJson = option("native", "");

const { createKestrune } = await import(pathToFileURL(join(wasmDir, "kestrune.mjs")).href);
// Both builds: the look-up's scalar form and its SIMD form.
const forms = { scalar: "kestrune.wasm", simd: "kestrune-simd.wasm" };
const filters = {};
for (const [form, file] of Object.entries(forms)) {
  const kestrune = await createKestrune(readFileSync(join(wasmDir, file)));
  const sliders = kestrune.declaration.sliders;
  kestrune.setSliders(sliders.map((s) => (s.group === "levels" ? levels : s.default)), false);
  filters[form] = kestrune;
}

const width = 1920;
const height = 1080;
const input = new Uint8Array(width * height * 4);
let seed = 11;
for (let i = 0; i < input.length; ++i) {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  input[i] = seed >>> 24;
}
const frame = new Uint8Array(input.length);

// Each benchmark: frames per repetition enough for about 0.2 s. filterRgba
// refilters its own output in place, which costs what the first pass does
// (the look-up's time does not depend on the pixels).
frame.set(input);
const benchmarks = { "js copy (TypedArray.set)": () => frame.set(input) };
for (const [form, kestrune] of Object.entries(filters)) {
  benchmarks[`wasm ${form} filterRgba (copy in, filter, copy out)`] = () => kestrune.filterRgba(frame, width, height);
}
const best = {};
for (let r = 0; r < repetitions; ++r) {
  for (const [name, run] of Object.entries(benchmarks)) {
    run();
    let frames = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < 0.2) {
      run();
      ++frames;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    }
    const ms = (elapsed * 1000) / frames;
    best[name] = Math.min(best[name] ?? Infinity, ms);
  }
}

// Each filterRgba's frame went through the level tables, alpha kept.
for (const [form, kestrune] of Object.entries(filters)) {
  frame.set(input);
  kestrune.filterRgba(frame, width, height);
  const tables = kestrune.levelTables();
  for (let i = 0; i < input.length; ++i) {
    const expected = i % 4 === 3 ? input[i] : tables[i % 4][input[i]];
    if (frame[i] !== expected) throw new Error(`${form} filterRgba differs from the level tables at byte ${i}`);
  }
}

const rows = Object.entries(best).map(([name, ms]) => [name, ms]);
if (nativeJson !== "") {
  const native = JSON.parse(readFileSync(nativeJson, "utf8"));
  const fastest = {};
  for (const run of native.benchmarks) {
    if (run.run_type !== "iteration" || run.error_occurred) continue;
    const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[run.time_unit];
    const name = run.run_name.replace(/\/(real_time|repeats:\d+).*$/, "");
    fastest[name] = Math.min(fastest[name] ?? Infinity, run.real_time * scale);
  }
  for (const name of Object.keys(fastest).sort()) rows.push([`native ${name}`, fastest[name]]);
}
console.log(`1080p RGBA, ${levels} levels per channel, gammas at their defaults; ms per frame, fastest of ${repetitions}`);
const simd = best["wasm simd filterRgba (copy in, filter, copy out)"];
const scalar = best["wasm scalar filterRgba (copy in, filter, copy out)"];
console.log(`${"".padEnd(50)} ${"ms".padStart(8)}   wasm simd / this   wasm scalar / this`);
for (const [name, ms] of rows) {
  console.log(`${name.padEnd(50)} ${ms.toFixed(3).padStart(8)}   ${(simd / ms).toFixed(2).padStart(16)}   ` +
    `${(scalar / ms).toFixed(2).padStart(18)}`);
}
