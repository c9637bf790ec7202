// The session engine: one remote session at a time per page. It connects to the relay,
// answers the agent's key exchange through VeskSecure, opens the agent's sealed messages one
// at a time, shows the remote screen, turns mouse and wheel into input messages and carries
// clipboard text, chat and the monitor choice; its units (keyboard.js, clipboard.js, files.js,
// video.js, loaded before this file) add the keyboard, the clipboard's sync and the paste
// shortcut, the files and the screen as video.
//
// It never touches the window's interface: it uses only the screen area, its image and the
// keyboard sink (and a passing link for downloads, and the browser's clipboard), tells its
// host everything through session events posted to window.webkit.messageHandlers.vesk, and
// is driven through the vesk* entry points.
//
// Everything that belongs to one session lives in one state object that veskStart makes and
// finish drops, so a late callback of an ended session finds that it is no longer current.
'use strict';

(function () {
  const KIND = VeskSecure.KIND;
  // Screen images are opened as JPEG Blobs where they are decrypted: the page only points the
  // screen element at them.
  const CHANNEL_OPTIONS = Object.freeze({ blobTypes: { [KIND.FRAME]: 'image/jpeg' } });
  // The units' shared namespace is taken over here and removed from the page.
  const units = window.VeskUnits || {};
  try {
    delete window.VeskUnits;
  } catch {
    window.VeskUnits = undefined;
  }

  const JOIN_TIMEOUT = 45000;
  // A session that was open and lost its connection comes back by itself: attempts after
  // these waits (the last one repeated), as long as an attempt starts within a minute of the
  // drop. A failure before the session ever opened is offered again, not retried.
  const RETRY_WAITS = [1000, 2000, 4000, 8000, 16000];
  const RETRY_SPAN = 60000;
  const MOVE_INTERVAL = 22;
  const WHEEL_DELAY = 30;
  const WHEEL_LIMIT = 1200;
  const WHEEL_SCALE = [1, 40, 800]; // by deltaMode: pixels, lines, pages
  const OPEN = 1; // WebSocket.OPEN
  const CLIPBOARD_LIMIT = 262144; // UTF-16 code units
  const CHAT_LIMIT = 2000; // UTF-16 code units
  // Bytes received and not yet handled. The agent paces images and downloads by
  // acknowledgements, so an honest one stays far below; one that floods faster than the
  // page can open its messages ends the session instead of exhausting the page's memory.
  const INBOUND_LIMIT = 64 * 1024 * 1024;
  // The most pixels a screen image may have, whatever screen the computer announces: an 8K
  // screen (7680 × 4320) with room to spare. Decoding costs the page's time by the pixel, so
  // a computer that announces a huge screen cannot buy seconds of it per image.
  const IMAGE_PIXELS = 40 * 1024 * 1024;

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
    noChannel: 'Sem sessão ativa.',
    flooded: 'O computador remoto enviou dados mais depressa do que esta janela consegue tratar. A sessão foi encerrada.',
  });

  const encoder = new TextEncoder();
  const decoder = new TextDecoder(); // not fatal: bad sequences become U+FFFD

  // text, the value-to-text helper, is the page-wide one of i18n.js, which every page loads
  // first; the units have it from the engine as well.
  const now = () => performance.now();
  const nonEmpty = (v) => typeof v === 'string' && v !== '';
  const later = (fn) => setTimeout(fn, 0);

  // ---- Engine state ----

  // The current session, or null.
  let state = null;
  // A socket that is no longer current but still carries the last key releases out.
  let draining = null;
  // The object URL shown in the screen image; it outlives a session, as the image does.
  let shownURL = '';
  // The hand-off record as the window gave it, kept in this page's memory only for starting
  // again after a lost connection; forgotten (blanked) at every final end.
  let kept = null;
  // Whether a session with the kept record has opened: then a drop is retried by itself.
  let everOpened = false;
  // The retries under way after a drop: {attempt, since, timer}, or null.
  let retry = null;

  function newSession(ws, record) {
    return {
      ws,
      record,
      // Signalling and the exchange.
      paired: false,
      proof: null,
      responding: false,
      joinTimer: null,
      // The inbound queue: each binary message is opened after the previous one settled.
      incoming: Promise.resolve(),
      queued: 0, // bytes in the inbound queue
      joined: false, // the first screen message has arrived
      channel: null, // the sealed channel once the agent has proven the password
      captureWidth: 0,
      captureHeight: 0,
      targetPlatform: '',
      caps: [],
      // Screen and pointer.
      pendingFrame: null, // {url, prev} of an image that is still loading
      refusedImage: false, // an image too large for the screen has been refused (and logged)
      firstFrame: false,
      frames: 0,
      fpsAt: now(),
      moveAt: -Infinity,
      wheelX: 0,
      wheelY: 0,
      wheelPos: { x: 0, y: 0 },
      wheelTimer: null,
      // The units' parts, each made by its unit.
      keys: keyboard.fresh(),
      clipboard: clipboard.fresh(),
      files: files.fresh(),
      video: video.fresh(),
      quality: quality.fresh(),
    };
  }

  // Page elements, found when the page has loaded.
  let wrap = null;
  let img = null;
  let videoEl = null; // the screen as video, shown in place of img while it carries the screen
  let kbd = null;
  // The element that shows the screen now: img, or videoEl once it has painted a picture.
  let shownEl = null;

  // ---- Events ----

  function logLine(line) {
    try {
      console.warn('Talvora Remote: ' + line);
    } catch {
      // No console: the line is lost.
    }
  }

  function post(event) {
    try {
      window.webkit.messageHandlers.vesk.postMessage(event);
    } catch {
      // No host, or a failing receiver: the event is lost.
    }
  }

  // The current session when it is open (it has joined, and its channel is in place) and has
  // what `need` names, else null. `need` is left out, or 'pointer' (an image of a capture of
  // known width is on screen, so a page position is a place on the remote screen), or a
  // capability the remote computer announced ('file', 'download', 'clipboard', 'chat').
  function live(need) {
    const s = state;
    if (!s || !s.joined || !s.channel) return null;
    if (need === undefined) return s;
    if (need === 'pointer') return s.captureWidth > 0 && shownEl && shownEl.classList.contains('visible') ? s : null;
    return s.caps.includes(need) ? s : null;
  }

  // ---- Units ----

  const engine = {
    KIND,
    now,
    text,
    nonEmpty,
    later,
    after: (ms, fn) => setTimeout(fn, ms),
    cancel: (id) => clearTimeout(id),
    post,
    session: () => state,
    live,
    sendJson,
    sendBytes,
    focusKeyboard,
    logLine,
    // The screen's own helpers, for the video unit.
    IMAGE_PIXELS,
    showScreen,
    painted,
    acked: (s, seq) => quality.acked(s, seq),
    // The clipboard's own: the offer of a text to the remote computer, and the browser's
    // clipboard and focus, looked up at each call.
    setClipboard: veskSetClipboard,
    readClipboard: () => navigator.clipboard.readText(),
    writeClipboard: (value) => navigator.clipboard.writeText(value),
    hasFocus: () => document.hasFocus(),
  };
  const keyboard = units.keyboard(engine);
  const clipboard = units.clipboard(engine);
  const files = units.files(engine);
  const video = units.video(engine);
  const quality = units.quality(engine);

  // ---- Start and signalling ----

  function veskStart(cfg) {
    if (state || retry) return; // one session at a time
    const record = cfg && typeof cfg === 'object' ? cfg : {};
    forget();
    clipboard.begin();
    kept = {
      relay: text(record.relay),
      accessKey: text(record.accessKey),
      token: text(record.token),
      id: text(record.id),
      code: text(record.code),
    };
    everOpened = false;
    connect(record);
  }

  // One session with `record`: the window's own record the first time, a copy of the kept
  // one for every start after a drop.
  function connect(record) {
    let base = text(record.relay);
    if (base.endsWith('/')) base = base.slice(0, -1);
    let ws;
    try {
      ws = new WebSocket(base + '/viewer');
    } catch {
      record.code = '';
      record.token = '';
      post({ type: 'failed', message: MSG.badAddress });
      afterEnd(false);
      return;
    }
    ws.binaryType = 'arraybuffer';
    const s = newSession(ws, record);
    state = s;

    s.joinTimer = setTimeout(() => {
      if (state === s && !s.joined) finish('failed', MSG.timeout, true);
    }, JOIN_TIMEOUT);

    ws.onopen = () => {
      if (state !== s) return;
      ws.send(JSON.stringify({ type: 'join', id: text(record.id), accessKey: text(record.accessKey), token: text(record.token) }));
      record.token = '';
    };
    ws.onmessage = (ev) => {
      if (state !== s) return;
      if (typeof ev.data === 'string') signal(s, ev.data);
      else receive(s, ev.data);
    };
    // A socket that closes without the relay's word is a lost connection, whatever the cause
    // (the network, the relay gone); so is the join time-out above.
    ws.onclose = () => {
      stopJoinTimer(s);
      if (state !== s) return;
      if (s.joined) finish('ended', MSG.closed, true);
      else finish('failed', MSG.unreachable, true);
    };
  }

  // ---- Starting again after a lost connection ----

  // After a session's terminal event: an end that a person or the computer chose (or that
  // security called for) is final and the kept record is forgotten; a lost connection of a
  // session that had opened is retried after the next wait, and any other retryable end is
  // offered to the window (veskReconnect).
  function afterEnd(retryable) {
    if (!retryable || !kept) {
      forget();
      return;
    }
    if (!retry && everOpened) retry = { attempt: 0, since: now(), timer: null };
    if (!retry) {
      post({ type: 'reconnectable' });
      return;
    }
    const attempt = retry.attempt + 1;
    const wait = RETRY_WAITS[Math.min(attempt, RETRY_WAITS.length) - 1];
    if (now() + wait - retry.since > RETRY_SPAN) {
      retry = null;
      post({ type: 'reconnectable' });
      return;
    }
    schedule(attempt, wait);
  }

  function schedule(attempt, wait) {
    const run = retry;
    run.attempt = attempt;
    post({ type: 'reconnecting', attempt, delay: wait });
    run.timer = setTimeout(() => {
      if (retry !== run || state || !kept) return;
      run.timer = null;
      connect({ ...kept });
    }, wait);
  }

  // Starts again at once with the kept record, and goes on retrying for a minute if that
  // fails; false when there is nothing to start again (a session runs, or the end was final).
  function veskReconnect() {
    if (state || !kept) return false;
    if (retry) clearTimeout(retry.timer);
    retry = { attempt: 0, since: now(), timer: null };
    schedule(1, 0);
    return true;
  }

  // The browser saying that the network is back: the waiting attempt starts now.
  function onOnline() {
    if (!retry || !retry.timer || state || !kept) return;
    clearTimeout(retry.timer);
    retry.timer = null;
    connect({ ...kept });
  }

  // Drops the kept record and any retry: nothing of the session's secrets stays behind.
  function forget() {
    if (retry) clearTimeout(retry.timer);
    retry = null;
    if (kept) {
      kept.code = '';
      kept.token = '';
    }
    kept = null;
  }

  function stopJoinTimer(s) {
    clearTimeout(s.joinTimer);
    s.joinTimer = null;
  }

  // Text messages are handled at once, ahead of binary messages still in the inbound queue.
  function signal(s, data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const { ws, record } = s;
    switch (msg.type) {
      case 'joined':
        s.paired = true;
        post({ type: 'verifying' });
        break;
      case 'pake': {
        if (!s.paired || s.proof || s.responding) return;
        s.responding = true;
        VeskSecure.respond(text(record.id), text(record.code), text(msg.sid), text(msg.pub), CHANNEL_OPTIONS).then(
          (proof) => {
            if (state !== s) {
              proof.channel.close();
              return;
            }
            s.proof = proof;
            ws.send(JSON.stringify({ type: 'pake', pub: proof.y, confirm: proof.confirm }));
          },
          () => {
            if (state === s) finish('failed', MSG.badResponse);
          },
        );
        break;
      }
      case 'pake_ok':
        if (!s.proof || s.channel) return;
        if (!s.proof.checkAgent(text(msg.confirm))) {
          finish('failed', MSG.badProof);
          return;
        }
        s.channel = s.proof.channel;
        record.code = '';
        post({ type: 'approval' });
        break;
      case 'denied':
        stopJoinTimer(s);
        finish('failed', nonEmpty(msg.error) ? msg.error : MSG.denied);
        break;
      case 'error':
        // The relay's refusals (the computer offline, a time-out) may pass: retryable.
        stopJoinTimer(s);
        finish('failed', nonEmpty(msg.error) ? msg.error : MSG.refused, true);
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
  function receive(s, data) {
    if (!s.channel) return; // before the proof: dropped unopened, the counter does not move
    const noted = s.channel;
    const size = data && data.byteLength ? data.byteLength : 0;
    if (s.queued + size > INBOUND_LIMIT) {
      finish('failed', MSG.flooded);
      return;
    }
    s.queued += size;
    const at = now();
    s.incoming = s.incoming
      .then(() => step(s, noted, data, at, size))
      .catch(() => {})
      .then(() => {
        s.queued -= size;
      });
  }

  const current = (s, noted) => state === s && s.channel === noted;

  async function step(s, noted, data, at, size) {
    if (!current(s, noted)) return;
    let msg;
    try {
      msg = await noted.open(data, { give: true });
    } catch {
      if (current(s, noted)) finish('failed', MSG.tampered);
      return;
    }
    if (!current(s, noted)) return;
    if (msg.kind === KIND.FRAME) quality.arrived(s, at, size);
    else if (msg.kind === video.KIND) quality.arrived(s, at, size, video.seqOf(msg.data));
    await dispatch(s, noted, msg);
  }

  // Handlers of inbound JSON channel messages by type.
  const handlers = { screen: onScreen, clipboard: onClipboard, chat: onChat, ...files.handlers, ...video.handlers };

  // Yields once the message has been handed on: a screen image whose header is read here
  // holds the queue until it has been.
  function dispatch(s, noted, { kind, data, blob, size }) {
    if (kind === KIND.FRAME) {
      if (s.joined && blob) return screenImage(s, noted, blob, size);
      return undefined;
    }
    if (kind === video.KIND) {
      if (s.joined && data) video.frame(s, data);
      return undefined;
    }
    if (kind === KIND.FILE) {
      files.downloadChunk(s, data);
      return;
    }
    if (kind !== KIND.JSON) return;
    let msg;
    try {
      msg = JSON.parse(decoder.decode(data));
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const handler = Object.prototype.hasOwnProperty.call(handlers, msg.type) ? handlers[msg.type] : null;
    if (handler) handler(s, msg);
    return undefined;
  }

  function onScreen(s, msg) {
    s.captureWidth = Number(msg.width) || 0;
    s.captureHeight = Number(msg.height) || 0;
    s.targetPlatform = text(msg.platform);
    s.caps = Array.isArray(msg.caps) ? msg.caps.slice() : [];
    const { caps } = s;
    post({
      type: 'caps',
      file: caps.includes('file'),
      clipboard: caps.includes('clipboard'),
      download: caps.includes('download'),
      monitors: caps.includes('monitors'),
      chat: caps.includes('chat'),
    });
    if (!s.joined) {
      s.joined = true;
      stopJoinTimer(s);
      // The record works: a later drop is retried by itself, from a fresh schedule.
      everOpened = true;
      retry = null;
      quality.start(s);
      post({ type: 'joined' });
      focusKeyboard();
      files.joined(s);
    }
    post({
      type: 'screen',
      width: s.captureWidth,
      height: s.captureHeight,
      platform: s.targetPlatform,
      monitors: Number(msg.monitors) || 1,
      monitor: Number(msg.monitor) || 0,
    });
    video.screen(s, msg);
  }

  // Clipboard text and chat from the remote computer: only text values go on. Clipboard
  // text has the same limit both ways.
  function onClipboard(s, msg) {
    if (typeof msg.text !== 'string') return;
    if (msg.text.length > CLIPBOARD_LIMIT) {
      logLine('remote clipboard text of ' + msg.text.length + ' code units dropped (limit ' + CLIPBOARD_LIMIT + ')');
      return;
    }
    post({ type: 'clipboard', text: msg.text });
    clipboard.received(msg.text);
  }

  // Chat from the remote computer has the technician's limit too, so the window holds a
  // bounded amount of text for each message it keeps.
  function onChat(s, msg) {
    if (typeof msg.text === 'string') post({ type: 'chat', from: 'local', text: cut(msg.text, CHAT_LIMIT) });
  }

  // At most `limit` UTF-16 code units of `value`, never leaving half of a character made of
  // two code units behind.
  function cut(value, limit) {
    if (value.length <= limit) return value;
    const head = value.slice(0, limit);
    return /[\uD800-\uDBFF]$/.test(head) ? head.slice(0, -1) : head;
  }

  // ---- Sending and ending ----

  // Seals one JSON channel message and sends it on the socket current at the call, if that
  // socket is still current (or carrying out the last key releases) and open. Never reports
  // a failure: the promise it returns settles, never rejects, once the message has gone out
  // or been dropped; null when nothing was sealed.
  function sendJson(obj) {
    const s = live();
    if (!s) return null;
    const { ws } = s;
    let bytes;
    try {
      bytes = encoder.encode(JSON.stringify(obj));
    } catch {
      return null;
    }
    return s.channel
      .seal(KIND.JSON, bytes, (sealed) => {
        if ((state === s || draining === ws) && ws.readyState === OPEN) ws.send(sealed);
      })
      .catch(() => {});
  }

  // Seals raw bytes of the given channel kind; unlike sendJson it reports: the promise rejects
  // at once without an open session, and after sealing when the socket changed or closed.
  function sendBytes(kind, bytes) {
    const s = live();
    if (!s) return Promise.reject(new Error(MSG.noChannel));
    const { ws } = s;
    return s.channel.seal(kind, bytes, (sealed) => {
      if (state !== s || ws.readyState !== OPEN) throw new Error(MSG.closed);
      ws.send(sealed);
    });
  }

  // `retryable`: the end was a lost connection or a refusal that may pass, which the window
  // may start again from (see afterEnd).
  function finish(kind, message, retryable = false) {
    const s = state;
    if (!s) return;
    const { ws } = s;
    // Keys still down on the remote computer are released before the socket closes, and the
    // socket closes once those releases have gone out.
    const last = keyboard.end(s, !!live() && ws.readyState === OPEN);
    clipboard.end(s);
    files.end(s);
    video.end(s);
    quality.end(s);
    stopJoinTimer(s);
    clearTimeout(s.wheelTimer);
    s.wheelTimer = null;
    state = null;
    // However it ended, the record keeps neither the session password nor the token.
    s.record.code = '';
    s.record.token = '';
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
    s.joined = false;
    s.channel = null;
    // The exchange's channel, adopted or not, lets its worker go once its last seal is out.
    if (s.proof) s.proof.channel.close();
    if (kbd) kbd.value = '';
    post({ type: kind, message: text(message) });
    afterEnd(retryable);
  }

  // Also cancels the retries between attempts, and forgets the kept record.
  function veskStop() {
    if (state) finish('stopped', '');
    else forget();
  }

  // ---- Screen ----

  function ack() {
    if (state) quality.acked(state);
    sendJson({ type: 'ack' });
  }

  // A screen image is shown only when its header announces a size that fits the remote
  // screen and the page's pixel budget: a computer sending images far larger than its screen
  // (or announcing a screen far larger than any) would make the browser spend seconds of the
  // page's time and gigabytes decoding each one. A smaller image may be
  // a scaled copy of the screen and is shown. A refused image is acknowledged, as the agent
  // paces on acknowledgements, and the last shown image stays on screen. Images decrypted
  // in the channel worker come with the size read there; small ones opened on this thread
  // have their header read here.
  async function screenImage(s, noted, blob, size) {
    if (size === undefined) size = await headerSize(blob);
    if (!current(s, noted)) return;
    if (size && size.width <= s.captureWidth && size.height <= s.captureHeight && size.width * size.height <= IMAGE_PIXELS) {
      showFrame(s, blob);
      return;
    }
    if (!s.refusedImage) {
      s.refusedImage = true;
      const what = size ? 'of ' + size.width + ' × ' + size.height : 'without a readable size';
      logLine('screen image ' + what + ' not shown on a screen of ' + s.captureWidth + ' × ' + s.captureHeight);
    }
    ack();
  }

  async function headerSize(blob) {
    try {
      return VeskJpeg.size(new Uint8Array(await blob.slice(0, VeskJpeg.HEADER_SCAN).arrayBuffer()));
    } catch {
      return null; // no reader: nothing is shown rather than anything
    }
  }

  // The old image stays on screen until its successor has loaded; its object URL is released
  // only then. Every image is acknowledged once, shown or not: the agent paces on it.
  function showFrame(s, blob) {
    const url = URL.createObjectURL(blob);
    if (s.pendingFrame) {
      // Replaced before it loaded: it will never be shown, so it is released and answered now.
      URL.revokeObjectURL(s.pendingFrame.url);
      shownURL = s.pendingFrame.prev;
      ack();
    }
    const frame = { url, prev: shownURL };
    shownURL = url;
    s.pendingFrame = frame;
    // An image that does not load is released at once and the screen goes back to the one
    // before it, which stays held: a computer sending broken images leaves nothing behind.
    img.onerror = () => {
      if (s.pendingFrame !== frame) return;
      s.pendingFrame = null;
      URL.revokeObjectURL(url);
      shownURL = frame.prev;
      if (frame.prev) img.src = frame.prev;
      ack();
    };
    // The acknowledgement goes when the loaded image is in a frame the page draws: one
    // acknowledged at load could be replaced by the next before it is ever drawn, spending the
    // page's time on images nobody sees. The browser decodes it to draw that frame; the page's
    // next frame, where the next image is acknowledged, starts only once this one has been
    // drawn, so the decoding is paid before the computer may send a second image after this
    // one. Waiting for the element's decode() instead costs a decoding pass of its own per
    // image, and waiting for the frame after the one that draws it (a second animation frame)
    // leaves the page idle for a frame each image: about 30 % fewer images shown.
    img.onload = () => {
      if (s.pendingFrame !== frame) return;
      s.pendingFrame = null;
      showScreen(img);
      if (frame.prev) URL.revokeObjectURL(frame.prev);
      // An image of an ended session is still shown, but reported no more.
      if (state !== s) return;
      afterPaint(() => {
        if (state !== s) return;
        ack();
        painted(s);
      });
    };
    img.src = url;
  }

  // Shows the screen in `el` (the image or the video element) and hides the other.
  function showScreen(el) {
    if (shownEl === el && el.classList.contains('visible')) return;
    for (const other of [img, videoEl]) if (other && other !== el) other.classList.remove('visible');
    el.classList.add('visible');
    shownEl = el;
  }

  // A screen picture, image or video, has been painted: the first is reported, and the
  // pictures painted in each counting period.
  function painted(s) {
    if (!s.firstFrame) {
      s.firstFrame = true;
      post({ type: 'firstFrame' });
      clipboard.shown(s);
    }
    s.frames++;
    const t = now();
    if (t - s.fpsAt > 1000) {
      post({ type: 'fps', value: s.frames });
      s.frames = 0;
      s.fpsAt = t;
    }
  }

  // Runs fn when the page draws its next frame, after the changes made before it. A hidden
  // page draws none and runs no animation frames, so there fn runs at once.
  function afterPaint(fn) {
    if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') fn();
    else requestAnimationFrame(() => fn());
  }

  // ---- Pointer ----

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // A page position in the capture's pixels, whatever the display scale or scroll offset, on
  // the element that shows the screen.
  function position(s, ev) {
    const r = (shownEl || img).getBoundingClientRect();
    const { captureWidth: w, captureHeight: h } = s;
    const x = r.width > 0 ? Math.round(((ev.clientX - r.left) * w) / r.width) : 0;
    const y = r.height > 0 ? Math.round(((ev.clientY - r.top) * h) / r.height) : 0;
    return { x: clamp(x, 0, w - 1), y: clamp(y, 0, Math.max(0, h - 1)) };
  }

  function pointer(action, ev) {
    const s = live('pointer');
    if (!s) return;
    const t = now();
    if (action === 'move' && t - s.moveAt < MOVE_INTERVAL) return;
    s.moveAt = t;
    const p = position(s, ev);
    const key = ev.button === 2 ? 'right' : ev.button === 1 ? 'middle' : 'left';
    sendJson({ type: 'input', action, x: p.x, y: p.y, key });
  }

  function onWheel(ev) {
    ev.preventDefault();
    const s = live('pointer');
    if (!s) return;
    const scale = WHEEL_SCALE[ev.deltaMode] || 1;
    s.wheelY += ev.deltaY * scale;
    s.wheelX += ev.deltaX * scale;
    s.wheelPos = position(s, ev);
    if (!s.wheelTimer) s.wheelTimer = setTimeout(() => flushWheel(s), WHEEL_DELAY);
  }

  function flushWheel(s) {
    s.wheelTimer = null;
    const dy = Math.round(-s.wheelY * 2);
    const dx = Math.round(s.wheelX * 2);
    s.wheelY = 0;
    s.wheelX = 0;
    if (state !== s) return;
    const { x, y } = s.wheelPos;
    if (dy !== 0) sendJson({ type: 'input', action: 'wheel', x, y, delta: clamp(dy, -WHEEL_LIMIT, WHEEL_LIMIT) });
    if (dx !== 0) sendJson({ type: 'input', action: 'hwheel', x, y, delta: clamp(dx, -WHEEL_LIMIT, WHEEL_LIMIT) });
  }

  // ---- Keyboard focus ----

  function focusKeyboard() {
    if (kbd) kbd.focus({ preventScroll: true });
  }

  // A right or middle click can take the caret out of the sink; typing would then stop.
  function restoreCaret() {
    if (!live() || !kbd) return;
    if (document.activeElement !== kbd) focusKeyboard();
    const end = kbd.value.length;
    try {
      kbd.setSelectionRange(end, end);
    } catch {
      // Not a text field after all: nothing to place.
    }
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
    if (!live() || !Array.isArray(codes)) return;
    keyboard.sendCombo(codes);
    focusKeyboard();
  }

  function veskSetClipboard(value) {
    if (!live('clipboard') || typeof value !== 'string' || value.length > CLIPBOARD_LIMIT) return false;
    sendJson({ type: 'clipboard', text: value });
    return true;
  }

  function veskChat(value) {
    const message = cut(text(value).trim(), CHAT_LIMIT);
    if (!message || !live('chat')) return false;
    sendJson({ type: 'chat', text: message });
    return true;
  }

  function veskSetMonitor(i) {
    if (!live()) return;
    const n = Number(i);
    sendJson({ type: 'monitor', monitor: Number.isFinite(n) ? n : 0 });
  }

  // ---- Page listeners ----

  function attach() {
    wrap = document.getElementById('screen-wrap');
    img = document.getElementById('screen');
    videoEl = document.getElementById('screen-video');
    kbd = document.getElementById('kbd');
    shownEl = img;

    // The same pointer handling on whichever element shows the screen.
    for (const el of [img, videoEl]) {
      if (!el) continue;
      el.addEventListener('mousemove', (ev) => pointer('move', ev));
      el.addEventListener('mousedown', (ev) => {
        ev.preventDefault();
        focusKeyboard();
        pointer('down', ev);
      });
      el.addEventListener('mouseup', () => later(restoreCaret));
      el.addEventListener('contextmenu', (ev) => {
        ev.preventDefault();
        later(restoreCaret);
      });
      el.addEventListener('auxclick', (ev) => {
        ev.preventDefault();
        later(restoreCaret);
      });
      el.addEventListener('dragstart', (ev) => ev.preventDefault());
    }
    video.attach(videoEl);
    window.addEventListener('mouseup', (ev) => {
      if (live()) pointer('up', ev);
    });
    wrap.addEventListener('mousedown', (ev) => {
      keyboard.pointerPressed();
      if (live() && ev.target !== kbd) {
        ev.preventDefault();
        focusKeyboard();
      }
    });
    wrap.addEventListener('wheel', onWheel, { passive: false });
    window.addEventListener('online', onOnline);
    keyboard.attach(kbd);
    clipboard.attach(kbd);
    files.attach(wrap);

    post({ type: 'ready' });
  }

  Object.assign(window, {
    veskStart,
    veskStop,
    veskReconnect,
    veskSetFit,
    veskFocus,
    veskSendCombo,
    veskSetClipboard,
    veskChat,
    veskSetMonitor,
    ...clipboard.entryPoints,
    ...files.entryPoints,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', attach);
  else attach();
})();
