// The casting viewer: asks the headset for its view and plays it, as WebRTC
// video on the local network or as H.264 access units over the link, which
// are decoded here and acknowledged frame by frame. It runs docked in the
// main window's Casting page, alone in the casting window, or as the Ghost
// Cast page. Every text from the headset goes in as text.
import { invoke as bridgeInvoke, listen as bridgeListen, Channel } from '/common/bridge.js';
import { heldBack, parseAppPicture, parseLinkPacket, prepareKeyframe } from '/casting/link_video.js';
import { createGhostRecorder } from '/casting/recording.js';

const WATCH_REPLY_MS = 10000;
const FIRST_PICTURE_MS = 35000;
const STALL_MS = 10000;
const HIDDEN_STOP_MS = 30000;
const FIRST_RETRY_MS = 1500;
const MAX_RETRY_MS = 10000;
const KEYFRAME_GAP_MS = 1000;
const STATS_MS = 2000;
const MAX_EARLY_CANDIDATES = 128;

// The web view's decoder starts slowly the first time a page uses it (the
// media framework loads and scans its plugins): a tiny picture decoded when
// the viewer is made has that done before a headset's first frame comes.
const WARM_CODEC = 'avc1.42C00A';
const WARM_KEYFRAME = 'AAAAAWdCwArZBCbARAAAAwAEAAADAMg8SJkgAAAAAWjLg8sgAAABZYiECvJigACnvJycnXXXXXXXXXXXXg==';
let warmed = false;
function warmDecoder() {
  if (warmed || typeof VideoDecoder !== 'function' || typeof EncodedVideoChunk !== 'function') return;
  warmed = true;
  let decoder = null;
  const done = () => {
    try { if (decoder && decoder.state !== 'closed') decoder.close(); } catch (e) { /* closed already */ }
  };
  try {
    decoder = new VideoDecoder({ output: (frame) => frame.close(), error: done });
    decoder.configure({ codec: WARM_CODEC, codedWidth: 64, codedHeight: 64, optimizeForLatency: true });
    const data = Uint8Array.from(atob(WARM_KEYFRAME), (c) => c.charCodeAt(0));
    decoder.decode(new EncodedVideoChunk({ type: 'key', timestamp: 0, data }));
    decoder.flush().then(done, done);
  } catch (e) {
    done();
  }
}

const ROUTES = { usb: 'USB', bluetooth: 'Bluetooth', network: 'the link', internet: 'the internet' };
const PILLS = {
  service: 'Not available', offline: 'Not available', update: 'Not available', away: 'Not worn',
  paused: 'Paused', hidden: 'Paused', detached: 'Popped out', ghost: 'Ghost Cast', waiting: 'Connecting',
  asking: 'Waiting for the wearer', starting: 'Connecting', reconnecting: 'Reconnecting', declined: 'Not allowed',
  failed: 'Failed', stopped: 'Stopped', live: 'Live',
};

function node(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

function randomSession() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function asBytes(payload) {
  if (payload instanceof Uint8Array) return payload;
  if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
  if (ArrayBuffer.isView(payload)) return new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
  return null;
}

function bitRate(bytes, ms) {
  const kbit = (bytes * 8) / ms;
  return kbit >= 1000 ? (kbit / 1000).toFixed(1) + ' Mbit/s' : Math.round(kbit) + ' kbit/s';
}

// options: {root, invoke, listen, onPeer, showCasting, availability, popout, inMainWindow}
// availability() -> {linked, connected, device, recording, folder}
export function createViewer(options) {
  const invoke = options.invoke || bridgeInvoke;
  const listen = options.listen || bridgeListen;
  const popout = options.popout || null;
  const isGhostPage = Boolean(popout && popout.ghost);
  const inMainWindow = !popout;
  const availability = options.availability || (() => ({ linked: true, connected: false, device: '', recording: false }));

  warmDecoder();
  const v = {
    peer: { on: false },
    session: null,
    connection: null,
    early: [],
    link: null,
    app: null,  // pictures of the app's own WebRTC answer, in a view without WebRTC
    state: 'idle',
    message: '',
    active: Boolean(popout),
    detached: false,
    ghost: null,
    paused: Boolean(popout && popout.paused),
    hiddenPaused: false,
    retryDelay: FIRST_RETRY_MS,
    hasFrame: false,
    channel: null,
    peerRevision: 0,
    acked: 0,
  };
  const timers = { retry: null, reply: null, picture: null, hidden: null, stall: null };

  // --- the page ---
  const root = options.root;
  root.classList.add('viewer');
  if (isGhostPage) document.documentElement.classList.add('viewer-ghost');
  const head = node('div', 'viewer-head');
  const pill = node('span', 'pill viewer-pill');
  const device = node('span', 'viewer-device');
  const retryButton = node('button', 'viewer-retry');
  const pauseButton = node('button', 'viewer-pause');
  const windowButton = node('button', 'viewer-window');
  const ghostButton = node('button', 'viewer-ghost-button', 'Ghost Cast…');
  head.append(pill, device, retryButton, pauseButton, windowButton, ghostButton);
  const stage = node('div', 'viewer-stage');
  const video = node('video', 'viewer-video');
  video.muted = true;
  video.playsInline = true;
  video.autoplay = true;
  const canvas = node('canvas', 'viewer-canvas');
  const overlay = node('div', 'viewer-overlay');
  const messageLine = node('p', 'viewer-message');
  const hintLine = node('p', 'viewer-hint');
  overlay.append(messageLine, hintLine);
  stage.append(video, canvas, overlay);
  const statsLine = node('p', 'viewer-stats');
  const errorLine = node('p', 'viewer-error message error');
  const resultLine = node('p', 'viewer-recording-result message');
  root.append(head, stage, statsLine, errorLine, resultLine);

  // Ghost Cast settings and the start dialog (the main window's page only).
  const outlineBox = node('input', 'ghost-outline');
  outlineBox.type = 'checkbox';
  const shortcutField = node('input', 'ghost-shortcut');
  shortcutField.placeholder = 'Shift+Escape';
  const dialog = node('dialog', 'ghost-dialog');
  const recordBox = node('input', 'ghost-record');
  recordBox.type = 'checkbox';
  const aspectField = node('input', 'ghost-aspect');
  aspectField.maxLength = 24;
  const dialogError = node('p', 'ghost-dialog-error message error');
  const startButton = node('button', 'ghost-start', 'Start Ghost Cast');
  const cancelButton = node('button', 'ghost-cancel', 'Cancel');
  const recordRow = node('div', 'ghost-record-row');
  // Named as the app names the folder when a recording is cut short.
  const recordFolder = node('span', 'ghost-record-folder', 'Record to Videos/Ombrel');
  if (inMainWindow) {
    const settings = node('section', 'card ghost-settings');
    const outlineLabel = node('label', 'row');
    outlineLabel.append(outlineBox, node('span', '', 'Show the outline of the audience view on the Quest'));
    const shortcutLabel = node('label', 'row');
    shortcutLabel.append(node('span', '', 'Shortcut that ends a Ghost Cast'), shortcutField);
    settings.append(node('h2', '', 'Ghost Cast'), outlineLabel, shortcutLabel);
    root.append(settings);
    const recordLabel = node('label', 'row');
    recordLabel.append(recordBox, recordFolder);
    const aspectLabel = node('label', 'row');
    aspectLabel.append(node('span', '', 'Aspect ratio'), aspectField);
    recordRow.append(recordLabel, aspectLabel);
    const buttons = node('div', 'row');
    buttons.append(cancelButton, startButton);
    dialog.append(node('h2', '', 'Ghost Cast'),
      node('p', '', "Show the headset's view full screen on this computer. Clicks and keys reach the windows underneath."),
      recordRow, dialogError, buttons);
    root.append(dialog);
  }

  const storage = {
    get(key) {
      try { return localStorage.getItem(key); } catch (e) { return null; }
    },
    set(key, value) {
      try { localStorage.setItem(key, value); } catch (e) { /* private mode */ }
    },
  };
  shortcutField.value = storage.get('ombrel.ghostCastShortcut') || '';
  outlineBox.checked = storage.get('ombrel.ghostCastOutline') !== 'false';
  aspectField.value = storage.get('ombrel.ghostCastRecordingAspect') || '16:9';

  // --- sending ---
  async function send(request) {
    try {
      await invoke('cast_send', { request });
      return true;
    } catch (error) {
      if (request.session === v.session) console.error('cast_send ' + request.type + ' failed:', error);
      return false;
    }
  }

  function clear(name) {
    if (timers[name]) clearTimeout(timers[name]);
    timers[name] = null;
  }

  function arm(name, ms, fn) {
    clear(name);
    timers[name] = setTimeout(() => {
      timers[name] = null;
      fn();
    }, ms);
  }

  function visible() {
    return document.visibilityState !== 'hidden';
  }

  function canWatch() {
    return v.active && !v.detached && !v.paused && v.peer.on === true &&
      (isGhostPage || (!v.hiddenPaused && visible()));
  }

  function canPlayLink() {
    return typeof VideoDecoder === 'function' && typeof EncodedVideoChunk === 'function' && typeof Channel === 'function';
  }

  // --- watching ---
  async function watch(ask = false) {
    if (!canWatch()) return;
    clear('retry');
    closeConnection();
    closeLink();
    if (ask) v.retryDelay = FIRST_RETRY_MS;
    if (!isGhostPage) v.hasFrame = false;
    v.message = '';
    const session = randomSession();
    v.session = session;
    if (v.state !== 'reconnecting') v.state = 'waiting';
    arm('reply', WATCH_REPLY_MS, () => {
      if (v.session === session) reconnect();
    });
    render();
    // Without WebRTC in this view the app answers the headset's offer and
    // hands its pictures to the same channel as link video.
    const appAnswers = typeof RTCPeerConnection !== 'function';
    if ((canPlayLink() || appAnswers) && typeof Channel === 'function' && !v.channel) {
      const channel = new Channel((payload) => onLinkBody(payload));
      try {
        await invoke('cast_video', { channel });
        v.channel = channel;
      } catch (error) {
        channel.close();
        console.error('cast_video failed:', error);
      }
    }
    if (v.session !== session) return;
    const request = { type: 'watch', session, ask, link: Boolean(v.channel) && canPlayLink() };
    if (appAnswers) request.answer = 'app';
    const sent = await send(request);
    if (!sent && v.session === session) reconnect();
  }

  // Forgets the session and everything that played it.
  function drop() {
    v.session = null;
    closeConnection();
    closeLink();
    v.app = null;
    clear('reply');
    clear('picture');
    clear('stall');
  }

  function stopWatching() {
    clear('retry');
    if (v.session) send({ type: 'stop', session: v.session });
    drop();
    v.state = 'idle';
    render();
  }

  function reconnect() {
    stopWatching();
    v.state = 'reconnecting';
    render();
    if (canWatch()) {
      const delay = v.retryDelay;
      v.retryDelay = Math.min(v.retryDelay * 2, MAX_RETRY_MS);
      arm('retry', delay, () => watch(false));
    }
  }

  function forgetChannel() {
    if (v.channel) v.channel.close();
    v.channel = null;
  }

  function pictureLive() {
    clear('picture');
    clear('reply');
    clear('stall');
    v.retryDelay = FIRST_RETRY_MS;
    v.state = 'live';
    render();
  }

  function fail(message) {
    if (v.session) send({ type: 'stop', session: v.session });
    drop();
    v.state = 'failed';
    v.message = message;
    if (recorder) recorder.stop();
    render();
  }

  // --- the peer ---
  function newPeer(peer, fromEvent = true) {
    const on = peer && peer.on === true;
    const name = peer && typeof peer.name === 'string' && peer.name ? peer.name : undefined;
    const before = v.peer;
    v.peer = name ? { on, name } : { on };
    if (fromEvent) v.peerRevision += 1;
    if (!(isGhostPage && v.state === 'stopped')) {
      if (!on) {
        if (v.session || v.state !== 'idle') stopWatching();
      } else if (!before.on || before.name !== name) {
        stopWatching();
        v.retryDelay = FIRST_RETRY_MS;
        watch(false);
      }
    }
    if (options.onPeer) options.onPeer(v.peer);
    render();
  }

  async function refreshPeer() {
    const revision = v.peerRevision;
    try {
      const peer = await invoke('cast_peer', {});
      if (v.peerRevision === revision) newPeer(peer, false);
    } catch (error) {
      console.error('cast_peer failed:', error);
    }
  }

  // --- WebRTC ---
  function closeConnection() {
    if (v.connection) {
      try { v.connection.close(); } catch (e) { /* closed already */ }
    }
    v.connection = null;
    v.early = [];
    if (video.srcObject) video.srcObject = null;
  }

  async function answer(offer) {
    const session = v.session;
    const early = v.early;
    closeConnection();
    closeLink();
    if (typeof RTCPeerConnection !== 'function') {
      // A web view without WebRTC (WebKitGTK): the app answers the offer and
      // its pictures come through the video channel.
      v.app = { frames: 0, width: 0, height: 0, codec: '', sampleAt: 0, sampleFrames: 0, drawing: false, next: null };
      v.state = 'starting';
      clear('reply');
      arm('picture', FIRST_PICTURE_MS, () => {
        if (v.session === session) reconnect();
      });
      render();
      return;
    }
    const pc = new RTCPeerConnection({ iceServers: [] });
    v.connection = pc;
    v.state = 'starting';
    clear('reply');
    arm('picture', FIRST_PICTURE_MS, () => {
      if (v.session === session) reconnect();
    });
    render();
    pc.ontrack = (event) => {
      video.srcObject = event.streams[0] || new MediaStream([event.track]);
      video.play().catch(() => {});
      if (isGhostPage) copyFrames();
    };
    pc.onicecandidate = (event) => {
      if (!event.candidate || v.session !== session) return;
      send({
        type: 'candidate', session, candidate: event.candidate.candidate,
        mid: event.candidate.sdpMid || '', index: event.candidate.sdpMLineIndex || 0,
      });
    };
    pc.onconnectionstatechange = () => {
      if (v.connection === pc) connectionChanged(pc.connectionState);
    };
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp: String(offer) });
      for (const c of early) await pc.addIceCandidate(c).catch(() => {});
      const local = await pc.createAnswer();
      await pc.setLocalDescription(local);
      if (v.session !== session || v.connection !== pc) return;
      send({ type: 'answer', session, sdp: pc.localDescription.sdp });
    } catch (error) {
      if (v.session === session) fail("This computer couldn't play the headset's video: " + (error && error.message ? error.message : String(error)));
    }
  }

  // A live connection dropped (the page's own or the app's): the headset may
  // recover or switch to the link; without a picture by then, reconnect.
  function connectionChanged(state) {
    if ((state === 'disconnected' || state === 'failed') && v.state === 'live') {
      const session = v.session;
      v.state = 'reconnecting';
      render();
      arm('stall', STALL_MS, () => {
        if (v.session === session) reconnect();
      });
    }
  }

  function addCandidate(message) {
    if (v.link) return;
    const text = typeof message.candidate === 'string' ? message.candidate : '';
    if (!text) return;
    const candidate = {
      candidate: text,
      sdpMid: typeof message.mid === 'string' ? message.mid : null,
      sdpMLineIndex: Number.isInteger(message.index) ? message.index : null,
    };
    if (!v.connection || !v.connection.remoteDescription) {
      if (v.early.length < MAX_EARLY_CANDIDATES) v.early.push(candidate);
      return;
    }
    v.connection.addIceCandidate(candidate).catch(() => {});
  }

  function videoHasSize() {
    if (v.state === 'starting' && video.videoWidth > 0 && video.videoHeight > 0 && !isGhostPage) pictureLive();
  }
  video.addEventListener('loadeddata', videoHasSize);
  video.addEventListener('playing', videoHasSize);
  video.addEventListener('resize', videoHasSize);

  // Ghost Cast: WebRTC frames are copied to the canvas, which keeps the last one.
  let copying = false;
  let copiedFrames = 0;
  let lastTime = -1;
  function copyFrames() {
    if (copying) return;
    copying = true;
    const step = () => {
      if (!v.connection) {
        copying = false;
        return;
      }
      const pc = v.connection;
      if (pc.connectionState === 'connected' && video.readyState >= 2 && video.videoWidth > 0 && video.currentTime !== lastTime) {
        lastTime = video.currentTime;
        drawSource(video, video.videoWidth, video.videoHeight);
        copiedFrames += 1;
        if (v.state === 'starting' || v.state === 'reconnecting') pictureLive();
      }
      if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(step);
      else requestAnimationFrame(step);
    };
    step();
  }

  function drawSource(source, width, height) {
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    canvas.getContext('2d').drawImage(source, 0, 0, width, height);
    const first = !v.hasFrame;
    v.hasFrame = true;
    if (first && recorder) recorder.start(canvas);
  }

  // --- link video ---
  function closeLink() {
    if (v.link && v.link.decoder) {
      try { v.link.decoder.close(); } catch (e) { /* closed already */ }
    }
    v.link = null;
  }

  function startLink(route) {
    closeConnection();
    v.app = null;
    v.link = {
      route: route || null, decoder: null, codec: 'avc1.42E01F', width: 0, height: 0, needsKeyframe: true,
      lastKeyframeRequest: 0, frames: 0, bytes: 0, sampleFrames: 0, sampleBytes: 0, sampleAt: 0,
      arrived: new Map(), newest: 0, lastDrawnAt: 0, held: 0,
    };
    v.state = 'starting';
    clear('reply');
    const session = v.session;
    arm('picture', FIRST_PICTURE_MS, () => {
      if (v.session === session) reconnect();
    });
    render();
  }

  function askKeyframe() {
    const link = v.link;
    if (!link || !v.session) return;
    const now = performance.now();
    if (link.lastKeyframeRequest && now - link.lastKeyframeRequest < KEYFRAME_GAP_MS) return;
    link.lastKeyframeRequest = now;
    send({ type: 'keyframe', session: v.session });
  }

  // A picture of the app's own WebRTC answer. Each one is acknowledged once
  // drawn: the app hands on the next no sooner. One that comes while another
  // is being drawn waits; a newer one takes its place (the older is given up
  // and acknowledged unseen).
  function onAppPicture(bytes) {
    const picture = parseAppPicture(bytes);
    const app = v.app;
    if (!picture || !app || picture.session !== v.session) return;
    if (app.drawing) {
      if (app.next) acknowledge(app.next.session, app.next.frame);
      app.next = picture;
      return;
    }
    drawAppPicture(app, picture);
  }

  function acknowledge(session, frame) {
    if (session !== v.session) return;
    send({ type: 'ack', session, frame });
    v.acked += 1;
  }

  function drawAppPicture(app, picture) {
    app.drawing = true;
    const finished = () => {
      app.drawing = false;
      acknowledge(picture.session, picture.frame);
      const next = app.next;
      app.next = null;
      if (next && v.app === app) drawAppPicture(app, next);
    };
    createImageBitmap(new Blob([picture.data], { type: 'image/jpeg' }))
      .then((image) => {
        if (v.app !== app) {
          image.close();
          return;
        }
        drawSource(image, picture.width, picture.height);
        image.close();
        app.frames += 1;
        app.width = picture.width;
        app.height = picture.height;
        app.codec = picture.codec;
        if (v.state === 'starting' || v.state === 'reconnecting') {
          app.sampleAt = performance.now();
          app.sampleFrames = app.frames;
          pictureLive();
        }
      })
      .catch(() => {})
      .finally(finished);
  }

  function onLinkBody(payload) {
    const bytes = asBytes(payload);
    if (bytes && bytes.length && (bytes[0] & 2) === 2) {
      onAppPicture(bytes);
      return;
    }
    if (!bytes || !v.session || v.connection) return;
    const packet = parseLinkPacket(bytes);
    if (!packet || packet.session !== v.session) return;
    if (!v.link) startLink(null);
    const link = v.link;
    link.bytes += packet.data.length;
    link.arrived.set(packet.frame, performance.now());
    if (packet.frame > link.newest) link.newest = packet.frame;
    let data = packet.data;
    if (packet.keyframe) {
      const prepared = prepareKeyframe(packet.data);
      data = prepared.data;
      const codec = prepared.codec || link.codec;
      if (!link.decoder || codec !== link.codec || packet.width !== link.width || packet.height !== link.height) {
        if (link.decoder) {
          try { link.decoder.close(); } catch (e) { /* closed already */ }
        }
        link.decoder = null;
        const decoder = new VideoDecoder({
          output: (frame) => onDecoded(link, decoder, frame),
          error: (error) => {
            if (v.link !== link || link.decoder !== decoder) return;
            // A configuration the engine cannot decode closes the decoder
            // with NotSupportedError: no keyframe will help.
            if (error && error.name === 'NotSupportedError') {
              fail("This computer can't decode the headset's video (" + codec + '): ' + (error.message || error.name));
              return;
            }
            link.decoder = null;
            link.needsKeyframe = true;
            askKeyframe();
          },
        });
        try {
          decoder.configure({ codec, codedWidth: packet.width, codedHeight: packet.height, optimizeForLatency: true });
        } catch (error) {
          fail("This computer can't decode the headset's video (" + codec + '): ' + (error && error.message ? error.message : String(error)));
          return;
        }
        link.decoder = decoder;
        link.codec = codec;
        link.width = packet.width;
        link.height = packet.height;
      }
      link.needsKeyframe = false;
    }
    if (!link.decoder || link.needsKeyframe) {
      askKeyframe();
      return;
    }
    try {
      link.decoder.decode(new EncodedVideoChunk({ type: packet.keyframe ? 'key' : 'delta', timestamp: packet.frame, data }));
    } catch (error) {
      try { link.decoder.close(); } catch (e) { /* closed already */ }
      link.decoder = null;
      link.needsKeyframe = true;
      askKeyframe();
    }
  }

  function onDecoded(link, decoder, frame) {
    if (v.link !== link || link.decoder !== decoder) {
      frame.close();
      return;
    }
    const number = frame.timestamp;
    const now = performance.now();
    const arrived = link.arrived.get(number);
    for (const key of link.arrived.keys()) if (key <= number) link.arrived.delete(key);
    // Frames the decoder held back come out together: the newest is shown,
    // not all of them played fast.
    if (heldBack({ frame: number, arrivedAt: arrived, newest: link.newest, lastDrawnAt: link.lastDrawnAt, now })) {
      link.held += 1;
    } else {
      drawSource(frame, frame.displayWidth, frame.displayHeight);
      link.frames += 1;
      link.lastDrawnAt = now;
    }
    frame.close();
    if (v.session) {
      send({ type: 'ack', session: v.session, frame: number });
      v.acked += 1;
    }
    if (v.state === 'starting') {
      link.sampleAt = performance.now();
      pictureLive();
    }
  }

  // --- statistics and stalls ---
  let statsBusy = false;
  let lastCount = -1;
  let lastChange = performance.now();
  async function sample() {
    if (statsBusy) return;
    statsBusy = true;
    try {
      let count = null;
      if (v.link) {
        const link = v.link;
        const now = performance.now();
        const parts = [link.width + '×' + link.height];
        if (link.sampleAt && now > link.sampleAt) {
          const ms = now - link.sampleAt;
          parts.push(Math.round(((link.frames - link.sampleFrames) * 1000) / ms) + ' fps');
          parts.push(bitRate(link.bytes - link.sampleBytes, ms));
        }
        if (link.route) parts.push('over ' + (ROUTES[link.route] || link.route));
        link.sampleAt = now;
        link.sampleFrames = link.frames;
        link.sampleBytes = link.bytes;
        statsLine.textContent = v.state === 'live' ? parts.join(' · ') : '';
        count = link.frames;
      } else if (v.app) {
        const app = v.app;
        const now = performance.now();
        const parts = [app.width + '×' + app.height];
        if (app.sampleAt && now > app.sampleAt) parts.push(Math.round(((app.frames - app.sampleFrames) * 1000) / (now - app.sampleAt)) + ' fps');
        if (app.codec) parts.push(app.codec);
        app.sampleAt = now;
        app.sampleFrames = app.frames;
        statsLine.textContent = v.state === 'live' ? parts.join(' · ') : '';
        count = app.frames;
      } else if (v.connection) {
        const pc = v.connection;
        const report = await pc.getStats();
        let inbound = null;
        let codec = '';
        report.forEach((entry) => {
          if (entry.type === 'inbound-rtp' && entry.kind === 'video') inbound = entry;
        });
        if (inbound && inbound.codecId && report.get(inbound.codecId)) codec = String(report.get(inbound.codecId).mimeType || '').split('/')[1] || '';
        if (inbound) {
          const parts = [(inbound.frameWidth || 0) + '×' + (inbound.frameHeight || 0), Math.round(inbound.framesPerSecond || 0) + ' fps'];
          if (codec) parts.push(codec);
          statsLine.textContent = v.state === 'live' ? parts.join(' · ') : '';
          count = isGhostPage ? copiedFrames : (inbound.framesDecoded !== undefined ? inbound.framesDecoded : inbound.packetsReceived);
          if (!isGhostPage && v.state === 'reconnecting' && pc.connectionState === 'connected' && count !== lastCount && lastCount >= 0) pictureLive();
        }
      } else {
        statsLine.textContent = '';
      }
      const now = performance.now();
      if (count === null || count !== lastCount || !canWatch()) {
        lastCount = count === null ? lastCount : count;
        lastChange = now;
      } else if (v.session && (v.state === 'live' || v.state === 'reconnecting') && now - lastChange >= STALL_MS) {
        lastChange = now;
        reconnect();
      }
    } catch (error) {
      // statistics are best effort
    } finally {
      statsBusy = false;
    }
  }
  setInterval(sample, STATS_MS);

  // --- cast events ---
  function onCast(message) {
    if (!message || typeof message !== 'object') return;
    const type = message.type;
    if (type === 'peer') {
      newPeer(message);
      return;
    }
    if (!v.session || message.session !== v.session) return;
    if (type === 'status') {
      const state = message.state;
      if (state === 'permission') {
        v.state = 'asking';
        clear('reply');
        clear('picture');
      } else if (state === 'failed' && v.hasFrame && v.state !== 'asking') {
        reconnect();
        return;
      } else {
        drop();
        v.state = state === 'declined' ? 'declined' : 'failed';
        v.message = typeof message.message === 'string' ? message.message : '';
        if (state === 'declined') clearHeldFrame();
      }
      render();
    } else if (type === 'offer') {
      answer(message.sdp);
    } else if (type === 'stream') {
      const route = typeof message.route === 'string' ? message.route : null;
      if (v.link) v.link.route = route;
      else startLink(route);
      render();
    } else if (type === 'candidate') {
      addCandidate(message);
    } else if (type === 'connection') {
      // The state of the app's own answer, in a view without WebRTC.
      if (v.app) connectionChanged(message.state);
    } else if (type === 'stop') {
      if (recorder) recorder.stop();
      drop();
      v.state = 'stopped';
      clearHeldFrame();
      render();
    }
  }

  function clearHeldFrame() {
    v.hasFrame = false;
    canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
  }

  // --- hidden windows ---
  document.addEventListener('visibilitychange', () => {
    if (isGhostPage) return;
    if (document.visibilityState === 'hidden') {
      if (v.session) {
        arm('hidden', HIDDEN_STOP_MS, () => {
          stopWatching();
          v.hiddenPaused = true;
          render();
        });
      }
    } else {
      clear('hidden');
      v.hiddenPaused = false;
      if (!v.session && (v.state === 'idle' || v.state === 'reconnecting')) watch(false);
      render();
    }
  });

  // --- buttons ---
  retryButton.addEventListener('click', () => watch(true));
  pauseButton.addEventListener('click', () => {
    v.paused = !v.paused;
    if (v.paused) stopWatching();
    else watch(false);
    render();
  });
  windowButton.addEventListener('click', async () => {
    errorLine.textContent = '';
    if (popout) {
      try {
        await invoke('viewer_dock', { paused: v.paused });
      } catch (error) {
        errorLine.textContent = String(error);
      }
      return;
    }
    if (!v.detached) {
      v.detached = true;
      stopWatching();
      forgetChannel();
    }
    render();
    try {
      await invoke('viewer_open', { paused: v.paused });
    } catch (error) {
      v.detached = false;
      errorLine.textContent = String(error);
      render();
      watch(false);
    }
  });
  ghostButton.addEventListener('click', async () => {
    errorLine.textContent = '';
    if (v.ghost !== null) {
      try {
        await invoke('ghost_cast_close', {});
      } catch (error) {
        errorLine.textContent = String(error);
      }
      return;
    }
    openGhostDialog();
  });

  // --- Ghost Cast from the main window ---
  function openGhostDialog() {
    if (!inMainWindow || v.ghost !== null || dialog.open) return;
    dialogError.textContent = '';
    const available = availability();
    recordRow.hidden = !available.recording;
    recordFolder.textContent = 'Record to ' + (available.folder || 'Videos/Ombrel');
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
  }

  function closeDialog() {
    if (typeof dialog.close === 'function') dialog.close();
    else dialog.removeAttribute('open');
  }

  cancelButton.addEventListener('click', closeDialog);
  startButton.addEventListener('click', async () => {
    const shortcut = shortcutField.value.trim() || 'Shift+Escape';
    const recording = availability().recording && recordBox.checked;
    const aspect = recording ? aspectField.value.trim() : null;
    dialogError.textContent = '';
    const hadSession = Boolean(v.session);
    try {
      await invoke('ghost_cast_open', { shortcut, showOutline: outlineBox.checked, recordingAspect: aspect });
      closeDialog();
      if (aspect !== null) storage.set('ombrel.ghostCastRecordingAspect', aspect);
    } catch (error) {
      dialogError.textContent = String(error);
      if (hadSession) {
        stopWatching();
        watch(false);
      }
    }
  });
  outlineBox.addEventListener('change', () => {
    storage.set('ombrel.ghostCastOutline', outlineBox.checked ? 'true' : 'false');
    invoke('ghost_cast_outline', { enabled: outlineBox.checked }).catch((e) => console.error('ghost_cast_outline failed:', e));
  });
  shortcutField.addEventListener('change', () => storage.set('ombrel.ghostCastShortcut', shortcutField.value.trim()));
  if (inMainWindow) invoke('ghost_cast_outline', { enabled: outlineBox.checked }).catch(() => {});

  // --- recording (the Ghost Cast page of a recorded Ghost Cast) ---
  const recorder = isGhostPage && popout.recording
    ? createGhostRecorder({ invoke, size: popout.recording, generation: popout.generation })
    : null;

  // --- rendering ---
  function deviceName() {
    if (v.peer.name) return v.peer.name;
    const given = availability().device;
    return given || 'Quest';
  }

  function displayed() {
    if (v.detached) return v.ghost !== null ? 'ghost' : 'detached';
    if (v.paused) return 'paused';
    if (!v.peer.on) {
      const known = availability();
      if (!known.linked) return 'service';
      if (v.peer.name) return 'away';
      if (known.connected) return 'update';
      return 'offline';
    }
    if (v.hiddenPaused) return 'hidden';
    if (v.state === 'idle') return 'waiting';
    return v.state;
  }

  function render() {
    let shown = displayed();
    const D = deviceName();
    const S = (popout && popout.shortcut) || v.ghost || 'Shift+Escape';
    const held = isGhostPage && v.hasFrame && shown !== 'live';
    if (held && ['waiting', 'starting', 'service', 'offline', 'update', 'away'].includes(shown)) shown = 'reconnecting';
    const route = v.link && v.link.route && ROUTES[v.link.route];
    const texts = {
      service: 'Waiting for the ombrel service…',
      offline: 'Connect your Quest to this computer to see what it shows.' + (inMainWindow ? ' Choose Pair a headset from the connection menu.' : ''),
      update: 'Update Ombrel on your ' + D + ' to see its view here.',
      away: 'Put on your ' + D + ' with Ombrel open to see its view here.',
      paused: 'Video transmission is paused.',
      hidden: 'Paused while this window was hidden.',
      detached: 'The cast is open in a separate window.',
      ghost: "The Ghost Cast fills this computer's screen. Press " + S + ' to end it.',
      waiting: 'Asking your ' + D + ' for its view…',
      asking: 'Allow screen capture on your ' + D + ': Horizon OS is asking the wearer.',
      starting: route ? 'Connecting to your ' + D + ' over ' + route + '…' : 'Connecting to your ' + D + '…',
      reconnecting: 'Reconnecting…',
      declined: "Screen capture wasn't allowed on your " + D + '.',
      failed: v.message || 'Your ' + D + " couldn't start its view.",
      stopped: 'Screen capture ended on your ' + D + '.',
      live: '',
    };
    root.dataset.state = shown;
    pill.textContent = PILLS[shown] || '';
    pill.dataset.state = shown;
    messageLine.textContent = texts[shown] || '';
    hintLine.textContent = isGhostPage ? S + ' ends the Ghost Cast.' : '';
    overlay.hidden = shown === 'live';
    // The figures are the picture's: gone with it.
    if (shown !== 'live') statsLine.textContent = '';
    overlay.classList.toggle('held', held);
    const showCanvas = Boolean(v.link) || Boolean(v.app) || (isGhostPage && v.hasFrame);
    canvas.hidden = !showCanvas;
    video.hidden = showCanvas;
    device.textContent = v.peer.on || v.peer.name ? D : '';

    const retryText = { declined: 'Ask again', failed: 'Try again', stopped: 'Watch again' }[shown];
    retryButton.textContent = retryText || '';
    retryButton.hidden = !retryText || isGhostPage || !v.peer.on;
    pauseButton.textContent = v.paused ? 'Resume' : 'Pause';
    pauseButton.hidden = isGhostPage || v.detached || !(v.paused || v.session || v.state === 'reconnecting');
    windowButton.textContent = popout ? 'Dock' : v.detached ? 'Show window' : 'Pop out';
    windowButton.hidden = isGhostPage || v.ghost !== null;
    ghostButton.textContent = v.ghost !== null ? 'End Ghost Cast' : 'Ghost Cast…';
    ghostButton.hidden = Boolean(popout) || (v.detached && v.ghost === null);
  }

  // --- page events ---
  listen('cast', onCast);
  listen('viewer-closed', (payload) => {
    if (!inMainWindow) return;
    v.detached = false;
    v.ghost = null;
    v.paused = Boolean(payload && payload.paused);
    setActive(v.active);
    if (payload && payload.docked && options.showCasting) options.showCasting();
    render();
  });
  listen('ghost-cast', (payload) => {
    if (!inMainWindow || !payload || payload.on !== true || v.ghost !== null) return;
    v.detached = true;
    v.ghost = typeof payload.shortcut === 'string' ? payload.shortcut : 'Shift+Escape';
    v.hiddenPaused = false;
    stopWatching();
    forgetChannel();
    render();
  });
  listen('ghost-cast-options', () => {
    if (!inMainWindow) return;
    if (options.showCasting) options.showCasting();
    openGhostDialog();
  });
  listen('ghost-recording-result', (payload) => {
    if (!inMainWindow || !payload) return;
    const path = typeof payload.path === 'string' ? payload.path : null;
    const error = typeof payload.error === 'string' ? payload.error : null;
    let text;
    if (error) text = 'Recording stopped. ' + error + (path ? ' Recording saved to ' + path : '');
    else text = path ? 'Recording saved to ' + path : 'No video was recorded.';
    resultLine.textContent = text;
    resultLine.classList.toggle('error', Boolean(error));
  });
  listen('ghost-recording-stop', () => {
    if (recorder) recorder.stop();
  });

  function setActive(active) {
    v.active = active;
    if (active) {
      if (!v.session && v.state === 'idle') watch(false);
    } else {
      clear('hidden');
      v.hiddenPaused = false;
      stopWatching();
    }
    render();
  }

  render();
  refreshPeer();

  return {
    setActive,
    docked: (payload) => {
      v.detached = false;
      v.paused = Boolean(payload && payload.paused);
      setActive(v.active);
    },
    refreshPeer,
    openGhostDialog,
    render,
    peer: () => v.peer,
    // For checks: what the viewer does right now.
    debug: () => ({
      state: v.state, session: v.session, acked: v.acked, link: Boolean(v.link), connection: Boolean(v.connection),
      drawn: v.link ? v.link.frames : v.app ? v.app.frames : copiedFrames,
    }),
  };
}

// The Casting page of the tool page.
export function mount(container, ctx) {
  const root = document.createElement('div');
  container.replaceChildren(root);
  const viewer = createViewer({
    root,
    invoke: ctx.invoke,
    listen: ctx.listen,
    showCasting: () => ctx.showPage && ctx.showPage('viewer'),
    availability: () => {
      const status = ctx.status || {};
      const view = ctx.settingsView || {};
      const settings = ctx.settings || {};
      return {
        linked: view.linked !== false,
        connected: settings.connected === true,
        device: typeof settings.device === 'string' ? settings.device : '',
        recording: status.ghost_recording_available === true,
        folder: typeof status.ghost_recording_folder === 'string' ? status.ghost_recording_folder : '',
      };
    },
  });
  window.__ombrelViewer = viewer;
  return {
    onShow: () => viewer.setActive(true),
    onHide: () => viewer.setActive(false),
    onStatus: () => {
      viewer.refreshPeer();
      viewer.render();
    },
    presence: () => viewer.peer(),
    action: (name) => {
      if (name === 'start-ghost') viewer.openGhostDialog();
    },
  };
}
