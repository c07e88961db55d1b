// kestrune.mjs in Node.js against the native module: for each setting of
// the table, every 8-bit RGB colour (2^24, as one 4096 x 4096 frame) through
// filterRgba equals what kestrune-preview --raw gives through the module's
// own ProcessFrame, alpha comes back unchanged, and the sliders stand where
// the editor would have put them (link box moves spread by the module's
// OnSettingChanged). Frames of sizes about the look-up's steps and the
// chunks through the wasm's buffer equal the same colours' native output.
// The declaration equals what kestrune-preview --help lists from the
// native module, and the object refuses what it must. Both builds:
// kestrune.wasm (the look-up's scalar form) and kestrune-simd.wasm (its
// WebAssembly SIMD form).
//   node all_colours_test.mjs KESTRUNE_PREVIEW WASM_DIR
// Exit status 77 (skipped) when WASM_DIR holds no WebAssembly build.
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [preview, wasmDir] = process.argv.slice(2);
const forms = ["kestrune.wasm", "kestrune-simd.wasm"];
if (![...forms, "kestrune.mjs"].every((file) => existsSync(join(wasmDir, file)))) {
  console.log(`SKIP: no WebAssembly build in ${wasmDir} (tools/demo.sh or tools/test.sh makes it)`);
  process.exit(77);
}
const { createKestrune } = await import(pathToFileURL(join(wasmDir, "kestrune.mjs")).href);

const D = 100; // a gamma slider's default
// Each case: the command line's options, the values and link box handed to
// setSliders (from the declared defaults), and the sliders that must result.
const cases = [
  { name: "defaults", args: [], values: [5, 5, 5, D, D, D, D, D, D], linked: true, sliders: [5, 5, 5, D, D, D, D, D, D] },
  { name: "2 levels", args: ["--levels", "2"], values: [2, 2, 2, D, D, D, D, D, D], linked: false,
    sliders: [2, 2, 2, D, D, D, D, D, D] },
  { name: "256 levels", args: ["--levels", "256"], values: [256, 256, 256, D, D, D, D, D, D], linked: false,
    sliders: [256, 256, 256, D, D, D, D, D, D] },
  { name: "levels and gammas at their ends", args: ["--levels", "2,5,256", "--gamma1", "1,260,100", "--gamma2", "260,1,100"],
    values: [2, 5, 256, 1, 260, 100, 260, 1, 100], linked: false, sliders: [2, 5, 256, 1, 260, 100, 260, 1, 100] },
  { name: "gammas in between", args: ["--levels", "5,256,2", "--gamma1", "37,181,255", "--gamma2", "2,73,199"],
    values: [5, 256, 2, 37, 181, 255, 2, 73, 199], linked: false, sliders: [5, 256, 2, 37, 181, 255, 2, 73, 199] },
  { name: "256 levels through gammas", args: ["--levels", "256", "--gamma1", "55,170,260", "--gamma2", "90,1,140"],
    values: [256, 256, 256, 55, 170, 260, 90, 1, 140], linked: false, sliders: [256, 256, 256, 55, 170, 260, 90, 1, 140] },
  // The most runs the SIMD form counts (16 a channel), and one more.
  { name: "16 levels, gammas at their ends", args: ["--levels", "16", "--gamma1", "1,260,37", "--gamma2", "260,1,150"],
    values: [16, 16, 16, 1, 260, 37, 260, 1, 150], linked: false, sliders: [16, 16, 16, 1, 260, 37, 260, 1, 150] },
  { name: "17 levels", args: ["--levels", "17,16,2"], values: [17, 16, 2, D, D, D, D, D, D], linked: false,
    sliders: [17, 16, 2, D, D, D, D, D, D] },
  // The link box on: one slider moved in a group is spread over it.
  { name: "link, one levels move", args: ["--link", "--levels", ",8,"], values: [5, 8, 5, D, D, D, D, D, D],
    linked: true, sliders: [8, 8, 8, D, D, D, D, D, D] },
  { name: "link, a move in every group", args: ["--link", "--levels", ",,2", "--gamma1", "260,,", "--gamma2", ",1,"],
    values: [5, 5, 2, 260, D, D, D, 1, D], linked: true, sliders: [2, 2, 2, 260, 260, 260, 1, 1, 1] },
  // The link box off: the same move stays on its slider.
  { name: "no link, one levels move", args: ["--levels", ",8,"], values: [5, 8, 5, D, D, D, D, D, D], linked: false,
    sliders: [5, 8, 5, D, D, D, D, D, D] },
  // The link box on, several sliders of a group set at once: taken as given.
  { name: "link, a group set at once", args: ["--levels", "3,256,17", "--gamma1", "1,1,1"],
    values: [3, 256, 17, 1, 1, 1, D, D, D], linked: true, sliders: [3, 256, 17, 1, 1, 1, D, D, D] },
];

const side = 4096; // side * side = 2^24 colours
const pixels = side * side;
// Colour i = (R, G, B) = (i >> 16, i >> 8, i) & 255; alpha varies with it.
const rgb = new Uint8Array(pixels * 3);
const rgba = new Uint8Array(pixels * 4);
const alphaOf = (i) => (i * 167 + (i >> 13)) & 255;
for (let i = 0; i < pixels; ++i) {
  rgb[i * 3] = rgba[i * 4] = i >> 16;
  rgb[i * 3 + 1] = rgba[i * 4 + 1] = (i >> 8) & 255;
  rgb[i * 3 + 2] = rgba[i * 4 + 2] = i & 255;
  rgba[i * 4 + 3] = alphaOf(i);
}

const filters = await Promise.all(forms.map((form) => createKestrune(readFileSync(join(wasmDir, form)))));
const defaults = filters[0].declaration.sliders.map((slider) => slider.default);
const failures = [];
const frame = new Uint8Array(pixels * 4);
// Pixel counts about the SIMD form's steps (16, then 4, then single
// pixels) and the buffer's chunks (2^18 pixels), at a colour offset.
const sizes = [1, 2, 3, 4, 5, 15, 16, 17, 19, 20, 31, 33, (1 << 18) - 1, (1 << 18) + 37, 3 * (1 << 18) + 21];
const offset = 1234567;
for (const c of cases) {
  const native = spawnSync(preview, [...c.args, "--raw", `${side}x${side}`], { input: rgb, maxBuffer: rgb.length + 1024 });
  if (native.status !== 0 || native.stdout.length !== rgb.length) {
    failures.push(`${c.name}: kestrune-preview failed (status ${native.status}): ${native.stderr}`);
    continue;
  }
  const out = native.stdout;
  // Pixels [start, start + count) of `filtered` (starting at colour
  // `first`) against the native output; the number wrong and the first.
  const compare = (filtered, first, count) => {
    let wrong = 0;
    let described = "";
    for (let i = 0; i < count; ++i) {
      const p = i * 4;
      const q = (first + i) * 3;
      if (filtered[p] !== out[q] || filtered[p + 1] !== out[q + 1] || filtered[p + 2] !== out[q + 2] ||
          filtered[p + 3] !== alphaOf(first + i)) {
        if (wrong++ === 0) {
          described = `RGB ${rgba.subarray((first + i) * 4, (first + i) * 4 + 3).join(",")}: wasm ` +
            `${filtered.subarray(p, p + 4).join(",")}, native ${out.subarray(q, q + 3).join(",")} alpha ${alphaOf(first + i)}`;
        }
      }
    }
    return wrong === 0 ? "" : `${wrong} colours differ, first ${described}`;
  };
  filters.forEach((kestrune, f) => {
    const where = `${c.name}, ${forms[f]}`;
    kestrune.setSliders(defaults, false);
    const sliders = kestrune.setSliders(c.values, c.linked);
    if (sliders.join() !== c.sliders.join()) {
      failures.push(`${where}: sliders ${sliders.join()}, expected ${c.sliders.join()}`);
    }
    frame.set(rgba);
    kestrune.filterRgba(frame, side, side);
    let fault = compare(frame, 0, pixels);
    for (const count of sizes) {
      if (fault !== "") break;
      const part = rgba.slice(offset * 4, (offset + count) * 4);
      kestrune.filterRgba(part, count, 1);
      fault = compare(part, offset, count);
      if (fault !== "") fault = `${count} pixels: ${fault}`;
    }
    // The level tables are those the pixels went through.
    const tables = kestrune.levelTables();
    for (let v = 0; v < 256 && fault === ""; ++v) {
      const grey = out.subarray(((v << 16) | (v << 8) | v) * 3, ((v << 16) | (v << 8) | v) * 3 + 3);
      if (tables[0][v] !== grey[0] || tables[1][v] !== grey[1] || tables[2][v] !== grey[2]) {
        fault = `level tables at ${v} are ${tables.map((t) => t[v]).join(",")}, native ${grey.join(",")}`;
      }
    }
    if (fault !== "") failures.push(`${where}: ${fault}`);
    console.log(`${fault === "" ? "ok  " : "FAIL"} ${where}`);
  });
}
// The declaration as kestrune-preview --help lists it from the native
// module: each slider's key, name (the Shift_JIS text in UTF-8), range and
// default, and the link box's label and default.
const help = spawnSync(preview, ["--help"], { encoding: "utf8" }).stdout;
const listed = [...help.matchAll(/^ {2}--(\w+ [RGB]) {2}(.+?) {2}(\d+)\.\.(\d+), default (\d+)$/gm)].map((m) =>
  [m[1], m[2], Number(m[3]), Number(m[4]), Number(m[5])].join("|"));
const link = help.match(/^ {2}--link {2}(.+?) {2}default (ticked|cleared)$/m);
filters.forEach((kestrune, f) => {
  const { sliders, link: box } = kestrune.declaration;
  const declared = sliders.map((s) => [s.key, s.name, s.minimum, s.maximum, s.default].join("|"));
  if (declared.join("\n") !== listed.join("\n")) {
    failures.push(`${forms[f]}: declaration\n  ${declared.join("\n  ")}\nnative\n  ${listed.join("\n  ")}`);
  }
  if (link === null || box.label !== link[1] || box.default !== (link[2] === "ticked")) {
    failures.push(`${forms[f]}: link box ${box.label} ${box.default}, native ${link && link.slice(1).join(" ")}`);
  }
});

// The object's contract: a value outside its slider's range, or not nine
// values, is refused and changes nothing; filterRgba takes a
// Uint8ClampedArray (a canvas's pixels), filters only width x height
// pixels, returns its argument, and refuses a size larger than it.
const expectThrow = (what, run) => {
  try {
    run();
    failures.push(`${what}: not refused`);
  } catch (error) {
    if (!(error instanceof RangeError)) failures.push(`${what}: ${error}`);
  }
};
for (const kestrune of filters) {
  kestrune.setSliders([3, 4, 5, 60, 70, 80, 110, 120, 130], false);
  const before = kestrune.sliders().join();
  expectThrow("levels 1", () => kestrune.setSliders([1, 4, 5, 60, 70, 80, 110, 120, 130], false));
  expectThrow("gamma2 261", () => kestrune.setSliders([3, 4, 5, 60, 70, 80, 110, 120, 261], true));
  expectThrow("a fraction", () => kestrune.setSliders([3, 4.5, 5, 60, 70, 80, 110, 120, 130], false));
  expectThrow("eight values", () => kestrune.setSliders([3, 4, 5, 60, 70, 80, 110, 120], false));
  if (kestrune.sliders().join() !== before) failures.push(`refused values changed the sliders to ${kestrune.sliders()}`);
  const tables = kestrune.levelTables();
  const clamped = new Uint8ClampedArray([10, 200, 90, 1, 250, 0, 128, 2, 7, 7, 7, 7]);
  const returned = kestrune.filterRgba(clamped, 2, 1);
  const expected = [tables[0][10], tables[1][200], tables[2][90], 1, tables[0][250], tables[1][0], tables[2][128], 2, 7, 7, 7, 7];
  if (returned !== clamped || clamped.join() !== expected.join()) {
    failures.push(`filterRgba on a Uint8ClampedArray gave ${clamped.join()}, expected ${expected.join()}`);
  }
  expectThrow("3x1 pixels in 8 bytes", () => kestrune.filterRgba(new Uint8Array(8), 3, 1));
}

for (const failure of failures) console.log(`FAIL: ${failure}`);
process.exit(failures.length === 0 ? 0 : 1);
