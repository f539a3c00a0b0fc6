// The "Pair a headset" dialog: a link pairing code and its state, polled
// every second while the dialog is open (and once at load, so a code still
// open after a reload shows again).
import { $, message, setText, show } from '/common/dom.js';

export function pairingText(view) {
  const remaining = Math.max(0, view.remaining_secs || 0);
  let text = 'Expires in ' + Math.floor(remaining / 60) + ':' + String(remaining % 60).padStart(2, '0');
  const wrong = view.wrong_codes || 0;
  if (wrong > 0) text += ' · ' + wrong + ' wrong code' + (wrong > 1 ? 's' : '') + ' entered';
  return text + '.';
}

export function createLinkPairing(ctx) {
  const { invoke } = ctx;
  const dialog = $('#link-pairing');
  const code = $('#link-pairing-code');
  const text = $('#link-pairing-text');
  const verify = $('#link-pairing-verify');
  const line = $('#link-pairing-message');
  const approve = $('#link-pairing-approve');
  const cancel = $('#link-pairing-cancel');
  let generation = 0;  // answers of polls sent before a start, approve or cancel are dropped
  let timer = null;
  let verification = null;

  function render(view) {
    verification = null;
    show(approve, false);
    setText(verify, '');
    switch (view.state) {
      case 'open':
        setText(code, view.code);
        setText(text, pairingText(view));
        if (view.verification) {
          verification = view.verification;
          setText(verify, 'Approve only if your Quest also shows ' + view.verification + '.');
          show(approve, true);
        }
        show(cancel, true);
        return true;
      case 'paired':
        setText(code, '');
        setText(text, 'Headset paired' + (view.headset ? ': ' + view.headset : '') +
          '. It connects to this computer on its own from now on.');
        show(cancel, false);
        return false;
      case 'expired':
        setText(code, '');
        setText(text, 'The code expired. Close this dialog and choose Pair a headset again for a new code.');
        show(cancel, false);
        return false;
      case 'locked':
        setText(code, '');
        setText(text, '');
        message(line, 'Too many wrong codes. Close this dialog and choose Pair a headset again for a new code.', true);
        show(cancel, false);
        return false;
      default:
        setText(code, '');
        setText(text, '');
        show(cancel, false);
        return false;
    }
  }

  async function poll() {
    const mine = generation;
    try {
      const view = await invoke('link_pairing_status', {});
      if (mine !== generation) return null;
      return view;
    } catch (e) {
      if (mine === generation) message(line, e, true);
      return null;
    }
  }

  function keepPolling() {
    if (timer) return;
    timer = setInterval(async () => {
      if (!dialog.open) return;
      const view = await poll();
      if (view && !render(view)) stopPolling();
    }, 1000);
  }
  function stopPolling() {
    clearInterval(timer);
    timer = null;
  }

  async function open() {
    message(line, '');
    if (!dialog.open) dialog.showModal();
    const current = await poll();
    if (current && current.state === 'open') {
      render(current);
      keepPolling();
      return;
    }
    generation += 1;
    setText(code, '');
    setText(text, 'Creating a pairing code…');
    try {
      const view = await invoke('start_link_pairing', {});
      if (render(view)) keepPolling();
    } catch (e) {
      setText(text, '');
      message(line, e, true);
    }
  }

  approve.addEventListener('click', async () => {
    if (!verification) return;
    generation += 1;
    try {
      const view = await invoke('approve_link_pairing', { verification });
      if (view && typeof view === 'object') render(view);
    } catch (e) {
      message(line, e, true);
    }
  });
  cancel.addEventListener('click', async () => {
    generation += 1;
    try {
      await invoke('cancel_link_pairing', {});
      render({ state: 'idle' });
      message(line, 'Pairing cancelled.');
      stopPolling();
    } catch (e) {
      message(line, e, true);
    }
  });
  $('#link-pairing-close').addEventListener('click', () => {
    dialog.close();
    stopPolling();
  });

  return {
    open,
    async start() {
      const view = await poll();
      if (view && view.state === 'open') {
        dialog.showModal();
        render(view);
        keepPolling();
      }
    },
  };
}
