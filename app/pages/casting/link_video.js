// Link video from the headset: the packet layout of castVideo bodies, and the
// rewrite of H.264 sequence parameter sets that tells the decoder no frame is
// ever reordered, so every frame comes out (and is acknowledged) at once.
// Everything here reads bytes from the headset: every read is bounds-checked,
// and a unit that cannot be understood is passed on as it came.

export const HEADER_BYTES = 25;

// A decoded frame that waited this long while at least HELD_BEHIND newer
// ones have come is held back (the decoder was behind, as while it starts):
// it is dropped rather than drawn, unless nothing was drawn for as long. A
// headset that waits for acknowledgements has fewer frames than that out, so
// a machine that is merely slow still draws every frame it decodes.
export const HELD_FRAME_MS = 150;
export const HELD_BEHIND = 5;

// Whether decoded frame `frame` (which arrived at `arrivedAt`, undefined when
// unknown) is one the decoder held back, with `newest` the newest frame that
// came and `lastDrawnAt` when a frame was last drawn, at time `now` (ms).
export function heldBack({ frame, arrivedAt, newest, lastDrawnAt, now }) {
  return newest - frame >= HELD_BEHIND && arrivedAt !== undefined && now - arrivedAt > HELD_FRAME_MS &&
    now - lastDrawnAt < HELD_FRAME_MS;
}

// {keyframe, session (32 hex digits), frame, width, height, data} or null for
// a body that holds no access unit.
// A picture the app decoded from its own WebRTC answer: the link header with
// flags bit 1, the codec's name (length byte first), then a JPEG.
export function parseAppPicture(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  if (bytes.length <= HEADER_BYTES + 1 || (bytes[0] & 2) !== 2) return null;
  const packet = parseLinkPacket(bytes);
  const length = bytes[HEADER_BYTES];
  if (bytes.length <= HEADER_BYTES + 1 + length) return null;
  packet.codec = String.fromCharCode(...bytes.subarray(HEADER_BYTES + 1, HEADER_BYTES + 1 + length));
  packet.data = bytes.subarray(HEADER_BYTES + 1 + length);
  return packet;
}

export function parseLinkPacket(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  if (bytes.length <= HEADER_BYTES) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let session = '';
  for (let i = 1; i < 17; i += 1) session += bytes[i].toString(16).padStart(2, '0');
  return {
    keyframe: (bytes[0] & 1) === 1,
    session,
    frame: view.getUint32(17, true),
    width: view.getUint16(21, true),
    height: view.getUint16(23, true),
    data: bytes.subarray(HEADER_BYTES),
  };
}

const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

class Malformed extends Error {}

class BitReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.pos = 0;
  }
  bit() {
    const byte = this.pos >> 3;
    if (byte >= this.bytes.length) throw new Malformed('past the end');
    const value = (this.bytes[byte] >> (7 - (this.pos & 7))) & 1;
    this.pos += 1;
    return value;
  }
  bits(count) {
    let value = 0;
    for (let i = 0; i < count; i += 1) value = value * 2 + this.bit();
    return value;
  }
  ue() {
    let zeros = 0;
    while (this.bit() === 0) {
      zeros += 1;
      if (zeros > 31) throw new Malformed('Exp-Golomb code too long');
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  se() {
    const code = this.ue();
    return code % 2 === 1 ? (code + 1) / 2 : -(code / 2);
  }
}

class BitWriter {
  constructor() {
    this.bytes = [];
    this.current = 0;
    this.count = 0;
  }
  bit(value) {
    this.current = (this.current << 1) | (value & 1);
    this.count += 1;
    if (this.count === 8) {
      this.bytes.push(this.current);
      this.current = 0;
      this.count = 0;
    }
  }
  bits(value, count) {
    for (let i = count - 1; i >= 0; i -= 1) this.bit(Math.floor(value / 2 ** i) & 1);
  }
  ue(value) {
    const code = value + 1;
    const length = Math.floor(Math.log2(code));
    this.bits(0, length);
    this.bits(code, length + 1);
  }
  // Copies the reader's bits from `from` up to (not including) `to`.
  copy(reader, from, to) {
    const saved = reader.pos;
    reader.pos = from;
    while (reader.pos < to) this.bit(reader.bit());
    reader.pos = saved;
  }
  finish() {
    this.bit(1);
    while (this.count !== 0) this.bit(0);
    return Uint8Array.from(this.bytes);
  }
}

function unescape(bytes) {
  const out = [];
  let zeros = 0;
  for (const byte of bytes) {
    if (zeros >= 2 && byte === 3) {
      zeros = 0;
      continue;
    }
    out.push(byte);
    zeros = byte === 0 ? zeros + 1 : 0;
  }
  return Uint8Array.from(out);
}

function escape(bytes) {
  const out = [];
  let zeros = 0;
  for (const byte of bytes) {
    if (zeros >= 2 && byte <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(byte);
    zeros = byte === 0 ? zeros + 1 : 0;
  }
  return out;
}

function skipHrd(r) {
  const count = r.ue() + 1;
  if (count > 32) throw new Malformed('too many CPB specifications');
  r.bits(8);
  for (let i = 0; i < count; i += 1) {
    r.ue();
    r.ue();
    r.bit();
  }
  r.bits(20);
}

// The SPS unit (NAL header byte included, no start code) with bitstream
// restrictions that forbid reordering, or null to keep it as it is.
export function rewriteSps(unit) {
  try {
    if (unit.length < 4) return null;
    const r = new BitReader(unescape(unit.subarray(1)));
    const profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();  // seq_parameter_set_id
    if (HIGH_PROFILES.has(profile)) {
      if (r.ue() === 3) r.bit();  // chroma_format_idc, separate_colour_plane_flag
      r.ue();
      r.ue();
      r.bit();
      if (r.bit() === 1) return null;  // scaling matrices: left alone
    }
    r.ue();  // log2_max_frame_num_minus4
    const pocType = r.ue();
    if (pocType === 0) {
      r.ue();
    } else if (pocType === 1) {
      r.bit();
      r.se();
      r.se();
      const cycle = r.ue();
      if (cycle > 255) throw new Malformed('picture order cycle too long');
      for (let i = 0; i < cycle; i += 1) r.se();
    }
    const maxRefFrames = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    r.ue();
    r.ue();
    if (r.bit() === 0) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
    r.bit();  // direct_8x8_inference_flag
    if (r.bit() === 1) {
      r.ue();
      r.ue();
      r.ue();
      r.ue();
    }
    const vuiFlagAt = r.pos;
    const vui = r.bit();
    const w = new BitWriter();
    w.copy(r, 0, vuiFlagAt);
    w.bit(1);
    if (vui === 1) {
      const vuiStart = r.pos;
      if (r.bit() === 1 && r.bits(8) === 255) r.bits(32);  // aspect ratio
      if (r.bit() === 1) r.bit();  // overscan
      if (r.bit() === 1) {  // video signal type
        r.bits(4);
        if (r.bit() === 1) r.bits(24);
      }
      if (r.bit() === 1) {  // chroma location
        r.ue();
        r.ue();
      }
      if (r.bit() === 1) r.bits(65);  // timing
      const nal = r.bit();
      if (nal === 1) skipHrd(r);
      const vcl = r.bit();
      if (vcl === 1) skipHrd(r);
      if (nal === 1 || vcl === 1) r.bit();  // low_delay_hrd_flag
      r.bit();  // pic_struct_present_flag
      const restrictionAt = r.pos;
      if (r.bit() === 1) {
        r.bit();
        r.ue();
        r.ue();
        r.ue();
        r.ue();
        if (r.ue() === 0) return null;  // already no reordering
      }
      w.copy(r, vuiStart, restrictionAt);
    } else {
      w.bits(0, 8);  // no aspect, overscan, signal type, chroma location, timing, HRDs, pic_struct
    }
    w.bit(1);  // bitstream_restriction_flag
    w.bit(1);  // motion_vectors_over_pic_boundaries_flag
    w.ue(2);  // max_bytes_per_pic_denom
    w.ue(1);  // max_bits_per_mb_denom
    w.ue(16);
    w.ue(16);
    w.ue(0);  // max_num_reorder_frames
    w.ue(Math.max(maxRefFrames, 1));  // max_dec_frame_buffering
    return Uint8Array.from([unit[0], ...escape(w.finish())]);
  } catch (error) {
    if (error instanceof Malformed) return null;
    throw error;
  }
}

// The NAL units of an Annex B access unit, split at 3-byte start codes with
// trailing zero bytes removed.
export function splitUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 2 < bytes.length; i += 1) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  const units = [];
  for (let k = 0; k < starts.length; k += 1) {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : bytes.length;
    while (end > starts[k] && bytes[end - 1] === 0) end -= 1;
    if (end > starts[k]) units.push(bytes.subarray(starts[k], end));
  }
  return units;
}

// A keyframe with its SPS rewritten (the bytes as they came when none
// changed), and the codec text of its SPS, or null without one.
export function prepareKeyframe(bytes) {
  const units = splitUnits(bytes);
  let changed = false;
  let codec = null;
  const out = units.map((unit) => {
    if ((unit[0] & 0x1f) !== 7) return unit;
    const rewritten = rewriteSps(unit);
    const sps = rewritten || unit;
    if (rewritten) changed = true;
    if (codec === null && sps.length >= 4) {
      codec = 'avc1.' + [sps[1], sps[2], sps[3]].map((b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
    }
    return sps;
  });
  if (!changed) return { data: bytes, codec };
  let length = 0;
  for (const unit of out) length += 4 + unit.length;
  const joined = new Uint8Array(length);
  let at = 0;
  for (const unit of out) {
    joined.set([0, 0, 0, 1], at);
    joined.set(unit, at + 4);
    at += 4 + unit.length;
  }
  return { data: joined, codec };
}
