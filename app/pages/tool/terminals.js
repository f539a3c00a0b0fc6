// The Terminals page: previews of the running terminals, polled every 2 s
// while the page is shown.
import { $, el, fill, message, setText } from '/common/dom.js';

export function createTerminalsPage(ctx) {
  const { invoke } = ctx;
  const cards = $('#terminal-cards');
  const line = $('#terminals-message');
  const openButton = $('#open-terminals');
  const byId = new Map();
  let busy = false;
  let timer = null;

  openButton.addEventListener('click', async () => {
    try {
      await invoke('open_terminals_on_mac', {});
      message(line, '');
    } catch (e) {
      message(line, e, true);
    }
  });

  // The record's "text": the captured screen, null when it could not be read.
  function screenText(preview) {
    if (typeof preview.text !== 'string') return 'Preview unavailable';
    return preview.text === '' ? 'Empty screen' : preview.text;
  }

  function render(previews) {
    const ids = new Set(previews.map((p) => String(p.id)));
    for (const [id, card] of byId) if (!ids.has(id)) { card.root.remove(); byId.delete(id); }
    if (!previews.length) {
      fill(cards, el('p.note', { text: 'No running Ombrel terminals.' }));
      return;
    }
    const empty = cards.querySelector(':scope > p.note');
    if (empty) empty.remove();
    for (const preview of previews) {
      const id = String(preview.id);
      let card = byId.get(id);
      if (!card) {
        card = { title: el('h2'), meta: el('div.meta'), screen: el('pre') };
        card.root = el('div.terminal-card', { dataset: { id } }, card.title, card.meta, card.screen);
        byId.set(id, card);
      }
      cards.appendChild(card.root);
      setText(card.title, preview.title || 'Terminal');
      setText(card.meta, [preview.workspace, preview.window, preview.cwd].filter((p) => p).join(' · '));
      const text = screenText(preview);
      if (card.screen.textContent !== text) {
        const pinned = card.screen.scrollHeight - card.screen.scrollTop - card.screen.clientHeight <= 2;
        card.screen.textContent = text;
        if (pinned) card.screen.scrollTop = card.screen.scrollHeight;
      }
    }
  }

  async function poll() {
    if (busy || ctx.activePage !== 'desktop-terminals' || !ctx.visible()) return;
    busy = true;
    try {
      const previews = await invoke('terminal_previews', {});
      if (ctx.activePage !== 'desktop-terminals') return;
      message(line, '');
      render(Array.isArray(previews) ? previews : []);
    } catch (e) {
      byId.clear();
      fill(cards);
      message(line, 'Could not load terminals. ' + e, true);
    } finally {
      busy = false;
    }
  }

  return {
    onShow() {
      poll();
      if (!timer) timer = setInterval(poll, 2000);
    },
    onHide() {
      clearInterval(timer);
      timer = null;
    },
    onVisible: poll,
    onStatus(status) {
      const pairing = status.pairing;
      openButton.disabled = !pairing || Boolean(pairing.error);
    },
  };
}
