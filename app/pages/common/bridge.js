// The pages' one way to the app: commands and events.
//
//   import { invoke, listen, Channel } from '../common/bridge.js';
//   const status = await invoke('status', { since: 0 });  // rejects with the app's sentence
//   const stop = listen('viewer-closed', (payload) => { ... });
//
// Inside the app's web views commands go through the "ombrel" script message
// handler and events arrive through window.__ombrelDeliver. In an ordinary
// browser (tests, debugging) they go to the app's loopback HTTP back-end: the
// page was opened with ?token=... and, optionally, &window=LABEL.

const params = new URLSearchParams(location.search);
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrel;

function remembered(name) {
  const given = params.get(name);
  try {
    if (given) sessionStorage.setItem('ombrel.' + name, given);
    return given || sessionStorage.getItem('ombrel.' + name) || '';
  } catch (e) {
    return given || '';
  }
}

const token = handler ? '' : remembered('token');

// The label of the window this page lives in ("main", "viewer").
export const windowLabel = window.__ombrelWindow || remembered('window') || 'main';

// Which way the commands go: "webview" or "http".
export const backEnd = handler ? 'webview' : 'http';

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function fromBase64(text) {
  // The engine's own decoder where it has one (large video bodies come this way).
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function asBytes(body) {
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return null;
}

// Calls `command` with `args` (an object, or bytes for commands that take a
// raw body, with `options.headers`). Resolves with the result (a Uint8Array
// for binary results); rejects with the app's failure sentence.
export async function invoke(command, args = {}, options = {}) {
  const bytes = asBytes(args);
  if (handler) {
    const message = bytes
      ? { command, raw: toBase64(bytes), headers: options.headers || {} }
      : { command, args: JSON.parse(JSON.stringify(args)) };
    const answer = await handler.postMessage(message);
    const reply = typeof answer === 'string' ? JSON.parse(answer) : answer;
    if (!reply || reply.ok !== true) throw String(reply ? reply.error : 'The app did not answer.');
    return reply.bytes !== undefined ? fromBase64(reply.bytes) : reply.value;
  }
  const headers = { 'x-ombrel-token': token, 'x-ombrel-window': windowLabel };
  let body;
  if (bytes) {
    Object.assign(headers, options.headers || {});
    headers['content-type'] = 'application/octet-stream';
    body = bytes;
  } else {
    headers['content-type'] = 'application/json';
    body = JSON.stringify(args);
  }
  let response;
  try {
    response = await fetch('/ipc/' + encodeURIComponent(command), { method: 'POST', headers, body });
  } catch (e) {
    throw 'The app is not reachable: ' + (e && e.message ? e.message : String(e));
  }
  const type = response.headers.get('content-type') || '';
  if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
  const text = await response.text();
  let value;
  try {
    value = text ? JSON.parse(text) : null;
  } catch (e) {
    value = text;
  }
  if (!response.ok) throw typeof value === 'string' ? value : JSON.stringify(value);
  return value;
}

const windowHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrelWindow;

// The window this page lives in, as the app's shell moves it: `op` is
// "state", "decorations" (with `on`), "minimize", "toggle-maximize", "close"
// or "move" (follows the pointer while its button is held). Resolves with
// {maximized, decorated}, or null where the page has no window of the app
// (an ordinary browser).
export async function windowControl(op, args = {}) {
  if (!windowHandler) return null;
  const answer = await windowHandler.postMessage({ op, ...args });
  const reply = typeof answer === 'string' ? JSON.parse(answer) : answer;
  if (!reply || reply.ok !== true) throw String(reply ? reply.error : 'The app did not answer.');
  return reply.value;
}

const listeners = new Map();

function deliver(name, payload) {
  const set = listeners.get(name);
  if (set) {
    for (const fn of Array.from(set)) {
      try {
        fn(payload);
      } catch (e) {
        console.error('event handler for ' + name + ' failed', e);
      }
    }
  }
  // Pages of the same app shown in frames of this one hear the window's events too.
  for (const frame of Array.from(document.querySelectorAll('iframe'))) {
    try {
      if (frame.contentWindow && frame.contentWindow.__ombrelDeliver) frame.contentWindow.__ombrelDeliver(name, payload);
    } catch (e) {
      // another origin: not ours
    }
  }
}
window.__ombrelDeliver = deliver;

let socket = null;
let retry = null;

function isTop() {
  try {
    return window.top === window || !window.top.__ombrelDeliver;
  } catch (e) {
    return true;
  }
}

function connectEvents() {
  // Only the top page of a window holds the event socket; frames hear from it.
  if (handler || socket || !isTop()) return;
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const address = scheme + location.host + '/events?window=' + encodeURIComponent(windowLabel) +
    '&token=' + encodeURIComponent(token);
  socket = new WebSocket(address);
  socket.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (e) {
      return;
    }
    if (event && typeof event.event === 'string') deliver(event.event, event.payload);
  };
  socket.onclose = () => {
    socket = null;
    if (!retry) retry = setTimeout(() => { retry = null; connectEvents(); }, 1000);
  };
}

// Calls `fn(payload)` for each event `name` sent to this page's window.
// Returns a function that stops listening.
export function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  connectEvents();
  return () => {
    const set = listeners.get(name);
    if (set) set.delete(fn);
  };
}

// Resolves once events can arrive (at once inside the app's web views).
export function eventsReady() {
  if (handler || !isTop()) return Promise.resolve();
  connectEvents();
  if (socket && socket.readyState === WebSocket.OPEN) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => (socket && socket.readyState === WebSocket.OPEN ? resolve() : setTimeout(check, 20));
    check();
  });
}

let channelCount = 0;

// A stream of messages from one command back to this page: pass it among a
// command's arguments; each message calls `onmessage(payload)`, with binary
// messages as a Uint8Array.
export class Channel {
  constructor(onmessage) {
    channelCount += 1;
    this.id = Date.now().toString(36) + '-' + channelCount;
    this.onmessage = onmessage || null;
    this.stop = listen('channel:' + this.id, (payload) => {
      if (!this.onmessage) return;
      const binary = payload && typeof payload === 'object' && typeof payload.__bytes === 'string';
      this.onmessage(binary ? fromBase64(payload.__bytes) : payload);
    });
  }
  toJSON() {
    return { __channel: this.id };
  }
  close() {
    this.stop();
  }
}
