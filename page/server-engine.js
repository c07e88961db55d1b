// The page's engine on kestrune-preview --serve: every setting goes to the
// server, which moves the slider in the loaded module's record and answers,
// in one frame (preview/server/page_frame.h), with the state (sliders as the
// module left them, level curves, palette, copied lines) and the filtered
// picture. The server keeps the picture, clips, their export and files on
// disk; this file only carries requests and unpacks frames.
//
// Errors it throws carry what the page words: `lost` (the server does not
// answer), `status` (503: busy, tried again), `refusal` (the server's coded
// refusal), or `key` and `args` (a text of texts.js).

// A refusal of the server: its status and, when it sent one, its coded
// refusal.
class ServerError extends Error {
  constructor(text, status, refusal = null) {
    super(text);
    this.status = status;
    this.refusal = refusal;
  }
}

function lostError() {
  const error = new Error('lost');
  error.lost = true;
  return error;
}

function textError(key, args = [], status = undefined) {
  const error = new Error(key);
  error.key = key;
  error.args = args;
  error.status = status;
  return error;
}

async function checkResponse(status, json) {
  if (status >= 200 && status < 300) return;
  const body = (await json().catch(() => null)) || {};
  if (typeof body.error === 'string') throw new ServerError(body.message || body.error, status, body);
  // A refusal the connection ended before its answer was read.
  if (status === 413) throw textError('serverTooLarge', [], status);
  throw textError('answered', [status], status);
}

// The loops over every pixel live in plain functions of their own: V8
// optimises a long loop inside an async function poorly (it runs several
// times slower there than here), and these see only typed arrays.
function mapChannels(from, out, red, green, blue, alpha) {
  const count = out.length;
  for (let i = 0; i < count; ++i) {
    const v = from[i];
    out[i] = red[v & 255] | green[(v >>> 8) & 255] | blue[(v >>> 16) & 255] | alpha[v >>> 24];
  }
}

function lookUp(palette, indices, out) {
  const count = out.length;
  for (let i = 0; i < count; ++i) out[i] = palette[indices[i]];
}

function actionUrl(action) {
  if (action.kind === 'slider') return `/api/slider?index=${action.index}&value=${action.value}`;
  if (action.kind === 'seek') return `/api/seek?frame=${action.frame}`;
  if (action.kind === 'link') return `/api/link?value=${action.value ? 1 : 0}`;
  return `/api/settings?values=${action.values.join(',')}&link=${action.link ? 1 : 0}`;
}

export function serverEngine() {
  let original = null; // ImageData of the picture shown, with `words` and `generation`
  let filteredBuffer = null; // {image, bytes, words}: reused from frame to frame
  const channelTables = [0, 1, 2, 3].map(() => new Uint32Array(256));
  let onFound = () => {};
  // Unfiltered full-size frames of the clip, fetched before the page steps
  // to them, beside a seek's answer, or kept from the frame stepped from:
  // so a step waits only for the filter's small answer (channel maps over
  // the frame). Keyed by the clip's id and the frame's number; a promise of
  // the picture, or of null when it could not be fetched.
  const clipOriginals = new Map();
  const clipOriginalsKept = 4;
  const clipKey = (id, frame) => `${id}:${frame}`;
  let drawnAhead = null; // {image, maps}: the step drawn ahead, until its answer
  let answersReceived = 0; // frames answered, so a step drawn ahead never follows its answer

  function keepClipOriginal(key, promise) {
    clipOriginals.delete(key);
    clipOriginals.set(key, promise);
    while (clipOriginals.size > clipOriginalsKept) clipOriginals.delete(clipOriginals.keys().next().value);
  }

  // Frame `frame` of the clip `id`, unfiltered: fetched once.
  function clipOriginal(id, frame) {
    const key = clipKey(id, frame);
    if (!clipOriginals.has(key)) {
      keepClipOriginal(key, fetchPicture(`/api/clip/original.rgba?frame=${frame}`).then((image) => {
        const same = Number(image.headers.get('X-Clip-Id')) === id && Number(image.headers.get('X-Clip-Frame')) === frame;
        if (same) image.clipKey = key;
        return same ? image : null;
      }).catch(() => null));
    }
    return clipOriginals.get(key);
  }

  // The unfiltered frame a clip's state shows, when it was fetched ahead;
  // null otherwise.
  async function clipOriginalOf(state) {
    const clip = state.clip;
    const key = clip && clipKey(clip.id, clip.frame);
    if (!clip || !clipOriginals.has(key)) return null;
    const image = await clipOriginals.get(key);
    if (!image || image.width !== state.picture.width || image.height !== state.picture.height) return null;
    image.generation = state.picture.generation;
    return image;
  }

  async function send(method, url, body) {
    let response;
    try {
      response = await fetch(url, {method, body, cache: 'no-store'});
    } catch (error) {
      throw lostError();
    }
    await checkResponse(response.status, () => response.json());
    onFound();
    return response;
  }

  async function call(method, url, body) {
    return (await send(method, url, body)).json();
  }

  async function fetchPicture(url) {
    const response = await send('GET', url);
    const width = Number(response.headers.get('X-Picture-Width'));
    const height = Number(response.headers.get('X-Picture-Height'));
    const pixels = new Uint8ClampedArray(await response.arrayBuffer());
    const image = new ImageData(pixels, width, height);
    image.words = new Uint32Array(pixels.buffer, 0, width * height);
    image.generation = Number(response.headers.get('X-Picture-Generation'));
    image.headers = response.headers;
    return image;
  }

  // The filtered picture's ImageData, kept while the size stays, with its
  // samples as bytes and as one 32-bit word per pixel.
  function filteredOfSize(width, height) {
    if (filteredBuffer === null || filteredBuffer.image.width !== width || filteredBuffer.image.height !== height) {
      const image = new ImageData(width, height);
      filteredBuffer = {image, bytes: image.data, words: new Uint32Array(image.data.buffer, 0, width * height)};
    }
    return filteredBuffer;
  }

  // A frame: the state (JSON) and the filtered picture, as channel maps
  // over the original, palette indices or RGBA.
  async function callFrame(method, url) {
    const start = performance.now();
    const buffer = await (await send(method, url)).arrayBuffer();
    const received = performance.now();
    ++answersReceived;
    const words = new DataView(buffer);
    const jsonLength = words.getUint32(0, true);
    const state = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, jsonLength)));
    let at = 4 + jsonLength;
    const [width, height, bytesPerPixel, paletteCount] = [0, 1, 2, 3].map((i) => words.getUint32(at + 4 * i, true));
    at += 16;
    // Where the unfiltered picture came from: held, ahead (a clip's frame)
    // or fetched.
    let source = 'held';
    if (original === null || original.generation !== state.picture.generation) {
      // A clip's frame stays at hand for a step back to it.
      if (original && original.clipKey) keepClipOriginal(original.clipKey, Promise.resolve(original));
      original = await clipOriginalOf(state);
      source = original ? 'ahead' : 'fetched';
      original ??= await fetchPicture('/api/original.rgba');
      if (original.generation !== state.picture.generation) {
        original = null;
        throw textError('pictureChanged');
      }
      if (state.clip) original.clipKey = clipKey(state.clip.id, state.clip.frame);
    }
    const out = filteredOfSize(width, height);
    if (bytesPerPixel === 4) {
      out.bytes.set(new Uint8Array(buffer, at, width * height * 4));
    } else if (bytesPerPixel === 0) {
      // Channel maps over the original: out[c] = map[c][original[c]], a
      // pixel at a time as one 32-bit word (little-endian: R in the low byte).
      const maps = new Uint8Array(buffer, at, 1024);
      if (drawnAhead && drawnAhead.image === original && drawnAhead.maps.every((v, i) => v === maps[i])) {
        // The step drawn ahead is this very picture: none to draw again.
        drawnAhead = null;
        return {state, original, filtered: null, kind: bytesPerPixel,
          times: {answer: received - start, decode: 0, original: source, ahead: true}};
      }
      for (let c = 0; c < 4; ++c) {
        const table = channelTables[c];
        for (let v = 0; v < 256; ++v) table[v] = (maps[256 * c + v] << (8 * c)) >>> 0;
      }
      mapChannels(original.words, out.words, ...channelTables);
    } else {
      const palette = new Uint32Array(buffer, at, paletteCount);
      at += paletteCount * 4;
      const indices = bytesPerPixel === 1 ? new Uint8Array(buffer, at, width * height)
        : new Uint16Array(buffer.slice(at, at + width * height * 2));
      lookUp(palette, indices, out.words);
    }
    drawnAhead = null;
    return {state, original, filtered: out.image, kind: bytesPerPixel,
      times: {answer: received - start, decode: performance.now() - received, original: source}};
  }

  // Sends the file with XMLHttpRequest, whose upload events give the
  // progress; once sent, the server decodes it ("decoding") and answers.
  function upload(file, route, progress) {
    return new Promise((resolve, reject) => {
      const request = new XMLHttpRequest();
      request.open('POST', `${route}?name=${encodeURIComponent(file.name)}`);
      request.responseType = 'json';
      request.upload.addEventListener('progress', (event) => {
        progress('upload', event.loaded, event.lengthComputable ? event.total : file.size);
      });
      request.upload.addEventListener('load', () => progress('decoding'));
      request.addEventListener('error', () => reject(lostError()));
      request.addEventListener('load', () => {
        checkResponse(request.status, async () => request.response || {})
          .then(() => resolve(request.response), reject);
      });
      progress('upload', 0, file.size);
      request.send(file);
    });
  }

  return {
    kind: 'server',
    // What this engine does beyond pictures: export clips (the server
    // writes them), and watch a server that may end.
    exportsClips: true,

    async declaration() {
      const declaration = await call('GET', '/api/declaration');
      this.uploadLimit = declaration.upload_limit;
      return declaration;
    },

    // The frame after `action` ({kind: 'slider', index, value} | {kind:
    // 'link', value} | {kind: 'settings', values, link} | {kind: 'seek',
    // frame}), or the frame as it stands (no action).
    frame(action) {
      return action ? callFrame('POST', actionUrl(action)) : callFrame('GET', '/api/frame');
    },

    // A picture or a clip the user chose; `progress(phase, loaded, total)`
    // follows its upload ('upload'), then 'decoding'.
    open(file, isVideo, progress) {
      return upload(file, isVideo ? '/api/clip' : '/api/picture', progress);
    },
    chart() {
      return call('POST', '/api/chart');
    },

    // The filtered PNG and the name to save it under: the header's
    // filename* (UTF-8), else its ASCII filename. A refusal (a picture the
    // PNG writer cannot write, a busy server) is thrown, not saved.
    async filteredPng() {
      const response = await send('GET', '/api/filtered.png');
      const header = response.headers.get('Content-Disposition') || '';
      const utf8 = /filename\*=UTF-8''([^;]+)/i.exec(header);
      const ascii = /filename="([^"]+)"/.exec(header);
      return {blob: await response.blob(), name: utf8 ? decodeURIComponent(utf8[1]) : ascii ? ascii[1] : 'filtered.png'};
    },

    // A playback frame of the clip, filtered and fitted to `box`: the JSON
    // and the RGBA picture (palette or RGBA; no channel maps, which need
    // the original).
    async playbackFrame(frame, box) {
      const url = `/api/clip/frame?frame=${frame}&width=${box.width}&height=${box.height}`;
      const buffer = await (await send('GET', url)).arrayBuffer();
      const words = new DataView(buffer);
      const jsonLength = words.getUint32(0, true);
      const json = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, jsonLength)));
      let at = 4 + jsonLength;
      const [width, height, bytesPerPixel, paletteCount] = [0, 1, 2, 3].map((i) => words.getUint32(at + 4 * i, true));
      at += 16;
      const image = new ImageData(width, height);
      if (bytesPerPixel === 4) {
        image.data.set(new Uint8Array(buffer, at, width * height * 4));
      } else {
        const palette = new Uint32Array(buffer.slice(at, at + paletteCount * 4));
        at += paletteCount * 4;
        const indices = bytesPerPixel === 1 ? new Uint8Array(buffer, at, width * height)
          : new Uint16Array(buffer.slice(at, at + width * height * 2));
        lookUp(palette, indices, new Uint32Array(image.data.buffer));
      }
      return {json, image};
    },

    // Fetches frame `frame` of the clip `id` unfiltered, ahead of a step
    // or beside a seek to it.
    fetchAhead(id, frame) {
      clipOriginal(id, frame);
    },

    // The step to frame `frame` of the clip `id` drawn before its answer,
    // when its unfiltered pixels were fetched ahead: {original, filtered},
    // the frame through the maps of `state`'s curves (the page's settings);
    // null when it was not fetched or the answer came first.
    async stepAhead(id, frame, state) {
      const key = clipKey(id, frame);
      if (!clipOriginals.has(key)) return null;
      const answers = answersReceived;
      const image = await clipOriginals.get(key);
      if (!image || image.width !== state.picture.width || image.height !== state.picture.height ||
          answers !== answersReceived) return null;
      const maps = new Uint8Array(1024);
      for (let v = 0; v < 256; ++v) {
        for (let c = 0; c < 3; ++c) maps[256 * c + v] = state.curves[c][v];
        maps[768 + v] = v;
      }
      for (let c = 0; c < 4; ++c) {
        const table = channelTables[c];
        for (let v = 0; v < 256; ++v) table[v] = (maps[256 * c + v] << (8 * c)) >>> 0;
      }
      const out = filteredOfSize(image.width, image.height);
      mapChannels(image.words, out.words, ...channelTables);
      if (original && original.clipKey) keepClipOriginal(original.clipKey, Promise.resolve(original));
      original = image;
      drawnAhead = {image, maps};
      return {original: image, filtered: out.image};
    },

    // Clip frames the engine holds or fetches, by "id:frame" (for tests).
    clipOriginals,

    exportState: () => call('GET', '/api/export'),
    startExport: () => call('POST', '/api/export'),
    cancelExport: () => call('POST', '/api/export/cancel'),

    // While the page is idle (`idle()`), asks the server every two seconds
    // whether it is there: `lost()` when it does not answer, `found()` when
    // it answers again (or any request succeeds), `restarted(refusal)` when
    // a server started again on this port refuses this tab's earlier secret.
    watch({idle, lost, found, restarted}) {
      onFound = found;
      setInterval(async () => {
        if (!idle()) return;
        try {
          const response = await fetch('/api/state', {cache: 'no-store'});
          if (response.ok) found();
          if (response.status === 403) {
            const body = await response.json().catch(() => ({}));
            if (body.error === 'no_secret') restarted(body);
          }
        } catch (error) {
          lost();
        }
      }, 2000);
    },
  };
}
