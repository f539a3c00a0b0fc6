// Texts the pack pages share: sizes, item lists and type labels.

// Megabytes with one decimal from 1,000,000 bytes, else whole kilobytes (at least 1).
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1000000) return (n / 1000000).toFixed(1) + ' MB';
  return Math.max(1, Math.round(n / 1000)) + ' KB';
}

const ITEM_LABELS = {
  background: 'Background',
  mic: 'Mic',
  dialogue: 'Dialogue box',
  sound: 'Sound theme',
  theme: 'Theme',
};

// "background:forest" -> ["background", "forest"].
function splitItem(item) {
  const text = String(item);
  const colon = text.indexOf(':');
  return colon < 0 ? ['', text] : [text.slice(0, colon), text.slice(colon + 1)];
}

// Up to four items as "Type · id", past four a count per type.
export function itemsText(items) {
  const list = Array.isArray(items) ? items.filter((i) => typeof i === 'string') : [];
  if (!list.length) return '';
  if (list.length <= 4) {
    return list.map((item) => {
      const [type, id] = splitItem(item);
      return (ITEM_LABELS[type] || type || 'Item') + ' · ' + id;
    }).join(', ');
  }
  const counts = new Map();
  for (const item of list) {
    const [type] = splitItem(item);
    const label = ITEM_LABELS[type] || type || 'Item';
    counts.set(label, (counts.get(label) || 0) + 1);
  }
  return Array.from(counts, ([label, count]) => count + ' × ' + label).join(', ');
}

const KIND_LABELS = {
  background: 'Background',
  mic: 'Microphone',
  dialogue: 'Dialogue box',
  sound: 'Sound theme',
  theme: 'Theme',
  'city-set': 'City set',
};

export function kindLabel(kind) {
  return KIND_LABELS[kind] || String(kind || '');
}
