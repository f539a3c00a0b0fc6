// The recorder's pieces put back into whole MP4 boxes in the layout the app
// keeps: the first piece "ftyp", "moov", then "moof" + "mdat" pairs; every
// later one pairs only. WebKitGTK's recorder (GStreamer's mp4mux) writes
// "ftyp" twice and now and then a "moof" twice; a box may also run on into
// the next piece. Other top-level boxes are left out.
export function createBoxAssembler() {
  let pending = new Uint8Array(0);
  let ftyp = null;
  let moov = null;
  let headerSent = false;
  let moof = null;  // waiting for its "mdat"

  function boxes(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const out = [];
    let offset = 0;
    while (offset + 8 <= bytes.length) {
      let size = view.getUint32(offset);
      let header = 8;
      if (size === 1) {
        if (offset + 16 > bytes.length) break;
        size = Number(view.getBigUint64(offset + 8));
        header = 16;
      }
      // A box that runs to the end of the file is never whole in a piece.
      if (size === 0) break;
      if (size <= header) throw new Error('the recorder wrote a malformed MP4 box');
      if (offset + size > bytes.length) break;
      const type = String.fromCharCode(bytes[offset + 4], bytes[offset + 5], bytes[offset + 6], bytes[offset + 7]);
      out.push({ type, bytes: bytes.subarray(offset, offset + size) });
      offset += size;
    }
    return { out, rest: bytes.subarray(offset) };
  }

  // Takes one piece; gives the bytes to send now (possibly none).
  function push(piece) {
    const joined = new Uint8Array(pending.length + piece.length);
    joined.set(pending, 0);
    joined.set(piece, pending.length);
    const { out, rest } = boxes(joined);
    pending = rest.slice();
    const send = [];
    for (const box of out) {
      if (box.type === 'ftyp') {
        if (!headerSent && !ftyp) ftyp = box.bytes.slice();
      } else if (box.type === 'moov') {
        if (!headerSent) moov = box.bytes.slice();
      } else if (box.type === 'moof') {
        moof = box.bytes.slice();
      } else if (box.type === 'mdat' && moof) {
        send.push(moof, box.bytes);
        moof = null;
      }
    }
    if (!send.length) return new Uint8Array(0);
    if (!headerSent) {
      if (!ftyp || !moov) throw new Error('the recorder wrote no MP4 header');
      send.unshift(ftyp, moov);
      headerSent = true;
    }
    const total = send.reduce((n, b) => n + b.length, 0);
    const result = new Uint8Array(total);
    let at = 0;
    for (const b of send) {
      result.set(b, at);
      at += b.length;
    }
    return result;
  }

  return { push };
}
