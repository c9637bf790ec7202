// The session engine: one remote session per page. It connects to the relay, answers the
// agent's key exchange through VeskSecure, opens the agent's sealed messages one at a time,
// shows the remote screen and turns mouse, wheel and keyboard into input messages.
//
// It never touches the window's interface: it uses only the screen area, its image and the
// keyboard sink, tells its host everything through session events posted to
// window.webkit.messageHandlers.vesk, and is driven through the vesk* entry points.
'use strict';

(function () {
  const KIND = VeskSecure.KIND;

  const JOIN_TIMEOUT = 45000;
  const MOVE_INTERVAL = 22;
  const WHEEL_DELAY = 30;
  const WHEEL_LIMIT = 1200;
  const WHEEL_SCALE = [1, 40, 800]; // by deltaMode: pixels, lines, pages
  const TEXT_CHUNK = 16;
  const META_TAP = 1000;
  const OPEN = 1; // WebSocket.OPEN

  const MODIFIER_CODES = new Set([
    'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
    'CapsLock',
  ]);
  // Keys that, pressed with Meta on a Windows computer, go out with the Windows key itself.
  const WIN_COMBOS = new Set(['KeyE']);

  const MSG = Object.freeze({
    badAddress: 'Endereço do servidor inválido.',
    timeout: 'O computador remoto não respondeu a tempo.',
    badResponse: 'Resposta inválida do computador remoto.',
    badProof: 'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
    denied: 'O acesso foi recusado.',
    refused: 'Conexão recusada.',
    remoteEnded: 'O computador remoto encerrou o compartilhamento.',
    tampered: 'A conexão foi adulterada no caminho e foi encerrada por segurança.',
    closed: 'A conexão foi encerrada.',
    unreachable: 'Não foi possível alcançar o servidor.',
  });

  const encoder = new TextEncoder();
  const decoder = new TextDecoder(); // not fatal: bad sequences become U+FFFD

  const now = () => performance.now();

  // ---- Engine state ----

  let socket = null; // the current WebSocket
  let joined = false; // the session is open: the first screen message has arrived
  let channel = null; // the sealed channel once the agent has proven the password
  let captureWidth = 0;
  let captureHeight = 0;
  let targetPlatform = '';
  let caps = [];
  let joinTimer = null;
  // A socket that is no longer current but still carries the last key releases out.
  let draining = null;

  // Screen and input state.
  let lastURL = '';
  let pendingFrame = null; // {url, prev} of an image that is still loading
  let firstFrame = false;
  let frames = 0;
  let fpsAt = now();
  let moveAt = -Infinity;
  let wheelY = 0;
  let wheelX = 0;
  let wheelPos = { x: 0, y: 0 };
  let wheelTimer = null;
  const held = new Set(); // codes as sent, in the order they went down
  let metaAlone = false;
  let metaDownAt = 0;

  // Page elements, found when the page has loaded.
  let wrap = null;
  let img = null;
  let kbd = null;

  // ---- Events ----

  function post(event) {
    try {
      window.webkit.messageHandlers.vesk.postMessage(event);
    } catch {
      // No host, or a failing receiver: the event is lost.
    }
  }

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const nonEmpty = (v) => typeof v === 'string' && v !== '';

  // ---- Start and signalling ----

  function veskStart(cfg) {
    if (socket) return; // one session per page
    const record = cfg && typeof cfg === 'object' ? cfg : {};
    let base = text(record.relay);
    if (base.endsWith('/')) base = base.slice(0, -1);
    let ws;
    try {
      ws = new WebSocket(base + '/viewer');
    } catch {
      post({ type: 'failed', message: MSG.badAddress });
      return;
    }
    ws.binaryType = 'arraybuffer';
    socket = ws;
    const run = { ws, record, paired: false, proof: null, responding: false, incoming: Promise.resolve() };

    const timer = setTimeout(() => {
      if (!joined && socket === ws) finish('failed', MSG.timeout);
    }, JOIN_TIMEOUT);
    joinTimer = timer;

    ws.onopen = () => {
      if (socket !== ws) return;
      ws.send(JSON.stringify({ type: 'join', id: text(record.id), accessKey: text(record.accessKey), token: text(record.token) }));
      record.token = '';
    };
    ws.onmessage = (ev) => {
      if (socket !== ws) return;
      if (typeof ev.data === 'string') signal(run, ev.data);
      else receive(run, ev.data);
    };
    ws.onclose = () => {
      clearTimeout(timer);
      if (socket !== ws) return;
      if (joined) finish('ended', MSG.closed);
      else finish('failed', MSG.unreachable);
    };
  }

  function stopJoinTimer() {
    clearTimeout(joinTimer);
    joinTimer = null;
  }

  // Text messages are handled at once, ahead of binary messages still in the inbound queue.
  function signal(run, data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const { ws, record } = run;
    switch (msg.type) {
      case 'joined':
        run.paired = true;
        post({ type: 'verifying' });
        break;
      case 'pake': {
        if (!run.paired || run.proof || run.responding) return;
        run.responding = true;
        VeskSecure.respond(text(record.id), text(record.code), text(msg.sid), text(msg.pub)).then(
          (proof) => {
            if (socket !== ws) return;
            run.proof = proof;
            ws.send(JSON.stringify({ type: 'pake', pub: proof.y, confirm: proof.confirm }));
          },
          () => {
            if (socket === ws) finish('failed', MSG.badResponse);
          },
        );
        break;
      }
      case 'pake_ok':
        if (!run.proof || channel) return;
        if (!run.proof.checkAgent(text(msg.confirm))) {
          finish('failed', MSG.badProof);
          return;
        }
        channel = run.proof.channel;
        record.code = '';
        post({ type: 'approval' });
        break;
      case 'denied':
        stopJoinTimer();
        finish('failed', nonEmpty(msg.error) ? msg.error : MSG.denied);
        break;
      case 'error':
        stopJoinTimer();
        finish('failed', nonEmpty(msg.error) ? msg.error : MSG.refused);
        break;
      case 'ended':
        finish('ended', MSG.remoteEnded);
        break;
      default:
    }
  }

  // ---- Inbound queue ----

  // Binary messages are opened strictly one after the other in arrival order; each step
  // starts when the previous one has settled, and does nothing once its channel is gone.
  function receive(run, data) {
    if (!channel) return; // before the proof: dropped unopened, the counter does not move
    const noted = channel;
    run.incoming = run.incoming.then(() => step(noted, data)).catch(() => {});
  }

  async function step(noted, data) {
    if (channel !== noted) return;
    let msg;
    try {
      msg = await noted.open(data);
    } catch {
      if (channel === noted) finish('failed', MSG.tampered);
      return;
    }
    if (channel !== noted) return;
    dispatch(msg.kind, msg.data);
  }

  // Handlers of inbound JSON channel messages by type.
  const handlers = { screen: onScreen };

  function dispatch(kind, data) {
    if (kind === KIND.FRAME) {
      if (joined) showFrame(data);
      return;
    }
    if (kind === KIND.FILE) return; // pieces of a download: no download is offered yet
    if (kind !== KIND.JSON) return;
    let msg;
    try {
      msg = JSON.parse(decoder.decode(data));
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const handler = Object.prototype.hasOwnProperty.call(handlers, msg.type) ? handlers[msg.type] : null;
    if (handler) handler(msg);
  }

  function onScreen(msg) {
    captureWidth = Number(msg.width) || 0;
    captureHeight = Number(msg.height) || 0;
    targetPlatform = msg.platform === undefined || msg.platform === null ? '' : text(msg.platform);
    caps = Array.isArray(msg.caps) ? msg.caps.slice() : [];
    post({
      type: 'caps',
      file: caps.includes('file'),
      clipboard: caps.includes('clipboard'),
      download: caps.includes('download'),
      monitors: caps.includes('monitors'),
      chat: caps.includes('chat'),
    });
    if (!joined) {
      joined = true;
      stopJoinTimer();
      post({ type: 'joined' });
      focusKeyboard();
    }
    post({
      type: 'screen',
      width: captureWidth,
      height: captureHeight,
      platform: targetPlatform,
      monitors: Number(msg.monitors) || 1,
      monitor: Number(msg.monitor) || 0,
    });
  }

  // ---- Sending and ending ----

  // Seals one JSON channel message and sends it on the socket current at the call, if that
  // socket is still current (or carrying out the last key releases) and open. Never reports.
  function send(obj) {
    sealAndSend(obj);
  }

  // send's work; the promise settles once the message has gone out or been dropped.
  function sealAndSend(obj) {
    if (!channel || !joined) return null;
    const ws = socket;
    let bytes;
    try {
      bytes = encoder.encode(JSON.stringify(obj));
    } catch {
      return null;
    }
    return channel.seal(KIND.JSON, bytes).then(
      (sealed) => {
        if ((socket === ws || draining === ws) && ws.readyState === OPEN) ws.send(sealed);
      },
      () => {},
    );
  }

  function finish(kind, message) {
    const ws = socket;
    // Keys still down on the remote computer are released before the socket closes, so no
    // key stays stuck there: the releases are sealed behind every message already on its
    // way, and the socket closes once they have gone out.
    const stuck = joined && channel && ws && ws.readyState === OPEN ? [...held] : [];
    held.clear();
    let last = null;
    for (const code of stuck) last = sealAndSend({ type: 'input', action: 'keyup', key: code });
    stopJoinTimer();
    clearTimeout(wheelTimer);
    wheelTimer = null;
    wheelX = 0;
    wheelY = 0;
    if (ws) {
      socket = null;
      ws.onclose = null;
      if (last) {
        draining = ws;
        last.then(() => {
          if (draining === ws) draining = null;
          ws.close();
        });
      } else {
        ws.close();
      }
    }
    joined = false;
    channel = null;
    if (kbd) kbd.value = '';
    post({ type: kind, message: text(message) });
  }

  function veskStop() {
    if (socket || joined) finish('stopped', '');
  }

  // ---- Screen ----

  function ack() {
    send({ type: 'ack' });
  }

  // The old image stays on screen until its successor has loaded; its object URL is released
  // only then. Every image is acknowledged once, decoded or not: the agent paces on it.
  function showFrame(data) {
    const url = URL.createObjectURL(new Blob([data], { type: 'image/jpeg' }));
    if (pendingFrame) {
      // Replaced before it loaded: it will never be shown, so it is released and answered now.
      URL.revokeObjectURL(pendingFrame.url);
      lastURL = pendingFrame.prev;
      ack();
    }
    const frame = { url, prev: lastURL };
    lastURL = url;
    pendingFrame = frame;
    img.onerror = () => {
      if (pendingFrame !== frame) return;
      pendingFrame = null;
      ack();
    };
    img.onload = () => {
      if (pendingFrame !== frame) return;
      pendingFrame = null;
      ack();
      img.classList.add('visible');
      if (frame.prev) URL.revokeObjectURL(frame.prev);
      if (!firstFrame) {
        firstFrame = true;
        post({ type: 'firstFrame' });
      }
      frames++;
      const t = now();
      if (t - fpsAt > 1000) {
        post({ type: 'fps', value: frames });
        frames = 0;
        fpsAt = t;
      }
    };
    img.src = url;
  }

  // ---- Pointer ----

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // A page position in the capture's pixels, whatever the display scale or scroll offset.
  function position(ev) {
    const r = img.getBoundingClientRect();
    const x = r.width > 0 ? Math.round(((ev.clientX - r.left) * captureWidth) / r.width) : 0;
    const y = r.height > 0 ? Math.round(((ev.clientY - r.top) * captureHeight) / r.height) : 0;
    return { x: clamp(x, 0, captureWidth - 1), y: clamp(y, 0, Math.max(0, captureHeight - 1)) };
  }

  const canPoint = () => joined && captureWidth > 0 && img.classList.contains('visible');

  function pointer(action, ev) {
    if (!canPoint()) return;
    const t = now();
    if (action === 'move' && t - moveAt < MOVE_INTERVAL) return;
    moveAt = t;
    const p = position(ev);
    const key = ev.button === 2 ? 'right' : ev.button === 1 ? 'middle' : 'left';
    send({ type: 'input', action, x: p.x, y: p.y, key });
  }

  function onWheel(ev) {
    ev.preventDefault();
    if (!canPoint()) return;
    const scale = WHEEL_SCALE[ev.deltaMode] || 1;
    wheelY += ev.deltaY * scale;
    wheelX += ev.deltaX * scale;
    wheelPos = position(ev);
    if (!wheelTimer) wheelTimer = setTimeout(flushWheel, WHEEL_DELAY);
  }

  function flushWheel() {
    wheelTimer = null;
    const dy = Math.round(-wheelY * 2);
    const dx = Math.round(wheelX * 2);
    wheelY = 0;
    wheelX = 0;
    const { x, y } = wheelPos;
    if (dy !== 0) send({ type: 'input', action: 'wheel', x, y, delta: clamp(dy, -WHEEL_LIMIT, WHEEL_LIMIT) });
    if (dx !== 0) send({ type: 'input', action: 'hwheel', x, y, delta: clamp(dx, -WHEEL_LIMIT, WHEEL_LIMIT) });
  }

  // ---- Keyboard ----

  const isWindows = () => targetPlatform === 'windows';
  const isMeta = (code) => code === 'MetaLeft' || code === 'MetaRight';

  function sendKey(action, key) {
    send({ type: 'input', action, key });
  }

  function remoteKey(code) {
    return isWindows() && isMeta(code) ? 'ControlLeft' : code;
  }

  // Keeps the remote modifiers equal to the local flags, even when a modifier's own key
  // events never reached the page.
  function syncModifiers(ev) {
    const groups = [
      [['ShiftLeft', 'ShiftRight'], ev.shiftKey],
      [['AltLeft', 'AltRight'], ev.altKey],
      [['ControlLeft', 'ControlRight'], ev.ctrlKey || (isWindows() && ev.metaKey)],
    ];
    if (!isWindows()) groups.push([['MetaLeft', 'MetaRight'], ev.metaKey]);
    for (const [codes, down] of groups) {
      const some = codes.some((c) => held.has(c));
      if (down && !some) {
        held.add(codes[0]);
        sendKey('keydown', codes[0]);
      } else if (!down && some) {
        for (const c of codes) {
          if (held.delete(c)) sendKey('keyup', c);
        }
      }
    }
  }

  function releaseHeld() {
    const codes = [...held];
    held.clear();
    for (const c of codes) sendKey('keyup', c);
  }

  function releaseNonModifiers() {
    for (const c of [...held]) {
      if (MODIFIER_CODES.has(c)) continue;
      held.delete(c);
      sendKey('keyup', c);
    }
  }

  function onKeyDown(ev) {
    if (!joined) return;
    if (ev.isComposing || ev.keyCode === 229 || ev.key === 'Dead') return;
    const code = text(ev.code);
    const printable = typeof ev.key === 'string' && [...ev.key].length === 1;
    if (isMeta(code)) {
      if (!ev.repeat) {
        metaAlone = true;
        metaDownAt = now();
      }
    } else {
      metaAlone = false;
    }
    if (isWindows() && ev.metaKey && WIN_COMBOS.has(code)) {
      ev.preventDefault();
      for (const c of ['ControlLeft', 'ControlRight']) {
        if (held.delete(c)) sendKey('keyup', c);
      }
      sendKey('keydown', 'MetaLeft');
      sendKey('keydown', code);
      sendKey('keyup', code);
      sendKey('keyup', 'MetaLeft');
      return;
    }
    if (!MODIFIER_CODES.has(code)) syncModifiers(ev);
    if (printable && !ev.metaKey && !ev.ctrlKey && !ev.altKey) return; // leaves as text
    ev.preventDefault();
    const key = remoteKey(code);
    if (!key) return; // no physical key to name
    if (ev.metaKey && !MODIFIER_CODES.has(code)) {
      // A complete tap: the release of a key pressed with Meta may never be delivered.
      sendKey('keydown', key);
      sendKey('keyup', key);
      return;
    }
    if (!held.has(key)) {
      held.add(key);
      sendKey('keydown', key);
    } else if (ev.repeat && !MODIFIER_CODES.has(code)) {
      sendKey('keydown', key);
    }
  }

  function onKeyUp(ev) {
    if (!joined) return;
    const code = text(ev.code);
    const key = remoteKey(code);
    if (isMeta(code)) releaseNonModifiers();
    if (held.has(key)) {
      held.delete(key);
      ev.preventDefault();
      sendKey('keyup', key);
    }
    if (isMeta(code) && metaAlone && isWindows() && document.hasFocus() && now() - metaDownAt < META_TAP) {
      // The Windows key alone, which opens the Start menu.
      metaAlone = false;
      sendKey('keydown', 'MetaLeft');
      sendKey('keyup', 'MetaLeft');
    }
  }

  // The sink's whole text leaves as text messages of at most 16 code points each.
  function flushText() {
    const typed = kbd.value;
    kbd.value = '';
    if (!typed || !joined) return;
    const points = Array.from(typed);
    for (let i = 0; i < points.length; i += TEXT_CHUNK) {
      send({ type: 'input', action: 'text', text: points.slice(i, i + TEXT_CHUNK).join('') });
    }
  }

  function focusKeyboard() {
    if (kbd) kbd.focus({ preventScroll: true });
  }

  // A right or middle click can take the caret out of the sink; typing would then stop.
  function restoreCaret() {
    if (!joined || !kbd) return;
    if (document.activeElement !== kbd) focusKeyboard();
    const end = kbd.value.length;
    try {
      kbd.setSelectionRange(end, end);
    } catch {
      // Not a text field after all: nothing to place.
    }
  }

  const later = (fn) => setTimeout(fn, 0);

  function forgetMeta() {
    metaAlone = false;
    metaDownAt = 0;
  }

  function lostFocus() {
    forgetMeta();
    releaseHeld();
  }

  // ---- Entry points of the window ----

  function veskSetFit(fit) {
    document.body.classList.toggle('actual', !fit);
    focusKeyboard();
  }

  function veskFocus() {
    focusKeyboard();
  }

  function veskSendCombo(codes) {
    if (!joined || !Array.isArray(codes)) return;
    releaseHeld();
    const keys = codes.map(text);
    for (const c of keys) sendKey('keydown', c);
    for (const c of [...keys].reverse()) sendKey('keyup', c);
    focusKeyboard();
  }

  // ---- Page listeners ----

  function attach() {
    wrap = document.getElementById('screen-wrap');
    img = document.getElementById('screen');
    kbd = document.getElementById('kbd');

    img.addEventListener('mousemove', (ev) => pointer('move', ev));
    img.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      focusKeyboard();
      pointer('down', ev);
    });
    img.addEventListener('mouseup', () => later(restoreCaret));
    img.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      later(restoreCaret);
    });
    img.addEventListener('auxclick', (ev) => {
      ev.preventDefault();
      later(restoreCaret);
    });
    img.addEventListener('dragstart', (ev) => ev.preventDefault());
    window.addEventListener('mouseup', (ev) => {
      if (joined) pointer('up', ev);
    });
    wrap.addEventListener('mousedown', (ev) => {
      metaAlone = false;
      if (joined && ev.target !== kbd) {
        ev.preventDefault();
        focusKeyboard();
      }
    });
    wrap.addEventListener('wheel', onWheel, { passive: false });

    kbd.addEventListener('keydown', onKeyDown);
    kbd.addEventListener('keyup', onKeyUp);
    kbd.addEventListener('input', (ev) => {
      if (!ev.isComposing) flushText();
    });
    kbd.addEventListener('compositionend', () => later(flushText));
    kbd.addEventListener('blur', lostFocus);
    window.addEventListener('blur', lostFocus);
    window.addEventListener('focus', forgetMeta);
    document.addEventListener('visibilitychange', forgetMeta);

    post({ type: 'ready' });
  }

  window.veskStart = veskStart;
  window.veskStop = veskStop;
  window.veskSetFit = veskSetFit;
  window.veskFocus = veskFocus;
  window.veskSendCombo = veskSendCombo;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})();
