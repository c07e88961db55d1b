// The settings page of kestrune-preview. Its controls are built from the
// module's declaration (/api/declaration); every slider move goes to the
// server, which moves the slider in the module's record and answers, in one
// frame (preview/page_frame.h), with the sliders as the module left them and
// the filtered picture, which goes on the canvas as it is.
//
// Moves are coalesced: at most one request is in flight, and moves of a
// slider that arrive meanwhile collapse into its latest one, so the page
// never falls behind a dragged slider.
'use strict';

// Read by the browser test: completed actions, slider-move-to-screen times
// and their parts (ms), faults shown, the actions sent ("index=value",
// "link=true").
const page = {ready: false, drawn: 0, completed: 0, latencies: [], stages: [], errors: 0, sent: []};
window.kestrunePage = page;

let declaration = null;
let original = null; // ImageData
let filtered = null; // ImageData
let filteredBuffer = null; // {image, bytes, words}: reused from frame to frame
const channelTables = [0, 1, 2, 3].map(() => new Uint32Array(256));
let pictureGeneration = -1;
let curvesWanted = '';
const queue = []; // actions waiting: {kind: 'slider', index, value, t0} | {kind: 'link', value}
let busy = false;
Object.defineProperty(page, 'pending', {get: () => queue.length + (busy ? 1 : 0)});

const $ = (id) => document.getElementById(id);

function showMessage(text, isError) {
  $('message').textContent = text;
  $('message').className = isError ? 'error' : '';
}

async function send(method, url, body) {
  const response = await fetch(url, {method, body, cache: 'no-store'});
  if (response.status === 413) throw new Error('the file is larger than the page accepts');
  if (!response.ok) {
    const json = await response.json().catch(() => ({}));
    throw new Error(json.error || `the server answered ${response.status}`);
  }
  return response;
}

async function call(method, url, body) {
  return (await send(method, url, body)).json();
}

// A frame: the state (JSON) and the filtered picture, as channel maps over
// the original, palette indices or RGBA. Returns the state; the picture goes
// to `filtered` and on the canvas.
async function callFrame(method, url) {
  const start = performance.now();
  const buffer = await (await send(method, url)).arrayBuffer();
  const received = performance.now();
  const words = new DataView(buffer);
  const jsonLength = words.getUint32(0, true);
  const state = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, jsonLength)));
  let at = 4 + jsonLength;
  const [width, height, bytesPerPixel, paletteCount] = [0, 1, 2, 3].map((i) => words.getUint32(at + 4 * i, true));
  at += 16;
  showState(state);
  if (original === null) {
    original = await fetchPicture('/api/original.rgba');
    if (original.generation !== state.picture.generation) throw new Error('the picture changed meanwhile: reload');
  }
  const out = filteredOfSize(width, height);
  if (bytesPerPixel === 4) {
    out.bytes.set(new Uint8Array(buffer, at, width * height * 4));
  } else if (bytesPerPixel === 0) {
    // Channel maps over the original: out[c] = map[c][original[c]], a
    // pixel at a time as one 32-bit word (little-endian: R in the low byte).
    const maps = new Uint8Array(buffer, at, 1024);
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
  page.lastFrameKind = bytesPerPixel;
  const decoded = performance.now();
  filtered = out.image;
  draw();
  page.stages.push({answer: received - start, decode: decoded - received, draw: performance.now() - decoded});
  return state;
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

// The filtered picture's ImageData, kept while the size stays, with its
// samples as bytes and as one 32-bit word per pixel.
function filteredOfSize(width, height) {
  if (filteredBuffer === null || filteredBuffer.image.width !== width || filteredBuffer.image.height !== height) {
    const image = new ImageData(width, height);
    filteredBuffer = {image, bytes: image.data, words: new Uint32Array(image.data.buffer, 0, width * height)};
  }
  return filteredBuffer;
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

function buildControls() {
  $('module-name').textContent = declaration.name;
  const form = $('sliders');
  declaration.sliders.forEach((slider, index) => {
    // A new group (levels, gamma1, gamma2, as the server lays them out) starts on a new line.
    if (index > 0 && slider.group !== declaration.sliders[index - 1].group) {
      form.appendChild(Object.assign(document.createElement('span'), {className: 'group'}));
    }
    const label = document.createElement('label');
    label.htmlFor = `slider-${index}`;
    label.textContent = slider.name;
    label.title = slider.option;
    const range = Object.assign(document.createElement('input'), {
      type: 'range', id: `slider-${index}`, min: slider.min, max: slider.max, step: 1, value: slider.default,
    });
    range.dataset.index = index;
    Object.assign(range.dataset, {group: slider.group, channel: slider.channel, key: slider.key});
    const number = Object.assign(document.createElement('input'), {
      type: 'number', id: `number-${index}`, min: slider.min, max: slider.max, step: 1, value: slider.default,
    });
    number.setAttribute('aria-label', slider.name);
    range.addEventListener('input', () => {
      number.value = range.value;
      requestMove(index, Number(range.value));
    });
    number.addEventListener('change', () => {
      const value = Number(number.value);
      if (!Number.isInteger(value) || value < slider.min || value > slider.max) {
        showMessage(`${slider.name}: ${number.value} is outside ${slider.min}..${slider.max}`, true);
        number.value = range.value;
        return;
      }
      range.value = value;
      requestMove(index, value);
    });
    form.append(label, range, number);
  });
  $('link-label').textContent = declaration.checkbox.label;
  $('link').addEventListener('change', () => enqueue({kind: 'link', value: $('link').checked}));
  $('split').addEventListener('input', draw);
  $('file').addEventListener('change', () => {
    if ($('file').files.length > 0) openFile($('file').files[0]);
    $('file').value = '';
  });
  $('chart').addEventListener('click', () => changePicture(() => call('POST', '/api/chart')));
  $('download').addEventListener('click', download);
  $('copy').addEventListener('click', () => navigator.clipboard.writeText($('command').textContent)
    .then(() => showMessage('command line copied'), () => showMessage('copying failed: select the line instead', true)));
  const drop = $('drop');
  for (const name of ['dragenter', 'dragover']) {
    drop.addEventListener(name, (event) => { event.preventDefault(); drop.classList.add('over'); });
  }
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer.files.length > 0) openFile(event.dataTransfer.files[0]);
  });
}

// A move replaces the waiting move of the same slider (the latest wins) and
// goes to the end of the queue, so moves run in the order of their latest
// values; never past a checkbox change, which changes what a move does.
function requestMove(index, value) {
  const move = {kind: 'slider', index, value, t0: performance.now()};
  for (let i = queue.length - 1; i >= 0 && queue[i].kind === 'slider'; --i) {
    if (queue[i].index === index) {
      queue.splice(i, 1);
      break;
    }
  }
  queue.push(move);
  pump();
}

function enqueue(action) {
  queue.push(action);
  pump();
}

async function pump() {
  if (busy || queue.length === 0) return;
  busy = true;
  const action = queue.shift();
  page.sent.push(action.kind === 'slider' ? `${action.index}=${action.value}` : `link=${action.value}`);
  try {
    await (action.kind === 'slider'
      ? callFrame('POST', `/api/slider?index=${action.index}&value=${action.value}`)
      : callFrame('POST', `/api/link?value=${action.value ? 1 : 0}`));
    await nextFrame();
    if (action.t0 !== undefined) page.latencies.push(performance.now() - action.t0);
    // The curves follow once the picture is up and no move is waiting, so
    // they never hold up the next picture.
    if (queue.length === 0 && $('curves').getAttribute('src') !== curvesWanted) $('curves').src = curvesWanted;
  } catch (error) {
    page.errors++;
    showMessage(error.message, true);
  } finally {
    page.completed++;
    busy = false;
    pump();
  }
}

function showState(state) {
  const waiting = new Set(queue.filter((a) => a.kind === 'slider').map((a) => a.index));
  state.sliders.forEach((value, index) => {
    if (waiting.has(index)) return; // a newer move of this slider is on its way
    $(`slider-${index}`).value = value;
    $(`number-${index}`).value = value;
  });
  if (!queue.some((a) => a.kind === 'link')) $('link').checked = state.link;
  $('settings').textContent = state.settings;
  $('command').textContent = state.command;
  $('picture-name').textContent = `${state.picture.name}, ${state.picture.width} × ${state.picture.height}`;
  curvesWanted = `/api/curves.png?generation=${state.generation}`;
  if (state.picture.generation !== pictureGeneration) {
    pictureGeneration = state.picture.generation;
    original = null;
  }
}

async function fetchPicture(url) {
  const response = await fetch(url, {cache: 'no-store'});
  if (!response.ok) throw new Error(`${url}: the server answered ${response.status}`);
  const width = Number(response.headers.get('X-Picture-Width'));
  const height = Number(response.headers.get('X-Picture-Height'));
  const pixels = new Uint8ClampedArray(await response.arrayBuffer());
  const image = new ImageData(pixels, width, height);
  image.words = new Uint32Array(pixels.buffer, 0, width * height);
  image.generation = Number(response.headers.get('X-Picture-Generation'));
  return image;
}

// The filtered picture, with the original over the left part up to the
// split (0: all filtered, 100: all original).
function draw() {
  if (!filtered) return;
  const canvas = $('picture');
  if (canvas.width !== filtered.width || canvas.height !== filtered.height) {
    canvas.width = filtered.width;
    canvas.height = filtered.height;
  }
  const context = canvas.getContext('2d');
  context.putImageData(filtered, 0, 0);
  const split = Math.round(filtered.width * Number($('split').value) / 100);
  if (original && split > 0 && original.width === filtered.width && original.height === filtered.height) {
    context.putImageData(original, 0, 0, 0, 0, split, original.height);
  }
  page.drawn++;
}

// The filtered PNG through the page, so that a refusal (a picture the PNG
// writer cannot write, a busy server) is shown as a message instead of
// being saved as the file.
async function download(event) {
  event.preventDefault();
  try {
    const response = await send('GET', $('download').getAttribute('href'));
    const name = /filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '');
    const link = Object.assign(document.createElement('a'), {
      href: URL.createObjectURL(await response.blob()), download: name ? name[1] : 'filtered.png',
    });
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  } catch (error) {
    page.errors++;
    showMessage(error.message, true);
  }
}

async function changePicture(post) {
  try {
    await post();
    const state = await callFrame('GET', '/api/frame');
    $('curves').src = curvesWanted;
    showMessage(`opened ${state.picture.name} (${state.picture.width} × ${state.picture.height})`);
  } catch (error) {
    page.errors++;
    showMessage(error.message, true);
  }
}

function openFile(file) {
  if (file.size > declaration.upload_limit) {
    showMessage(`${file.name}: larger than ${declaration.upload_limit / 1048576} MiB`, true);
    return;
  }
  changePicture(async () => call('POST', `/api/picture?name=${encodeURIComponent(file.name)}`,
    await file.arrayBuffer()));
}

async function start() {
  try {
    declaration = await call('GET', '/api/declaration');
    buildControls();
    await callFrame('GET', '/api/frame');
    $('curves').src = curvesWanted;
    page.ready = true;
    $('status').textContent = 'ready';
  } catch (error) {
    $('status').textContent = `failed: ${error.message}`;
  }
}

start();
