// The Status page: services, terminal pairing, permissions and the log.
import { $, el, fill, message, setText, show, twoClick } from '/common/dom.js';

const MAX_LOG_LINES = 2000;

export function uptimeText(seconds) {
  if (seconds < 60) return seconds + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
  return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
}

export function overallState(services) {
  if (services.length && services.every((s) => s.state === 'running')) return 'running';
  if (services.some((s) => s.state === 'restarting' || s.state === 'stopped')) return 'restarting';
  return 'starting';
}

// What a log line says, by its words: "error", "warning", or "" for the rest.
// The services write every line to standard error, so the stream says nothing.
const ERROR_WORDS = /\b(error|fatal|failed|failure|cannot|can[’']t|couldn[’']t|could not|unable to|crashed|denied|panic|SIGSEGV|SIGABRT|SIGBUS|SIGILL)\b/i;
const WARNING_WORDS = /\b(warning|warn|refused|unavailable|not available|isn[’']t available|missing|restarting in|held by another process|deprecated|retrying)\b/i;

export function logLevel(text) {
  if (ERROR_WORDS.test(text)) return 'error';
  if (WARNING_WORDS.test(text)) return 'warning';
  return '';
}

// One row of the log: the source (for service output) and the text, coloured
// by what it says.
export function logRow(line) {
  const row = el('div', { dataset: { seq: line.seq } });
  if (line.stream !== 'app') row.appendChild(el('span.source', { text: line.source }));
  row.appendChild(document.createTextNode(line.text));
  const level = logLevel(line.text);
  if (level) row.classList.add(level);
  return row;
}

function serviceFacts(service) {
  const facts = [];
  facts.push(service.pid ? 'pid ' + service.pid + ', up ' + uptimeText(service.uptime_secs || 0) : 'not running');
  if (service.restarts) facts.push(service.restarts + ' restart' + (service.restarts === 1 ? '' : 's'));
  if (service.last_exit) facts.push('last: ' + service.last_exit);
  return facts.join(' · ');
}

function pairedText(device) {
  let text = device.connected ? 'connected · ' : '';
  if (typeof device.paired_at === 'number') text += 'paired ' + new Date(device.paired_at * 1000).toLocaleString();
  else text += 'paired';
  return text + ' · ' + device.id;
}

export function createStatusPage(ctx) {
  const { invoke } = ctx;
  const services = $('#services');
  const statusMessage = $('#status-message');
  const pairingMessage = $('#pairing-message');
  const permissionMessage = $('#permission-message');
  const log = $('#log');
  const rows = new Map();
  let waitingBefore = 0;
  const deviceRows = new Map();

  $('#restart-all').addEventListener('click', async () => {
    try {
      await invoke('restart_service', { name: null });
      message(statusMessage, 'Restarting all services…');
    } catch (e) {
      message(statusMessage, e, true);
    }
  });
  $('#log-clear').addEventListener('click', () => fill(log));

  $('#pairing-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const code = $('#pairing-code');
    try {
      const answer = await invoke('approve_pairing', { code: code.value });
      code.value = '';
      message(pairingMessage, answer);
    } catch (err) {
      message(pairingMessage, err, true);
    }
  });
  $('#pairing-reject').addEventListener('click', async () => {
    try {
      message(pairingMessage, await invoke('reject_pairing', {}));
    } catch (err) {
      message(pairingMessage, err, true);
    }
  });
  for (const button of document.querySelectorAll('#page-status [data-request]')) {
    button.addEventListener('click', async () => {
      try {
        await invoke('request_permission', { kind: button.dataset.request });
        message(permissionMessage, '');
      } catch (err) {
        message(permissionMessage, err, true);
      }
    });
  }
  for (const button of document.querySelectorAll('#page-status [data-settings]')) {
    button.addEventListener('click', async () => {
      try {
        await invoke('open_settings', { kind: button.dataset.settings });
        message(permissionMessage, '');
      } catch (err) {
        message(permissionMessage, err, true);
      }
    });
  }

  function renderServices(list) {
    const names = new Set(list.map((s) => s.name));
    for (const [name, row] of rows) if (!names.has(name)) { row.root.remove(); rows.delete(name); }
    for (const service of list) {
      let row = rows.get(service.name);
      if (!row) {
        row = {
          pill: el('span.pill'),
          facts: el('div.facts'),
          args: el('div.args'),
          button: el('button', { text: 'Restart' }),
        };
        row.root = el('div.service', { dataset: { service: service.name } },
          el('div.name', el('span', { text: service.name }), row.pill), row.facts, row.args, row.button);
        row.button.addEventListener('click', async () => {
          try {
            await invoke('restart_service', { name: service.name });
            message(statusMessage, 'Restarting ' + service.name + '…');
          } catch (e) {
            message(statusMessage, e, true);
          }
        });
        rows.set(service.name, row);
      }
      services.appendChild(row.root);
      setText(row.pill, service.state);
      row.pill.className = 'pill ' + service.state;
      setText(row.facts, serviceFacts(service));
      renderArguments(row.args, service.args);
    }
  }

  // Each argument is kept whole on its line (broken only when longer than
  // the line, a long path); lines break between arguments.
  function renderArguments(node, args) {
    const list = Array.isArray(args) && args.length ? args.map(String) : null;
    const key = list ? JSON.stringify(list) : '';
    if (node.dataset.args === key && node.childNodes.length) return;
    node.dataset.args = key;
    if (!list) {
      node.replaceChildren(document.createTextNode('(default arguments)'));
      return;
    }
    const parts = [];
    list.forEach((arg, i) => {
      if (i) parts.push(document.createTextNode(' '));
      parts.push(el('span.arg', { text: arg }));
    });
    node.replaceChildren(...parts);
  }

  function renderPairing(pairing) {
    show($('#pairing'), pairing !== null && pairing !== undefined);
    if (!pairing) return;
    let summary;
    if (pairing.error) summary = "Tmux sync isn't answering yet (" + pairing.error + ').';
    else {
      summary = 'Serving terminal session ' + (pairing.session || '?');
      if (pairing.listen) summary += ' on ' + pairing.listen;
      summary += ' · ' + pairing.connected + ' connected';
    }
    setText($('#pairing-summary'), summary);
    const waiting = pairing.waiting || [];
    fill($('#pairing-waiting'), waiting.map((w) =>
      el('div.waiting', el('span.dot.wait'), el('span.grow', { text: (w.name || 'A headset') + ' is waiting to pair' }),
        el('span.note', { text: w.peer ? 'from ' + w.peer + ' — enter the code it shows' : 'enter the code it shows' }))));
    if (waiting.length > waitingBefore) {
      $('#pairing').scrollIntoView({ block: 'start' });
      $('#pairing-code').focus();
    }
    waitingBefore = waiting.length;
    const devices = pairing.devices || [];
    const box = $('#pairing-devices');
    if (!devices.length) {
      deviceRows.clear();
      fill(box, el('p.note', { text: 'None yet. Open ombrel on the Quest and choose this computer; it shows a code to enter above.' }));
      return;
    }
    if (!deviceRows.size) fill(box);
    const ids = new Set(devices.map((d) => String(d.id)));
    for (const [id, row] of deviceRows) if (!ids.has(id)) { row.root.remove(); deviceRows.delete(id); }
    for (const device of devices) {
      const id = String(device.id);
      let row = deviceRows.get(id);
      if (!row) {
        row = { dot: el('span.dot'), name: el('span'), text: el('span.note.grow'), button: el('button') };
        twoClick(row.button, 'Unpair', 'Confirm Unpair', async () => {
          try {
            const answer = await invoke('unpair_headset', { id });
            message(pairingMessage, answer || 'Unpaired ' + (device.name || id) + '.');
          } catch (err) {
            message(pairingMessage, err, true);
          }
        });
        row.root = el('div.device', row.dot, row.name, row.text, row.button);
        deviceRows.set(id, row);
      }
      box.appendChild(row.root);
      row.dot.classList.toggle('on', Boolean(device.connected));
      setText(row.name, device.name || id);
      setText(row.text, pairedText(device));
    }
  }

  function appendLog(lines) {
    if (!lines || !lines.length) return;
    const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight <= 8;
    for (const line of lines) log.appendChild(logRow(line));
    while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
    if (atBottom) log.scrollTop = log.scrollHeight;
  }

  return {
    onStatus(status) {
      setText($('#status-title'), status.name);
      const state = overallState(status.services || []);
      const pill = $('#status-pill');
      setText(pill, state);
      pill.className = 'pill ' + state;
      renderServices(status.services || []);
      renderPairing(status.pairing);
      setText($('#login-note'), status.launch_agent
        ? 'Starts at login: an autostart entry starts Ombrel Desktop.'
        : 'To start it at login, add Ombrel Desktop to your desktop\'s startup applications.');
      const perms = status.permissions || {};
      $('#perm-screen').classList.toggle('on', Boolean(perms.screen_recording));
      $('#perm-accessibility').classList.toggle('on', Boolean(perms.accessibility));
      appendLog(status.logs);
    },
  };
}
