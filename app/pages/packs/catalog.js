// The Catalog page: the published catalog (and, in local builds, the local
// one) as cards, with search, a type filter and "Install…" that hands the
// entry to the packs manager as an offer.
import { el, fill, message, setText, show } from '/common/dom.js';
import { kindLabel, sizeText } from '/packs/format.js';
import { useStyles } from '/packs/customize.js';

const PAGE = 24;
const FILTERS = [
  ['', 'All packs'],
  ['background', 'Backgrounds'],
  ['mic', 'Microphones'],
  ['dialogue', 'Dialogue boxes'],
  ['city-set', 'City sets'],
];

// Local entries first (kept when a Git snapshot or not published), then the
// published ones not among them; each group by name; members attached and
// member entries hidden unless they are city sets.
export function mergeListings(published, local) {
  const publishedUrls = new Set(published.map((e) => e.pack.url));
  const kept = local.filter((e) => e.git_snapshot || !publishedUrls.has(e.pack.url)).map((e) => ({ ...e, local: true }));
  const keptUrls = new Set(kept.map((e) => e.pack.url));
  const rest = published.filter((e) => !keptUrls.has(e.pack.url)).map((e) => ({ ...e, local: false }));
  const byName = (a, b) => String(a.name).localeCompare(String(b.name));
  const all = kept.sort(byName).concat(rest.sort(byName));
  const byUrl = new Map();
  for (const entry of all) if (!byUrl.has(entry.pack.url)) byUrl.set(entry.pack.url, entry);
  const memberUrls = new Set();
  for (const entry of all) {
    entry.members = (entry.member_paths || []).map((url) => byUrl.get(url)).filter(Boolean);
    for (const url of entry.member_paths || []) memberUrls.add(url);
  }
  return all.filter((entry) => entry.kind === 'city-set' || !memberUrls.has(entry.pack.url));
}

// Whether an entry passes the type filter and every search word.
export function matches(entry, kind, words) {
  const candidates = [entry].concat(entry.members || []);
  const typed = kind ? candidates.filter((c) => c.kind === kind) : candidates;
  if (!typed.length) return false;
  const text = typed.concat(kind ? [entry] : [])
    .map((c) => [c.name, kindLabel(c.kind), c.description, (c.tags || []).join(' ')].join(' '))
    .join(' ')
    .toLowerCase();
  return words.every((word) => text.includes(word));
}

export function mount(root, ctx) {
  useStyles();
  const { invoke } = ctx;
  const search = el('input', { type: 'search', placeholder: 'Search packs' });
  const filter = el('select', FILTERS.map(([value, label]) => el('option', { value, text: label })));
  const reload = el('button', { text: 'Try Again' });
  const localToggle = el('input', { type: 'checkbox' });
  const localOption = el('label.local-option', localToggle, ' Show Local');
  show(localOption, false);
  const status = el('p.note');
  const line = el('p.message');
  const grid = el('div.catalog-grid');
  const more = el('button', { text: 'Show More' });
  show(more, false);
  fill(root,
    el('header', el('h1', { text: 'Catalog' }), localOption),
    el('div.row', search, filter, reload),
    status, line, grid, more);

  let entries = [];
  let loadedOnce = false;
  let request = 0;
  let shown = PAGE;
  let installing = false;
  let checkedLocal = false;

  async function localAvailable() {
    if (checkedLocal) return;
    checkedLocal = true;
    try {
      show(localOption, (await invoke('catalog_local_available', {})) === true);
    } catch (e) {
      console.error(e);
    }
  }

  async function load() {
    const mine = ++request;
    setText(status, 'Loading packs…');
    const asks = [invoke('catalog_list', { local: false })];
    if (localToggle.checked) asks.push(invoke('catalog_list', { local: true }));
    const answers = await Promise.allSettled(asks);
    if (mine !== request) return;  // a later load won
    const failures = answers.filter((a) => a.status === 'rejected').map((a) => String(a.reason));
    if (failures.length === answers.length) {
      message(line, failures.join(' '), true);
      render();
      return;
    }
    message(line, failures.join(' '), failures.length > 0);
    const value = (i) => (answers[i] && answers[i].status === 'fulfilled' && Array.isArray(answers[i].value) ? answers[i].value : []);
    entries = mergeListings(value(0), value(1));
    loadedOnce = true;
    reload.textContent = 'Refresh';
    shown = PAGE;
    render();
  }

  function card(entry) {
    const thumb = el('div.thumb');
    if (entry.thumbnail) {
      const img = el('img', { alt: '' });
      img.addEventListener('error', () => img.remove());
      if (entry.local) {
        invoke('catalog_thumbnail', { path: entry.thumbnail })
          .then((bytes) => {
            const blob = bytes instanceof Blob ? bytes : new Blob([bytes], { type: 'image/webp' });
            img.src = URL.createObjectURL(blob);
          })
          .catch(() => img.remove());
      } else {
        img.src = entry.thumbnail;
      }
      thumb.append(img);
    }
    const memberKinds = (entry.members || []).map((m) => kindLabel(m.kind));
    const description = [entry.description].concat(memberKinds.length ? [memberKinds.join(' · ')] : []).filter(Boolean).join(' ');
    const install = el('button.primary', { text: 'Install…' });
    install.addEventListener('click', async () => {
      if (installing) return;
      installing = true;
      try {
        await invoke('catalog_offer', {
          local: Boolean(entry.local), path: entry.pack.url, sha256: entry.pack.sha256, name: entry.name, bytes: entry.pack.bytes,
        });
        const customize = ctx.pages && ctx.pages.customize;
        if (customize && customize.refresh) await customize.refresh();
      } catch (e) {
        message(line, String(e), true);
      } finally {
        installing = false;
      }
    });
    return el('div.card.pack-card', { dataset: { url: entry.pack.url } },
      thumb,
      el('div.name', { text: entry.name }),
      el('div.sub', { text: kindLabel(entry.kind) + (entry.local ? ' · Local' : '') }),
      el('p.note', { text: description }),
      el('div.sub', { text: sizeText(entry.pack.bytes) }),
      install);
  }

  function render() {
    const words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    const visible = entries.filter((entry) => matches(entry, filter.value, words));
    if (!loadedOnce) setText(status, '');
    else if (!entries.length) setText(status, 'No packs are available yet.');
    else if (!visible.length) setText(status, 'No packs match your search.');
    else setText(status, visible.length + (visible.length === 1 ? ' pack' : ' packs'));
    fill(grid, visible.slice(0, shown).map(card));
    show(more, visible.length > shown);
  }

  search.addEventListener('input', () => {
    shown = PAGE;
    render();
  });
  filter.addEventListener('change', () => {
    shown = PAGE;
    render();
  });
  more.addEventListener('click', () => {
    shown += PAGE;
    render();
  });
  reload.addEventListener('click', load);
  localToggle.addEventListener('change', () => {
    entries = [];
    fill(grid);
    load();
  });

  return {
    onShow: async () => {
      await localAvailable();
      if (!loadedOnce) await load();
    },
    refresh: load,
  };
}
