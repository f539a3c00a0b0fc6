// The tool page: everything the person at the computer does for the headset.
// Pages are sections of this one document; each page module gets the shared
// context and is told when it is shown and when a status arrives.
import { invoke, listen } from '/common/bridge.js';
import { $, $$, setText, show } from '/common/dom.js';
import { createStatusPage } from '/tool/status.js';
import { createTerminalsPage } from '/tool/terminals.js';
import { createSpeechPage } from '/tool/speech.js';
import { createIntegrationsPage } from '/tool/integrations.js';
import { createExtensionsPage } from '/tool/extensions.js';
import { createScreenshotsPage } from '/tool/screenshots.js';
import { createLinkPairing } from '/tool/link_pairing.js';
import { createConnection } from '/tool/connection.js';
import { createSectionPage } from '/tool/sections.js';
import { createQuestSettings } from '/tool/quest_settings.js';

const TOOL_PAGES = {
  status: 'status', terminals: 'desktop-terminals', speech: 'speech', integrations: 'integrations',
  extensions: 'extensions', customize: 'customize', catalog: 'catalog', screenshots: 'screenshots', viewer: 'viewer',
};

const params = new URLSearchParams(location.search);
const requested = TOOL_PAGES[params.get('tool') || ''];
const action = params.get('action');

const ctx = {
  invoke,
  listen,
  status: null,        // the last status record
  settingsView: null,  // the last headset settings view ({linked, revision, settings, ...})
  settings: null,      // the last headset settings snapshot
  speech: null,        // the last speech status snapshot
  speechLinked: false,
  activePage: null,
  visible: () => document.visibilityState === 'visible',
  showPage,
  pages: {},
};
window.__ombrelTool = ctx;

function showPage(name) {
  if (!ctx.pages[name]) name = 'status';
  const previous = ctx.activePage;
  ctx.activePage = name;
  for (const section of $$('.page')) show(section, section.id === 'page-' + name);
  for (const nav of $$('#sidebar button.nav, #quest-nav button.nav')) nav.classList.toggle('active', nav.dataset.page === name);
  if (previous && previous !== name && ctx.pages[previous].onHide) ctx.pages[previous].onHide();
  if (ctx.pages[name].onShow) ctx.pages[name].onShow();
}

function register(name, page) {
  ctx.pages[name] = page;
}

register('status', createStatusPage(ctx));
register('desktop-terminals', createTerminalsPage(ctx));
register('speech', createSpeechPage(ctx));
register('integrations', createIntegrationsPage(ctx));
register('extensions', createExtensionsPage(ctx));
register('screenshots', createScreenshotsPage(ctx));
register('customize', createSectionPage(ctx, $('#page-customize'), '/packs/customize.js', 'Customize'));
register('catalog', createSectionPage(ctx, $('#page-catalog'), '/packs/catalog.js', 'Catalog'));
register('viewer', createSectionPage(ctx, $('#page-viewer'), '/casting/viewer.js', 'Casting'));
const quest = createQuestSettings(ctx, register);
const linkPairing = createLinkPairing(ctx);
const connection = createConnection(ctx, linkPairing);
ctx.linkPairing = linkPairing;
ctx.quest = quest;

for (const nav of $$('#sidebar .group button.nav')) nav.addEventListener('click', () => showPage(nav.dataset.page));

if (requested) {
  show($('#group-quest'), false);
}

// Files dragged over the window: the app adds what is dropped; the page shows
// where the packs go.
let dragDepth = 0;
const overlay = $('#drop-overlay');
window.addEventListener('dragenter', (e) => {
  if (!e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes('Files')) return;
  dragDepth += 1;
  show(overlay, true);
});
window.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) show(overlay, false);
});
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => {
  e.preventDefault();
  dragDepth = 0;
  show(overlay, false);
  showPage('customize');
  setTimeout(() => {
    const page = ctx.pages.customize;
    if (page.refresh) page.refresh();
  }, 100);
});

// The status poll: every second while visible, never two at once.
let statusBusy = false;
let since = 0;
let firstStatus = true;

async function pollStatus() {
  if (statusBusy || !ctx.visible()) return;
  statusBusy = true;
  try {
    if (ctx.activePage === 'screenshots' && ctx.pages.screenshots.refresh) ctx.pages.screenshots.refresh();
    const status = await invoke('status', { since });
    ctx.status = status;
    for (const line of status.logs || []) since = Math.max(since, line.seq);
    setText($('#brand-name'), status.name);
    setText($('#brand-version'), 'v' + status.version);
    document.title = status.name;
    for (const page of Object.values(ctx.pages)) if (page.onStatus) page.onStatus(status);
    if (firstStatus) {
      firstStatus = false;
      if (action === 'start-ghost') {
        const viewer = ctx.pages.viewer;
        if (viewer.action) viewer.action('start-ghost');
      }
    }
    await quest.poll();
    await connection.poll();
    if (ctx.activePage === 'speech' || ctx.activePage === 'integrations') await ctx.refreshSpeech();
    const customize = ctx.pages.customize;
    if (customize.poll) await customize.poll();
  } catch (e) {
    console.error('status poll failed:', e);
  } finally {
    statusBusy = false;
  }
}

let speechBusy = false;
let speechRevision = 0;
ctx.refreshSpeech = async () => {
  if (speechBusy) return;
  speechBusy = true;
  try {
    const view = await invoke('speech_status', { since: speechRevision });
    if (view) {
      ctx.speechLinked = Boolean(view.linked);
      if (view.status !== null && view.status !== undefined) {
        speechRevision = view.revision;
        ctx.speech = view.status;
      }
    } else {
      ctx.speechLinked = false;
    }
    for (const name of ['speech', 'integrations']) if (ctx.pages[name].onSpeech) ctx.pages[name].onSpeech();
  } catch (e) {
    console.error('speech refresh failed:', e);
  } finally {
    speechBusy = false;
  }
};
ctx.forceSpeech = () => {
  speechRevision = 0;
  return ctx.refreshSpeech();
};

document.addEventListener('visibilitychange', () => {
  if (ctx.visible()) {
    pollStatus();
    const page = ctx.pages[ctx.activePage];
    if (page && page.onVisible) page.onVisible();
  }
});

showPage(requested || 'status');
linkPairing.start();
pollStatus();
setInterval(pollStatus, 1000);
