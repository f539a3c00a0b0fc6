// The headset's settings: polled with the status, shown in the sidebar note,
// and rendered as pages by the shared settings module when it is part of the
// app (/settings/settings.js exports desktopSettings, renderSettingsPage and
// updateDesktopTitleBar).
import { $, el, fill, message, setText, show } from '/common/dom.js';

export function createQuestSettings(ctx, register) {
  const { invoke } = ctx;
  const note = $('#quest-note');
  const nav = $('#quest-nav');
  const container = $('#quest-page');
  const line = $('#quest-message');
  let revision = 0;
  let lastErrorId = null;
  let pageKey = '';
  let current = null;
  let module = null;

  const loaded = import('/settings/settings.js').then((m) => { module = m; }).catch(() => { module = null; });

  function device(settings) {
    const name = settings && typeof settings.device_name === 'string' ? settings.device_name.trim() : '';
    return name || 'Quest';
  }

  function renderNote(view) {
    if (view === null) {
      setText(note, "Quest settings aren't available in this mode.");
      show(note, true);
      return;
    }
    const settings = ctx.settings;
    if (settings && settings.connected) {
      show(note, false);
      return;
    }
    show(note, true);
    if (!view.linked) setText(note, 'Waiting for the ombrel service…');
    else if (!settings) setText(note, 'Connect a Quest to edit its settings.');
    else setText(note, device(settings) + ' offline · last-known settings');
  }

  function wisprAvailable() {
    const settings = ctx.settings || {};
    const speech = ctx.speech || {};
    const wispr = speech.wispr_flow || {};
    return settings.extensions_allowed !== false && Boolean(wispr.extension_enabled);
  }

  function renderNavigation() {
    if (!module || !module.desktopSettings) return;
    const pages = module.desktopSettings(ctx.settings || {}, { wisprFlowAvailable: wisprAvailable() }) || [];
    const key = JSON.stringify(pages.map((p) => [p.id, p.title]));
    if (key === pageKey) return;
    pageKey = key;
    fill(nav, pages.map((p) => {
      const button = el('button.nav', { dataset: { page: 'quest:' + p.id }, text: p.title });
      button.addEventListener('click', () => open(p.id));
      if (!ctx.pages['quest:' + p.id]) register('quest:' + p.id, { onShow: () => render(p.id) });
      return button;
    }));
  }

  function open(id) {
    current = id;
    ctx.pages['quest:' + id].section = 'quest';
    ctx.showPage('quest:' + id);
    for (const section of document.querySelectorAll('.page')) show(section, section.id === 'page-quest');
  }

  function render(id) {
    current = id;
    for (const section of document.querySelectorAll('.page')) show(section, section.id === 'page-quest');
    if (!module || !module.renderSettingsPage) return;
    module.renderSettingsPage(container, id, ctx.settings || {}, {
      invoke,
      message: (text, isError) => message(line, text, isError),
      refreshSoon: () => setTimeout(() => { revision = 0; poll(); }, 150),
    });
  }

  function errorLine() {
    const page = ctx.activePage;
    if (page === 'customize' || page === 'speech' || page === 'integrations') {
      return document.querySelector('#page-' + page + ' .message');
    }
    return line;
  }

  async function poll() {
    await loaded;
    let view;
    try {
      view = await invoke('settings', { since: revision });
    } catch (e) {
      console.error('settings poll failed:', e);
      return;
    }
    ctx.settingsView = view;
    if (view && view.settings !== null && view.settings !== undefined && view.revision > revision) {
      revision = view.revision;
      ctx.settings = view.settings;
      if (module && module.updateDesktopTitleBar) module.updateDesktopTitleBar(ctx.settings);
      renderNavigation();
      for (const page of Object.values(ctx.pages)) if (page.onSettings) page.onSettings(view);
      if (current && ctx.activePage === 'quest:' + current) render(current);
    }
    if (view && view.error_id) {
      if (lastErrorId === null && ctx.activePage === 'status') lastErrorId = view.error_id;
      if (view.error_id !== lastErrorId) {
        lastErrorId = view.error_id;
        message(errorLine(), view.error, true);
      }
    }
    renderNote(view);
  }

  return { poll, wisprAvailable, forceRefresh: () => { revision = 0; return poll(); } };
}
