// Kestrune in a web page or Node.js: kestrune.wasm or kestrune-simd.wasm
// (the module's own declaration, setting-change entry, level table and RGBA
// look-up, built from the same sources as the module) behind a small
// object. Nothing of
// the filter is computed here; this file moves values and pixels in and out
// of the WebAssembly module.
//
//   import { createKestrune } from "./kestrune.mjs";
//   const kestrune = await createKestrune();
//   kestrune.setSliders([4, 4, 4, 100, 100, 100, 100, 100, 100], false);
//   kestrune.filterRgba(imageData.data, imageData.width, imageData.height);

// The smallest module that uses a WebAssembly SIMD instruction (a function
// returning i32x4.splat(0)): valid exactly where the engine has SIMD.
const simdProbe = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // header
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // type: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of that type
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x11, 0x0b, // i32.const 0; i32x4.splat; end
]);

// kestrune-simd.wasm (the look-up's SIMD form) where the engine has SIMD,
// else kestrune.wasm (its scalar form); both beside this file.
export function defaultWasmUrl() {
  const name = WebAssembly.validate(simdProbe) ? "./kestrune-simd.wasm" : "./kestrune.wasm";
  return new URL(name, import.meta.url);
}

// The wasm's bytes: `source` itself (ArrayBuffer or typed array), fetched
// from `source` (URL or string), or defaultWasmUrl().
async function wasmBytes(source) {
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return source;
  const url = source === undefined ? defaultWasmUrl() : new URL(source, import.meta.url);
  if (url.protocol === "file:") {
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`kestrune: cannot fetch ${url}: ${response.status}`);
  return response.arrayBuffer();
}

// Resolves to a Kestrune filter, its settings at the declared defaults.
// `source`: the wasm's bytes or URL (default: defaultWasmUrl()).
export async function createKestrune(source) {
  const { instance } = await WebAssembly.instantiate(await wasmBytes(source), {});
  const wasm = instance.exports;
  // The memory may grow; views are made afresh for every use.
  const bytes = () => new Uint8Array(wasm.memory.buffer);
  const int32s = (address, count) => new Int32Array(wasm.memory.buffer, address, count);
  // The declared texts are Shift_JIS, as the editor reads them.
  const shiftJis = new TextDecoder("shift_jis");
  const ascii = new TextDecoder("ascii");
  const utf8Decoder = new TextDecoder("utf-8");
  const text = (address, decoder) => {
    if (address === 0) return "";
    const memory = bytes();
    let end = address;
    while (memory[end] !== 0) ++end;
    return decoder.decode(memory.subarray(address, end));
  };

  const sliderCount = wasm.kestrune_slider_count();
  const sliders = [];
  for (let i = 0; i < sliderCount; ++i) {
    sliders.push({
      name: text(wasm.kestrune_slider_name(i), shiftJis),
      key: text(wasm.kestrune_slider_key(i), ascii),
      group: text(wasm.kestrune_group_key(wasm.kestrune_group_of(i)), ascii),
      minimum: wasm.kestrune_slider_minimum(i),
      maximum: wasm.kestrune_slider_maximum(i),
      default: wasm.kestrune_slider_default(i),
    });
  }
  const declaration = Object.freeze({
    name: text(wasm.kestrune_name(), shiftJis),
    sliders: Object.freeze(sliders.map(Object.freeze)),
    link: Object.freeze({ label: text(wasm.kestrune_link_label(), shiftJis), default: wasm.kestrune_link_default() !== 0 }),
  });

  // The declared texts in UTF-8, each zero-terminated, as kestrune_describe
  // reads them after the files' names.
  const utf8 = new TextEncoder();
  const declaredWords = [...sliders.map((slider) => slider.name), declaration.link.label];

  const bufferAddress = wasm.kestrune_buffer();
  const bufferPixels = wasm.kestrune_buffer_pixels();

  return {
    declaration,

    // The nine sliders as they stand (declaration order) and the link box.
    sliders() {
      return Array.from(int32s(wasm.kestrune_sliders(), sliderCount));
    },
    linked() {
      return wasm.kestrune_link() !== 0;
    },

    // Moves the sliders to `values` (nine integers, declaration order) with
    // the link box ticked or not, as the editor does: in a group where one
    // slider alone changes while the box is ticked, the module's own
    // OnSettingChanged spreads it over the group; a group with several
    // changes takes them as given. Values outside a slider's range are
    // refused with a RangeError, and nothing changes. Returns the sliders.
    setSliders(values, linked) {
      if (values.length !== sliderCount) throw new RangeError(`kestrune: ${sliderCount} slider values expected`);
      values.forEach((value, i) => {
        const { key, minimum, maximum } = declaration.sliders[i];
        if (!Number.isInteger(value) || value < minimum || value > maximum) {
          throw new RangeError(`kestrune: ${key} takes ${minimum}..${maximum}, not ${value}`);
        }
      });
      int32s(wasm.kestrune_requested_sliders(), sliderCount).set(values);
      return Array.from(int32s(wasm.kestrune_move_sliders(linked ? 1 : 0), sliderCount));
    },

    // The level tables of the current sliders: [red, green, blue], each 256
    // output levels indexed by input level.
    levelTables() {
      const entries = int32s(wasm.kestrune_level_table(), 768);
      return [0, 1, 2].map((c) => Uint8Array.from(entries.subarray(c * 256, c * 256 + 256)));
    },

    // What the settings page shows of the current setting, as the page's
    // server gives it in its state (the same C++, describe/page_state.h):
    // sliders, link, settings, palette, curves, the copied lines command,
    // ffmpeg, melt and gstreamer, and editor. The lines read `input` (a
    // path; empty or left out: the colour chart, written first) and write
    // `output`, a width x height picture, or a clip when `clip`; they run
    // `program` (default "kestrune-preview", as the PATH finds it) and name
    // no frei0r plugin folder unless `pluginFolder` is given.
    describe({ input = "", output, width, height, clip = false, program = "kestrune-preview", pluginFolder = "" }) {
      const texts = [input, output, program, pluginFolder];
      if (!texts.every((t) => typeof t === "string" && !t.includes("\0"))) {
        throw new TypeError("kestrune: input, output, program and pluginFolder must be texts without NUL");
      }
      if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0) {
        throw new RangeError(`kestrune: a frame of ${width}x${height}?`);
      }
      const encoded = utf8.encode([...texts, ...declaredWords].map((t) => t + "\0").join(""));
      if (encoded.length > wasm.kestrune_describe_input_bytes()) throw new RangeError("kestrune: names too long");
      bytes().set(encoded, wasm.kestrune_describe_input());
      const state = wasm.kestrune_describe(width, height, clip ? 1 : 0);
      if (state === 0) throw new RangeError("kestrune: names too long");
      return JSON.parse(text(state, utf8Decoder));
    },

    // Filters `pixels` (Uint8Array or Uint8ClampedArray of width x height
    // RGBA pixels) in place and returns it: R, G, B through the level
    // tables, alpha unchanged. Any size: the pixels pass through the wasm's
    // buffer in chunks.
    filterRgba(pixels, width, height) {
      const count = width * height;
      if (!Number.isInteger(count) || count < 0 || pixels.length < count * 4) {
        throw new RangeError(`kestrune: ${width}x${height} RGBA needs ${count * 4} bytes, not ${pixels.length}`);
      }
      const view = new Uint8Array(pixels.buffer, pixels.byteOffset, count * 4);
      for (let start = 0; start < count; start += bufferPixels) {
        const chunk = Math.min(bufferPixels, count - start);
        const buffer = new Uint8Array(wasm.memory.buffer, bufferAddress, chunk * 4);
        buffer.set(view.subarray(start * 4, (start + chunk) * 4));
        wasm.kestrune_filter_rgba(chunk);
        view.set(buffer, start * 4);
      }
      return pixels;
    },
  };
}
