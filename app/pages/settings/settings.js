// The shared settings module: which headset settings pages to show (the
// built-in schema joined with what the headset itself offers), and the forms
// that edit them. Every label from the headset goes in as text.
import { SCHEMA } from '/settings/schema.js';

const clone = (value) => JSON.parse(JSON.stringify(value));
const PACK_KEYS = ['background', 'text_mic_prop', 'voice_dialogue_preset', 'interaction_sound_theme'];
const CLOUD_ACTIONS = ['configure_ai', 'claude_code', 'codex'];

function eachItem(pages, fn) {
  for (const page of pages || []) {
    for (const section of page.sections || []) {
      for (const item of section.items || []) fn(item, section, page);
    }
  }
}

function isPackValue(value) {
  return typeof value === 'string' && value.startsWith('pack:');
}

function packIdOf(value) {
  const rest = value.slice('pack:'.length);
  const slash = rest.indexOf('/');
  return slash < 0 ? rest : rest.slice(0, slash);
}

// The pages to show: the built-in schema with the headset's pack options,
// its background media action and its extension themes, less what the flags
// do not allow. Returns {pages, packs}.
export function desktopSettings(headsetSchema, options = {}) {
  const allowExtensions = options.allowExtensions !== false;
  const allowWisprFlow = options.allowWisprFlow === true;
  const allowFullViewCapture = options.allowFullViewCapture !== false;
  const allowCloudAi = options.allowCloudAi !== false;
  const pages = clone(SCHEMA.pages);
  const theirs = headsetSchema && Array.isArray(headsetSchema.pages) ? headsetSchema.pages : [];
  let packs = [];
  eachItem(theirs, (item) => {
    if (item && item.type === 'packs' && Array.isArray(item.packs)) packs = item.packs;
  });
  const packName = new Map();
  for (const pack of packs) {
    if (pack && typeof pack.id === 'string') packName.set(pack.id, typeof pack.name === 'string' ? pack.name : pack.id);
  }

  let viewLocked = false;
  if (allowExtensions) {
    const extra = {};
    eachItem(theirs, (item) => {
      if (!item || !PACK_KEYS.includes(item.key) || !Array.isArray(item.options)) return;
      for (const o of item.options) {
        if (!o || typeof o.value !== 'string') continue;
        const pack = isPackValue(o.value);
        const locked = item.key === 'background' && o.value === 'view-locked';
        if (!pack && !locked) continue;
        if (locked) viewLocked = true;
        const copy = { value: o.value, label: typeof o.label === 'string' ? o.label : o.value };
        if (typeof o.detail === 'string') copy.detail = o.detail;
        if (pack && packName.has(packIdOf(o.value))) copy.pack = packName.get(packIdOf(o.value));
        (extra[item.key] = extra[item.key] || []).push(copy);
      }
    });
    eachItem(pages, (item) => {
      if (item.type === 'choice' && extra[item.key]) item.options = item.options.concat(extra[item.key]);
      if (item.type === 'packs') item.packs = clone(packs);
    });
  }

  // Background choices show a preview: ours for the built-in one, the
  // catalog's thumbnail for catalog pack backgrounds.
  eachItem(pages, (item) => {
    if (item.type !== 'choice' || item.key !== 'background') return;
    for (const o of item.options) {
      const preview = backgroundPreview(o.value);
      if (preview) o.preview = preview;
    }
  });

  // The background media action follows the headset.
  let theirAction = null;
  eachItem(theirs, (item) => {
    if (item && item.type === 'action' && item.action === 'pick_background_media') theirAction = item;
  });
  eachItem(pages, (item) => {
    if (item.type !== 'action' || item.action !== 'pick_background_media') return;
    if (theirAction) {
      item.disabled = theirAction.disabled === true;
      if (typeof theirAction.note === 'string') item.note = theirAction.note;
    }
    if (viewLocked) item.label = 'Replace media';
  });

  // Themes that extensions add on the headset.
  const themes = [];
  for (const page of theirs) {
    if (!page || page.id !== 'appearance') continue;
    eachItem([page], (item) => {
      if (!item || (item.type !== 'choice' && item.type !== 'presets')) return;
      if (typeof item.key === 'string' && !item.key.startsWith('quest_')) return;
      const offered = (item.options || []).some((o) => o && (typeof o.value === 'string'
        ? o.value.startsWith('pack:quest-extension:')
        : Object.values(o.values || {}).some((v) => typeof v === 'string' && v.startsWith('pack:quest-extension:'))));
      if (offered && (item.type === 'choice' ? typeof item.key === 'string' : true)) themes.push(clone(item));
    });
  }
  if (themes.length && allowExtensions) {
    const appearance = pages.find((p) => p.id === 'appearance');
    if (appearance) appearance.sections.push({ title: 'Extension themes', items: themes });
  }

  const dropTab = (pageId, tab) => {
    const page = pages.find((p) => p.id === pageId);
    if (!page) return;
    page.tabs = (page.tabs || []).filter((t) => t.id !== tab);
    page.sections = page.sections.filter((s) => s.tab !== tab);
  };
  if (!allowExtensions) {
    dropTab('customization', 'Packs');
    eachItem(pages, (item) => {
      if (Array.isArray(item.options) && item.type === 'choice') item.options = item.options.filter((o) => !isPackValue(o.value));
    });
  }
  if (!allowCloudAi) {
    dropTab('customization', 'Ai');
    eachItem(pages, (item) => {
      if (item.type === 'quick_inputs') item.options = item.options.filter((o) => !CLOUD_ACTIONS.includes(o.value));
    });
  }
  if (!allowFullViewCapture) {
    for (const page of pages) for (const section of page.sections) section.items = section.items.filter((i) => i.key !== 'ask_screenshot_permission');
  }
  if (!allowExtensions || !allowWisprFlow) {
    eachItem(pages, (item) => {
      if (item.key === 'speech_recognizer') item.options = item.options.filter((o) => o.value !== 'wispr-flow');
    });
  }
  return { pages, packs };
}

// Where a background option's preview comes from: {src} for an image the
// pages serve, {catalog} for a catalog thumbnail read through the app.
export function backgroundPreview(value) {
  if (value === 'night-observatory') return { src: '/background-previews/background_night_observatory.jpg' };
  const match = /^pack:quest\.ombrel\.catalog\.(?:city\.)?([^/]+\/.+)$/.exec(String(value));
  if (match) return { catalog: 'media/' + match[1] + '/thumb.webp' };
  return null;
}

// The sections to show: all without tabs, else those of no tab and of the chosen one.
export function settingsSections(page, tab) {
  if (!page.tabs || page.tabs.length === 0) return page.sections;
  return page.sections.filter((s) => !s.tab || s.tab === tab);
}

// A value snapped to min + k × step within [min, max], to six decimals.
export function snap(item, value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return item.min;
  const steps = Math.round((number - item.min) / item.step);
  const snapped = Math.min(item.max, Math.max(item.min, item.min + steps * item.step));
  return Math.round(snapped * 1e6) / 1e6;
}

// Text typed into a number field: taken only when it is all digits.
export function typedNumber(item, text) {
  const trimmed = String(text).trim();
  if (!/^[0-9]+$/.test(trimmed)) return null;
  return snap(item, Number(trimmed));
}

// The ring after choosing `id` for slot `index`: an id already used in
// another slot swaps places with what the chosen slot held.
export function chooseRingAction(ring, index, id) {
  const slots = Array.isArray(ring) && ring.length === 8 ? ring.slice() : ['', '', '', '', '', '', '', ''];
  const other = id ? slots.findIndex((value, i) => i !== index && value === id) : -1;
  if (other >= 0) slots[other] = slots[index];
  slots[index] = id;
  return slots;
}

export function sliderText(item, value) {
  if (item.maxLabel && value >= item.max) return item.maxLabel;
  return (value * (item.scale || 1)).toFixed(item.decimals || 0) + (item.unit || '');
}

// The value a form shows: the pending one first.
export function shownValue(view, key) {
  const pending = view.pending || {};
  if (Object.prototype.hasOwnProperty.call(pending, key)) return pending[key];
  return (view.values || {})[key];
}

function matches(view, conditions) {
  return Object.entries(conditions).every(([key, wanted]) => {
    let value = shownValue(view, key);
    if (key === 'environment_mode' && value === 'selective-passthrough') value = 'passthrough';
    return value === wanted;
  });
}

export function itemShown(view, item) {
  if (item.shownWhen && !matches(view, item.shownWhen)) return false;
  if (item.hiddenWhen && matches(view, item.hiddenWhen)) return false;
  return true;
}

// The change that moving the passthrough distance to `value` makes.
export function passthroughDistanceChange(item, value) {
  if (value >= item.max) return { environment_mode: 'passthrough' };
  return { environment_mode: 'selective-passthrough', passthrough_distance_m: value };
}

// The change of the "Full room" control.
export function fullRoomChange(item, view) {
  if (shownValue(view, 'environment_mode') === 'passthrough') {
    const stored = Number(shownValue(view, 'passthrough_distance_m'));
    const distance = Number.isFinite(stored) && stored < item.max ? snap(item, stored) : snap(item, item.max - item.step);
    return { environment_mode: 'selective-passthrough', passthrough_distance_m: distance };
  }
  return { environment_mode: 'passthrough' };
}

// ---- forms ----

function node(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = String(text);
  return element;
}

function pendingNote(view, key, row) {
  const pending = view.pending || {};
  if (Object.prototype.hasOwnProperty.call(pending, key)) row.append(node('p', 'pending-note', 'Applies when the Quest reconnects'));
}

// Renders one settings page into `element`. context: {view, onChange(values),
// onAction(item), renderApiKey(item), renderPacks(item), tab, onTab(tab), device}
export function mountSettings(element, page, context) {
  const state = { tab: context.tab || (page.tabs && page.tabs[0] ? page.tabs[0].id : null), resetArmed: null, openSlot: null, filters: {} };
  let current = context;

  function render(next) {
    if (next) current = { ...current, ...next };
    const view = current.view || { values: {}, pending: {} };
    element.replaceChildren();
    const header = node('header', 'settings-header');
    header.append(node('h1', 'settings-title', page.title || 'Settings'));
    if (current.device !== undefined) {
      const connected = current.connected === true;
      header.append(node('span', 'pill ' + (connected ? 'on' : 'off'), current.device + (connected ? ' connected' : ' offline')));
    }
    element.append(header);
    if (current.banner) element.append(node('p', 'settings-banner', current.banner));
    if (page.tabs && page.tabs.length) {
      const tabs = node('div', 'settings-tabs');
      for (const tab of page.tabs) {
        const button = node('button', 'tab' + (tab.id === state.tab ? ' active' : ''), tab.title);
        button.dataset.tab = tab.id;
        button.addEventListener('click', () => {
          state.tab = tab.id;
          if (current.onTab) current.onTab(tab.id);
          render();
        });
        tabs.append(button);
      }
      element.append(tabs);
    }
    for (const section of settingsSections(page, state.tab)) {
      const card = node('section', 'card settings-section');
      if (section.title) card.append(node('h2', '', section.title));
      if (section.detail) card.append(node('p', 'detail', section.detail));
      const combined = page.id === 'terminals';
      for (const item of section.items) {
        if (!itemShown(view, item)) continue;
        if (combined && item.key === 'default_terminal_rows') continue;
        const row = combined && item.key === 'default_terminal_cols' ? terminalSize(view, section) : renderItem(item, view);
        if (row) card.append(row);
      }
      element.append(card);
    }
  }

  const change = (values) => current.onChange && current.onChange(values);

  function renderItem(item, view) {
    const row = node('div', 'setting setting-' + item.type);
    if (item.key) row.dataset.key = item.key;
    switch (item.type) {
      case 'choice': return choiceRow(item, view, row);
      case 'slider': return sliderRow(item, view, row);
      case 'toggle': {
        const label = node('label', 'toggle');
        const box = node('input');
        box.type = 'checkbox';
        box.checked = shownValue(view, item.key) === true;
        box.addEventListener('change', () => change({ [item.key]: box.checked }));
        label.append(box, node('span', '', item.label));
        row.append(label);
        if (item.detail) row.append(node('p', 'detail', item.detail));
        pendingNote(view, item.key, row);
        return row;
      }
      case 'note':
        row.append(node('p', 'note', item.text));
        return row;
      case 'action': {
        const button = node('button', 'action', item.label);
        button.disabled = item.disabled === true;
        button.dataset.action = item.action;
        button.addEventListener('click', () => current.onAction && current.onAction(item));
        row.append(button);
        if (item.note) row.append(node('p', 'detail', item.note));
        return row;
      }
      case 'reset': {
        const button = node('button', 'reset', state.resetArmed === item.label ? 'Press again to reset every setting' : item.label);
        button.addEventListener('click', () => {
          const many = Object.keys(item.values).length > 10;
          if (many && state.resetArmed !== item.label) {
            state.resetArmed = item.label;
            setTimeout(() => {
              if (state.resetArmed === item.label) {
                state.resetArmed = null;
                render();
              }
            }, 4000);
            render();
            return;
          }
          state.resetArmed = null;
          change(clone(item.values));
          render();
        });
        row.append(button);
        return row;
      }
      case 'presets': {
        for (const preset of item.options || []) {
          const button = node('button', 'preset', preset.label);
          button.addEventListener('click', () => change(clone(preset.values)));
          row.append(button);
        }
        return row;
      }
      case 'quick_inputs': return ringRow(item, view, row);
      case 'api_key':
        if (current.renderApiKey) row.append(current.renderApiKey(item, view));
        return row;
      case 'packs':
        if (current.renderPacks) row.append(current.renderPacks(item, view));
        return row;
      case 'drag_border_preview': {
        const preview = node('div', 'drag-border-preview');
        preview.dataset.effect = String(shownValue(view, 'window_drag_effect') || '');
        preview.dataset.color = String(shownValue(view, 'window_drag_color') || '');
        preview.style.borderWidth = (Number(shownValue(view, 'window_drag_border_width')) || 0) + 'px';
        row.append(preview);
        return row;
      }
      default:
        return null;
    }
  }

  function choiceRow(item, view, row) {
    let value = shownValue(view, item.key);
    if (item.key === 'environment_mode' && value === 'selective-passthrough') value = 'passthrough';
    row.append(node('span', 'label', item.label));
    let options = item.options || [];
    if (options.length > 12) {
      const filter = node('input', 'filter');
      filter.type = 'search';
      filter.placeholder = 'Filter ' + (item.label || 'options');
      filter.setAttribute('aria-label', filter.placeholder);
      filter.value = state.filters[item.key] || '';
      filter.addEventListener('input', () => {
        state.filters[item.key] = filter.value;
        render();
        const again = element.querySelector('.setting[data-key="' + item.key + '"] input.filter');
        if (again) {
          again.focus();
          again.setSelectionRange(again.value.length, again.value.length);
        }
      });
      row.append(filter);
      const query = (state.filters[item.key] || '').trim().toLowerCase();
      if (query) {
        options = options.filter((o) => [o.label, o.detail, o.pack].some((t) => typeof t === 'string' && t.toLowerCase().includes(query)));
      }
    }
    if (item.presentation === 'dropdown') {
      const select = node('select');
      if (!options.some((o) => o.value === value)) {
        const none = node('option', '', 'Choose an option');
        none.value = '';
        none.disabled = true;
        none.selected = true;
        select.append(none);
      }
      for (const o of options) {
        const entry = node('option', '', o.label);
        entry.value = o.value;
        entry.selected = o.value === value;
        select.append(entry);
      }
      select.addEventListener('change', () => change({ [item.key]: select.value }));
      row.append(select);
    } else {
      const list = node('div', 'choices');
      for (const o of options) {
        const button = node('button', 'choice' + (o.value === value ? ' selected' : ''));
        button.dataset.value = o.value;
        if (o.preview) button.append(previewImage(o.preview));
        button.append(node('span', 'choice-label', o.label));
        if (o.pack) button.append(node('span', 'choice-pack', o.pack));
        if (o.detail) button.append(node('span', 'choice-detail', o.detail));
        button.addEventListener('click', () => change({ [item.key]: o.value }));
        list.append(button);
      }
      row.append(list);
    }
    pendingNote(view, item.key, row);
    return row;
  }

  // A preview that cannot load asks the app for the catalog's thumbnail, and
  // hides when that fails too.
  function previewImage(preview) {
    const img = node('img', 'choice-preview');
    img.alt = '';
    img.loading = 'lazy';
    const fromCatalog = () => {
      const read = current.catalogThumbnail;
      if (!preview.catalog || !read) {
        img.remove();
        return;
      }
      Promise.resolve(read(preview.catalog))
        .then((bytes) => {
          const blob = bytes instanceof Blob ? bytes : new Blob([bytes], { type: 'image/webp' });
          img.src = URL.createObjectURL(blob);
        })
        .catch(() => img.remove());
    };
    img.addEventListener('error', () => (img.src.startsWith('blob:') ? img.remove() : fromCatalog()));
    if (preview.src) img.src = preview.src;
    else fromCatalog();
    return img;
  }

  function sliderRow(item, view, row) {
    const passthrough = item.key === 'passthrough_distance_m';
    const fullRoom = passthrough && shownValue(view, 'environment_mode') === 'passthrough';
    const stored = shownValue(view, item.key);
    let value = typeof stored === 'number' ? stored : Number.NaN;
    if (fullRoom) value = item.max;
    // Before the headset has told its value the slider shows none: a thumb
    // at the minimum would read as a setting.
    const known = Number.isFinite(value);
    if (!known) value = item.min;
    const text = node('span', 'value', known ? sliderText(item, value) : '—');
    if (!known) row.classList.add('unset');
    const head = node('div', 'slider-head');
    head.append(node('span', 'label', item.label), text);
    const minus = node('button', 'step minus', '−');
    const plus = node('button', 'step plus', '+');
    const range = node('input');
    range.type = 'range';
    range.min = item.min;
    range.max = item.max;
    range.step = item.step;
    range.value = value;
    minus.disabled = !known || value <= item.min;
    plus.disabled = !known || value >= item.max;
    const send = (next) => {
      if (passthrough) change(passthroughDistanceChange(item, next));
      else change({ [item.key]: next });
    };
    range.addEventListener('input', () => { text.textContent = sliderText(item, snap(item, range.value)); });
    range.addEventListener('change', () => send(snap(item, range.value)));
    minus.addEventListener('click', () => send(snap(item, value - item.step)));
    plus.addEventListener('click', () => send(snap(item, value + item.step)));
    const controls = node('div', 'slider-controls');
    controls.append(minus, range, plus);
    if (passthrough) {
      const room = node('button', 'full-room' + (fullRoom ? ' selected' : ''), item.maxLabel || 'Full room');
      room.addEventListener('click', () => change(fullRoomChange(item, view)));
      controls.append(room);
    }
    row.append(head, controls);
    pendingNote(view, item.key, row);
    return row;
  }

  function terminalSize(view, section) {
    const cols = section.items.find((i) => i.key === 'default_terminal_cols');
    const rows = section.items.find((i) => i.key === 'default_terminal_rows');
    const row = node('div', 'setting setting-terminal-size');
    const outline = node('div', 'terminal-outline');
    const read = (item, fallback) => {
      const v = Number(shownValue(view, item.key));
      return Number.isFinite(v) ? v : fallback;
    };
    const width = read(cols, 120);
    const height = read(rows, 36);
    outline.style.width = Math.round((width / 200) * 100) + '%';
    outline.style.aspectRatio = width + ' / ' + (height * 2);
    for (const [item, value] of [[cols, width], [rows, height]]) {
      const line = node('div', 'size-line');
      line.dataset.key = item.key;
      const field = node('input', 'size-number');
      field.inputMode = 'numeric';
      field.value = String(value);
      field.setAttribute('aria-label', item.label);
      field.addEventListener('blur', () => {
        const typed = typedNumber(item, field.value);
        if (typed === null) {
          field.value = String(value);
          return;
        }
        if (typed !== value) change({ [item.key]: typed });
        field.value = String(typed);
      });
      const range = node('input');
      range.type = 'range';
      range.min = item.min;
      range.max = item.max;
      range.step = item.step;
      range.value = value;
      range.addEventListener('input', () => { field.value = String(snap(item, range.value)); });
      range.addEventListener('change', () => change({ [item.key]: snap(item, range.value) }));
      line.append(node('span', 'label', item.label), field, range);
      row.append(line);
      pendingNote(view, item.key, row);
    }
    row.append(outline);
    return row;
  }

  function ringRow(item, view, row) {
    const stored = shownValue(view, item.key);
    const ring = Array.isArray(stored) && stored.length === 8 ? stored : ['', '', '', '', '', '', '', ''];
    const labelOf = (id) => {
      const found = (item.options || []).find((o) => o.value === id);
      return id ? (found ? found.label : id) : 'Empty';
    };
    // Top left, top, top right; left, pinch, right; bottom left, bottom, bottom right.
    const order = ['TopLeft', 'Top', 'TopRight', 'Left', null, 'Right', 'BottomLeft', 'Bottom', 'BottomRight'];
    const grid = node('div', 'ring-grid');
    for (const slotId of order) {
      if (slotId === null) {
        grid.append(node('div', 'ring-center', 'Pinch'));
        continue;
      }
      const index = item.slots.findIndex((s) => s.id === slotId);
      const slot = item.slots[index];
      const cell = node('button', 'ring-slot');
      cell.dataset.slot = slotId;
      cell.append(node('span', 'slot-label', slot.label), node('span', 'slot-action', labelOf(ring[index])));
      cell.addEventListener('click', () => {
        state.openSlot = state.openSlot === item.key + ':' + slotId ? null : item.key + ':' + slotId;
        render();
      });
      grid.append(cell);
    }
    row.append(grid);
    if (state.openSlot && state.openSlot.startsWith(item.key + ':')) {
      const slotId = state.openSlot.slice(item.key.length + 1);
      const index = item.slots.findIndex((s) => s.id === slotId);
      const list = node('div', 'ring-options');
      for (const o of [{ value: '', label: 'Empty' }].concat(item.options || [])) {
        const button = node('button', 'ring-option' + (ring[index] === o.value ? ' selected' : ''), o.label);
        button.dataset.value = o.value;
        button.addEventListener('click', () => {
          state.openSlot = null;
          change({ [item.key]: chooseRingAction(ring, index, o.value) });
          render();
        });
        list.append(button);
      }
      row.append(list);
    }
    pendingNote(view, item.key, row);
    return row;
  }

  render();
  return { render, dispose: () => element.replaceChildren() };
}

// ---- navigation ----

export const SIDEBAR_ORDER = ['status', 'connection', 'workspace', 'terminals', 'missioncontrol', 'speech', 'sharing', 'viewer',
  'screenshots', 'customization', 'appearance', 'customize', 'catalog', 'integrations', 'extensions', 'keyboard'];

export const SEARCH_WORDS = {
  status: 'permissions services pairing login', speech: 'dictation microphone apple parakeet models',
  connection: 'pair wifi bluetooth usb speech recognition', workspace: 'background passthrough layout',
  terminals: 'shell tmux font size', keyboard: 'mac hardware typing', screenshots: 'capture auto copy clipboard',
  viewer: 'ghost cast outline recording',
};

// The pages in sidebar order: listed ids first, then the rest in their own order.
export function sidebarPages(pages) {
  const byId = new Map(pages.map((p) => [p.id, p]));
  const out = [];
  for (const id of SIDEBAR_ORDER) if (byId.has(id)) out.push(byId.get(id));
  for (const page of pages) if (!SIDEBAR_ORDER.includes(page.id)) out.push(page);
  return out;
}

export function searchPages(pages, query) {
  const wanted = String(query || '').trim().toLowerCase();
  if (!wanted) return pages;
  return pages.filter((p) => (String(p.title || '').toLowerCase() + ' ' + (SEARCH_WORDS[p.id] || '')).includes(wanted));
}

// Renders the sidebar: a search field and one button per page.
export function mountSettingsNavigation(element, pages, selected, onSelect) {
  const search = node('input', 'settings-search');
  search.type = 'search';
  search.placeholder = 'Search';
  search.setAttribute('aria-label', 'Search settings');
  const list = node('nav', 'settings-nav');
  const draw = () => {
    list.replaceChildren();
    const shown = searchPages(sidebarPages(pages), search.value);
    if (!shown.length) list.append(node('p', 'no-match', 'No matching pages'));
    for (const page of shown) {
      const button = node('button', 'nav' + (page.id === selected ? ' active' : ''), page.title);
      button.dataset.page = page.id;
      button.addEventListener('click', () => {
        search.value = '';
        onSelect(page.id);
      });
      list.append(button);
    }
  };
  search.addEventListener('input', draw);
  element.replaceChildren(search, list);
  draw();
  return {
    update(nextPages, nextSelected) {
      pages = nextPages;
      selected = nextSelected;
      draw();
    },
  };
}

export { updateDesktopTitleBar } from '/common/title_bar.js';
