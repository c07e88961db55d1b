// The settings page of kestrune-preview --serve: the page on the server's
// engine.
import {startPage} from './app.js';
import {serverEngine} from './server-engine.js';

startPage(serverEngine());
