// The Screenshots page: the headset's screenshots grouped by day, with
// thumbnails fetched as their tiles come into view, a preview and copying.
import { $, el, fill, message, setText } from '/common/dom.js';

function blobUrl(bytes, type) {
  return URL.createObjectURL(new Blob([bytes], { type }));
}

export function createScreenshotsPage(ctx) {
  const { invoke } = ctx;
  const root = $('#page-screenshots');
  const autoCopy = el('input', { type: 'checkbox' });
  const optionsButton = el('button', { text: 'Options' });
  const options = el('div.menu', el('label.row', autoCopy, 'Automatically copy screenshots to clipboard'));
  options.hidden = true;
  const groups = el('div');
  const line = el('p.message');
  fill(root,
    el('header', el('h1', { text: 'Screenshots' }), el('div', optionsButton, options)),
    line, groups);
  setText(line, 'Loading screenshots…');

  const tiles = new Map();  // id -> tile
  const queue = [];
  let fetching = false;
  let busy = false;

  optionsButton.addEventListener('click', (e) => {
    e.stopPropagation();
    options.hidden = !options.hidden;
  });
  document.addEventListener('click', (e) => { if (!options.contains(e.target)) options.hidden = true; });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') options.hidden = true; });
  autoCopy.addEventListener('change', async () => {
    const wanted = autoCopy.checked;
    try {
      await invoke('screenshot_auto_copy', { enabled: wanted });
    } catch (e) {
      autoCopy.checked = !wanted;
      message(line, 'Could not save the setting. ' + e, true);
    }
  });

  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      const tile = tiles.get(entry.target.dataset.id);
      if (tile && !tile.requested) {
        tile.requested = true;
        queue.push(tile);
      }
      observer.unobserve(entry.target);
    }
    fetchNext();
  }, { rootMargin: '120px' });

  async function fetchNext() {
    if (fetching) return;
    const tile = queue.shift();
    if (!tile) return;
    fetching = true;
    try {
      const bytes = await invoke('screenshot_thumbnail', { id: tile.id });
      fill(tile.root, el('img', { src: blobUrl(bytes, 'image/jpeg'), alt: '' }));
    } catch (e) {
      fill(tile.root, 'Preview unavailable');
    } finally {
      fetching = false;
      fetchNext();
    }
  }

  async function preview(id) {
    const image = el('div', { text: 'Loading image…' });
    const copyLine = el('p.message');
    const copy = el('button', { text: 'Copy Image' });
    const close = el('button', { text: 'Close' });
    const dialog = el('dialog#shot-preview', image, copyLine, el('div.row', copy, close));
    document.body.append(dialog);
    const done = () => { dialog.close(); dialog.remove(); };
    close.addEventListener('click', done);
    dialog.addEventListener('cancel', done);
    copy.addEventListener('click', async () => {
      try {
        await invoke('screenshot_copy', { id });
        message(copyLine, 'Copied to the computer’s clipboard.');
      } catch (e) {
        message(copyLine, 'Could not copy this image. ' + e, true);
      }
    });
    dialog.showModal();
    try {
      const bytes = await invoke('screenshot_preview', { id });
      fill(image, el('img', { src: blobUrl(bytes, 'image/png'), alt: '' }));
    } catch (e) {
      fill(image, 'Could not open this image. ' + e);
    }
  }

  function dayOf(ms) {
    return new Date(ms).toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
  }

  function render(view) {
    autoCopy.checked = Boolean(view.auto_copy);
    const images = view.images || [];
    if (!images.length) {
      message(line, 'Take a screenshot in Ombrel while your Quest is connected to this computer.');
      fill(groups);
      tiles.clear();
      return;
    }
    message(line, '');
    const ids = new Set(images.map((i) => i.id));
    for (const [id, tile] of tiles) if (!ids.has(id)) tiles.delete(id);
    const byDay = new Map();
    for (const image of images) {
      const day = dayOf(image.received_at);
      if (!byDay.has(day)) byDay.set(day, []);
      let tile = tiles.get(image.id);
      if (!tile) {
        tile = { id: image.id, requested: false, root: el('div.shot', { dataset: { id: image.id }, text: '' }) };
        tile.root.addEventListener('click', () => preview(image.id));
        tiles.set(image.id, tile);
        observer.observe(tile.root);
      }
      byDay.get(day).push(tile.root);
    }
    fill(groups, Array.from(byDay, ([day, roots]) => el('div.shots-group', el('h3', { text: day }), el('div.shots', roots))));
  }

  async function refresh() {
    if (busy) return;
    busy = true;
    try {
      render(await invoke('screenshot_list', {}));
    } catch (e) {
      message(line, 'Could not load screenshots. ' + e, true);
    } finally {
      busy = false;
    }
  }

  return { onShow: refresh, refresh };
}
