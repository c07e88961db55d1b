// The page's engine in the browser itself: the module's own code in
// WebAssembly (kestrune.mjs over kestrune.wasm), for kestrune-page.html,
// which needs no server and makes no request. Pictures and clips never
// leave the browser.
//
// Nothing of the filter is computed here: the sliders move through the
// module's setting-change entry, the pixels go through its level tables,
// and what the page shows of a setting (the settings line, palette, curves,
// copied lines, the values to type into the editor) comes from
// kestrune.mjs's describe(), the same C++ as the server's state. This file
// reads pictures exactly, picks a clip's frame with the browser's own
// <video>, and writes PNG files.
import {createKestrune} from '../web/kestrune.mjs';

// --- pictures read exactly -----------------------------------------------------

// Whether every pixel is opaque (alpha 255).
function opaque(bytes) {
  for (let i = 3; i < bytes.length; i += 4) if (bytes[i] !== 255) return false;
  return true;
}

// The bitmap's RGBA through WebGL, whose texture upload neither
// premultiplies (UNPACK_PREMULTIPLY_ALPHA_WEBGL false) nor converts colours
// (UNPACK_COLORSPACE_CONVERSION_WEBGL NONE), read back from a frame buffer
// holding that texture: the samples as the file stores them, translucent
// ones included. Null where WebGL is not there or the picture exceeds its
// texture size.
function readWithWebGl(bitmap) {
  const canvas = document.createElement('canvas');
  const gl = canvas.getContext('webgl2') || canvas.getContext('webgl');
  if (!gl) return null;
  try {
    const {width, height} = bitmap;
    if (width > gl.getParameter(gl.MAX_TEXTURE_SIZE) || height > gl.getParameter(gl.MAX_TEXTURE_SIZE)) return null;
    gl.bindTexture(gl.TEXTURE_2D, gl.createTexture());
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    gl.bindFramebuffer(gl.FRAMEBUFFER, gl.createFramebuffer());
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, gl.getParameter(gl.TEXTURE_BINDING_2D), 0);
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) !== gl.FRAMEBUFFER_COMPLETE) return null;
    // Row 0 of the frame buffer is the texture's first row, the picture's top.
    const pixels = new Uint8ClampedArray(width * height * 4);
    gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    return gl.getError() === gl.NO_ERROR ? new ImageData(pixels, width, height) : null;
  } finally {
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
  }
}

// A PNG or JPEG file's pixels as RGBA, exactly as stored: decoded without
// colour management (colorSpaceConversion 'none': no ICC profile, gAMA or
// cHRM applied), without premultiplied alpha and at its own size, turned
// upright by its EXIF orientation. A 2D canvas returns opaque pixels
// exactly; translucent ones it keeps premultiplied, which loses low alphas'
// colours, so those are read through WebGL instead.
async function readPicture(file, read) {
  const bitmap = await createImageBitmap(file, {
    colorSpaceConversion: 'none', premultiplyAlpha: 'none', imageOrientation: 'from-image',
  });
  try {
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const context = canvas.getContext('2d', {willReadFrequently: true});
    context.drawImage(bitmap, 0, 0);
    const image = context.getImageData(0, 0, bitmap.width, bitmap.height);
    if (opaque(image.data)) {
      read('canvas');
      return image;
    }
    const exact = readWithWebGl(bitmap);
    read(exact ? 'webgl' : 'premultiplied');
    return exact ?? image;
  } finally {
    bitmap.close();
  }
}

// --- PNG files written exactly ------------------------------------------------------

const crcTable = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; ++i) c = crcTable[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const chunk = new Uint8Array(12 + data.length);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, data.length);
  chunk.set([...type].map((c) => c.charCodeAt(0)), 4);
  chunk.set(data, 8);
  view.setUint32(8 + data.length, crc32(chunk.subarray(4, 8 + data.length)));
  return chunk;
}

// An 8-bit RGBA PNG of `image`, its samples as they are (a canvas's
// toBlob would premultiply translucent pixels on the way), compressed by
// the browser's own zlib stream.
async function pngOf(image) {
  const {width, height, data} = image;
  const raw = new Uint8Array((width * 4 + 1) * height);
  for (let y = 0; y < height; ++y) raw.set(data.subarray(y * width * 4, (y + 1) * width * 4), y * (width * 4 + 1) + 1);
  const zlib = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate')))
    .arrayBuffer());
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 6, 0, 0, 0], 8);
  return new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', header),
    pngChunk('IDAT', zlib), pngChunk('IEND', new Uint8Array(0))], {type: 'image/png'});
}

// --- clips: a frame chosen with the browser's <video> ---------------------------

function once(target, event) {
  return new Promise((resolve, reject) => {
    target.addEventListener(event, resolve, {once: true});
    target.addEventListener('error', () => reject(target.error ?? new Error(event)), {once: true});
  });
}

// The clip's frame rate: the shortest step in media time between frames
// presented one after the other, over 8 steps, while it plays muted from
// the start (a busy browser skips frames, so one step may span two); after
// a second, the shortest seen so far, or 25 where the browser said nothing.
async function frameRate(video) {
  if (!('requestVideoFrameCallback' in video)) return 25;
  const rate = new Promise((resolve) => {
    let last = null;
    let shortest = Infinity;
    let steps = 0;
    const next = (now, frame) => {
      if (last && frame.mediaTime > last.mediaTime) {
        shortest = Math.min(shortest, frame.mediaTime - last.mediaTime);
        if (++steps === 8) return resolve(1 / shortest);
      }
      last = frame;
      video.requestVideoFrameCallback(next);
    };
    video.requestVideoFrameCallback(next);
    setTimeout(() => resolve(Number.isFinite(shortest) ? 1 / shortest : 25), 1000);
  });
  await video.play().catch(() => {});
  const fps = await rate;
  video.pause();
  // Rates are usually whole or NTSC's (24000/1001 ...): round to 1/1000.
  return Math.round(fps * 1000) / 1000;
}

// A clip opened in a <video> of its own: its size, frames, rate and length.
async function openClip(file) {
  const video = document.createElement('video');
  video.muted = true;
  video.playsInline = true;
  video.preload = 'auto';
  video.src = URL.createObjectURL(file);
  try {
    await once(video, 'loadeddata');
  } catch (error) {
    URL.revokeObjectURL(video.src);
    throw Object.assign(new Error('unreadable clip'), {refusal: {error: 'unreadable_clip', name: file.name,
      detail: video.error?.message || 'the browser cannot play it'}});
  }
  const fps = await frameRate(video);
  const duration = Number.isFinite(video.duration) ? video.duration : 0;
  return {video, fps, duration, frames: Math.max(1, Math.round(duration * fps))};
}

// Frame `frame` of the clip as RGBA at `width` x `height`: the <video>
// seeked to the middle of the frame's time, as the browser decodes and
// converts it.
async function clipFrame(clip, frame, width, height) {
  const {video} = clip;
  const time = Math.min(clip.duration, (frame + 0.5) / clip.fps);
  if (Math.abs(video.currentTime - time) > 1e-6 || video.seeking) {
    const seeked = once(video, 'seeked');
    video.currentTime = time;
    await seeked;
  }
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', {willReadFrequently: true});
  context.drawImage(video, 0, 0, width, height);
  return context.getImageData(0, 0, width, height);
}

// --- the engine -------------------------------------------------------------------

// `wasm`: the bytes of kestrune.wasm (or kestrune-simd.wasm) to run.
export async function wasmEngine(wasm) {
  const kestrune = await createKestrune(wasm);
  const declared = kestrune.declaration;
  const groups = [...new Set(declared.sliders.map((s) => s.group))];
  let original = null; // ImageData of the picture shown
  let filtered = null; // its filtered copy
  let picture = {name: '', width: 0, height: 0, generation: 0, chart: false};
  let clip = null; // {video, fps, duration, frames, frame, name}
  let pictureName = '';

  // The filtered copy of the original, through the module's level tables.
  function filter() {
    if (original === null) return;
    if (filtered === null || filtered.width !== original.width || filtered.height !== original.height) {
      filtered = new ImageData(original.width, original.height);
    }
    filtered.data.set(original.data);
    kestrune.filterRgba(filtered.data, filtered.width, filtered.height);
  }

  // The names the copied lines read and write: the picture by its name (run
  // them in its folder), the output as the server names it.
  function outputName() {
    const stem = pictureName.replace(/\.[^.]*$/, '') || 'picture';
    if (!clip) return `${stem}-posterized.png`;
    const extension = /\.[^.]*$/.exec(pictureName)?.[0] ?? '.mkv';
    return `${stem}-kestrune${extension}`;
  }

  // The state as the page reads it, in the server's fields: from
  // kestrune.mjs's describe() (the same C++ as the server's state: sliders,
  // link, settings line, palette, curves, copied lines, the editor's
  // values), with the picture and the clip. Without a picture there is no
  // line to copy.
  function state() {
    const result = kestrune.describe({input: pictureName, output: outputName(), width: picture.width,
      height: picture.height, clip: clip !== null});
    if (original === null) {
      for (const key of ['command', 'ffmpeg', 'melt', 'gstreamer']) delete result[key];
    }
    result.picture = {...picture};
    result.clip = clip ? {frames: clip.frames, frame: clip.frame, fps: clip.fps, duration: clip.duration,
      time: clip.frame / clip.fps} : null;
    return result;
  }

  function answer(times = {}) {
    return {state: state(), original, filtered, kind: 'wasm', times: {answer: 0, decode: 0, ...times}};
  }

  // `decodedBy`: 'jpeg' or 'video' where the browser's decoder made the
  // pixels (the page says they may differ slightly from the command
  // line's), null for a PNG, read exactly.
  function show(image, name, decodedBy) {
    original = image;
    picture = {name, width: image.width, height: image.height, generation: picture.generation + 1, chart: false,
      decodedBy};
    filter();
  }

  async function seek(frame) {
    const target = Math.min(clip.frames - 1, Math.max(0, frame));
    const image = await clipFrame(clip, target, clip.video.videoWidth, clip.video.videoHeight);
    clip.frame = target;
    show(image, clip.name, 'video');
  }

  return {
    kind: 'wasm',
    exportsClips: false,
    // How the last picture was read: 'canvas' (opaque), 'webgl'
    // (translucent) or 'premultiplied' (translucent, through a 2D canvas
    // where WebGL is missing: its translucent pixels' colours may be off).
    lastRead: null,

    // The declaration in the server's fields: each slider's name, range,
    // default, key, and its group and channel by their places.
    async declaration() {
      return {
        name: declared.name,
        sliders: declared.sliders.map((s) => ({
          name: s.name, option: s.key, min: s.minimum, max: s.maximum, default: s.default, key: s.key,
          group: groups.indexOf(s.group),
          channel: declared.sliders.filter((other) => other.group === s.group).indexOf(s),
        })),
        checkbox: {label: declared.link.label, default: declared.link.default},
      };
    },

    async frame(action) {
      const start = performance.now();
      if (action && action.kind === 'seek') {
        if (!clip) throw Object.assign(new Error('no clip'), {refusal: {error: 'no_clip'}});
        await seek(action.frame);
      } else if (action) {
        const values = action.kind === 'slider' ? kestrune.sliders().map((v, i) => i === action.index ? action.value : v)
          : action.kind === 'settings' ? action.values : kestrune.sliders();
        const link = action.kind === 'link' || action.kind === 'settings' ? Boolean(action.link ?? action.value)
          : kestrune.linked();
        kestrune.setSliders(values, link);
        filter();
      }
      return answer({answer: performance.now() - start});
    },

    // A picture or a clip the user chose, read in this browser.
    async open(file, isVideo, progress) {
      progress('decoding');
      if (isVideo) {
        const next = await openClip(file);
        if (clip) URL.revokeObjectURL(clip.video.src);
        clip = {...next, frame: 0, name: file.name};
        pictureName = file.name;
        await seek(0);
        return;
      }
      let image;
      try {
        image = await readPicture(file, (how) => { this.lastRead = how; });
      } catch (error) {
        throw Object.assign(new Error('not a picture'), {refusal: {error: 'not_a_picture', name: file.name}});
      }
      if (clip) URL.revokeObjectURL(clip.video.src);
      clip = null;
      pictureName = file.name;
      // A JPEG (its first bytes) is the browser's decoder's reading.
      const head = new Uint8Array(await file.slice(0, 3).arrayBuffer());
      const jpeg = head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff;
      show(image, file.name, jpeg ? 'jpeg' : this.lastRead === 'premultiplied' ? 'premultiplied' : null);
    },

    // The filtered picture as an 8-bit RGBA PNG, named after the picture
    // (a clip's frame by its number), as kestrune-preview names its output.
    async filteredPng() {
      const stem = pictureName.replace(/\.[^.]*$/, '') || 'picture';
      const name = clip ? `${stem}-${clip.frame}-posterized.png` : `${stem}-posterized.png`;
      return {blob: await pngOf(filtered), name};
    },

    // A playback frame of the clip, fitted to `box` and filtered.
    async playbackFrame(frame, box) {
      const scale = Math.min(1, box.width / clip.video.videoWidth, box.height / clip.video.videoHeight);
      const image = await clipFrame(clip, frame, Math.max(1, Math.round(clip.video.videoWidth * scale)),
        Math.max(1, Math.round(clip.video.videoHeight * scale)));
      kestrune.filterRgba(image.data, image.width, image.height);
      return {json: {time: frame / clip.fps}, image};
    },
  };
}
