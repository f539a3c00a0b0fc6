// The Integrations page: Wispr Flow dictation and the cloud AI providers'
// keys and sharing consents.
import { $, el, fill, message, setText, show } from '/common/dom.js';
import { settingValue } from '/tool/quest_settings.js';

export const PROVIDERS = [
  { id: 'anthropic', sharing: 'claude', name: 'Claude (Anthropic)', account: 'anthropic-api-key', placeholder: 'sk-ant-…' },
  { id: 'openai', sharing: 'openai', name: 'ChatGPT (OpenAI)', account: 'openai-api-key', placeholder: 'sk-…' },
  { id: 'gemini', sharing: 'gemini', name: 'Gemini (Google)', account: 'gemini-api-key', placeholder: 'AIza…' },
];

const WISPR_CONSENT_TEXT = 'I am 18 or older and allow Ombrel Desktop to route Quest microphone audio on this computer into ' +
  'the installed Wispr Flow app when Wispr Flow is selected for speech recognition. Wispr Flow processes that audio ' +
  'under your Wispr Flow account and privacy terms. You can turn this off here at any time.';

// A dialog with a title, a text and "Cancel" / "Agree and enable"; resolves true on agreement.
export function confirmDialog(title, text) {
  return new Promise((resolve) => {
    const agree = el('button.primary', { text: 'Agree and enable' });
    const cancel = el('button', { text: 'Cancel' });
    const dialog = el('dialog.consent', el('h2', { text: title }), el('p', { text }), el('div.row', cancel, agree));
    document.body.appendChild(dialog);
    const finish = (value) => {
      dialog.close();
      dialog.remove();
      resolve(value);
    };
    agree.addEventListener('click', () => finish(true));
    cancel.addEventListener('click', () => finish(false));
    dialog.addEventListener('cancel', () => finish(false));
    dialog.showModal();
  });
}

// One provider's key row; used here and by a headset settings page's api_key item.
export function apiKeyRow(ctx, provider, line) {
  const { invoke } = ctx;
  const dot = el('span.dot');
  const state = el('div.sub');
  const field = el('input', { type: 'password', placeholder: provider.placeholder, autocomplete: 'off' });
  const save = el('button', { text: 'Save' });
  const remove = el('button', { text: 'Remove' });
  const sharing = el('button', { text: 'Enable sharing' });
  let shared = false;
  save.addEventListener('click', async () => {
    if (!field.value.trim()) {
      message(line, 'Paste the ' + provider.name + ' key first.', true);
      return;
    }
    try {
      await invoke('set_api_key', { provider: provider.id, key: field.value });
      field.value = '';
      message(line, provider.name + ' key saved. The service uses it on the next request.');
    } catch (e) {
      message(line, e, true);
    }
  });
  remove.addEventListener('click', async () => {
    try {
      await invoke('delete_api_key', { provider: provider.id });
      message(line, provider.name + ' key removed.');
    } catch (e) {
      message(line, e, true);
    }
  });
  sharing.addEventListener('click', async () => {
    const allow = !shared;
    if (allow) {
      let text = 'I am 18 or older and allow Ombrel to send my requests and terminal context to ' + provider.name +
        ' when I send an AI prompt.';
      if (provider.id === 'gemini') text += ' I will use Gemini API credentials with Cloud Billing enabled.';
      if (!(await confirmDialog('Enable AI sharing', text))) return;
    }
    try {
      await invoke('set_ai_sharing', { provider: provider.sharing, allow });
      message(line, '');
    } catch (e) {
      message(line, e, true);
    }
  });
  const root = el('div.list-row', { dataset: { provider: provider.id } }, dot,
    el('div.grow', el('strong', { text: provider.name }), state), field, save, remove, sharing);
  return {
    root,
    update(status) {
      const saved = Boolean(status && status.api_keys && status.api_keys[provider.id]);
      dot.classList.toggle('on', saved);
      setText(state, saved ? 'Saved in the keyring (' + provider.account + ')' : 'Not set');
      show(remove, saved);
      shared = Boolean(status && status.ai_sharing && status.ai_sharing[provider.sharing]);
      setText(sharing, shared ? 'Disable sharing' : 'Enable sharing');
    },
  };
}

export function createIntegrationsPage(ctx) {
  const { invoke } = ctx;
  const root = $('#page-integrations');
  const line = el('p.message');
  const rows = PROVIDERS.map((p) => apiKeyRow(ctx, p, line));
  const aiCard = el('div.card#ai-providers', el('h2', { text: 'AI providers' }), rows.map((r) => r.root));
  const wispr = el('div.card#wispr-section');
  fill(root, el('header', el('h1', { text: 'Integrations' })), wispr, aiCard, line);
  let wisprKey = '';
  let fast = null;

  async function speechAction(action, text) {
    try {
      await invoke('speech_action', { payload: { action } });
      if (text) message(line, text);
      setTimeout(() => ctx.forceSpeech(), 150);
    } catch (e) {
      message(line, e, true);
    }
  }

  function renderWispr() {
    const view = (ctx.speech && ctx.speech.wispr_flow) || null;
    const status = view || {};
    const settings = ctx.settings || {};
    const key = JSON.stringify([ctx.speechLinked, status, settingValue(settings, 'speech_recognizer'), settings.connected, ctx.quest.wisprAvailable()]);
    if (key === wisprKey) return;
    wisprKey = key;
    show(wispr, Boolean(status.extension_enabled || status.consent));
    if (wispr.hidden) return;
    const title = el('h2', { text: 'Wispr Flow' });
    if (!ctx.speechLinked) {
      fill(wispr, title, el('p.note', { text: 'Waiting for the Ombrel speech service…' }));
      return;
    }
    const parts = [title];
    if (!status.extension_enabled) {
      parts.push(el('div.row', el('span.note', { text: 'The Wispr Flow extension is not enabled.' }),
        el('button', { text: 'Manage extensions', onclick: () => ctx.showPage('extensions') })));
    } else {
      const appRow = el('div.perm', el('span.dot' + (status.installed && status.running ? '.on' : '')),
        el('span', { text: status.installed
          ? 'Wispr Flow ' + (status.version ? status.version + ' ' : '') + (status.running ? '(running)' : '(not running)')
          : 'Wispr Flow is not installed' }));
      if (!status.installed) appRow.append(el('button', { text: 'Get Wispr Flow', onclick: async () => {
        try { await invoke('open_integration_site', { provider: 'wispr-flow' }); } catch (e) { message(line, e, true); }
      } }));
      else if (!status.running) appRow.append(el('button', { text: 'Launch',
        onclick: () => speechAction('wispr_launch', 'Launching Wispr Flow…') }));
      const audioRow = el('div.perm', el('span.dot' + (status.audio_capture_ready ? '.on' : '')),
        el('span', { text: 'System Audio Recording' }));
      if (!status.audio_capture_ready) audioRow.append(el('button', { text: 'Allow…', onclick: async () => {
        try {
          await invoke('request_permission', { kind: 'screen-recording' });
          await speechAction('refresh');
        } catch (e) {
          message(line, e, true);
        }
      } }));
      else audioRow.append(el('span.note', { text: 'ready' }));
      const integration = el('div.perm', el('span.dot' + (status.consent ? '.on' : '')),
        el('span', { text: (status.consent ? 'Integration enabled' : 'Integration off by default') +
          (status.last_status ? ' · ' + status.last_status : '') }));
      parts.push(appRow, audioRow, integration);
    }
    const main = el('button.primary', { text: status.consent ? 'Revoke audio access' : 'Allow Quest dictation' });
    main.disabled = !ctx.speechLinked || (!status.consent && !(status.extension_enabled && status.installed));
    main.addEventListener('click', async () => {
      const allow = !status.consent;
      if (allow && !(await confirmDialog('Enable Wispr Flow integration', WISPR_CONSENT_TEXT))) return;
      try {
        await invoke('set_wispr_consent', { allow });
        message(line, allow ? 'Wispr Flow integration enabled.' : 'Wispr Flow integration disabled.');
        setTimeout(() => ctx.forceSpeech(), 150);
      } catch (e) {
        message(line, e, true);
      }
    });
    const test = el('button', { text: status.testing ? 'Testing…' : 'Test Wispr Flow' });
    test.disabled = !(status.installed && status.consent) || Boolean(status.testing);
    test.addEventListener('click', () => speechAction('wispr_test'));
    const buttons = el('div.row', main, test);
    if (ctx.quest.wisprAvailable() && status.consent && status.installed && settingValue(settings, 'speech_recognizer') !== 'wispr-flow') {
      buttons.append(el('button', { text: 'Use on Quest', onclick: async () => {
        try {
          await invoke('settings_set', { values: { speech_recognizer: 'wispr-flow' } });
          message(line, settings.connected ? 'Quest switched to Wispr Flow.' : 'Wispr Flow will be selected when your Quest reconnects.');
          setTimeout(() => ctx.quest.forceRefresh(), 150);
        } catch (e) {
          message(line, e, true);
        }
      } }));
    }
    parts.push(buttons);
    const result = status.test_result;
    const resultText = result && typeof result === 'object' ? (result.message || result.status || JSON.stringify(result)) : result;
    const resultState = result && typeof result === 'object' ? result.status : null;
    if (resultText) {
      parts.push(el('p.message' + (resultState === 'pending' || resultState === 'ok' ? '' : '.error'), { text: String(resultText) }));
    } else if (status.last_error) {
      parts.push(el('p.message.error', { text: status.last_error }));
    }
    fill(wispr, ...parts);
  }

  function hideForHeadset() {
    const settings = ctx.settings;
    const forbidden = Boolean(settings && settings.connected && settings.cloud_ai_allowed === false);
    show(aiCard, !forbidden);
    if (forbidden) for (const d of document.querySelectorAll('dialog.consent')) { d.close(); d.remove(); }
  }

  return {
    onShow: () => ctx.refreshSpeech(),
    onStatus(status) {
      for (const row of rows) row.update(status);
      hideForHeadset();
    },
    onSettings: hideForHeadset,
    onSpeech() {
      renderWispr();
      const testing = Boolean(ctx.speech && ctx.speech.wispr_flow && ctx.speech.wispr_flow.testing);
      if (testing && ctx.activePage === 'integrations' && !fast) fast = setInterval(() => ctx.refreshSpeech(), 400);
      if ((!testing || ctx.activePage !== 'integrations') && fast) { clearInterval(fast); fast = null; }
    },
    onHide: () => { if (fast) { clearInterval(fast); fast = null; } },
  };
}
