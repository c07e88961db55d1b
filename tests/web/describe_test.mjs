// describe() of kestrune.mjs against the page's server: for a table of
// settings (the link box on and off) on pictures of sizes ffmpeg pads and
// does not, on the colour chart, and on names a shell and JSON must quote,
// the fields describe() gives (computed in the wasm) equal those of
// kestrune-preview --serve's /api/state for the same setting, value for
// value: the two faces of the page say the same.
//   node describe_test.mjs KESTRUNE_PREVIEW WASM_DIR
// Exit status 77 (skipped) when WASM_DIR holds no WebAssembly build.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";
import { deflateSync } from "node:zlib";

const [preview, wasmDir] = process.argv.slice(2);
if (!["kestrune.wasm", "kestrune-simd.wasm", "kestrune.mjs"].every((file) => existsSync(join(wasmDir, file)))) {
  console.log(`SKIP: no WebAssembly build in ${wasmDir} (tools/demo.sh or tools/test.sh makes it)`);
  process.exit(77);
}
const { createKestrune } = await import(pathToFileURL(join(wasmDir, "kestrune.mjs")).href);

// The fields of the server's state that describe() gives.
const fields = ["sliders", "link", "settings", "palette", "curves", "command", "ffmpeg", "melt", "gstreamer", "editor"];

// Settings set at once, as the page's "set all" does; some leave levels
// that 8-bit input cannot reach (the palette says so).
const settings = [
  { values: [5, 5, 5, 100, 100, 100, 100, 100, 100], link: true },
  { values: [3, 4, 8, 160, 100, 50, 100, 200, 100], link: false },
  { values: [2, 5, 256, 1, 260, 100, 260, 1, 100], link: true },
  { values: [256, 256, 256, 55, 170, 260, 90, 1, 140], link: false },
  { values: [17, 16, 2, 37, 181, 255, 2, 73, 199], link: true },
  { values: [256, 2, 256, 260, 1, 1, 1, 260, 260], link: false },
];

// Pictures (null: the colour chart): a width ffmpeg pads, a multiple of 16,
// and names a shell quotes and JSON escapes; and clips, whose lines encode
// a video into the container of the export's name (where ffmpeg is
// installed to make them).
const pictures = [
  null,
  { name: "photo 1.png", width: 101, height: 37 },
  { name: '写真 "2" it\'s \\ 3.png', width: 96, height: 64 },
  { name: "-dash.png", width: 17, height: 5 },
  { name: "clip one.mp4", width: 48, height: 32, clip: true, output: "clip one-kestrune.mp4" },
  { name: "clip two.mkv", width: 50, height: 30, clip: true, output: "clip two-kestrune.mkv" },
];
const ffmpeg = spawnSync("ffmpeg", ["-version"]).status === 0;

// A PNG of width x height RGB pixels, each a different colour.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const check = Buffer.alloc(4);
    check.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, check]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width * 3; ++x) rows[y * (1 + width * 3) + 1 + x] = (x * 37 + y * 101) & 255;
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// kestrune-preview --serve [PICTURE] in `cwd`, found by the PATH (so its
// lines name it "kestrune-preview", as the static page does), with its
// address and secret.
async function serve(args, cwd) {
  const env = { ...process.env, PATH: dirname(realpathSync(preview)) + delimiter + process.env.PATH };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const server = spawn("kestrune-preview", ["--serve", ...args, "--port", "0", "--no-open"], {
    cwd,
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: server.stdout });
  for await (const line of lines) {
    const match = /http:\/\/([^/\s]+)\/\?token=([0-9a-f]+)/.exec(line);
    if (!match) continue;
    const [, host, token] = match;
    const request = async (method, path) => {
      const response = await fetch(`http://${host}${path}`, { method, headers: { "X-Kestrune-Token": token } });
      const body = await response.text();
      assert.equal(response.status, 200, `${method} ${path}: ${body.slice(0, 200)}`);
      return body;
    };
    return { request, close: () => server.kill("SIGTERM") };
  }
  throw new Error("kestrune-preview --serve printed no address");
}

// The words are built with std::string in the wasm, and still it imports
// nothing: no WASI, no glue.
for (const form of ["kestrune.wasm", "kestrune-simd.wasm"]) {
  const module = new WebAssembly.Module(readFileSync(join(wasmDir, form)));
  assert.deepEqual(WebAssembly.Module.imports(module), [], `${form} imports`);
}

const kestrune = await createKestrune();
// The server names the frei0r plugin beside it, from a folder outside its
// own by its whole path.
const pluginFolder = join(dirname(realpathSync(preview)), "frei0r");
const work = mkdtempSync(join(tmpdir(), "kestrune-describe-"));
try {
  const pics = join(work, "pics");
  const run = join(work, "run");
  mkdirSync(pics);
  mkdirSync(run);
  for (const picture of pictures) {
    const input = picture === null ? "" : join("..", "pics", picture.name);
    if (picture?.clip) {
      if (!ffmpeg) {
        console.log(`ffmpeg is not installed: no clip ${picture.name}`);
        continue;
      }
      const made = spawnSync("ffmpeg", ["-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
        `testsrc2=size=${picture.width}x${picture.height}:rate=10`, "-frames:v", "5", "-pix_fmt", "yuv420p",
        join(pics, picture.name)]);
      assert.equal(made.status, 0, `ffmpeg: ${made.stderr}`);
    } else if (picture !== null) {
      writeFileSync(join(pics, picture.name), png(picture.width, picture.height));
    }
    const server = await serve(picture === null ? [] : [input], run);
    try {
      for (const { values, link } of settings) {
        await server.request("POST", `/api/settings?values=${values.join(",")}&link=${link ? 1 : 0}`);
        const state = JSON.parse(await server.request("GET", "/api/state"));
        // Every slider as given, then the box: as the server's "set all".
        kestrune.setSliders(values, false);
        kestrune.setSliders(values, link);
        const stem = picture === null ? "chart" : picture.name.replace(/\.png$/, "");
        const described = kestrune.describe({
          input,
          output: picture?.output ?? `${stem}-posterized.png`,
          width: state.picture.width,
          height: state.picture.height,
          clip: picture?.clip ?? false,
          pluginFolder,
        });
        const what = `${picture === null ? "the chart" : picture.name}, ${values} link ${link}`;
        assert.equal(state.clip !== null, picture?.clip === true, `${what}: the server shows a clip`);
        assert.deepEqual(Object.keys(described).sort(), [...fields].sort(), what);
        for (const field of fields) assert.deepEqual(described[field], state[field], `${field} of ${what}`);
      }
    } finally {
      server.close();
    }
  }
  // The static page's lines: kestrune-preview by name, no plugin folder.
  kestrune.setSliders([3, 4, 8, 160, 100, 50, 100, 200, 100], false);
  const page = kestrune.describe({ input: "photo.png", output: "photo-posterized.png", width: 32, height: 32 });
  assert.equal(page.command,
    "kestrune-preview --levels 3,4,8 --gamma1 160,100,50 --gamma2 100,200,100 photo.png -o photo-posterized.png");
  assert.ok(!page.ffmpeg.includes("FREI0R_PATH") && !page.melt.includes("FREI0R_PATH"), page.ffmpeg);
  // What it refuses: names with NUL, a size that is not one, names that
  // do not fit the wasm's buffer.
  assert.throws(() => kestrune.describe({ input: "a\0b", output: "o.png", width: 1, height: 1 }), TypeError);
  assert.throws(() => kestrune.describe({ output: undefined, width: 1, height: 1 }), TypeError);
  assert.throws(() => kestrune.describe({ output: "o.png", width: 1.5, height: 1 }), RangeError);
  assert.throws(() => kestrune.describe({ input: "x".repeat(1 << 15), output: "o.png", width: 1, height: 1 }),
    RangeError);
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.log("describe() equals the server's state for every picture and setting of the table");
