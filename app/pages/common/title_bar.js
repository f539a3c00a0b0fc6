// The main window's own title bar for the headset's "windows" window style:
// the window's title and its Minimize, Maximize / Restore window and Close
// buttons in the page, with the shell's decorations turned off. Any other
// style hides the bar again and gives the decorations back.
import { windowControl, windowLabel } from '/common/bridge.js';

let bar = null;
let maximizeButton = null;
let queue = Promise.resolve();

function stylesheet() {
  if (document.querySelector('link[data-title-bar]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/common/title-bar.css';
  link.dataset.titleBar = '';
  document.head.append(link);
}

function button(label, op, className) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'title-bar-button ' + className;
  b.title = label;
  b.setAttribute('aria-label', label);
  b.textContent = label;
  b.addEventListener('click', async (e) => {
    e.stopPropagation();
    try {
      showState(await windowControl(op));
    } catch (error) {
      console.error('window ' + op + ' failed:', error);
    }
  });
  return b;
}

function showState(state) {
  if (!maximizeButton) return;
  const maximized = Boolean(state && state.maximized);
  const label = maximized ? 'Restore window' : 'Maximize';
  maximizeButton.textContent = label;
  maximizeButton.title = label;
  maximizeButton.setAttribute('aria-label', label);
}

async function refreshState() {
  try {
    showState(await windowControl('state'));
  } catch (e) {
    // the window went away
  }
}

function build() {
  stylesheet();
  bar = document.createElement('header');
  bar.id = 'desktop-title-bar';
  const title = document.createElement('span');
  title.className = 'title-bar-title';
  title.textContent = document.title || 'Ombrel Desktop';
  maximizeButton = button('Maximize', 'toggle-maximize', 'maximize');
  const buttons = document.createElement('div');
  buttons.className = 'title-bar-buttons';
  buttons.append(button('Minimize', 'minimize', 'minimize'), maximizeButton, button('Close', 'close', 'close'));
  bar.append(title, buttons);
  // The bar moves the window; a double click maximizes or restores it.
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button') || e.detail > 1) return;
    windowControl('move').catch(() => {});
  });
  bar.addEventListener('dblclick', async (e) => {
    if (e.target.closest('button')) return;
    try {
      showState(await windowControl('toggle-maximize'));
    } catch (error) {
      console.error('window toggle-maximize failed:', error);
    }
  });
  window.addEventListener('resize', refreshState);
  document.body.prepend(bar);
}

// The window style the headset settings ask for: the pending value first.
export function windowStyle(settings) {
  const pending = settings && settings.pending;
  if (pending && Object.prototype.hasOwnProperty.call(pending, 'window_style')) return pending.window_style;
  const values = settings && settings.values;
  return values ? values.window_style : undefined;
}

async function apply(style) {
  if (style === 'windows') {
    if (!bar) build();
    bar.hidden = false;
    document.documentElement.classList.add('has-title-bar');
    await windowControl('decorations', { on: false });
    await refreshState();
  } else if (bar && !bar.hidden) {
    bar.hidden = true;
    document.documentElement.classList.remove('has-title-bar');
    await windowControl('decorations', { on: true });
  }
}

// Applies the title-bar rule for the headset settings `settings` (only in
// the window "main"); changes are applied one after another.
export function updateDesktopTitleBar(settings) {
  if (windowLabel !== 'main') return queue;
  const style = windowStyle(settings);
  queue = queue.then(() => apply(style)).catch((e) => console.error('title bar:', e));
  return queue;
}
