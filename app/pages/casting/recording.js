// Recording a Ghost Cast: the viewer's canvas, scaled to cover a canvas of
// the recording size, recorded as fragmented MP4 with one fragment a second;
// each fragment goes to the app, one at a time, which appends it to the file.
import { createBoxAssembler } from '/casting/mp4_boxes.js';

const MIME = 'video/mp4;codecs=avc1';
const BITS_PER_SECOND = 12000000;
const SLICE_MS = 1000;
const MAX_WAITING_BYTES = 50331648;

export function createGhostRecorder({ invoke, size, generation }) {
  let error = null;
  let recorder = null;
  let stream = null;
  let drawTimer = null;
  let stopped = false;
  let finished = false;
  let waitingBytes = 0;
  let queue = Promise.resolve();
  let source = null;
  const assembler = createBoxAssembler();

  const target = document.createElement('canvas');
  target.width = size.width;
  target.height = size.height;
  const context = target.getContext('2d', { alpha: false });

  function draw() {
    if (!source || !source.width || !source.height) return;
    const scale = Math.max(size.width / source.width, size.height / source.height);
    const width = source.width * scale;
    const height = source.height * scale;
    context.drawImage(source, (size.width - width) / 2, (size.height - height) / 2, width, height);
  }

  function keep(text) {
    if (error === null) error = text;
  }

  function sendFragment(blob) {
    if (!blob || blob.size === 0 || error !== null) return;
    if (waitingBytes + blob.size > MAX_WAITING_BYTES) {
      keep("This computer couldn't save video fragments fast enough.");
      stop();
      return;
    }
    waitingBytes += blob.size;
    queue = queue.then(async () => {
      try {
        if (error !== null) return;
        const bytes = assembler.push(new Uint8Array(await blob.arrayBuffer()));
        if (bytes.length) {
          await invoke('ghost_recording_chunk', bytes, { headers: { 'x-ombrel-ghost-generation': String(generation) } });
        }
      } catch (failure) {
        keep(String(failure));
        stop();
      } finally {
        waitingBytes -= blob.size;
      }
    });
  }

  function finish() {
    if (finished) return;
    finished = true;
    if (drawTimer) clearInterval(drawTimer);
    drawTimer = null;
    if (stream) for (const track of stream.getTracks()) track.stop();
    queue.then(() => invoke('ghost_recording_finish', { generation, error }).catch((e) => console.error('ghost_recording_finish failed:', e)));
  }

  function start(canvas) {
    if (recorder || stopped) return;
    source = canvas;
    if (typeof MediaRecorder !== 'function' || !MediaRecorder.isTypeSupported(MIME)) {
      keep("This computer's WebView doesn't support MP4 recording.");
      stop();
      return;
    }
    draw();
    drawTimer = setInterval(draw, 1000 / 30);
    stream = target.captureStream(30);
    recorder = new MediaRecorder(stream, { mimeType: MIME, videoBitsPerSecond: BITS_PER_SECOND });
    recorder.ondataavailable = (event) => sendFragment(event.data);
    recorder.onstop = finish;
    recorder.start(SLICE_MS);
  }

  function stop() {
    if (stopped) return;
    stopped = true;
    if (recorder && recorder.state !== 'inactive') recorder.stop();
    else finish();
  }

  return { start, stop, error: () => error };
}
