// Pages of the tool page that other page folders provide (packs, casting):
// the module at `modulePath` exports mount(container, ctx) and returns the
// page's hooks (onShow, onHide, onStatus, poll, refresh, action).
import { el, fill } from '/common/dom.js';

export function createSectionPage(ctx, container, modulePath, title) {
  let hooks = null;
  let pendingAction = null;
  const loading = import(modulePath)
    .then((module) => {
      hooks = module.mount(container, ctx) || {};
      if (pendingAction && hooks.action) hooks.action(pendingAction);
      if (ctx.activePage && container.id === 'page-' + ctx.activePage && hooks.onShow) hooks.onShow();
      return hooks;
    })
    .catch((e) => {
      console.error('the ' + title + ' page could not load:', e);
      fill(container, el('header', el('h1', { text: title })),
        el('p.message.error', { text: title + " isn't available in this build of Ombrel Desktop yet." }));
    });
  const call = (name, ...args) => (hooks && hooks[name] ? hooks[name](...args) : undefined);
  return {
    loading,
    onShow: () => call('onShow'),
    onHide: () => call('onHide'),
    onStatus: (status) => call('onStatus', status),
    onVisible: () => call('onVisible'),
    onSettings: (view) => call('onSettings', view),
    poll: () => call('poll'),
    refresh: () => call('refresh'),
    presence: () => call('presence'),
    action(name) {
      if (hooks && hooks.action) hooks.action(name);
      else pendingAction = name;
    },
  };
}
