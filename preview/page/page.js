// The settings page of kestrune-preview. Its controls are built from the
// module's declaration (/api/declaration); every slider move goes to the
// server, which moves the slider in the module's record and answers with
// the sliders as the module left them; the filtered picture then comes back
// as raw RGBA and goes on the canvas as it is.
//
// Moves are coalesced: at most one request is in flight, and moves that
// arrive meanwhile collapse into the latest one, so the page never falls
// behind a dragged slider.
'use strict';

const page = {ready: false, drawn: 0, latencies: [], errors: 0}; // read by the browser test
window.kestrunePage = page;

let declaration = null;
let original = null; // ImageData
let filtered = null; // ImageData
let pictureGeneration = -1;
const queue = []; // actions waiting: {kind: 'slider', index, value, t0} | {kind: 'link', value}
let busy = false;

const $ = (id) => document.getElementById(id);

function showMessage(text, isError) {
  $('message').textContent = text;
  $('message').className = isError ? 'error' : '';
}

async function call(method, url, body) {
  const response = await fetch(url, {method, body, cache: 'no-store'});
  if (response.status === 413) throw new Error('the file is larger than the page accepts');
  const json = await response.json().catch(() => ({error: `the server answered ${response.status}`}));
  if (!response.ok) throw new Error(json.error || `the server answered ${response.status}`);
  return json;
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

function buildControls() {
  $('module-name').textContent = declaration.name;
  const form = $('sliders');
  declaration.sliders.forEach((slider, index) => {
    if (index > 0 && index % 3 === 0) form.appendChild(Object.assign(document.createElement('span'), {className: 'group'}));
    const label = document.createElement('label');
    label.htmlFor = `slider-${index}`;
    label.textContent = slider.name;
    label.title = slider.option;
    const range = Object.assign(document.createElement('input'), {
      type: 'range', id: `slider-${index}`, min: slider.min, max: slider.max, step: 1, value: slider.default,
    });
    range.dataset.index = index;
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

function requestMove(index, value) {
  const last = queue[queue.length - 1];
  const move = {kind: 'slider', index, value, t0: performance.now()};
  if (last && last.kind === 'slider' && last.index === index) queue[queue.length - 1] = move; // latest wins
  else queue.push(move);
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
  try {
    const state = action.kind === 'slider'
      ? await call('POST', `/api/slider?index=${action.index}&value=${action.value}`)
      : await call('POST', `/api/link?value=${action.value ? 1 : 0}`);
    showState(state);
    await loadFiltered();
    await nextFrame();
    if (action.t0 !== undefined) page.latencies.push(performance.now() - action.t0);
  } catch (error) {
    page.errors++;
    showMessage(error.message, true);
  } finally {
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
  $('curves').src = `/api/curves.png?generation=${state.generation}&link=${state.link}`;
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
  return new ImageData(pixels, width, height);
}

async function loadFiltered() {
  if (original === null) original = await fetchPicture('/api/original.rgba');
  filtered = await fetchPicture('/api/filtered.rgba');
  draw();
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

async function changePicture(send) {
  try {
    const state = await send();
    showState(state);
    await loadFiltered();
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
    showState(await call('GET', '/api/state'));
    await loadFiltered();
    page.ready = true;
    $('status').textContent = 'ready';
  } catch (error) {
    $('status').textContent = `failed: ${error.message}`;
  }
}

start();
