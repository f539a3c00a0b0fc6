// The Extensions page: installed extensions, their commands and packages.
import { $, el, fill, message, setText, show } from '/common/dom.js';

export function createExtensionsPage(ctx) {
  const { invoke } = ctx;
  const root = $('#page-extensions');
  const list = el('div#extension-list');
  const line = el('p.message#extensions-message');
  const outputTitle = el('h2');
  const output = el('div.output');
  const outputCard = el('div.card#extension-output', outputTitle, output);
  show(outputCard, false);
  const install = el('button.primary', { text: 'Install from .ombrelx…' });
  const openFolder = el('button', { text: 'Open folder' });
  const refresh = el('button', { text: 'Refresh' });
  const example = el('button', { text: 'Create example' });
  fill(root,
    el('header', el('h1', { text: 'Extensions' })),
    el('div.card', el('div.card-head', el('h2', { text: 'Local extensions' }), el('div.row', install, openFolder, refresh, example)),
      list, line),
    el('div.card', el('h2', { text: 'Command output' }), outputCard));
  let running = false;
  let loaded = false;
  let inventory = null;

  const fail = (e) => message(line, e, true);

  async function load() {
    try {
      inventory = await invoke('extension_list', {});
      loaded = true;
      render();
    } catch (e) {
      fail(e);
    }
  }

  function extensionsForbidden() {
    return Boolean(ctx.settings && ctx.settings.extensions_allowed === false);
  }

  function render() {
    if (!inventory) return;
    const extensions = inventory.extensions || [];
    message(line, (inventory.errors || []).join('\n'), Boolean((inventory.errors || []).length));
    if (!extensions.length) {
      fill(list, el('p.note', { text: 'Install a .ombrelx package or create the example.' }));
      return;
    }
    fill(list, extensions.map((ext) => {
      const sub = [ext.id];
      if (ext.version) sub.push(ext.version);
      if (!ext.enabled) sub.push('Disabled');
      const actions = el('div.row');
      if (ext.enabled) {
        for (const command of ext.commands || []) {
          const button = el('button.command', { text: command.title, disabled: running });
          button.addEventListener('click', () => run(ext, command));
          actions.append(button);
        }
      }
      if (ext.version && ext.enabled && !extensionsForbidden() && (ext.quest_appearance || ext.window_layouts)) {
        actions.append(el('button', { text: ext.quest_appearance ? 'Send to Quest' : 'Send layouts to Quest', onclick: async () => {
          try {
            await invoke('extension_send_layouts', { id: ext.id });
            ctx.showPage('customize');
          } catch (e) {
            fail(e);
          }
        } }));
      }
      if (ext.enabled && ext.wispr_flow) {
        actions.append(el('button', { text: 'Set up Wispr Flow', onclick: () => {
          ctx.showPage('integrations');
          const section = document.querySelector('#wispr-section');
          if (section) section.scrollIntoView({ block: 'start' });
        } }));
      }
      if (ext.version) {
        actions.append(el('button', { text: ext.enabled ? 'Disable' : 'Enable', onclick: async () => {
          try {
            await invoke('extension_set_enabled', { id: ext.id, enabled: !ext.enabled });
            await load();
          } catch (e) {
            fail(e);
          }
        } }));
      }
      return el('div.list-row', { dataset: { extension: ext.id } },
        el('div.grow', el('strong', { text: ext.name }), el('div.sub', { text: sub.join(' · ') })), actions);
    }));
  }

  async function run(ext, command) {
    if (running) return;
    running = true;
    for (const b of list.querySelectorAll('button.command')) b.disabled = true;
    show(outputCard, true);
    setText(outputTitle, 'Running ' + command.title + '…');
    outputTitle.classList.remove('error');
    setText(output, '');
    try {
      const result = await invoke('extension_run', { extension: ext.id, command: command.id });
      setText(output, result.output || '');
      setText(outputTitle, command.title + ' · ' + (result.ok ? 'Completed' : result.status));
      if (!result.ok) message(line, command.title + ' · ' + result.status, true);
    } catch (e) {
      setText(outputTitle, command.title);
      fail(e);
    } finally {
      running = false;
      for (const b of list.querySelectorAll('button.command')) b.disabled = false;
    }
  }

  install.addEventListener('click', async () => {
    let offer;
    try {
      offer = await invoke('extension_pick', {});
    } catch (e) {
      fail(e);
      return;
    }
    if (!offer) return;
    const pkg = offer.package || {};
    const confirm = el('button.primary', { text: 'Install' });
    const cancel = el('button', { text: 'Cancel' });
    const dialog = el('dialog#extension-review', el('h2', { text: 'Install extension' }),
      el('p', { text: [pkg.name, pkg.id, pkg.version].join(' · ') }),
      el('p.note', { text: 'The extension runs with access to your account on this computer. Install only extensions you trust.' }),
      el('div.row', cancel, confirm));
    document.body.append(dialog);
    const close = () => { dialog.close(); dialog.remove(); };
    cancel.addEventListener('click', close);
    dialog.addEventListener('cancel', close);
    confirm.addEventListener('click', async () => {
      close();
      try {
        await invoke('extension_install', { path: offer.path, sha256: pkg.sha256 });
        message(line, '');
        await load();
      } catch (e) {
        fail(e);
      }
    });
    dialog.showModal();
  });
  openFolder.addEventListener('click', async () => {
    try { await invoke('extension_open_folder', {}); } catch (e) { fail(e); }
  });
  refresh.addEventListener('click', load);
  example.addEventListener('click', async () => {
    try {
      await invoke('extension_create_example', {});
      await load();
    } catch (e) {
      fail(e);
    }
  });

  return {
    onShow() { if (!loaded || !running) load(); },
    onSettings() { if (ctx.activePage === 'extensions') render(); },
  };
}
