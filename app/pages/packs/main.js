// The pack pages on their own: the same modules the tool page mounts, with a
// small context of their own (the headset settings from `settings`).
import { invoke, listen } from '/common/bridge.js';
import { mount as mountCustomize } from '/packs/customize.js';
import { mount as mountCatalog } from '/packs/catalog.js';

const ctx = { invoke, listen, settings: null, activePage: null, pages: {} };
ctx.showPage = (name) => {
  ctx.activePage = name;
  for (const section of document.querySelectorAll('.page')) section.hidden = section.id !== 'page-' + name;
  const page = ctx.pages[name];
  if (page && page.onShow) page.onShow();
};
ctx.pages.customize = mountCustomize(document.querySelector('#page-customize'), ctx);
ctx.pages.catalog = mountCatalog(document.querySelector('#page-catalog'), ctx);
for (const button of document.querySelectorAll('nav button')) button.addEventListener('click', () => ctx.showPage(button.dataset.page));
window.__ombrelPacks = ctx;

let revision = 0;
async function poll() {
  try {
    const view = await invoke('settings', { since: revision });
    if (view && view.settings) {
      revision = view.revision;
      ctx.settings = view.settings;
      ctx.pages.customize.onSettings();
    }
  } catch (e) {
    console.error('settings poll failed:', e);
  }
  await ctx.pages.customize.poll();
}
ctx.showPage(new URLSearchParams(location.search).get('page') === 'catalog' ? 'catalog' : 'customize');
poll();
setInterval(poll, 1000);
