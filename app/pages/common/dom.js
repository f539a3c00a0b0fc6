// Small document helpers for the pages. Text always goes in as text: nothing
// that comes from a headset, the service or an extension is ever parsed as HTML.

// el('div#id.row.active', { onclick, title, disabled, dataset }, child, 'text', ...)
export function el(spec, props, ...children) {
  const parts = spec.match(/^[^.#]*|[.#][^.#]*/g) || [];
  const node = document.createElement(parts[0] || 'div');
  for (const part of parts.slice(1)) {
    if (part[0] === '#') node.id = part.slice(1);
    else if (part.length > 1) node.classList.add(part.slice(1));
  }
  if (props && (typeof props !== 'object' || props instanceof Node || Array.isArray(props))) {
    children.unshift(props);
    props = null;
  }
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'text') node.textContent = String(value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces every child of `node`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

export function setText(node, text) {
  const value = text === null || text === undefined ? '' : String(text);
  if (node.textContent !== value) node.textContent = value;
}

export function show(node, visible) {
  node.hidden = !visible;
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// A message line: message(line, text) or message(line, text, true) for an error.
export function message(line, text, isError = false) {
  if (!line) return;
  line.textContent = text || '';
  line.classList.toggle('error', Boolean(isError && text));
}

// A button that needs two presses within 4 s: the first turns its label to
// `confirmLabel`, the second runs `action`.
export function twoClick(button, label, confirmLabel, action) {
  let armed = null;
  button.textContent = label;
  button.addEventListener('click', () => {
    if (armed) {
      clearTimeout(armed);
      armed = null;
      button.textContent = label;
      action();
      return;
    }
    button.textContent = confirmLabel;
    armed = setTimeout(() => {
      armed = null;
      button.textContent = label;
    }, 4000);
  });
  return button;
}
