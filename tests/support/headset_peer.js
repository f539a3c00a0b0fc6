// The headset's side of window sharing in the browser harness's peer page:
// one RTCPeerConnection that answers every offer of a generation ("peer"),
// renegotiations included, receiving H.264 constrained baseline, and per
// media id the decoded frame count, size and mean colour of its track.
window.windowsPeer = {
  pc: null,
  generation: -1,
  videos: {},
  reset() {
    if (this.pc) this.pc.close();
    this.pc = null;
    for (const v of Object.values(this.videos)) v.element.remove();
    this.videos = {};
  },
  watch(mid, track) {
    const element = document.createElement('video');
    element.muted = true;
    element.autoplay = true;
    element.playsInline = true;
    document.body.appendChild(element);
    element.srcObject = new MediaStream([track]);
    const entry = { element, frames: 0, width: 0, height: 0 };
    const step = (now, meta) => {
      entry.frames += 1;
      entry.width = meta.width;
      entry.height = meta.height;
      if (this.videos[mid] === entry) element.requestVideoFrameCallback(step);
    };
    element.requestVideoFrameCallback(step);
    element.play().catch(() => {});
    this.videos[mid] = entry;
  },
  async answer(sdp, generation) {
    if (generation !== this.generation) {
      this.reset();
      this.generation = generation;
      const pc = new RTCPeerConnection({ iceServers: [] });
      this.pc = pc;
      pc.onicecandidate = (e) => {
        if (pc !== this.pc || !e.candidate || !window.peer.isLoopback(e.candidate.candidate)) return;
        window.ombrelEvent({ event: 'window_candidate', peer: generation, candidate: e.candidate.candidate,
          mid: e.candidate.sdpMid || '', index: e.candidate.sdpMLineIndex || 0 });
      };
      pc.ontrack = (e) => {
        if (pc !== this.pc || e.track.kind !== 'video') return;
        this.watch(e.transceiver.mid, e.track);
      };
    }
    const pc = this.pc;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
      c.mimeType.toLowerCase() === 'video/h264' && /profile-level-id=42e0/i.test(c.sdpFmtpLine || ''));
    for (const t of pc.getTransceivers()) {
      if (!t.stopped && t.receiver.track.kind === 'video' && h264.length) t.setCodecPreferences(h264);
    }
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    return pc.localDescription.sdp;
  },
  async addCandidate(candidate, mid, index) {
    if (!this.pc || !window.peer.isLoopback(candidate)) return false;
    await this.pc.addIceCandidate({ candidate, sdpMid: mid || null, sdpMLineIndex: index || 0 });
    return true;
  },
  // Per media id: frames, width, height and the mean red, green and blue (0-255).
  tracks() {
    const result = {};
    for (const [mid, v] of Object.entries(this.videos)) {
      const out = { frames: v.frames, width: v.width, height: v.height, r: 0, g: 0, b: 0 };
      const w = v.element.videoWidth, h = v.element.videoHeight;
      if (w && h) {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const context = canvas.getContext('2d', { willReadFrequently: true });
        context.drawImage(v.element, 0, 0, w, h);
        const pixels = context.getImageData(0, 0, w, h).data;
        let r = 0, g = 0, b = 0;
        for (let i = 0; i < pixels.length; i += 4) { r += pixels[i]; g += pixels[i + 1]; b += pixels[i + 2]; }
        const n = pixels.length / 4;
        Object.assign(out, { r: r / n, g: g / n, b: b / n, width: w, height: h });
      }
      result[mid] = out;
    }
    return result;
  },
};
