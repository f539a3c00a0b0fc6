// The headset's settings: polled with the status, shown in the sidebar note,
// and rendered as pages by the shared settings module.
import { $, el, fill, message, setText, show } from '/common/dom.js';
import { desktopSettings, mountSettings, updateDesktopTitleBar } from '/settings/settings.js';
import { apiKeyRow, PROVIDERS } from '/tool/integrations.js';

// A headset setting's value (its confirmed value; `pending` edits first when asked).
export function settingValue(settings, key, withPending = false) {
  if (!settings) return undefined;
  if (withPending && settings.pending && Object.prototype.hasOwnProperty.call(settings.pending, key)) return settings.pending[key];
  if (settings.values && Object.prototype.hasOwnProperty.call(settings.values, key)) return settings.values[key];
  return undefined;
}

export function deviceName(settings) {
  const name = settings && typeof settings.device === 'string' ? settings.device.trim() : '';
  return name || 'Quest';
}

export function createQuestSettings(ctx, register) {
  const { invoke } = ctx;
  const note = $('#quest-note');
  const nav = $('#quest-nav');
  const container = $('#quest-page');
  const line = $('#quest-message');
  let revision = 0;
  let lastErrorId = null;
  let pageKey = '';
  let pages = [];
  let current = null;
  const tabs = {};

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
    else if (!settings || !settings.values) setText(note, 'Connect a Quest to edit its settings.');
    else setText(note, deviceName(settings) + ' offline · last-known settings');
  }

  function wisprAvailable() {
    const settings = ctx.settings || {};
    const wispr = (ctx.speech && ctx.speech.wispr_flow) || {};
    return settings.extensions_allowed !== false && Boolean(wispr.extension_enabled);
  }

  function renderNavigation() {
    const settings = ctx.settings || {};
    pages = desktopSettings(settings.schema || null, {
      allowExtensions: settings.extensions_allowed !== false,
      allowWisprFlow: wisprAvailable(),
      allowFullViewCapture: settings.full_view_capture_allowed !== false,
      allowCloudAi: settings.cloud_ai_allowed !== false,
    }).pages || [];
    const key = JSON.stringify(pages.map((p) => [p.id, p.title]));
    if (key === pageKey) return;
    pageKey = key;
    fill(nav, pages.map((p) => {
      const name = 'quest:' + p.id;
      if (!ctx.pages[name]) register(name, { onShow: () => render(p.id) });
      const button = el('button.nav', { dataset: { page: name }, text: p.title || p.id });
      button.addEventListener('click', () => ctx.showPage(name));
      return button;
    }));
  }

  function render(id) {
    current = id;
    for (const section of document.querySelectorAll('.page')) show(section, section.id === 'page-quest');
    const page = pages.find((p) => p.id === id);
    if (!page) return;
    const settings = ctx.settings || {};
    const connected = settings.connected === true;
    mountSettings(container, page, {
      view: { values: settings.values || {}, pending: settings.pending || {} },
      device: deviceName(settings),
      connected,
      tab: tabs[id],
      onTab: (tab) => { tabs[id] = tab; },
      catalogThumbnail: (path) => invoke('catalog_thumbnail', { path }),
      onChange: async (values) => {
        try {
          await invoke('settings_set', { values });
          message(line, '');
          setTimeout(forceRefresh, 150);
        } catch (e) {
          message(line, String(e), true);
        }
      },
      onAction: async (item) => {
        try {
          await invoke('settings_action', { action: item.action });
          message(line, item.action === 'pick_background_media' ? 'Choose the image or video on your Quest.'
            : item.label + ': sent to the Quest.');
        } catch (e) {
          message(line, String(e), true);
        }
      },
      renderApiKey: (item) => {
        const wanted = item.provider === 'claude' ? 'anthropic' : item.provider;
        const provider = PROVIDERS.find((p) => p.id === wanted) || PROVIDERS[0];
        const row = apiKeyRow(ctx, provider, line);
        row.update(ctx.status);
        return row.root;
      },
      renderPacks: () => {
        const box = el('div');
        const customize = ctx.pages.customize;
        if (customize && customize.renderInstalled) customize.renderInstalled(box);
        else box.append(el('button', { text: 'Manage packs', onclick: () => ctx.showPage('customize') }));
        return box;
      },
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
      updateDesktopTitleBar(view.settings);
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

  function forceRefresh() {
    revision = 0;
    return poll();
  }

  return { poll, wisprAvailable, forceRefresh };
}
