// The settings window: a sidebar with search and the pages, a pane with the
// chosen page. Headset settings come from the app's mirror of the service's
// settings state; desktop pages read and act through desktop_settings.
import { invoke } from '/common/bridge.js';
import { desktopSettings, mountSettings, mountSettingsNavigation, sidebarPages, updateDesktopTitleBar } from '/settings/settings.js';

const POLL_MS = 1000;
const LIMIT_MS = 8000;
const SPEECH_REPEAT_MS = 1500;
const TOO_SLOW = 'The computer took too long to respond. Try again.';

const DESKTOP_PAGES = [
  { id: 'status', title: 'General', operation: 'general', tool: 'Service tools & pairing',
    intro: 'Check Ombrel Desktop’s services, login status, and desktop permissions.' },
  { id: 'speech', title: 'Speech', operation: 'speech', tool: 'Speech tools',
    intro: 'Manage the speech models that transcribe dictation on your computer.' },
  { id: 'integrations', title: 'Integrations', operation: 'integrations', tool: 'Manage integrations',
    intro: 'Manage connections to AI providers and Wispr Flow.' },
  { id: 'extensions', title: 'Extensions', operation: 'extensions', tool: 'Manage extensions',
    intro: 'Manage extensions installed on your computer.' },
  { id: 'customize', title: 'Packs', operation: 'packs', tool: 'Manage packs',
    intro: 'Install and manage backgrounds, microphones, and other customization packs.' },
  { id: 'catalog', title: 'Catalog', operation: null, tool: 'Browse catalog',
    intro: 'Browse backgrounds and other packs in the Ombrel catalog.' },
  { id: 'screenshots', title: 'Screenshots', operation: 'screenshots', tool: 'View screenshot history',
    intro: 'Manage the screenshots Ombrel saves on your computer.' },
  { id: 'viewer', title: 'Casting', operation: 'casting', tool: 'Open casting viewer',
    intro: 'Watch the headset’s view and manage Ghost Cast on your computer.' },
];

function node(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  return element;
}

function within(promise, ms, text) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(text), ms); }),
  ]).finally(() => clearTimeout(timer));
}

const state = {
  view: null,          // the last settings view with settings
  linked: false,
  desktopUp: false,
  shownErrorId: 0,
  selected: 'status',
  back: [],
  forward: [],
  tabs: {},
  desktop: {},         // page id -> {data, error, busy, actionBusy, opened}
  speechTimer: null,
};

const sidebar = document.getElementById('sidebar');
const pane = document.getElementById('pane');
const title = document.getElementById('pane-title');
const backButton = document.getElementById('back');
const forwardButton = document.getElementById('forward');
const notice = document.getElementById('notice');

function questPages() {
  const settings = state.view && state.view.settings ? state.view.settings : {};
  return desktopSettings(settings.schema || null, {
    allowExtensions: settings.extensions_allowed !== false,
    allowFullViewCapture: settings.full_view_capture_allowed !== false,
    allowCloudAi: settings.cloud_ai_allowed !== false,
  }).pages;
}

function allPages() {
  return sidebarPages(DESKTOP_PAGES.concat(questPages()));
}

const navigation = mountSettingsNavigation(sidebar, allPages(), state.selected, (id) => choose(id));

function exists(id) {
  return allPages().some((p) => p.id === id);
}

function choose(id) {
  if (id === state.selected) return;
  state.back.push(state.selected);
  state.forward = [];
  state.selected = id;
  show();
}

function move(from, to) {
  while (from.length) {
    const id = from.pop();
    if (!exists(id)) continue;
    to.push(state.selected);
    state.selected = id;
    show();
    return;
  }
}
backButton.addEventListener('click', () => move(state.back, state.forward));
forwardButton.addEventListener('click', () => move(state.forward, state.back));

let mounted = null;

function show() {
  const pages = allPages();
  const page = pages.find((p) => p.id === state.selected) || pages[0];
  state.selected = page.id;
  if (state.noticePage && state.noticePage !== page.id) message('');
  navigation.update(pages, page.id);
  title.textContent = page.title || 'Settings';
  backButton.disabled = !state.back.some(exists);
  forwardButton.disabled = !state.forward.some(exists);
  if (mounted) mounted.dispose();
  mounted = null;
  if (state.speechTimer && page.id !== 'speech') {
    clearTimeout(state.speechTimer);
    state.speechTimer = null;
  }
  const desktop = DESKTOP_PAGES.find((p) => p.id === page.id);
  if (desktop) {
    showDesktop(desktop, true);
  } else {
    showQuest(page);
  }
}

// ---- headset settings ----

function deviceName() {
  const settings = state.view && state.view.settings;
  return settings && typeof settings.device === 'string' && settings.device ? settings.device : 'Quest';
}

function showQuest(page) {
  const settings = state.view && state.view.settings;
  const device = deviceName();
  const connected = Boolean(settings && settings.connected === true);
  const hasValues = Boolean(settings && settings.values);
  let banner = '';
  if (!connected) banner = hasValues ? 'Changes will apply when the ' + device + ' reconnects.' : 'Connect your ' + device + ' to edit its settings.';
  const view = { values: (settings && settings.values) || {}, pending: (settings && settings.pending) || {} };
  mounted = mountSettings(pane, page, {
    view,
    banner,
    device: device,
    connected,
    tab: state.tabs[page.id],
    onTab: (tab) => { state.tabs[page.id] = tab; },
    catalogThumbnail: (path) => invoke('catalog_thumbnail', { path }),
    onChange: async (values) => {
      try {
        await invoke('settings_set', { values });
        message('');
      } catch (error) {
        message(String(error), true);
      }
    },
    onAction: async (item) => {
      try {
        await invoke('settings_action', { action: item.action });
        message(item.action === 'pick_background_media' ? 'Choose the image or video on your Quest.' : item.label + ' sent to the Quest.');
      } catch (error) {
        message(String(error), true);
      }
    },
    renderApiKey: () => {
      const button = node('button', 'link', 'Manage AI providers');
      button.addEventListener('click', () => choose('integrations'));
      return button;
    },
    renderPacks: () => {
      const button = node('button', 'link', 'Manage packs');
      button.addEventListener('click', () => choose('customize'));
      return button;
    },
  });
  // The peer label under the title bar.
  const peer = node('p', 'peer-label', device + (connected ? ' connected' : ' disconnected'));
  pane.prepend(peer);
}

// The notice line speaks of the page it was written on: another page
// starts without it.
function message(text, isError = false) {
  notice.textContent = text || '';
  notice.classList.toggle('error', Boolean(isError && text));
  state.noticePage = text ? state.selected : null;
}

// ---- desktop pages ----

async function readDesktop(page, quiet) {
  const entry = state.desktop[page.id] || (state.desktop[page.id] = {});
  if (!page.operation || !state.desktopUp) return;
  if (!quiet) {
    entry.busy = true;
    entry.error = null;
    if (state.selected === page.id) showDesktop(page, false);
  }
  try {
    const data = await within(invoke('desktop_settings', { operation: page.operation, args: {} }), LIMIT_MS, TOO_SLOW);
    if (!state.desktopUp) return;
    entry.data = data;
    entry.error = null;
  } catch (error) {
    if (!quiet) entry.error = String(error);
  } finally {
    entry.busy = false;
  }
  if (state.selected !== page.id) return;
  showDesktop(page, false);
  if (page.id === 'speech' && entry.data) {
    clearTimeout(state.speechTimer);
    state.speechTimer = setTimeout(() => {
      if (state.selected === 'speech') readDesktop(page, true);
    }, SPEECH_REPEAT_MS);
  }
}

async function act(page, button, operation, args) {
  const entry = state.desktop[page.id] || (state.desktop[page.id] = {});
  if (entry.actionBusy) return null;
  entry.actionBusy = true;
  button.classList.add('busy');
  button.disabled = true;
  try {
    const answer = await within(invoke('desktop_settings', { operation, args }), LIMIT_MS, TOO_SLOW);
    entry.actionError = null;
    return { answer };
  } catch (error) {
    entry.actionError = String(error);
    return null;
  } finally {
    entry.actionBusy = false;
    if (state.selected === page.id) showDesktop(page, false);
  }
}

function card(titleText, ...children) {
  const section = node('section', 'card');
  if (titleText) section.append(node('h2', '', titleText));
  section.append(...children);
  return section;
}

function row(label, value) {
  const line = node('div', 'row');
  line.append(node('span', 'label', label), node('span', 'value', value));
  return line;
}

function sizeText(mb) {
  const n = Number(mb) || 0;
  return n >= 1000 ? (n / 1000).toFixed(1) + ' GB' : Math.round(n) + ' MB';
}

function desktopContent(page, data) {
  const out = [];
  if (page.id === 'status') {
    out.push(card(null, row(typeof data.name === 'string' && data.name ? data.name : 'Ombrel Desktop', 'Version ' + (data.version || '')),
      row('Launch at login', data.launch_agent ? 'On' : 'Off')));
    const services = card('Services and permissions');
    for (const service of data.services || []) services.append(row(String(service.name), String(service.state)));
    const permissions = data.permissions || {};
    services.append(row('Screen & System Audio Recording', permissions.screen_recording ? 'Allowed' : 'Required'));
    services.append(row('Accessibility', permissions.accessibility ? 'Allowed' : 'Required'));
    out.push(services);
  } else if (page.id === 'speech') {
    const list = card('On-device models');
    const status = data.status || data;
    for (const model of (status && status.models) || []) list.append(speechModel(page, model));
    out.push(list);
  } else if (page.id === 'integrations') {
    const settings = state.view && state.view.settings;
    if (!settings || settings.cloud_ai_allowed !== false) {
      const names = { claude: 'Anthropic', openai: 'OpenAI', gemini: 'Google Gemini' };
      const list = card('AI providers');
      const providers = data.providers || {};
      for (const key of ['claude', 'openai', 'gemini']) list.append(row(names[key], providers[key] ? 'Sharing on' : 'Sharing off'));
      out.push(list);
    }
  } else if (page.id === 'extensions') {
    const list = card('Installed on the computer');
    const extensions = data.extensions || [];
    if (!extensions.length) list.append(node('p', '', 'No extensions installed.'));
    for (const e of extensions) list.append(row(String(e.name || e.id), e.enabled ? 'Enabled' : 'Disabled'));
    out.push(list);
  } else if (page.id === 'customize') {
    out.push(card(null, row('Headset', data.connected ? 'Connected' : 'Offline')));
  } else if (page.id === 'viewer') {
    out.push(card(null, row('Headset view', data.on === true ? 'Available' : 'Unavailable')));
  } else if (page.id === 'screenshots') {
    const label = node('label', 'toggle');
    const box = node('input');
    box.type = 'checkbox';
    box.checked = data.auto_copy === true || data.enabled === true;
    box.addEventListener('change', async () => {
      const result = await act(page, box, 'screenshot_auto_copy', { enabled: box.checked });
      if (result) {
        state.desktop[page.id].data = result.answer;
        showDesktop(page, false);
      }
    });
    label.append(box, node('span', '', 'Copy screenshots to the computer’s clipboard'));
    out.push(card('Capture', label), card(null, row('Saved screenshots', String(data.count !== undefined ? data.count : 0))));
  }
  return out;
}

function speechModel(page, model) {
  const item = node('div', 'model');
  const head = node('div', 'row');
  head.append(node('span', 'label', String(model.name || model.id)));
  if (model.recommended) head.append(node('span', 'pill', 'Recommended'));
  if (model.builtin) head.append(node('span', 'pill', 'Built in'));
  item.append(head, node('p', 'detail', [model.family, model.languages, sizeText(model.size_mb)].filter(Boolean).join(' · ')));
  if (model.detail) item.append(node('p', 'detail', String(model.detail)));
  if (model.downloading) item.append(node('p', 'progress', String(model.phase || 'downloading') + ' ' + Math.round((Number(model.progress) || 0) * 100) + '%'));
  if (model.loading) item.append(node('p', 'progress', 'Loading the model…'));
  if (model.error) item.append(node('p', 'message error', String(model.error)));
  const send = (button, action) => act(page, button, 'speech_model', { model: model.id, action }).then(() => readDesktop(page, true));
  let label;
  let actionName = null;
  if (model.downloading) { label = 'Cancel'; actionName = 'cancel_download'; }
  else if (model.active) label = 'Active';
  else if (model.builtin || model.installed) { label = 'Use'; actionName = 'select_model'; }
  else { label = 'Download · ' + sizeText(model.size_mb); actionName = 'download_model'; }
  const button = node('button', 'model-action', label);
  button.disabled = actionName === null;
  if (actionName) button.addEventListener('click', () => send(button, actionName));
  item.append(button);
  if (model.installed && !model.builtin) {
    const remove = node('button', 'model-delete', 'Delete');
    let armed = null;
    remove.addEventListener('click', () => {
      if (!armed) {
        remove.textContent = 'Confirm delete';
        armed = setTimeout(() => { armed = null; remove.textContent = 'Delete'; }, 4500);
        return;
      }
      clearTimeout(armed);
      armed = null;
      send(remove, 'delete_model');
    });
    item.append(remove);
  }
  return item;
}

function showDesktop(page, read) {
  const entry = state.desktop[page.id] || (state.desktop[page.id] = {});
  pane.replaceChildren(node('p', 'intro', page.intro));
  if (!state.desktopUp) {
    pane.append(node('p', 'message', 'Connect to Ombrel Desktop on your computer to use these settings.'));
  } else if (entry.busy && !entry.data) {
    pane.append(node('p', 'busy', 'Loading…'));
  } else if (entry.error && !entry.data) {
    const retry = node('button', 'retry', 'Try again');
    retry.addEventListener('click', () => readDesktop(page, false));
    pane.append(node('p', 'message error', entry.error), retry);
  } else if (entry.data) {
    pane.append(...desktopContent(page, entry.data));
  }
  if (entry.actionError) pane.append(node('p', 'message error', entry.actionError));
  const toolCard = card(page.tool, node('p', 'detail', entry.opened ? 'Opened in Ombrel Desktop.' : 'Opens in Ombrel Desktop on the computer.'));
  const open = node('button', 'open-tools', 'Open on computer');
  open.addEventListener('click', async () => {
    const result = await act(page, open, 'open_tools', { page: page.id });
    if (result) {
      entry.opened = true;
      showDesktop(page, false);
    }
  });
  toolCard.append(open);
  pane.append(toolCard);
  if (read) readDesktop(page, false);
}

// ---- the settings poll ----

async function poll() {
  if (document.visibilityState === 'hidden') {
    setTimeout(poll, POLL_MS);
    return;
  }
  const since = state.view ? state.view.revision || 0 : 0;
  const wasUp = state.desktopUp;
  try {
    const answer = await within(invoke('settings', { since }), LIMIT_MS, TOO_SLOW);
    state.desktopUp = true;
    state.linked = answer.linked === true;
    if (answer.settings) {
      state.view = answer;
      updateDesktopTitleBar(answer.settings);
    }
    if (answer.error && answer.error_id && answer.error_id !== state.shownErrorId) {
      state.shownErrorId = answer.error_id;
      message(String(answer.error), true);
    }
    const page = allPages().find((p) => p.id === state.selected);
    if (answer.settings || !wasUp) {
      if (page && !DESKTOP_PAGES.some((d) => d.id === page.id)) show();
      else navigation.update(allPages(), state.selected);
    }
    if (!wasUp) {
      const desktop = DESKTOP_PAGES.find((d) => d.id === state.selected);
      if (desktop) showDesktop(desktop, true);
    }
  } catch (error) {
    state.desktopUp = false;
    state.linked = false;
    if (wasUp) show();
  }
  setTimeout(poll, POLL_MS);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') navigation.update(allPages(), state.selected);
});

show();
poll();
window.__ombrelSettings = state;
