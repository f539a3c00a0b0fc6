#!/usr/bin/env node
// Headless Chromium for the tests. It plays the headset's WebRTC peer (answers
// an offer, exchanges loopback candidates, reports statistics and decoded
// frames, talks on data channels) and opens pages for page tests (click, fill,
// evaluate, screenshot).
//
// Control: one JSON object per line on standard input, {"id": N, "op": ...},
// handled one after another; each gets one reply line {"id": N, "ok": true, ...} or {"id": N, "ok": false,
// "error": text}. Events come as {"event": ...} lines: "ready" once Chromium
// runs, then "candidate", "state", "channel", "message" and "track" of the
// peer. Page console output goes to standard error. End of input closes
// Chromium and ends the harness.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const modules = process.env.OMBREL_BROWSER_MODULES || path.join(__dirname, 'node_modules');
const { chromium } = require(require.resolve('playwright-core', { paths: [modules] }));

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Real addresses instead of mDNS names in candidates. Chromium gathers no
  // loopback candidates itself: it reaches our 127.0.0.1 candidates, and only
  // loopback candidates are exchanged.
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

function emit(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

// The in-page side of the headset peer. Runs inside Chromium.
function peerPageScript() {
  const isLoopback = (candidate) => {
    const fields = String(candidate || '').replace(/^a=/, '').split(' ');
    const address = fields[4] || '';
    return address.startsWith('127.') || address === '::1';
  };
  const peer = {
    pc: null,
    channels: {},
    video: null,
    frames: { count: 0, width: 0, height: 0, firstAt: 0 },
    isLoopback,
    reset() {
      if (this.pc) this.pc.close();
      this.pc = null;
      this.channels = {};
      this.frames = { count: 0, width: 0, height: 0, firstAt: 0 };
      if (this.video) { this.video.srcObject = null; this.video.remove(); this.video = null; }
    },
    watchFrames(video) {
      const step = (now, meta) => {
        if (this.frames.count === 0) this.frames.firstAt = performance.timeOrigin + performance.now();
        this.frames.count += 1;
        this.frames.width = meta.width;
        this.frames.height = meta.height;
        if (this.onFrame) this.onFrame(now, meta);
        if (this.video === video) video.requestVideoFrameCallback(step);
      };
      video.requestVideoFrameCallback(step);
    },
    async answer(sdp, codecs) {
      this.reset();
      const pc = new RTCPeerConnection({ iceServers: [] });
      this.pc = pc;
      pc.onicecandidate = (e) => {
        if (pc !== this.pc || !e.candidate || !isLoopback(e.candidate.candidate)) return;
        window.ombrelEvent({ event: 'candidate', candidate: e.candidate.candidate,
          mid: e.candidate.sdpMid || '', index: e.candidate.sdpMLineIndex || 0 });
      };
      pc.onconnectionstatechange = () => {
        if (pc === this.pc) window.ombrelEvent({ event: 'state', state: pc.connectionState });
      };
      pc.ontrack = (e) => {
        if (pc !== this.pc || e.track.kind !== 'video') return;
        const video = document.createElement('video');
        video.muted = true;
        video.autoplay = true;
        video.playsInline = true;
        document.body.appendChild(video);
        video.srcObject = new MediaStream([e.track]);
        this.video = video;
        this.watchFrames(video);
        video.play().catch(() => {});
        window.ombrelEvent({ event: 'track', kind: e.track.kind });
      };
      pc.ondatachannel = (e) => {
        const channel = e.channel;
        this.channels[channel.label] = channel;
        const state = () => window.ombrelEvent({ event: 'channel', label: channel.label, state: channel.readyState });
        channel.onopen = state;
        channel.onclose = state;
        channel.onmessage = (m) => window.ombrelEvent({ event: 'message', label: channel.label,
          data: typeof m.data === 'string' ? m.data : null, binary: typeof m.data !== 'string' });
        if (channel.readyState === 'open') state();
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      if (Array.isArray(codecs) && codecs.length) {
        // Entries "NAME" or "NAME/profile-level-id prefix", in preference order.
        const available = RTCRtpReceiver.getCapabilities('video').codecs;
        const chosen = [];
        for (const entry of codecs) {
          const [name, profile] = String(entry).split('/');
          for (const codec of available) {
            if (codec.mimeType.toLowerCase() !== 'video/' + name.toLowerCase()) continue;
            const line = codec.sdpFmtpLine || '';
            const level = (line.match(/profile-level-id=([0-9a-fA-F]+)/) || [])[1] || '';
            if (profile && !level.toLowerCase().startsWith(profile.toLowerCase())) continue;
            if (!chosen.includes(codec)) chosen.push(codec);
          }
        }
        if (!chosen.length) throw new Error('no codec of ' + codecs.join(',') + ' can be received');
        for (const t of pc.getTransceivers()) {
          if (t.receiver.track.kind === 'video') t.setCodecPreferences(chosen);
        }
      }
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return pc.localDescription.sdp;
    },
    async addCandidate(candidate, mid, index) {
      if (!this.pc || !isLoopback(candidate)) return false;
      await this.pc.addIceCandidate({ candidate, sdpMid: mid || null, sdpMLineIndex: index || 0 });
      return true;
    },
    async stats() {
      if (!this.pc) return [];
      const report = await this.pc.getStats();
      return [...report.values()];
    },
    send(label, text) {
      const channel = this.channels[label];
      if (!channel || channel.readyState !== 'open') throw new Error('channel ' + label + ' is not open');
      channel.send(text);
    },
    close() { this.reset(); },
  };
  window.peer = peer;
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.OMBREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  let closed = false;
  const shutdown = async (code) => {
    if (closed) return;
    closed = true;
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, { recursive: true, force: true });
    process.exit(code);
  };
  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGINT', () => shutdown(0));

  const forwardConsole = (name) => (message) => process.stderr.write(`[${name}] ${message.text()}\n`);
  await context.exposeFunction('ombrelEvent', (event) => emit(event));
  const peerPage = context.pages()[0] || await context.newPage();
  peerPage.on('console', forwardConsole('peer'));
  await peerPage.setContent('<!doctype html><html><body></body></html>');
  await peerPage.evaluate(peerPageScript);
  let page = null;

  const pageFor = (target) => {
    if (target === 'peer') return peerPage;
    if (!page) throw new Error('no page is open');
    return page;
  };

  const ops = {
    // The headset peer.
    answer: async (m) => ({ sdp: await peerPage.evaluate(([sdp, codecs]) => window.peer.answer(sdp, codecs), [m.sdp, m.codecs || null]) }),
    candidate: async (m) => ({ added: await peerPage.evaluate(([c, mid, index]) => window.peer.addCandidate(c, mid, index), [m.candidate, m.mid || '', m.index || 0]) }),
    stats: async () => ({ stats: await peerPage.evaluate(() => window.peer.stats()) }),
    frames: async () => peerPage.evaluate(() => window.peer.frames),
    send: async (m) => { await peerPage.evaluate(([label, text]) => window.peer.send(label, text), [m.label, m.text]); return {}; },
    close: async () => { await peerPage.evaluate(() => window.peer.close()); return {}; },
    // Pages.
    open: async (m) => {
      if (!page) {
        page = await context.newPage();
        page.on('console', forwardConsole('page'));
      }
      await page.goto(m.url, { waitUntil: 'load' });
      return { url: page.url() };
    },
    click: async (m) => { await pageFor(m.target).click(m.selector, { timeout: m.timeout || 10000 }); return {}; },
    fill: async (m) => { await pageFor(m.target).fill(m.selector, m.text, { timeout: m.timeout || 10000 }); return {}; },
    wait: async (m) => { await pageFor(m.target).waitForSelector(m.selector, { timeout: m.timeout || 10000 }); return {}; },
    evaluate: async (m) => ({ value: await pageFor(m.target || (page ? 'page' : 'peer')).evaluate(m.expression) }),
    screenshot: async (m) => {
      const target = pageFor(m.target);
      if (m.selector) await target.locator(m.selector).screenshot({ path: m.path });
      else await target.screenshot({ path: m.path });
      return { path: m.path };
    },
    quit: async () => { setImmediate(() => shutdown(0)); return {}; },
  };

  // Requests run one after another, in the order they came.
  let previous = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    previous = previous.then(() => handle(line));
  });
  const handle = async (line) => {
    if (!line.trim()) return;
    let message;
    try {
      message = JSON.parse(line);
    } catch (error) {
      emit({ id: null, ok: false, error: 'not JSON: ' + error.message });
      return;
    }
    const op = ops[message.op];
    if (!op) {
      emit({ id: message.id, ok: false, error: 'unknown op ' + message.op });
      return;
    }
    try {
      emit({ id: message.id, ok: true, ...(await op(message)) });
    } catch (error) {
      emit({ id: message.id, ok: false, error: String(error && error.message || error) });
    }
  };
  lines.on('close', () => previous.then(() => shutdown(0)));
  emit({ event: 'ready', version: context.browser() ? context.browser().version() : '' });
}

main().catch((error) => {
  process.stderr.write('harness: ' + (error && error.stack || error) + '\n');
  process.exit(1);
});
