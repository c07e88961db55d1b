// kestrune-page.html: the page on the in-browser engine, with both builds
// of the module's WebAssembly inside it (base64, by the bundler), so the
// file needs nothing beside it and makes no request.
import {defaultWasmUrl} from '../web/kestrune.mjs';
import scalarWasm from 'kestrune.wasm';
import simdWasm from 'kestrune-simd.wasm';
import {startPage} from './app.js';
import {wasmEngine} from './wasm-engine.js';

// The SIMD build where the engine has SIMD, as kestrune.mjs chooses it.
const chosen = defaultWasmUrl().pathname.endsWith('/kestrune-simd.wasm') ? simdWasm : scalarWasm;
const bytes = Uint8Array.from(atob(chosen), (c) => c.charCodeAt(0));
wasmEngine(bytes).then(startPage, (error) => {
  const status = document.getElementById('status');
  status.className = 'failed';
  status.textContent = `failed: ${error.message}`;
});
