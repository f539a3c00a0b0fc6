// The Speech page: on-device models of this computer and the headset's
// speech recognizer.
import { $, el, fill, message, setText, show, twoClick } from '/common/dom.js';
import { settingValue } from '/tool/quest_settings.js';

const RECOGNIZERS = [
  ['desktop-local', 'Ombrel Desktop (On-Device)'],
  ['wispr-flow', 'Wispr Flow'],
  ['quest-local', 'Quest (On-Device)'],
];

export function sizeText(mb) {
  if (!mb) return '0 MB';
  return mb >= 1000 ? (mb / 1000).toFixed(1) + ' GB' : Math.round(mb) + ' MB';
}

export function speechPill(speech) {
  if (!speech) return 'connecting…';
  const models = speech.models || [];
  if (models.some((m) => m.downloading)) return 'downloading…';
  if (models.some((m) => m.loading)) return 'loading model…';
  const apple = speech.active_model === 'apple-speech';
  if (apple && !speech.apple_speech_ready) return 'preparing Pocketsphinx…';
  return (speech.active_model_name || 'Pocketsphinx') + ' ready';
}

export function createSpeechPage(ctx) {
  const { invoke } = ctx;
  const root = $('#page-speech');
  const pill = el('span.pill', { text: 'connecting…' });
  const models = el('div');
  const line = el('p.message');
  const select = el('select#speech-recognizer');
  const useOnQuest = el('button', { text: 'Use on Quest' });
  const manage = el('button', { text: 'Manage speech integrations' });
  fill(root,
    el('header', el('h1', { text: 'Speech' }), pill),
    el('div.card', el('div.card-head', el('h2', { text: 'On-Device Models (This Computer)' }), useOnQuest), models),
    el('div.card', el('h2', { text: 'Quest speech recognition' }), el('div.row', select, manage)),
    line);
  let fast = null;
  let shownValue = null;

  useOnQuest.addEventListener('click', async () => {
    try {
      await invoke('settings_set', { values: { speech_recognizer: 'desktop-local' } });
      message(line, 'Quest switched to Ombrel Desktop (On-Device).');
      setTimeout(() => ctx.quest.forceRefresh(), 150);
    } catch (e) {
      message(line, e, true);
    }
  });
  manage.addEventListener('click', () => {
    ctx.showPage('integrations');
    const section = document.querySelector('#wispr-section');
    if (section) section.scrollIntoView({ block: 'start' });
  });
  select.addEventListener('change', async () => {
    const value = select.value;
    const label = RECOGNIZERS.find((r) => r[0] === value)[1];
    const wispr = (ctx.speech && ctx.speech.wispr_flow) || {};
    if (value === 'wispr-flow' && !(wispr.extension_enabled && wispr.consent && wispr.installed)) {
      select.value = shownValue;
      ctx.showPage('integrations');
      return;
    }
    try {
      await invoke('settings_set', { values: { speech_recognizer: value } });
      shownValue = value;
      message(line, 'Quest speech recognition set to ' + label + '.');
      setTimeout(() => ctx.quest.forceRefresh(), 150);
    } catch (e) {
      select.value = shownValue;
      message(line, e, true);
    }
  });

  async function action(payload, text) {
    try {
      await invoke('speech_action', { payload });
      message(line, text);
      setTimeout(() => ctx.forceSpeech(), 150);
    } catch (e) {
      message(line, e, true);
    }
  }

  function modelRow(model) {
    const dot = el('span.dot');
    if (model.active && model.loaded) dot.classList.add('on');
    else if (model.downloading || model.loading) dot.classList.add('wait');
    else if (model.error) dot.classList.add('failed');
    const tags = [];
    if (model.recommended) tags.push('Recommended');
    if (model.builtin) tags.push('Built-in');
    if (model.active && model.loaded) tags.push('Active');
    else if (model.active && model.loading) tags.push('Loading…');
    else if (model.installed && !model.builtin) tags.push('Downloaded');
    const info = el('div.grow',
      el('div', el('strong', { text: model.name }), tags.map((t) => el('span.tag', { text: t }))),
      el('div.sub', { text: [model.family, model.languages, sizeText(model.size_mb)].join(' · ') }),
      el('div.sub', { text: model.detail || '' }));
    if (model.downloading) {
      const bar = el('div');
      bar.style.width = Math.round((model.progress || 0) * 100) + '%';
      info.append(el('div.progress', bar),
        el('div.sub', { text: (model.phase || 'Downloading') + ' · ' + Math.round((model.progress || 0) * 100) + '%' }));
    } else if (model.loading) {
      info.append(el('div.sub', { text: 'Compiling / loading into memory…' }));
    }
    if (model.error) info.append(el('div.message.error', { text: model.error }));
    const actions = el('div.row');
    if (model.downloading) {
      actions.append(el('button', { text: 'Cancel',
        onclick: () => action({ action: 'cancel_download', model: model.id }, 'Cancelled ' + model.name + ' download.') }));
    } else if (model.installed) {
      if (model.active) actions.append(el('button', { text: model.loading ? 'Loading…' : 'Active', disabled: true }));
      else actions.append(el('button', { text: 'Use',
        onclick: () => action({ action: 'select_model', model: model.id }, 'Switched on-device speech to ' + model.name + '.') }));
      if (!model.builtin) {
        actions.append(twoClick(el('button'), 'Delete', 'Confirm Delete',
          () => action({ action: 'delete_model', model: model.id }, 'Deleted ' + model.name + '.')));
      }
    } else {
      actions.append(el('button', { text: 'Download (' + sizeText(model.size_mb) + ')',
        onclick: () => action({ action: 'download_model', model: model.id }, 'Downloading ' + model.name + '…') }));
    }
    return el('div.list-row', { dataset: { model: model.id } }, dot, info, actions);
  }

  let modelsKey = '';
  function render() {
    const speech = ctx.speech;
    setText(pill, speechPill(ctx.speechLinked || speech ? speech : null));
    const list = (speech && speech.models) || [];
    const key = JSON.stringify(list);
    if (key !== modelsKey) {
      modelsKey = key;
      if (!list.length) fill(models, el('p.note', { text: 'Waiting for ombrel-desktop-service…' }));
      else fill(models, list.map(modelRow));
    }
    const wisprOffered = ctx.quest.wisprAvailable();
    const current = settingValue(ctx.settings, 'speech_recognizer', true) || 'desktop-local';
    const options = RECOGNIZERS.filter((r) => r[0] !== 'wispr-flow' || wisprOffered || current === 'wispr-flow');
    const optionsKey = options.map((o) => o[0]).join();
    if (select.dataset.options !== optionsKey) {
      select.dataset.options = optionsKey;
      fill(select, options.map(([value, label]) => el('option', { value, text: label })));
    }
    if (document.activeElement !== select) select.value = current;
    shownValue = current;
    show(manage, wisprOffered);
    show(useOnQuest, current !== 'desktop-local');
    const busy = list.some((m) => m.downloading || m.loading);
    if (busy && ctx.activePage === 'speech' && !fast) fast = setInterval(() => ctx.refreshSpeech(), 400);
    if ((!busy || ctx.activePage !== 'speech') && fast) { clearInterval(fast); fast = null; }
  }

  return {
    onShow: () => ctx.refreshSpeech(),
    onSpeech: render,
    onSettings: () => { if (ctx.activePage === 'speech') render(); },
    onHide: () => { if (fast) { clearInterval(fast); fast = null; } },
  };
}
