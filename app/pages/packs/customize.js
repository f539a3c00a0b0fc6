// The Customize page: install offers, the pack jobs, linked folders and the
// packs on the headset. Everything shown comes from the `packs` command and
// the headset settings; every text from outside goes in as text.
import { el, fill, message, setText, show, twoClick } from '/common/dom.js';
import { itemsText, sizeText } from '/packs/format.js';

const ACTIVE = new Set(['building', 'downloading', 'sending', 'installing']);

function deviceOf(settings) {
  const name = settings && typeof settings.device === 'string' ? settings.device.trim() : '';
  return name || 'Quest';
}

// The headset's installed packs from its settings schema: an array, or null
// when the headset reports no list.
function installedPacks(settings) {
  let found = null;
  const pages = settings && settings.schema && Array.isArray(settings.schema.pages) ? settings.schema.pages : [];
  for (const page of pages) {
    for (const section of (page && page.sections) || []) {
      for (const item of (section && section.items) || []) {
        if (item && item.type === 'packs' && Array.isArray(item.packs)) found = item.packs;
      }
    }
  }
  return found;
}

// The pack pages' own styles, once per document.
export function useStyles() {
  if (document.querySelector('link[href="/packs/packs.css"]')) return;
  document.head.append(el('link', { rel: 'stylesheet', href: '/packs/packs.css' }));
}

export function mount(root, ctx) {
  useStyles();
  const { invoke } = ctx;
  const pill = el('span.pill');
  const line = el('p.message');
  const notice = el('p.message.error');
  const builderBanner = el('p.message.error.banner');
  const offers = el('div.offers');
  const add = el('button.primary', { text: 'Add…' });
  const linkFolder = el('button', { text: 'Link folder…' });
  const jobs = el('div.jobs');
  const links = el('div.links');
  const installed = el('div.installed');
  fill(root,
    el('header', el('h1', { text: 'Customize' }), pill),
    builderBanner, notice, offers,
    el('div.card', el('div.card-head', el('h2', { text: 'Add a pack' }), el('div.row', add, linkFolder)),
      el('p.note', { text: 'Drop .ombrel files, pack folders, 2:1 panorama images or .glb microphone models on this window, or choose them.' }),
      jobs),
    el('div.card', el('h2', { text: 'Linked folders' }), links),
    el('div.card', el('h2', { text: 'On the headset' }), installed),
    line);

  let view = null;
  let shownKey = '';
  const seenOffers = new Set();
  let busy = false;

  const fail = (e) => message(line, String(e), true);
  const say = (text) => message(line, text);

  async function run(command, args, after) {
    try {
      const result = await invoke(command, args || {});
      if (after) after(result);
      await refresh();
    } catch (e) {
      fail(e);
    }
  }

  add.addEventListener('click', () => run('pack_pick', { folder: false }));
  linkFolder.addEventListener('click', () => run('pack_pick', { folder: true }, (count) => {
    if (count > 0) say("Folder linked: it's checked and sent now, and again whenever its files change.");
  }));

  function jobRow(job, linked) {
    const title = job.pack ? job.pack.name + ' ' + job.pack.version : job.source;
    let detail = job.message;
    if (job.origin === 'catalog') detail += ' (from ' + job.source + ')';
    else if (job.pack && job.link === null && !linked) detail += ' (' + job.source + ')';
    const facts = [];
    if (job.pack) {
      const items = itemsText(job.pack.items);
      if (items) facts.push(items);
      facts.push(sizeText(job.pack.bytes));
    }
    const row = el('div.list-row.job', { dataset: { job: String(job.id), stage: job.stage } },
      el('div.grow', el('div.name', { text: title }), el('div.sub', { text: detail }),
        facts.length ? el('div.sub', { text: facts.join(' · ') }) : null));
    if (ACTIVE.has(job.stage)) {
      const bar = el('div.progress', el('div'));
      if (job.stage === 'sending' && job.bytes > 0) bar.firstChild.style.width = Math.min(100, (100 * job.sent) / job.bytes) + '%';
      else bar.classList.add('indeterminate');
      row.append(bar);
    }
    for (const error of job.errors || []) row.append(el('p.message.error', { text: error }));
    for (const warning of job.warnings || []) row.append(el('p.note', { text: warning }));
    const actions = el('div.row');
    if (job.stage === 'failed' && job.pack) actions.append(el('button', { text: 'Send again', onclick: () => run('pack_retry', { id: job.id }) }));
    if (!ACTIVE.has(job.stage)) {
      actions.append(el('button', { text: job.stage === 'waiting' ? 'Cancel' : 'Clear', onclick: () => run('pack_dismiss', { id: job.id }) }));
    }
    row.append(actions);
    return row;
  }

  function offerCard(offer) {
    const local = String(offer.url).startsWith('file://');
    const explain = local
      ? 'Ombrel Desktop checks the local file against the catalog’s SHA-256 and the pack rules before sending it.'
      : 'Ombrel Desktop downloads it (at most 64 MB), checks its SHA-256 and the pack rules before sending it.';
    return el('div.card.offer', { dataset: { offer: String(offer.id) } },
      el('h2', { text: 'Install ' + offer.name + ' from ' + offer.host + ' on the headset?' }),
      el('p.sub.address', { text: offer.url }),
      el('p.note', { text: explain + ' An offline headset gets it when it connects.' }),
      el('div.row',
        el('button.primary', { text: 'Install', onclick: () => run('pack_accept_offer', { id: offer.id }) }),
        el('button', { text: 'Cancel', onclick: () => run('pack_dismiss_offer', { id: offer.id }, () => say('Not installed.')) })));
  }

  function linkRow(link, jobsById) {
    const last = link.last_job !== null ? jobsById.get(link.last_job) : null;
    return el('div.list-row.link', { dataset: { link: String(link.id) } },
      el('div.grow', el('div.name', { text: link.name }), el('div.sub.code', { text: link.path }),
        last ? jobRow(last, true) : el('p.note', { text: 'Watching for changes.' })),
      el('div.row',
        el('button', { text: 'Send now', onclick: () => run('pack_resend', { id: link.id }) }),
        el('button', { text: 'Unlink', onclick: () => run('pack_unlink', { id: link.id }, () => say('Stopped watching ' + link.name + '.')) })));
  }

  // The installed list, also rendered into the headset settings' packs item.
  function renderInstalled(box) {
    const settings = ctx.settings;
    if (!settings || !settings.values) {
      fill(box, el('p.note', { text: "The headset's packs appear here after it connects once." }));
      return;
    }
    const packs = installedPacks(settings);
    if (packs === null) {
      fill(box, el('p.note', { text: "This headset's Ombrel doesn't list packs yet. Update Ombrel on the Quest to use packs." }));
      return;
    }
    if (!packs.length) {
      fill(box, el('p.note', { text: "No packs installed yet. Only Ombrel's built-in looks are on the headset." }));
      return;
    }
    const connected = settings.connected === true;
    const rows = packs.map((pack) => {
      const name = pack.name || pack.id;
      const facts = [itemsText(pack.items), pack.bytes ? sizeText(pack.bytes) : ''].filter(Boolean).join(' · ') || String(pack.id);
      const remove = el('button', { disabled: !connected, title: connected ? null : 'Needs the Quest to be connected' });
      twoClick(remove, 'Remove', 'Confirm Remove', async () => {
        try {
          await invoke('pack_remove', { pack: pack.id });
          say('Removing ' + name + ' from the headset…');
        } catch (e) {
          fail(e);
        }
      });
      return el('div.list-row.installed-pack', { dataset: { pack: String(pack.id) } },
        el('div.grow', el('div.name', { text: [name, pack.version].filter(Boolean).join(' ') }), el('div.sub', { text: facts })),
        remove);
    });
    fill(box, rows, connected ? null : el('p.note', { text: 'Last known list; the Quest is offline.' }));
  }

  function render() {
    if (!view) return;
    const settings = ctx.settings;
    setText(pill, deviceOf(settings) + (view.connected ? ' connected' : ' offline'));
    pill.classList.toggle('ok', Boolean(view.connected));
    setText(notice, view.notice ? "A pack link couldn't be used: " + view.notice : '');
    show(notice, Boolean(view.notice));
    setText(builderBanner, view.builder_error || '');
    show(builderBanner, Boolean(view.builder_error));
    add.disabled = Boolean(view.builder_error);
    linkFolder.disabled = Boolean(view.builder_error);
    fill(offers, view.offers.map(offerCard));
    const jobsById = new Map(view.jobs.map((job) => [job.id, job]));
    const own = view.jobs.filter((job) => job.link === null).reverse();
    fill(jobs, own.length ? own.map((job) => jobRow(job, false)) : el('p.note', { text: 'No packs sent yet.' }));
    fill(links, view.links.length ? view.links.map((link) => linkRow(link, jobsById)) : el('p.note', { text: 'No linked folders.' }));
    renderInstalled(installed);
  }

  async function refresh() {
    if (busy) return;
    busy = true;
    try {
      const next = await invoke('packs', {});
      const key = JSON.stringify([next, ctx.settings && ctx.settings.connected, ctx.settings && ctx.settings.schema]);
      let fresh = false;
      for (const offer of next.offers || []) {
        if (!seenOffers.has(offer.id)) {
          seenOffers.add(offer.id);
          fresh = true;
        }
      }
      view = next;
      if (key !== shownKey) {
        shownKey = key;
        render();
      }
      if (fresh) {
        if (ctx.activePage !== 'customize') ctx.showPage('customize');
        root.scrollTop = 0;
        window.scrollTo(0, 0);
      }
    } catch (e) {
      console.error('packs poll failed:', e);
    } finally {
      busy = false;
    }
  }

  return {
    onShow: refresh,
    poll: refresh,
    refresh,
    onSettings: () => {
      shownKey = '';
      render();
    },
    renderInstalled,
  };
}
