// The settings page: the module's sliders, the picture before and after,
// curves, palette, presets, undo, the copied lines, in English and
// Japanese. Its controls are built from the module's declaration: each
// slider's name as declared, its range, default, and its place in the
// layout (group, channel, key). Everything the filter computes comes from
// the engine the page starts with (startPage), one of two:
//   server-engine.js  kestrune-preview --serve: the loaded module, clips,
//                     their export and files on disk;
//   wasm-engine.js    the module's own code in WebAssembly, in this browser
//                     (kestrune-page.html, which needs no server).
// Each setting change is an action given to engine.frame(action), which
// answers with the state (sliders as the module left them, level curves,
// palette, copied lines, the values to type into the editor) and the
// filtered picture, which goes on the canvas as it is.
//
// Moves are coalesced: at most one action is on its way, and moves that
// arrive meanwhile collapse into the latest one, so the page never falls
// behind a dragged slider. Undo, redo, presets and the defaults give every
// setting at once (a 'settings' action).
import {texts} from './texts.js';

// Read by the browser test: completed actions, slider-move-to-screen times
// and their parts (ms), faults shown, the actions sent ("index=value",
// "link=true", "settings=v0,...,v8"), upload phases seen, the text copied,
// the name the last download was saved under, the exports started, the
// clip frame whose picture was drawn last.
const page = {
  ready: false, drawn: 0, completed: 0, latencies: [], stages: [], errors: 0, sent: [], uploadPhases: [], copied: '',
  exportsStarted: 0, drawnFrame: null,
};
window.kestrunePage = page;

let engine = null;

const languageKey = 'kestrune-preview.language';
const presetsKey = 'kestrune-preview.presets';
let language = 'en';

// The language: the one chosen on the page (remembered), else the first
// of the browser's languages the page has, else English.
function initialLanguage() {
  const chosen = localStorage.getItem(languageKey);
  if (chosen && texts[chosen]) return chosen;
  for (const tag of navigator.languages || [navigator.language]) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (texts[base]) return base;
  }
  return 'en';
}

function t(key, ...args) {
  const entry = texts[language][key] ?? texts.en[key];
  return typeof entry === 'function' ? entry(...args) : entry;
}

// --- state -----------------------------------------------------------------

let declaration = null;
let state = null; // the engine's last answer
let original = null; // ImageData
let filtered = null; // ImageData
// Actions waiting: {kind: 'slider', index, value, t0} | {kind: 'link', value}
// | {kind: 'settings', values, link, record} | {kind: 'seek', frame}
const queue = [];
let busy = false;
let serverLost = false;
Object.defineProperty(page, 'pending', {get: () => queue.length + (busy ? 1 : 0)});

const $ = (id) => document.getElementById(id);

// Each slider's controls and its scale of positions.
const controls = []; // {slider, range, number, steps}

// The message shown: kept as its text's key and arguments, so it follows a
// change of language; `source` is the field whose fault it reports, and it
// clears when that fault is fixed.
let message = null;

function showMessage(key, args = [], isError = false, source = null) {
  message = {key, args, isError, source};
  renderMessage();
}

function showError(error, source = null) {
  page.errors++;
  if (error && error.lost) return markLost();
  message = error && error.key ? {key: error.key, args: error.args ?? [], isError: true, source}
    : error && error.refusal ? {refusal: error.refusal, isError: true, source}
    : {text: error && error.message ? error.message : String(error), isError: true, source};
  renderMessage();
}

function clearMessage(source) {
  if (message && message.source === source) {
    message = null;
    renderMessage();
  }
}

function renderMessage() {
  const element = $('message');
  if (!message) {
    element.textContent = '';
    element.className = '';
    return;
  }
  element.textContent = message.key ? t(message.key, ...message.args)
    : message.refusal ? wordRefusal(message.refusal) : message.text;
  element.className = message.isError ? 'error' : '';
}

// A refusal of the server ({"error": code, ...parameters, "message"}) in
// the page's language, worded from its code and parameters; a code the page
// does not know keeps the server's English message.
function wordRefusal(refusal) {
  const words = texts[language].refusals[refusal.error] ?? texts.en.refusals[refusal.error];
  return words ? words({...refusal, label: sliderLabel(refusal)}) : (refusal.message ?? String(refusal.error));
}
page.wordRefusal = wordRefusal;

// A slider named in a refusal: its declared name, else its key.
function sliderLabel(params) {
  const slider = declaration && declaration.sliders[params.index];
  return slider ? slider.name : params.slider;
}

function setStatus(kind) {
  $('status').className = kind;
  $('status').dataset.text = kind;
  $('status').textContent = t(kind);
}

// --- the engine's answers ------------------------------------------------------

function markLost() {
  serverLost = true;
  setStatus('lost');
  message = {key: 'lostMessage', args: [], isError: true, source: 'server'};
  renderMessage();
}

function markFound() {
  if (!serverLost) return;
  serverLost = false;
  setStatus('ready');
  clearMessage('server');
}

// A server started again on this port: this tab's secret is an earlier
// run's, which the message explains.
function markRestarted(refusal) {
  if (message && message.refusal && message.refusal.error === 'no_secret') return;
  serverLost = true;
  setStatus('restarted');
  message = {refusal, isError: true, source: 'server'};
  renderMessage();
}

// The frame after `action` (or as it stands): the state shown, the
// filtered picture on the canvas. Returns the state.
async function callFrame(action) {
  const answer = await engine.frame(action);
  const decoded = performance.now();
  showState(answer.state);
  original = answer.original;
  page.lastFrameKind = answer.kind;
  // No picture when the step drawn ahead (drawStepAhead) is this one.
  if (!clipView.playing && answer.filtered) { // while playing, the playback frames are shown
    const out = answer.filtered;
    const resized = filtered === null || filtered.width !== out.width || filtered.height !== out.height;
    filtered = out;
    page.drawnFrame = answer.state.clip ? answer.state.clip.frame : null;
    if (resized) layoutView();
    draw();
  }
  page.stages.push({...answer.times, draw: performance.now() - decoded});
  return answer.state;
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

// --- sliders -------------------------------------------------------------------

// The group key of a slider ("levels" of "levels R").
const groupKey = (slider) => slider.key.split(' ')[0];

// The values a slider's positions stand for. The levels sliders give each
// value up to 31 a position of its own and then step by 4 from 32, by 8
// from 64, by 16 from 128 (each octave from 32 up in 8 steps), so the low
// levels, where one level more changes the picture most, get most of the
// track; the declared maximum is always a position. Other sliders: one
// position per value.
function sliderSteps(slider) {
  const steps = [];
  if (groupKey(slider) !== 'levels') {
    for (let v = slider.min; v <= slider.max; ++v) steps.push(v);
    return steps;
  }
  for (let v = slider.min; v < slider.max; v += v < 32 ? 1 : 2 ** (Math.floor(Math.log2(v)) - 3)) steps.push(v);
  steps.push(slider.max);
  return steps;
}

// Pixels per value of a fine (Shift-) drag.
const FINE_PIXELS = 4;

// The position showing `value`: the last step not above it.
function positionOf(steps, value) {
  let position = 0;
  while (position + 1 < steps.length && steps[position + 1] <= value) ++position;
  return position;
}

// For the browser test: the position of slider `index` that stands for
// `value`, or -1.
page.positionOf = (index, value) => controls[index].steps.indexOf(value);

function buildControls() {
  $('module-name').textContent = declaration.name;
  const form = $('sliders');
  declaration.sliders.forEach((slider, index) => {
    if (index > 0 && slider.group !== declaration.sliders[index - 1].group) {
      form.appendChild(Object.assign(document.createElement('span'), {className: 'group'}));
    }
    const steps = sliderSteps(slider);
    const label = document.createElement('label');
    label.htmlFor = `slider-${index}`;
    label.append(Object.assign(document.createElement('span'), {className: 'name', textContent: slider.name}),
      Object.assign(document.createElement('span'), {className: 'meaning'}));
    label.title = slider.option;
    const range = Object.assign(document.createElement('input'), {
      type: 'range', id: `slider-${index}`, min: 0, max: steps.length - 1, step: 1,
    });
    Object.assign(range.dataset, {group: slider.group, channel: slider.channel, key: slider.key});
    const number = Object.assign(document.createElement('input'), {
      type: 'number', id: `number-${index}`, min: slider.min, max: slider.max, step: 1, required: true,
    });
    number.setAttribute('inputmode', 'numeric');
    number.setAttribute('aria-label', slider.name);
    const control = {slider, range, number, steps, index};
    controls.push(control);
    setControl(control, slider.default);

    range.addEventListener('input', () => {
      const value = steps[Number(range.value)];
      showControlValue(control, value);
      requestMove(index, value, control.drag);
    });
    // The moves of one drag make one step of the settingsHistory. A drag
    // begun with Shift held is fine: the value follows the pointer at one
    // value per FINE_PIXELS pixels from where it began, whatever the
    // track's width and the scale's steps, so every value can be dragged to.
    range.addEventListener('pointerdown', (event) => {
      control.drag = `drag-${++dragCount}`;
      if (!event.shiftKey || event.button !== 0) return;
      event.preventDefault();
      range.focus();
      range.setPointerCapture(event.pointerId);
      control.fine = {x: event.clientX, value: Number(range.dataset.value)};
    });
    range.addEventListener('pointermove', (event) => {
      if (!control.fine) return;
      const value = Math.min(slider.max, Math.max(slider.min,
        control.fine.value + Math.round((event.clientX - control.fine.x) / FINE_PIXELS)));
      if (value === Number(range.dataset.value)) return;
      showControlValue(control, value);
      requestMove(index, value, control.drag);
    });
    const dragEnd = () => { control.drag = undefined; control.fine = undefined; };
    document.addEventListener('pointerup', dragEnd);
    document.addEventListener('pointercancel', dragEnd);
    range.addEventListener('keydown', (event) => {
      // Shift + arrow: exactly one value, whatever the scale's steps.
      const delta = {ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1}[event.key];
      if (!event.shiftKey || delta === undefined) return;
      event.preventDefault();
      moveTo(control, Number(range.dataset.value) + delta);
    });
    number.addEventListener('keydown', (event) => {
      const delta = {ArrowUp: 1, ArrowDown: -1, PageUp: 10, PageDown: -10}[event.key];
      if (event.key === 'Escape') {
        setControl(control, currentValue(index));
        clearMessage(number.id);
        return;
      }
      if (delta === undefined) return;
      event.preventDefault();
      const from = validValue(control, number.value) ?? Number(range.dataset.value);
      moveTo(control, from + delta * (event.shiftKey ? 10 : 1));
    });
    number.addEventListener('input', () => {
      // Typing is checked as it goes; a fixed fault clears its message.
      if (validValue(control, number.value) !== null) {
        number.removeAttribute('aria-invalid');
        clearMessage(number.id);
      }
    });
    number.addEventListener('change', () => {
      const value = validValue(control, number.value);
      if (value === null) {
        number.setAttribute('aria-invalid', 'true');
        showMessage('wholeNumber', [slider.name, slider.min, slider.max], true, number.id);
        return;
      }
      moveTo(control, value);
    });
    form.append(label, range, number);
  });
  renderSliderMeanings();
  $('link').addEventListener('change', () => enqueue({kind: 'link', value: $('link').checked}));
}

// Beside each declared name, what the slider does, where the page's
// language is not the declaration's (English: "R(階調) — red levels").
function renderSliderMeanings() {
  for (const control of controls) {
    const [group, channel] = control.slider.key.split(' ');
    const meaning = t('sliderMeaning', group, channel);
    control.range.parentNode.querySelector(`label[for="${control.range.id}"] .meaning`).textContent =
      meaning ? ` — ${meaning}` : '';
  }
  const linkMeaning = t('linkMeaning');
  $('link-meaning').textContent = linkMeaning ? ` — ${linkMeaning}` : '';
}

// A whole number inside the slider's range typed in `text`, else null.
function validValue(control, text) {
  if (!/^\s*[+-]?\d+\s*$/.test(text)) return null;
  const value = Number(text);
  return value >= control.slider.min && value <= control.slider.max ? value : null;
}

function moveTo(control, value) {
  const clamped = Math.min(control.slider.max, Math.max(control.slider.min, value));
  showControlValue(control, clamped);
  requestMove(control.index, clamped);
}

// The slider and the field at `value`.
function setControl(control, value) {
  showControlValue(control, value);
  control.number.value = value;
  control.number.removeAttribute('aria-invalid');
}

function showControlValue(control, value) {
  control.range.value = positionOf(control.steps, value);
  control.range.dataset.value = value;
  control.range.setAttribute('aria-valuetext', String(value));
  if (document.activeElement !== control.number || validValue(control, control.number.value) !== null) {
    control.number.value = value;
    control.number.removeAttribute('aria-invalid');
    clearMessage(control.number.id);
  }
}

function currentValue(index) {
  return state ? state.sliders[index] : declaration.sliders[index].default;
}

// --- actions ---------------------------------------------------------------

let dragCount = 0;
let changeCount = 0;

// A move of slider `index` to `value`; `source` names the drag it belongs
// to, if any (one history step). The move replaces the waiting move of the
// same slider (the latest wins) and goes to the end of the queue, so moves
// run in the order of their latest values; never past a checkbox change or
// restored settings, which change what a move does.
function requestMove(index, value, source = undefined) {
  // A message about the settings as a whole (defaults, a preset) no longer
  // holds once one moves.
  clearMessage('settings');
  const move = {kind: 'slider', index, value, t0: performance.now(), source: source ?? `change-${++changeCount}`};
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
  page.sent.push(action.kind === 'slider' ? `${action.index}=${action.value}`
    : action.kind === 'link' ? `link=${action.value}` : action.kind === 'seek' ? `seek=${action.frame}`
    : `settings=${action.values.join(',')}`);
  let retry = false;
  // A seek's frame comes unfiltered beside its answer, unless the page
  // fetched it ahead, and is drawn from it as soon as it is there, unless
  // the answer comes first.
  if (action.kind === 'seek' && state && state.clip) {
    if (engine.fetchAhead) engine.fetchAhead(state.clip.id, action.frame);
    drawStepAhead(action.frame).catch(() => {});
  }
  try {
    const answer = await callFrame(action);
    await nextFrame();
    if (action.kind === 'seek' && queue.length === 0) fetchClipAhead();
    if (action.t0 !== undefined) page.latencies.push(performance.now() - action.t0);
    // The curves and palette follow once the picture is up and no move is
    // waiting, so they never hold up the next picture.
    if (queue.length === 0) drawCurvesAndPalette();
    if (action.record !== false) recordHistory(answer, action.source ?? `change-${++changeCount}`);
    if (!serverLost && $('status').className === 'busy') setStatus('ready');
  } catch (error) {
    if (error.status === 503) {
      // The server is busy: the action goes again shortly unless a newer
      // move of the same slider replaced it meanwhile.
      setStatus('busy');
      const replaced = (action.kind === 'slider' && queue.some((a) => a.kind === 'slider' && a.index === action.index)) ||
        (action.kind === 'seek' && queue.some((a) => a.kind === 'seek'));
      if (!replaced) queue.unshift(action);
      retry = true;
    } else {
      showError(error);
      if (state) showState(state); // the controls as the server has them
    }
  } finally {
    page.completed++;
    busy = false;
    if (retry) setTimeout(pump, 150);
    else pump();
  }
}

function showState(next) {
  state = next;
  const waiting = new Set(queue.filter((a) => a.kind === 'slider').map((a) => a.index));
  controls.forEach((control) => {
    if (waiting.has(control.index)) return; // a newer move of this slider is on its way
    showControlValue(control, state.sliders[control.index]);
  });
  if (!queue.some((a) => a.kind === 'link' || a.kind === 'settings')) $('link').checked = state.link;
  showCommand($('command'), state.command);
  renderClip();
  renderStateTexts();
}

// Texts made from the state in the page's language.
function renderStateTexts() {
  if (!state) return;
  $('settings').textContent = describeSettings();
  const name = state.picture.chart ? t('chartName') : state.picture.name;
  $('picture-name').textContent = state.picture.width > 0
    ? t('pictureName', name, state.picture.width, state.picture.height) : t('noPicture');
  // Pixels the browser decoded (a JPEG, a clip's frame) may differ slightly
  // from the command line's decoder; the page says so beside the name.
  if (state.picture.decodedBy) $('picture-name').textContent += ` — ${t(`decodedBy_${state.picture.decodedBy}`)}`;
  showCommand($('ffmpeg'), state.ffmpeg);
  showCommand($('melt'), state.melt);
  showCommand($('gstreamer'), state.gstreamer);
  renderEditor();
}

// The values to type into the editor's settings window for the same
// result, in the editor's own words (the state's `editor`: each declared
// slider by its name and value, then the link box by its label, ticked or
// not).
function renderEditor() {
  const editor = state.editor;
  $('editor-values').hidden = !editor;
  if (!editor) return;
  const row = (name, value) => {
    const item = document.createElement('tr');
    item.append(Object.assign(document.createElement('th'), {textContent: name}),
      Object.assign(document.createElement('td'), {textContent: value}));
    return item;
  };
  $('editor').replaceChildren(...editor.sliders.map((s) => row(s.name, String(s.value))),
    row(editor.checkbox.name, t(editor.checkbox.checked ? 'ticked' : 'unticked')));
}

// A command in its box: its text as it is (what Copy copies), broken into
// lines only at its spaces and after each '|', ',' and '/' (<wbr>), so a
// long filter or path wraps between its parts, never inside a number or an
// option (each part is a span that does not wrap: a browser would break
// after a '-' too).
function showCommand(element, command) {
  // An engine that gives no such line (the page in the browser, before it
  // has one) leaves its box out.
  element.closest('.export').hidden = command === undefined;
  $('exports').hidden = state.command === undefined && state.ffmpeg === undefined;
  if (command === undefined || element.textContent === command) return;
  element.replaceChildren();
  command.split(/( +)/).forEach((word, i) => {
    if (i % 2 === 1) return element.append(word);
    for (const part of word.split(/(?<=[|,/])/)) {
      if (!part) continue;
      element.append(Object.assign(document.createElement('span'), {className: 'part', textContent: part}),
        document.createElement('wbr'));
    }
  });
}

function describeSettings() {
  const groups = [];
  declaration.sliders.forEach((slider, index) => {
    const key = groupKey(slider);
    let group = groups.find((g) => g.key === key);
    if (!group) groups.push(group = {key, values: []});
    group.values.push(state.sliders[index]);
  });
  const names = t('groups');
  const parts = groups.map((g) => `${names[g.key] ?? g.key} ${g.values.join(',')}`);
  // The palette as the server counts it (preview/common/settings_text.h).
  const palette = state.palette;
  let text = parts.join('  ');
  if (!palette) return text;
  text += `  ${t('paletteWord')} ${t('paletteSize', palette.colours, palette.levels)}`;
  if (palette.reached_colours !== palette.colours) {
    text += t('reaches', palette.reached_colours, palette.reached_levels.map((l) => l.length));
  }
  return text;
}

// --- history ---------------------------------------------------------------

// Settings as the server confirmed them: {values, link}. The moves of one
// drag make one step; every other change is a step of its own.
const settingsHistory = {entries: [], at: -1, lastSource: null};

function snapshot(s) {
  return {values: s.sliders.slice(), link: s.link};
}

function sameSettings(a, b) {
  return a.link === b.link && a.values.every((v, i) => v === b.values[i]);
}

function recordHistory(answer, source) {
  const entry = snapshot(answer);
  if (settingsHistory.at >= 0 && sameSettings(entry, settingsHistory.entries[settingsHistory.at])) return;
  const merge = settingsHistory.at > 0 && source === settingsHistory.lastSource && source.startsWith('drag-') &&
    settingsHistory.at === settingsHistory.entries.length - 1;
  if (merge) {
    settingsHistory.entries[settingsHistory.at] = entry;
  } else {
    settingsHistory.entries.length = settingsHistory.at + 1;
    settingsHistory.entries.push(entry);
    settingsHistory.at++;
  }
  settingsHistory.lastSource = source;
  updateHistoryButtons();
}

function updateHistoryButtons() {
  $('undo').disabled = settingsHistory.at <= 0;
  $('redo').disabled = settingsHistory.at >= settingsHistory.entries.length - 1;
}

function restore(entry) {
  // Settings restored replace every move still waiting.
  queue.length = 0;
  enqueue({kind: 'settings', values: entry.values, link: entry.link, record: false});
}

function undo() {
  // A field's text not yet sent goes back to the value it shows.
  controls.forEach((control) => setControl(control, currentValue(control.index)));
  if (settingsHistory.at <= 0) return showMessage('nothingToUndo');
  clearMessage('settings');
  settingsHistory.at--;
  settingsHistory.lastSource = null;
  updateHistoryButtons();
  restore(settingsHistory.entries[settingsHistory.at]);
}

function redo() {
  controls.forEach((control) => setControl(control, currentValue(control.index)));
  if (settingsHistory.at >= settingsHistory.entries.length - 1) return showMessage('nothingToRedo');
  clearMessage('settings');
  settingsHistory.at++;
  settingsHistory.lastSource = null;
  updateHistoryButtons();
  restore(settingsHistory.entries[settingsHistory.at]);
}

function applySettings(values, link) {
  queue.length = 0;
  settingsHistory.lastSource = null;
  enqueue({kind: 'settings', values, link});
}

// --- presets ---------------------------------------------------------------

function loadPresets() {
  try {
    const presets = JSON.parse(localStorage.getItem(presetsKey) || '{}');
    return presets && typeof presets === 'object' ? presets : {};
  } catch (error) {
    return {};
  }
}

function savePresets(presets) {
  localStorage.setItem(presetsKey, JSON.stringify(presets));
  renderPresets();
}

function renderPresets(selected) {
  const list = $('preset-list');
  const names = Object.keys(loadPresets()).sort((a, b) => a.localeCompare(b));
  const keep = selected ?? list.value;
  list.replaceChildren(...(names.length ? names : ['']).map((name) =>
    Object.assign(document.createElement('option'), {value: name, textContent: name || t('noPresets')})));
  if (names.includes(keep)) list.value = keep;
  $('preset-load').disabled = $('preset-delete').disabled = names.length === 0;
}

function presetFits(preset) {
  return preset && Array.isArray(preset.values) && preset.values.length === declaration.sliders.length &&
    preset.values.every((v, i) => Number.isInteger(v) && v >= declaration.sliders[i].min && v <= declaration.sliders[i].max);
}

function bindPresets() {
  $('preset-save').addEventListener('click', () => {
    const name = $('preset-name').value.trim();
    if (!name) return showMessage('presetNameNeeded', [], true, 'preset-name');
    const presets = loadPresets();
    presets[name] = snapshot(state);
    savePresets(presets);
    renderPresets(name);
    showMessage('presetSaved', [name]);
  });
  $('preset-name').addEventListener('input', () => clearMessage('preset-name'));
  $('preset-name').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') $('preset-save').click();
  });
  $('preset-load').addEventListener('click', () => {
    const name = $('preset-list').value;
    const preset = loadPresets()[name];
    if (!presetFits(preset)) return showMessage('presetUnusable', [name], true);
    applySettings(preset.values, Boolean(preset.link));
    showMessage('presetLoaded', [name], false, 'settings');
  });
  $('preset-delete').addEventListener('click', () => {
    const name = $('preset-list').value;
    const presets = loadPresets();
    delete presets[name];
    savePresets(presets);
    showMessage('presetDeleted', [name]);
  });
  renderPresets();
}

// --- curves and palette ------------------------------------------------------

const svgNamespace = 'http://www.w3.org/2000/svg';

function svg(name, attributes, text) {
  const element = document.createElementNS(svgNamespace, name);
  // A style goes through the CSSOM: the in-browser page's policy refuses
  // style attributes, not styles set by its own script.
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'style') element.style.cssText = value;
    else element.setAttribute(key, value);
  }
  if (text !== undefined) element.textContent = text;
  return element;
}

// The curves as vector strokes on a 256 x 256 plot (input across, output
// up), so they are sharp at any size and pixel ratio. Each channel is a
// staircase: a step one input level wide at its output, risers between.
// The strokes are added with `screen`, so where curves coincide their
// colours add up: R+G yellow, R+B magenta, G+B cyan, all three white.
function drawCurves() {
  const plot = $('curves');
  const y = (level) => 255.5 - level;
  const parts = [svg('rect', {x: 0, y: 0, width: 256, height: 256, fill: '#000'})];
  for (let v = 0; v <= 256; v += 32) {
    const at = Math.min(v, 256);
    parts.push(svg('path', {d: `M${at} 0V256M0 ${256 - at}H256`, stroke: '#333', 'vector-effect': 'non-scaling-stroke'}));
  }
  const colours = ['#ff0000', '#00ff00', '#4d4dff'];
  const strokes = svg('g', {style: 'isolation: isolate'});
  state.curves.forEach((curve, c) => {
    let d = `M0 ${y(curve[0])}`;
    for (let v = 0; v < 256; ++v) {
      if (v > 0 && curve[v] !== curve[v - 1]) d += `V${y(curve[v])}`;
      d += `H${v + 1}`;
    }
    strokes.appendChild(svg('path', {d, fill: 'none', stroke: colours[c], 'stroke-width': 2,
      'vector-effect': 'non-scaling-stroke', style: 'mix-blend-mode: screen'}));
  });
  parts.push(strokes);
  for (const v of [0, 64, 128, 192, 255]) {
    parts.push(svg('text', {x: v + 0.5, y: 270, 'text-anchor': 'middle', fill: '#aaa', 'font-size': 11}, String(v)));
    parts.push(svg('text', {x: -4, y: y(v) + 4, 'text-anchor': 'end', fill: '#aaa', 'font-size': 11}, String(v)));
  }
  parts.push(svg('text', {x: 256, y: 283, 'text-anchor': 'end', fill: '#ccc', 'font-size': 11}, `${t('input')} →`));
  parts.push(svg('text', {x: -34, y: 256, 'text-anchor': 'start', fill: '#ccc', 'font-size': 11,
    transform: 'rotate(-90 -34 256)'}, `${t('output')} →`));
  plot.replaceChildren(...parts);
  plot.setAttribute('aria-label', t('curvesAlt', describeSettings()));
}

// The curves and the palette of the state, drawn again only when its
// curves or the language changed.
let curvesDrawn = '';
function drawCurvesAndPalette(always = false) {
  const drawn = `${language} ${state.curves.join(';')}`;
  if (drawn === curvesDrawn && !always) return;
  curvesDrawn = drawn;
  drawCurves();
  drawPalette();
}

function renderLegend() {
  $('curves-legend').replaceChildren(...t('legend').map(([colour, text]) => {
    const item = document.createElement('li');
    const swatch = document.createElement('i');
    swatch.style.background = colour;
    item.append(swatch, text);
    return item;
  }));
}

const paletteShownAtMost = 512;

// The colours 8-bit input reaches: each channel's levels, and every colour
// they make when there are few enough to show one by one.
function drawPalette() {
  $('palette-section').hidden = !state.palette;
  if (!state.palette) return;
  const levels = state.palette.reached_levels;
  const count = state.palette.reached_colours;
  $('palette-size').textContent = `${t('paletteShown')} ${t('paletteSize', count, levels.map((l) => l.length))}`;
  const swatch = (r, g, b) => {
    const element = document.createElement('span');
    element.className = 'swatch';
    element.style.background = `rgb(${r},${g},${b})`;
    element.title = `${r}, ${g}, ${b}`;
    return element;
  };
  const channelRows = levels.map((values, c) => {
    const row = document.createElement('div');
    const name = Object.assign(document.createElement('b'), {textContent: 'RGB'[c]});
    row.append(name, ...values.map((v) => swatch(c === 0 ? v : 0, c === 1 ? v : 0, c === 2 ? v : 0)));
    return row;
  });
  $('palette-channels').replaceChildren(...channelRows);
  const palette = $('palette');
  if (count > paletteShownAtMost) {
    palette.replaceChildren(Object.assign(document.createElement('p'), {className: 'note', textContent: t('paletteTooMany', count)}));
    return;
  }
  const swatches = [];
  for (const r of levels[0]) for (const g of levels[1]) for (const b of levels[2]) swatches.push(swatch(r, g, b));
  palette.replaceChildren(...swatches);
}

// --- the picture: fit or 100 %, pan, split ---------------------------------

const view = {mode: 'fit', scale: 1, left: 0, top: 0, panX: 0, panY: 0, split: 0.5};

// The most height the picture's box takes: the window less what is above
// the box (header, toolbar) and the name line below it where the picture
// stays in view beside the settings; a share of the window on phones.
function viewHeightLimit() {
  // One column: the picture stays on screen above the settings, so it takes
  // at most 40% of the height.
  if (oneColumn()) return Math.max(120, Math.round(window.innerHeight * 0.4));
  const above = $('viewport').getBoundingClientRect().top + window.scrollY;
  const below = $('picture-name').offsetHeight + $('clip').offsetHeight + 24;
  return Math.max(160, window.innerHeight - above - below - 8);
}

// Whether the page is one column (page.css: below 760 px).
function oneColumn() {
  return !window.matchMedia('(min-width: 760px)').matches;
}

function layoutView() {
  if (!filtered) return;
  const box = $('viewport');
  // One column: the picture section sticks with its toolbar above the top
  // of the screen, so the before/after tags and the picture stay in view.
  $('view').style.top = oneColumn()
    ? `${-Math.round(document.querySelector('#view .tags').getBoundingClientRect().top -
      $('view').getBoundingClientRect().top)}px` : '';
  const canvas = $('picture');
  const width = box.clientWidth;
  const limit = viewHeightLimit();
  const ratio = window.devicePixelRatio || 1;
  const [w, h] = [filtered.width, filtered.height];
  if (view.mode === 'fit') {
    view.scale = Math.min(width / w, limit / h);
    box.style.height = `${Math.ceil(h * view.scale)}px`;
  } else {
    view.scale = 1 / ratio; // one picture pixel per device pixel
    box.style.height = `${Math.min(limit, Math.ceil(h * view.scale))}px`;
  }
  const shownW = w * view.scale;
  const shownH = h * view.scale;
  const boxH = box.clientHeight;
  const clampPan = (pan, shown, room) => shown <= room ? (room - shown) / 2 : Math.min(0, Math.max(room - shown, pan));
  view.left = clampPan(view.panX, shownW, width);
  view.top = clampPan(view.panY, shownH, boxH);
  view.panX = view.left;
  view.panY = view.top;
  Object.assign(canvas.style, {width: `${shownW}px`, height: `${shownH}px`, left: `${view.left}px`, top: `${view.top}px`});
  canvas.classList.toggle('pixels', view.scale * ratio >= 1);
  box.classList.toggle('panning', view.mode !== 'fit');
  $('fit').setAttribute('aria-pressed', String(view.mode === 'fit'));
  $('actual').setAttribute('aria-pressed', String(view.mode !== 'fit'));
  placeSplitLine();
}

function placeSplitLine() {
  if (!filtered) return;
  const x = view.left + view.split * filtered.width * view.scale;
  $('split-line').style.left = `${Math.max(0, Math.min($('viewport').clientWidth, x))}px`;
  const handle = $('split-handle');
  const percent = Math.round(view.split * 100);
  handle.setAttribute('aria-valuenow', String(percent));
  handle.setAttribute('aria-valuetext', `${t('before')} ${percent}% / ${t('after')} ${100 - percent}%`);
}

function setSplit(fraction) {
  view.split = Math.min(1, Math.max(0, fraction));
  placeSplitLine();
  draw();
}
page.setSplit = setSplit;

// The filtered picture, with the original over the left part up to the
// split (0: all filtered, 1: all original).
function draw() {
  if (!filtered) return;
  page.filteredImage = filtered;
  const canvas = $('picture');
  if (canvas.width !== filtered.width || canvas.height !== filtered.height) {
    canvas.width = filtered.width;
    canvas.height = filtered.height;
  }
  const context = canvas.getContext('2d');
  context.putImageData(filtered, 0, 0);
  const split = Math.round(filtered.width * view.split);
  if (original && split > 0 && !clipView.playing && original.width === filtered.width && original.height === filtered.height) {
    context.putImageData(original, 0, 0, 0, 0, split, original.height);
  }
  page.drawn++;
}

function bindView() {
  const box = $('viewport');
  let drag = null;
  box.addEventListener('pointerdown', (event) => {
    if (!filtered || event.button !== 0) return;
    const rect = box.getBoundingClientRect();
    const lineX = view.left + view.split * filtered.width * view.scale;
    const x = event.clientX - rect.left;
    const onLine = view.mode === 'fit' || Math.abs(x - lineX) <= 16 || event.target === $('split-handle');
    drag = onLine ? {kind: 'split'} : {kind: 'pan', x: event.clientX, y: event.clientY, panX: view.panX, panY: view.panY};
    box.setPointerCapture(event.pointerId);
    if (onLine) setSplit((x - view.left) / (filtered.width * view.scale));
    event.preventDefault();
  });
  box.addEventListener('pointermove', (event) => {
    if (!drag) return;
    if (drag.kind === 'split') {
      const rect = box.getBoundingClientRect();
      setSplit((event.clientX - rect.left - view.left) / (filtered.width * view.scale));
    } else {
      view.panX = drag.panX + event.clientX - drag.x;
      view.panY = drag.panY + event.clientY - drag.y;
      layoutView();
    }
  });
  const end = () => { drag = null; };
  box.addEventListener('pointerup', end);
  box.addEventListener('pointercancel', end);
  $('split-handle').addEventListener('keydown', (event) => {
    const delta = {ArrowLeft: -0.02, ArrowRight: 0.02, Home: -1, End: 1}[event.key];
    if (delta === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    setSplit(view.split + delta * (event.shiftKey ? 0.25 : 1));
  });
  box.addEventListener('keydown', (event) => {
    if (event.target !== box || view.mode === 'fit') return;
    const step = event.shiftKey ? 200 : 40;
    const delta = {ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step]}[event.key];
    if (!delta) return;
    event.preventDefault();
    view.panX += delta[0];
    view.panY += delta[1];
    layoutView();
  });
  $('fit').addEventListener('click', () => { view.mode = 'fit'; layoutView(); });
  $('actual').addEventListener('click', () => {
    if (view.mode !== 'fit' || !filtered) return;
    // 100 % around the picture's middle.
    view.mode = 'actual';
    const ratio = window.devicePixelRatio || 1;
    view.panX = (box.clientWidth - filtered.width / ratio) / 2;
    view.panY = (viewHeightLimit() - filtered.height / ratio) / 2;
    layoutView();
  });
  // Laid out again when the column's width changes, a frame later: the
  // layout changes the box's height, which must not feed back in the same
  // frame.
  let width = -1;
  new ResizeObserver((entries) => {
    const next = entries[0].contentRect.width;
    if (next === width) return;
    width = next;
    requestAnimationFrame(layoutView);
  }).observe($('view'));
  window.addEventListener('resize', layoutView);
}

// --- opening pictures ------------------------------------------------------------

function showProgress(phase, fraction, text) {
  $('progress').hidden = phase === null;
  if (phase === null) return;
  if (page.uploadPhases[page.uploadPhases.length - 1] !== phase) page.uploadPhases.push(phase);
  const bar = $('progress-bar');
  if (fraction === null) bar.removeAttribute('value');
  else bar.value = fraction;
  $('progress-text').textContent = text;
}

// The filtered PNG, saved under the name the engine gives; a refusal (a
// picture the PNG writer cannot write, a busy server) is shown as a message
// instead of being saved as the file.
async function download(event) {
  event.preventDefault();
  try {
    const {blob, name} = await engine.filteredPng();
    const link = Object.assign(document.createElement('a'), {href: URL.createObjectURL(blob), download: name});
    page.downloaded = link.download;
    page.savedBlob = blob;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  } catch (error) {
    showError(error);
  }
}

// The progress of a file being opened: its upload (or reading), then
// "decoding" until it is on screen.
function fileProgress(phase, loaded, total) {
  if (phase !== 'upload') return showProgress('decoding', null, t('decoding'));
  const megabytes = (bytes) => (bytes / 1e6).toFixed(1);
  showProgress('upload', total > 0 ? loaded / total : 0, t('uploading', total > 0 ? Math.floor(100 * loaded / total) : 0,
    megabytes(loaded), megabytes(total)));
}

async function changePicture(post) {
  try {
    await post();
    showProgress('decoding', null, t('decoding'));
    pause(false);
    const answer = await callFrame();
    drawCurvesAndPalette();
    const name = answer.picture.chart ? t('chartName') : answer.picture.name;
    if (answer.clip) {
      showMessage('openedClip', [name, answer.picture.width, answer.picture.height, answer.clip.frames], false, 'picture');
    } else {
      showMessage('opened', [name, answer.picture.width, answer.picture.height], false, 'picture');
    }
  } catch (error) {
    showError(error, 'picture');
  } finally {
    showProgress(null);
  }
}

function openFile(file) {
  if (engine.uploadLimit !== undefined && file.size > engine.uploadLimit) {
    showMessage('tooLarge', [file.name, engine.uploadLimit / 1048576], true, 'picture');
    return;
  }
  changePicture(() => engine.open(file, isVideoFile(file), fileProgress));
}

// A video by its type, or by a video container's name when the browser
// gives no type.
function isVideoFile(file) {
  return file.type.startsWith('video/') ||
    /\.(mp4|m4v|mkv|mov|webm|avi|mpg|mpeg|ts|m2ts|mts|nut|ogv|flv|wmv|3gp)$/i.test(file.name);
}

function bindOpening() {
  $('open').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', () => {
    if ($('file').files.length > 0) openFile($('file').files[0]);
    $('file').value = '';
  });
  $('chart').addEventListener('click', () => changePicture(() => engine.chart()));
  $('download').addEventListener('click', download);
  // A file dropped anywhere on the page opens.
  let depth = 0;
  const overlay = $('drop-overlay');
  const carriesFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  document.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth++;
    overlay.hidden = false;
  });
  document.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) overlay.hidden = true;
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    if (event.dataTransfer && event.dataTransfer.files.length > 0) openFile(event.dataTransfer.files[0]);
  });
}

// --- clips: timeline, steps, playback, export --------------------------------

// The clip's view: the frame last asked for (the timeline shows it), and
// playback. While playing, the page asks for reduced-size filtered frames
// one at a time and shows each at its time from the start of playing,
// skipping the frames whose time has passed; pausing asks for the frame
// shown at full size, which the server makes the picture again.
const clipView = {target: 0, playing: false, run: 0, shown: -1, backwards: false};
const playbackMost = {width: 960, height: 540};
// Playback's frames shown and skipped, and the numbers of those shown in
// the latest run, in order.
page.playback = {shown: 0, skipped: 0, frames: []};

// A step drawn before the server's answer, where the engine holds the
// frame's unfiltered pixels (fetched ahead: engine.stepAhead) and the
// answer before was channel maps (they held for every pixel of the frame
// before, with these settings) and nothing else waits: the frame through
// the maps of the curves the page holds. The answer, the maps checked on
// every pixel of this frame, then shows its own picture unless it is this
// one.
async function drawStepAhead(frame) {
  const clip = state && state.clip;
  if (!engine.stepAhead || !clip || clipView.playing || page.lastFrameKind !== 0 || queue.length > 0) return;
  const ahead = await engine.stepAhead(clip.id, frame, state);
  if (!ahead || queue.length > 0 || clipView.playing) return;
  original = ahead.original;
  filtered = ahead.filtered;
  page.drawnFrame = frame;
  draw();
}

// The frame a step from the one shown will reach (the one before once the
// page steps back), fetched while the page waits for the key.
function fetchClipAhead() {
  const clip = state && state.clip;
  if (!engine.fetchAhead || !clip || clipView.playing) return;
  const frame = clip.frame + (clipView.backwards ? -1 : 1);
  if (frame >= 0 && frame < clip.frames) engine.fetchAhead(clip.id, frame);
}

// Seconds as m:ss.mmm.
function clockText(seconds) {
  const whole = Math.max(0, seconds);
  const minutes = Math.floor(whole / 60);
  return `${minutes}:${(whole - minutes * 60).toFixed(3).padStart(6, '0')}`;
}

function renderClip() {
  const clip = state && state.clip;
  $('clip').hidden = !clip;
  if (!clip) return;
  const timeline = $('timeline');
  timeline.max = clip.frames - 1;
  const seeking = queue.some((a) => a.kind === 'seek');
  if (!clipView.playing && !seeking) {
    clipView.target = clip.frame;
    showClipPosition(clip.frame, clip.time);
  }
  $('play').textContent = t(clipView.playing ? 'pause' : 'play');
  $('play').setAttribute('aria-pressed', String(clipView.playing));
}

// The timeline and the frame number and time at `frame` (its time in
// seconds when known; an estimate from the rate otherwise).
function showClipPosition(frame, time) {
  const clip = state.clip;
  const timeline = $('timeline');
  timeline.value = frame;
  const seconds = time ?? (clip.fps > 0 ? frame / clip.fps : 0);
  const text = t('clipPosition', frame, clip.frames - 1, clockText(seconds), clockText(clip.duration));
  timeline.setAttribute('aria-valuetext', text);
  $('clip-position').textContent = text;
}

// A seek to `frame` (clamped to the clip): replaces a seek still waiting.
function requestSeek(frame) {
  if (!state || !state.clip) return;
  const target = Math.min(state.clip.frames - 1, Math.max(0, Math.round(frame)));
  // One frame back makes the next frame fetched ahead the one before.
  if (target !== clipView.target) clipView.backwards = target === clipView.target - 1;
  clipView.target = target;
  showClipPosition(target);
  for (let i = queue.length - 1; i >= 0; --i) if (queue[i].kind === 'seek') queue.splice(i, 1);
  queue.push({kind: 'seek', frame: target, record: false});
  pump();
}
page.seek = requestSeek;

// The step a key makes on the clip, in frames ('home'/'end' for the ends),
// or undefined.
function clipStep(event) {
  const second = Math.max(1, Math.round(state.clip.fps || 10));
  const arrows = {ArrowLeft: -1, ArrowRight: 1, ArrowDown: -1, ArrowUp: 1};
  if (event.key in arrows) return arrows[event.key] * (event.shiftKey ? second : 1);
  return {',': -1, '.': 1, PageUp: second, PageDown: -second, Home: 'home', End: 'end'}[event.key];
}

function stepClip(step) {
  pause(false);
  if (step === 'home') return requestSeek(0);
  if (step === 'end') return requestSeek(state.clip.frames - 1);
  requestSeek(clipView.target + step);
}

function fitsPlayback() {
  const ratio = window.devicePixelRatio || 1;
  const box = $('viewport');
  return {
    width: Math.max(16, Math.min(playbackMost.width, Math.round(box.clientWidth * ratio))),
    height: Math.max(16, Math.min(playbackMost.height, Math.round(viewHeightLimit() * ratio))),
  };
}

// The frame after the one on its way is asked for as soon as that one
// arrives, so the server decodes and sends it while the page waits to show
// the one before.
async function play() {
  if (!state || !state.clip || clipView.playing) return;
  const run = ++clipView.run;
  clipView.playing = true;
  renderClip();
  const clip = state.clip;
  const fps = clip.fps > 0 ? clip.fps : 25;
  const last = clip.frames - 1;
  let first = null; // {frame, at}: the first frame shown and when
  const box = fitsPlayback();
  const playing = () => clipView.playing && run === clipView.run;
  const ask = (frame) => {
    const answer = engine.playbackFrame(frame, box);
    answer.catch(() => {}); // a frame still on its way when playing stops
    return {frame, answer};
  };
  page.playback.frames = [];
  let asked = ask(clipView.target >= last ? 0 : clipView.target);
  try {
    while (playing() && asked !== null) {
      const frame = asked.frame;
      const {json, image} = await asked.answer;
      if (!playing()) break;
      // The next frame, or the one due now when the page is behind.
      const due = first ? first.frame + Math.floor((performance.now() - first.at) * fps / 1000) : frame;
      const next = Math.min(last, Math.max(frame + 1, due));
      page.playback.skipped += next > frame ? next - frame - 1 : 0;
      asked = frame < last ? ask(next) : null;
      if (first) {
        const wait = first.at + (frame - first.frame) * 1000 / fps - performance.now();
        if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
        if (!playing()) break;
      } else {
        first = {frame, at: performance.now()};
      }
      const resized = filtered === null || filtered.width !== image.width || filtered.height !== image.height;
      filtered = image;
      if (resized) layoutView();
      page.drawnFrame = frame;
      draw();
      clipView.shown = frame;
      clipView.target = frame;
      showClipPosition(frame, json.time);
      page.playback.shown++;
      page.playback.frames.push(frame);
    }
  } catch (error) {
    showError(error);
  }
  if (run === clipView.run) pause();
}

// Ends playback; with `show`, the frame last shown comes at full size.
function pause(show = true) {
  if (!clipView.playing) return;
  clipView.playing = false;
  clipView.run++;
  renderClip();
  if (show && state && state.clip) requestSeek(clipView.shown >= 0 ? clipView.shown : clipView.target);
}

function togglePlay() {
  if (clipView.playing) pause();
  else play();
}

// The export: started with the settings as they stand, watched until it
// ends; when done, its file can be downloaded.
let exportWatch = null;

function showExport(answer) {
  page.exportState = answer;
  const running = answer.status === 'running';
  $('export').disabled = running;
  $('export-cancel').hidden = !running;
  const bar = $('export-bar');
  bar.hidden = !running;
  if (running && answer.expected > 0) bar.value = Math.min(1, answer.frames / answer.expected);
  else bar.removeAttribute('value');
  const link = $('export-download');
  link.hidden = answer.status !== 'done';
  if (answer.status === 'done') {
    link.download = answer.name;
    link.textContent = t('downloadExport', answer.name);
  }
  const text = {
    running: () => answer.frames > 0 ? t('exporting', answer.frames, answer.expected) : t('exportStarting'),
    done: () => t('exported', answer.name),
    cancelled: () => t('exportCancelled'),
    failed: () => t('exportFailed', answer.failure ? wordRefusal(answer.failure) : answer.error),
  }[answer.status];
  $('export-text').textContent = text ? text() : '';
  $('export-text').className = answer.status === 'failed' ? 'error' : '';
  if (running && exportWatch === null) exportWatch = setTimeout(watchExport, 200);
}

async function watchExport() {
  try {
    const answer = await engine.exportState();
    exportWatch = null;
    showExport(answer);
  } catch (error) {
    exportWatch = null;
    showError(error);
  }
}

async function startExport() {
  try {
    const answer = await engine.startExport();
    // Counted with the answer shown: every export state after it is this
    // export's.
    page.exportsStarted++;
    showExport(answer);
  } catch (error) {
    showError(error);
  }
}

async function cancelExport() {
  try {
    showExport(await engine.cancelExport());
  } catch (error) {
    showError(error);
  }
}

function bindClip() {
  const timeline = $('timeline');
  timeline.addEventListener('input', () => {
    pause(false);
    requestSeek(Number(timeline.value));
  });
  timeline.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const step = clipStep(event);
    if (step === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    stepClip(step);
  });
  // Elsewhere: the arrows on the picture (fit: nothing to pan) and where
  // no control takes them; , . and Space wherever no field takes typing.
  document.addEventListener('keydown', (event) => {
    if (!state || !state.clip || event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
    const target = event.target;
    const typing = target instanceof HTMLInputElement || target instanceof HTMLSelectElement ||
      target instanceof HTMLTextAreaElement;
    if (typing) return;
    if (event.key === ' ' && !(target instanceof HTMLButtonElement) && !(target instanceof HTMLAnchorElement)) {
      event.preventDefault();
      togglePlay();
      return;
    }
    const step = clipStep(event);
    if (step === undefined) return;
    const free = target === document.body || target === document.documentElement ||
      (target === $('viewport') && view.mode === 'fit');
    if (!free && event.key !== ',' && event.key !== '.') return;
    event.preventDefault();
    stepClip(step);
  });
  $('play').addEventListener('click', togglePlay);
  $('export').addEventListener('click', startExport);
  $('export-cancel').addEventListener('click', cancelExport);
  $('export-download').addEventListener('click', () => { page.exportDownloaded = $('export-download').download; });
}

// --- copying, keys, language ----------------------------------------------------

async function copyText(text) {
  page.copied = text;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    // Without clipboard permission (or focus): the older way, through a
    // selected text area.
    const area = Object.assign(document.createElement('textarea'), {value: text});
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const done = document.execCommand('copy');
    area.remove();
    return done;
  }
}

function bindCopying() {
  for (const button of document.querySelectorAll('button.copy')) {
    button.addEventListener('click', async () => {
      const what = button.parentElement.querySelector('.tool').textContent;
      const done = await copyText($(button.dataset.copy).textContent);
      if (done) showMessage('copied', [what]);
      else showMessage('copyFailed', [], true);
      button.focus();
    });
  }
}

// Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z act on the filter's settings wherever
// the focus is (a number field's own text undo would leave the field, the
// slider and the filter apart); only the preset name keeps its text undo.
function bindKeys() {
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.target === $('preset-name')) return;
    const key = event.key.toLowerCase();
    const isUndo = key === 'z' && !event.shiftKey;
    const isRedo = key === 'y' || (key === 'z' && event.shiftKey);
    if (!isUndo && !isRedo) return;
    event.preventDefault();
    event.stopPropagation();
    if (isUndo) undo();
    else redo();
  }, true);
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('reset').addEventListener('click', () => {
    applySettings(declaration.sliders.map((s) => s.default), declaration.checkbox.default);
    showMessage('defaultsRestored', [], false, 'settings');
  });
}

function applyLanguage() {
  document.documentElement.lang = language;
  $('language').value = language;
  for (const element of document.querySelectorAll('[data-text]')) element.textContent = t(element.dataset.text);
  for (const element of document.querySelectorAll('[data-label]')) element.setAttribute('aria-label', t(element.dataset.label));
  for (const element of document.querySelectorAll('[data-placeholder]')) element.placeholder = t(element.dataset.placeholder);
  $('help-text').innerHTML = t(engine.kind === 'wasm' ? 'helpTextInBrowser' : 'helpText');
  if (engine.kind === 'wasm') {
    $('tagline').textContent = t('inBrowser');
    document.title = `Kestrune — ${t('inBrowser')}`;
  }
  renderLegend();
  renderMessage();
  renderSliderMeanings();
  if (declaration) renderPresets();
  if (state) {
    renderClip();
    if (page.exportState) showExport(page.exportState);
    renderStateTexts();
    drawCurvesAndPalette(true);
    placeSplitLine();
  }
  layoutView();
}

function bindLanguage() {
  $('language').addEventListener('change', () => {
    language = $('language').value;
    localStorage.setItem(languageKey, language);
    applyLanguage();
  });
}

// Starts the page on `engine` (server-engine.js or wasm-engine.js).
export async function startPage(pageEngine) {
  engine = pageEngine;
  page.engine = engine;
  document.documentElement.dataset.engine = engine.kind;
  // What the engine does not do is not offered: the colour chart where it
  // has none, a clip's export where it cannot write files (then the note
  // names what can).
  $('chart').hidden = !engine.chart;
  $('clip-export').hidden = !engine.exportsClips;
  $('clip-note').hidden = engine.exportsClips;
  language = initialLanguage();
  applyLanguage();
  bindLanguage();
  try {
    declaration = await engine.declaration();
    buildControls();
    $('link-label').textContent = declaration.checkbox.label;
    bindView();
    bindOpening();
    bindCopying();
    bindKeys();
    bindPresets();
    bindClip();
    const first = await callFrame();
    if (first.clip && engine.exportsClips) showExport(await engine.exportState());
    drawCurvesAndPalette();
    recordHistory(first, 'start');
    page.ready = true;
    setStatus('ready');
    if (engine.watch) {
      engine.watch({idle: () => !busy && page.ready, lost: () => { if (!serverLost) markLost(); }, found: markFound,
        restarted: markRestarted});
    }
  } catch (error) {
    if (error.lost) markLost();
    else {
      setStatus('failed');
      $('status').textContent = `${t('failed')}: ${error.message}`;
    }
  }
}
