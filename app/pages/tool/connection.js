// The connection pill at the foot of the sidebar and its menu.
import { $, setText, show } from '/common/dom.js';

// The pill's label and state text from the service link, the casting
// presence and the headset settings, tested in this order.
export function connectionState(linked, presence, settings) {
  const settingsConnected = Boolean(settings && settings.connected);
  const deviceName = settings && typeof settings.device === 'string' ? settings.device.trim() : '';
  const device = (presence && presence.name) || deviceName || 'Quest';
  if (!linked) return { label: 'Not connected', state: 'Waiting for the ombrel service', device };
  if (presence && presence.on) {
    return { label: 'Connected', state: settingsConnected ? 'Connected to this computer' : 'Connected · Quest settings offline', device };
  }
  if (presence && presence.name) {
    return { label: 'Not worn', state: 'Put on your ' + device + ' with Ombrel open to see its view', device };
  }
  if (settingsConnected) return { label: 'Update Ombrel', state: 'Update Ombrel on your ' + device + ' to see its view here', device };
  return { label: 'Not connected', state: 'Not connected', device };
}

export function createConnection(ctx, linkPairing) {
  const pill = $('#connection-pill');
  const menu = $('#connection-menu');
  // The menu floats over the page beside the pill: the sidebar scrolls and
  // would cut it at its edge.
  function place() {
    const r = pill.getBoundingClientRect();
    menu.style.left = Math.max(4, r.left) + 'px';
    menu.style.bottom = Math.max(4, window.innerHeight - r.top + 6) + 'px';
  }
  pill.addEventListener('click', (e) => {
    e.stopPropagation();
    if (menu.hidden) place();
    show(menu, menu.hidden);
  });
  window.addEventListener('resize', () => { if (!menu.hidden) place(); });
  document.addEventListener('click', (e) => {
    if (!menu.contains(e.target)) show(menu, false);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') show(menu, false);
  });
  menu.querySelector('[data-menu="casting"]').addEventListener('click', () => {
    show(menu, false);
    ctx.showPage('viewer');
  });
  menu.querySelector('[data-menu="pair"]').addEventListener('click', () => {
    show(menu, false);
    linkPairing.open();
  });

  return {
    async poll() {
      const view = ctx.settingsView;
      const linked = Boolean(view && view.linked);
      let presence = null;
      try {
        presence = (await ctx.pages.viewer.presence()) || null;
      } catch (e) {
        presence = null;
      }
      const state = connectionState(linked, presence, ctx.settings);
      setText(pill, state.label);
      pill.title = state.state;
      pill.classList.toggle('ok', state.label === 'Connected');
      setText($('#connection-device'), state.device);
      setText($('#connection-state'), state.state);
    },
  };
}
