// The session engine's files: uploads in paced pieces (from the send-file control or dropped
// onto the remote screen), remote folder listings and downloads saved through the browser.
//
// A unit of the engine: session.js wires it up with the engine's shared helpers. The unit
// makes its part of a session's state (fresh: the upload, the download and the pending
// listings), which the engine keeps in the session as `files`, and ends it (end: whatever
// is still under way fails), so the end of a session takes them along.
'use strict';

(function (units) {
  const CHUNK = 256 * 1024;
  const WINDOW = 4;
  const LINK_LIFETIME = 60000;
  // Received download bytes held in the page before they are folded into a blob: larger folds
  // cost the browser less per byte, and this bound keeps the page's memory small.
  const FOLD = 16 * 1024 * 1024;
  // C0 and C1 controls, DEL, and the bidirectional marks, embeddings, overrides and isolates.
  const UNSAFE_NAME = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  // Characters that show as blank or as nothing at all: white space other than the plain
  // space, the Hangul fillers, the braille blank, the Mongolian vowel separator, the zero-width
  // characters and invisible operators, the byte order mark and the tag characters; also a
  // variation selector that modifies nothing (at the start or after one of these or a space).
  // A run of them, spaces among them included, shows as one BLANK_MARK, so that no extension
  // can stand out of sight behind them.
  const BLANK =
    '\u00a0\u1680\u2000-\u200d\u2028\u2029\u202f\u205f\u2060-\u2064\u3000\u115f\u1160\u3164\uffa0\u2800\u180e\ufeff\u{e0000}-\u{e007f}';
  const SELECTOR = '\ufe00-\ufe0f\u{e0100}-\u{e01ef}';
  const LONE_SELECTOR = new RegExp('(^|[ ' + BLANK + '])[' + SELECTOR + ']+', 'gu');
  const BLANK_RUN = new RegExp('[ ' + BLANK + SELECTOR + ']*[' + BLANK + '][ ' + BLANK + SELECTOR + ']*', 'gu');
  const BLANK_MARK = '\u2423'; // ␣
  // Longest name kept, in characters: a longer one is cut in its middle, its end kept.
  const NAME_KEEP = 200;
  // The end of a name kept whole when it is cut: its extension, if it has one this short.
  const EXTENSION_KEEP = 16;
  // Download bytes handed to the browser's writer and not yet read by it, beyond which the
  // page stops acknowledging pieces to the remote computer until the writer catches up.
  const FEED_AHEAD = 8 * 1024 * 1024;
  // The download writer, a service worker whose scope holds only the download addresses.
  const SAVER_SCRIPT = '/session/download-worker.js';
  const SAVER_SCOPE = '/session/dl/';
  // While a download streams, the writer is reminded this often that it is in use.
  const SAVER_PING = 10000;
  // How long an upload's begin waits for the remote computer's first answer.
  const BEGIN_WAIT = 120000;
  // Speed figures: an upload's or download's speed is smoothed over about RATE_SPAN ms of
  // progress, read in steps of at least RATE_STEP ms, and given only once the transfer has run
  // for RATE_FIRST ms (before that one early acknowledgement would read as a wild figure).
  const RATE_SPAN = 3000;
  const RATE_STEP = 200;
  const RATE_FIRST = 1000;

  const MSG = Object.freeze({
    noSession: 'Sem sessão ativa.',
    oldAgent: 'O computador remoto usa uma versão antiga do Talvora Remote, que não recebe arquivos. Atualize-o.',
    busy: 'Já há um arquivo sendo enviado.',
    cancelled: 'Envio cancelado.',
    refused: 'O computador remoto recusou o arquivo.',
    readFailed: 'Falha ao ler o arquivo.',
    noBrowse: 'O computador remoto precisa da versão nova para navegar nos arquivos.',
    listFailed: 'Erro',
    downloadCancelled: 'Download cancelado.',
    uploadCut: 'A sessão terminou antes do fim do envio.',
    downloadCut: 'A sessão terminou antes do fim do download.',
    downloadTooLong: 'O computador remoto enviou mais bytes do que anunciou. O download foi interrompido.',
    sessionOver: 'Sessão encerrada.',
    noAnswer: 'O computador remoto não respondeu ao pedido de envio. Tente de novo.',
    notSaved: 'O navegador não conseguiu guardar o arquivo, que não foi salvo. Tente um arquivo menor.',
  });

  // Text that can be sent or shown: a lone surrogate (a Windows file name can hold one)
  // becomes U+FFFD, so that what goes out is always well-formed UTF-8.
  function wellFormed(v) {
    const t = text(v);
    return typeof t.toWellFormed === 'function'
      ? t.toWellFormed()
      : t.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
  }

  // A name from the remote computer as it may be shown and saved: well-formed, without
  // controls and reordering marks, each run of blank or invisible characters shown as one
  // mark, and at most `keep` characters, cut in the middle so that its end stays.
  function safeName(v, keep = NAME_KEEP) {
    let t = text(v);
    // A name far longer than is kept is first cut by code units, so that no work grows with
    // the length the remote computer chose.
    const room = 4 * keep;
    if (t.length > 2 * room + 1) t = t.slice(0, room) + '…' + t.slice(t.length - room);
    const visible = wellFormed(t).replace(UNSAFE_NAME, '').replace(LONE_SELECTOR, '$1\ufeff');
    return cutName(visible.replace(BLANK_RUN, BLANK_MARK), keep);
  }

  // How many characters at the end of `chars` are its extension (its dot included), when it
  // has one short enough to keep whole; 0 otherwise.
  function extensionLength(chars) {
    const dot = chars.lastIndexOf('.');
    return dot > 0 && chars.length - dot <= EXTENSION_KEEP ? chars.length - dot : 0;
  }

  function cutName(name, keep) {
    const chars = Array.from(name);
    if (chars.length <= keep) return name;
    const ext = extensionLength(chars);
    const tail = Math.max(ext, Math.floor((keep - 1) / 3));
    return chars.slice(0, keep - 1 - tail).join('') + '…' + chars.slice(chars.length - tail).join('');
  }

  // The end of a shown name that must stay in sight when the name is cut to fit: its
  // extension, or its last few characters.
  function nameEnd(name) {
    const chars = Array.from(name);
    const n = extensionLength(chars) || Math.min(4, chars.length);
    return chars.slice(chars.length - n).join('');
  }

  // The window shows the remote computer's names through these too.
  window.VeskNames = Object.freeze({ safe: safeName, end: nameEnd });

  // A byte count from outside: a whole number from 0 up, else 0.
  function byteCount(v) {
    const n = Number(v);
    return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
  }

  // A transfer's speed, smoothed: fed with the clock and the bytes done so far, it gives the
  // bytes per second and the seconds left, or nothing while there is no sensible figure yet
  // (too early, no bytes moved, or the count went backwards).
  function rateMeter(startedAt) {
    let at = startedAt;
    let done = 0;
    let rate = 0;
    return function sample(t, bytes, size) {
      if (bytes < done) {
        // Fewer bytes than before (an acknowledgement going back): start measuring again.
        at = t;
        done = bytes;
        rate = 0;
        return {};
      }
      const dt = t - at;
      if (dt >= RATE_STEP) {
        const step = ((bytes - done) * 1000) / dt;
        // An average that forgets old steps with the time they took, so that uneven steps
        // weigh by their length.
        const keep = Math.exp(-dt / RATE_SPAN);
        rate = rate > 0 ? rate * keep + step * (1 - keep) : step;
        at = t;
        done = bytes;
      }
      if (t - startedAt < RATE_FIRST || !(rate > 0)) return {};
      return { rate: Math.round(rate), left: Math.max(0, Math.ceil((size - bytes) / rate)) };
    };
  }

  units.files = function (engine) {
    const { KIND, text, nonEmpty, post, live } = engine;

    // A session's file state, kept by the engine as its `files`.
    function fresh() {
      return {
        upload: null,
        download: null,
        downloadsOwed: 0, // answers still to come for downloads cancelled before their begin
        fsWaiters: [],
      };
    }

    // ---- Upload ----

    // Waits on one upload: fails at once when that upload is no longer the running one,
    // succeeds once the condition holds, and otherwise waits for the next wake.
    function waitFor(s, up, condition) {
      return new Promise((resolve, reject) => {
        const test = () => {
          if (s.files.upload !== up) {
            reject(new Error(up.failure || MSG.sessionOver));
            return true;
          }
          if (!condition(up)) return false;
          resolve();
          return true;
        };
        if (!test()) up.waiters.push(test);
      });
    }

    // Tests every stored wait again, in order; those that still do not hold wait on.
    function wake(up) {
      const waits = up.waiters;
      up.waiters = [];
      for (const test of waits) {
        if (!test()) up.waiters.push(test);
      }
    }

    function veskFileBegin(name, size) {
      const s = live();
      if (!s) return MSG.noSession;
      if (!live('file')) return MSG.oldAgent;
      if (s.files.upload) return MSG.busy;
      const up = {
        name: wellFormed(name),
        size: byteCount(size),
        sent: 0,
        acked: 0,
        ready: false,
        waiters: [],
        onEnd: null,
        failure: '',
        answered: false,
        meter: rateMeter(engine.now()),
      };
      s.files.upload = up;
      engine.sendJson({ type: 'file', action: 'begin', name: up.name, size: up.size });
      // The remote computer answers a begin with ready or an error; one that never answers
      // does not leave the upload waiting for ever.
      up.beginTimer = setTimeout(() => {
        if (s.files.upload !== up || up.answered) return;
        engine.sendJson({ type: 'file', action: 'cancel' });
        fileAbort(s, MSG.noAnswer);
      }, BEGIN_WAIT);
      post({ type: 'file', state: 'start', name: up.name, size: up.size, sent: 0 });
      return '';
    }

    function veskFileEnd() {
      const s = engine.session();
      const up = s && s.files.upload;
      if (!up) return Promise.resolve(false);
      return new Promise((resolve) => {
        up.onEnd = resolve;
        // No readiness needed: a file of 0 bytes ends as soon as it has begun.
        waitFor(s, up, (u) => u.acked >= u.size).then(
          () => engine.sendJson({ type: 'file', action: 'end' }),
          () => {},
        );
      });
    }

    // `cut` is set when the session ended under the upload: the event then also says how far
    // it had come, so that the window can tell an interrupted transfer from a refused one.
    function fileAbort(s, message, cut = false) {
      const up = s.files.upload;
      if (!up) return;
      s.files.upload = null;
      clearTimeout(up.beginTimer);
      up.failure = message;
      const failed = { type: 'file', state: 'failed', name: up.name, message };
      if (cut) Object.assign(failed, { interrupted: true, size: up.size, sent: up.acked });
      post(failed);
      wake(up);
      if (up.onEnd) up.onEnd(false);
      engine.later(pump);
    }

    function veskFileCancel() {
      const s = engine.session();
      if (!s || !s.files.upload) return;
      engine.sendJson({ type: 'file', action: 'cancel' });
      fileAbort(s, MSG.cancelled);
    }

    // Hands one piece to the channel once the agent is ready and fewer than WINDOW pieces'
    // worth of bytes are unacknowledged; settles once the piece is on the socket.
    async function sendPiece(s, up, bytes) {
      await waitFor(s, up, (u) => u.ready && u.sent - u.acked < WINDOW * CHUNK);
      up.sent += bytes.length;
      await engine.sendBytes(KIND.FILE, bytes);
    }

    // Uploads one browser file, reading it a piece at a time so that the page never holds
    // more of it than the pieces in flight.
    async function sendDroppedFile(file) {
      const name = text(file && file.name);
      const refusal = veskFileBegin(name, file && file.size);
      if (refusal) {
        post({ type: 'file', state: 'failed', name, message: refusal });
        return;
      }
      const s = engine.session();
      const up = s.files.upload;
      try {
        for (let offset = 0; offset < up.size; offset += CHUNK) {
          const piece = file.slice(offset, Math.min(offset + CHUNK, up.size));
          const bytes = new Uint8Array(await piece.arrayBuffer());
          if (s.files.upload !== up) return; // cancelled, refused or ended while reading
          await sendPiece(s, up, bytes);
        }
        await veskFileEnd();
      } catch {
        // The agent holds the upload open until told otherwise, and would refuse every
        // later file: a local failure after begin always tells it.
        if (s.files.upload === up) {
          engine.sendJson({ type: 'file', action: 'cancel' });
          fileAbort(s, MSG.readFailed);
        }
      }
    }

    // ---- The queue of files to send ----
    //
    // Files chosen or dropped while one is being sent wait here and go one after another. The
    // queue belongs to the page, not to one session: when a session ends, the files still
    // waiting stay, and go when a session with the same computer joins again (a reconnect).
    // They never go to another computer: a session with a different one empties the queue.

    let waiting = []; // {id, file, name, size, computer, settle}
    let sending = null; // the queue's file whose upload runs
    let lastId = 0;

    // The queue as the window shows it: the waiting files in their order, and the number of
    // the one being sent (0 when none of the queue's is).
    function postQueue() {
      post({ type: 'queue', files: waiting.map((w) => ({ id: w.id, name: w.name, size: w.size })), sending: sending ? sending.id : 0 });
    }

    // Starts the next waiting file when a session that takes files is open and no upload runs.
    function pump() {
      if (sending || !waiting.length) return;
      const s = live('file');
      if (!s || s.files.upload) return;
      const computer = text(s.record && s.record.id);
      if (waiting.some((w) => w.computer !== computer)) {
        const gone = waiting;
        waiting = waiting.filter((w) => w.computer === computer);
        for (const w of gone) if (w.computer !== computer) w.settle();
        postQueue();
        if (!waiting.length) return;
      }
      const item = waiting.shift();
      sending = item;
      postQueue();
      sendDroppedFile(item.file)
        .catch(() => {})
        .then(() => {
          if (sending === item) sending = null;
          item.settle();
          pump();
        });
    }

    // Queues one browser file (the send-file control, a drop); settles once that file's upload
    // has ended in any way, or it was taken out of the queue. Without an open session that
    // takes files it is refused at once, as a begin would be.
    function veskSendFile(file) {
      const s = live();
      if (!s || !live('file')) return sendDroppedFile(file).catch(() => {});
      return new Promise((resolve) => {
        const item = {
          id: ++lastId,
          file,
          name: wellFormed(file && file.name),
          size: byteCount(file && file.size),
          computer: text(s.record && s.record.id),
          settle: resolve,
        };
        waiting.push(item);
        postQueue();
        pump();
      });
    }

    // Takes a waiting file out of the queue; true when it was there.
    function veskCancelQueued(id) {
      const i = waiting.findIndex((w) => w.id === Number(id));
      if (i < 0) return false;
      const [item] = waiting.splice(i, 1);
      postQueue();
      item.settle();
      return true;
    }

    // A session has joined: files left waiting by an earlier one may go now.
    function joined() {
      engine.later(pump);
    }

    // The agent's file messages, while an upload runs.
    function fileEvent(s, msg) {
      const up = s.files.upload;
      if (!up) return;
      switch (msg.action) {
        case 'ready':
          up.answered = true;
          clearTimeout(up.beginTimer);
          up.ready = true;
          wake(up);
          break;
        case 'ack':
          // Never more than was handed over: a larger count would open the window without
          // limit and report bytes that were never sent.
          up.acked = Math.min(byteCount(msg.size), up.sent);
          up.answered = true;
          clearTimeout(up.beginTimer);
          post({ type: 'file', state: 'progress', name: up.name, size: up.size, sent: up.acked, ...up.meter(engine.now(), up.acked, up.size) });
          wake(up);
          break;
        case 'done':
          s.files.upload = null;
          clearTimeout(up.beginTimer);
          post({
            type: 'file',
            state: 'done',
            name: nonEmpty(msg.name) ? msg.name : up.name,
            size: up.size,
            sent: up.size,
            folder: nonEmpty(msg.text) ? msg.text : '',
          });
          // A done before every piece went out leaves nothing to wait for.
          wake(up);
          if (up.onEnd) up.onEnd(true);
          engine.later(pump);
          break;
        case 'error':
          fileAbort(s, nonEmpty(msg.error) ? msg.error : MSG.refused);
          break;
        default:
      }
    }

    // ---- Dropping files onto the remote screen ----

    function carriesFiles(ev) {
      const types = ev.dataTransfer && ev.dataTransfer.types;
      return !!types && Array.prototype.includes.call(types, 'Files');
    }

    // Dropped files join the queue in their order, behind any that wait already.
    function sendDropped(files) {
      return Promise.all(files.map((file) => veskSendFile(file)));
    }

    function attach(wrap) {
      wrap.addEventListener('dragover', (ev) => {
        if (!live() || !carriesFiles(ev)) return;
        ev.preventDefault();
        if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
        wrap.classList.add('drop');
      });
      wrap.addEventListener('dragleave', () => wrap.classList.remove('drop'));
      wrap.addEventListener('drop', (ev) => {
        ev.preventDefault();
        wrap.classList.remove('drop');
        const files = ev.dataTransfer && ev.dataTransfer.files ? Array.from(ev.dataTransfer.files) : [];
        sendDropped(files).catch(() => {});
      });
    }

    // ---- Remote folders ----

    function veskListFiles(path) {
      const s = live();
      // A folder list left open after the end says so, rather than asking for a new version.
      if (!s) return Promise.reject(new Error(MSG.sessionOver));
      if (!live('download')) return Promise.reject(new Error(MSG.noBrowse));
      return new Promise((resolve, reject) => {
        s.files.fsWaiters.push({ resolve, reject });
        engine.sendJson({ type: 'fs', action: 'list', text: text(path) });
      });
    }

    // Replies match requests by order only: each settles the oldest pending listing.
    function fsEvent(s, msg) {
      const waiter = s.files.fsWaiters.shift();
      if (!waiter) return;
      if (msg.action === 'error') waiter.reject(new Error(nonEmpty(msg.error) ? msg.error : MSG.listFailed));
      else waiter.resolve(msg);
    }

    // ---- Download ----

    // The download writer, once its worker is active: each download then streams to disk
    // through the browser's own download. Without it (no service workers, registration
    // refused or not yet done) a download is gathered into a blob and saved from there.
    let saver = null;
    let streaming = 0; // downloads whose bytes the writer still takes
    let pinger = null;

    function prepareSaver() {
      const workers = typeof navigator !== 'undefined' ? navigator.serviceWorker : null;
      if (!workers || typeof workers.register !== 'function') return;
      let reg;
      const settle = () => {
        if (reg && reg.active && reg.active.state === 'activated') saver = reg;
      };
      workers
        .register(SAVER_SCRIPT, { scope: SAVER_SCOPE })
        .then((r) => {
          reg = r;
          settle();
          for (const w of [r.installing, r.waiting]) if (w) w.addEventListener('statechange', settle);
          r.addEventListener('updatefound', () => {
            if (r.installing) r.installing.addEventListener('statechange', settle);
          });
        })
        .catch(() => {});
    }

    // A fresh, unguessable address part for one download.
    function downloadId() {
      const bytes = crypto.getRandomValues(new Uint8Array(16));
      return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    }

    // Opens one download's stream: the writer gets its port, and a hidden frame asks for its
    // address now, inside the click that asked for the file, so the browser lets it through
    // as the technician's own download. The frame goes a minute after the download ends.
    function openStream(s, d) {
      const worker = saver && saver.active;
      if (!worker || typeof MessageChannel !== 'function') return null;
      const id = downloadId();
      const channel = new MessageChannel();
      try {
        worker.postMessage({ type: 'expect', id }, [channel.port2]);
      } catch {
        return null;
      }
      const st = { port: channel.port1, frame: null, fed: 0, taken: 0, held: false, over: false, closed: null };
      st.port.onmessage = (ev) => writerNote(s, d, st, ev.data);
      const frame = document.createElement('iframe');
      frame.hidden = true;
      frame.src = SAVER_SCOPE + id;
      document.body.appendChild(frame);
      st.frame = frame;
      streaming++;
      if (!pinger) pinger = setTimeout(pingSaver, SAVER_PING);
      return st;
    }

    // The browser may stop an idle worker; a message now and then keeps the writer running.
    function pingSaver() {
      pinger = null;
      if (streaming === 0 || !saver || !saver.active) return;
      saver.active.postMessage({ type: 'ping' });
      pinger = setTimeout(pingSaver, SAVER_PING);
    }

    function closeStream(st, message) {
      if (st.over) return;
      st.over = true;
      streaming = Math.max(0, streaming - 1);
      if (message) st.port.postMessage(message);
      st.port.onmessage = null;
      st.port.close();
      const frame = st.frame;
      setTimeout(() => frame.remove(), LINK_LIFETIME);
    }

    // What the writer reports: how far it has read, that it has read everything, or that the
    // technician cancelled the download in the browser.
    function writerNote(s, d, st, m) {
      if (!m || st.over) return;
      if (m.type === 'taken') {
        st.taken = byteCount(m.bytes);
        if (st.held && st.fed - st.taken < FEED_AHEAD && s.files.download === d) {
          st.held = false;
          engine.sendJson({ type: 'download', action: 'ack', size: d.got });
        }
      } else if (m.type === 'closed') {
        closeStream(st);
        if (st.closed) st.closed();
      } else if (m.type === 'cancelled') {
        closeStream(st);
        if (s.files.download === d) veskCancelDownload();
        else if (st.closed) post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadCancelled });
      }
    }

    // A name from the remote computer as it is shown and saved.
    function cleanName(v) {
      return safeName(v);
    }

    function veskDownload(path) {
      const s = live();
      if (!s || s.files.download) return false;
      const d = { name: '', size: 0, got: 0, begun: false, parts: [], held: 0, blobs: [], folding: false, stream: null, meter: null };
      s.files.download = d;
      engine.sendJson({ type: 'download', action: 'get', text: text(path) });
      d.stream = openStream(s, d);
      return true;
    }

    // A download that will not finish: its stream, if any, fails, so the browser marks it so.
    function dropDownload(s, d) {
      if (s.files.download === d) s.files.download = null;
      if (d.stream) closeStream(d.stream, { type: 'fail' });
    }

    // Messages carry no transfer identifier, but the agent answers every get with exactly one
    // begin or error, in order. A begin or error owed to a download cancelled before its
    // begin arrived is dropped, and so is every piece or end that comes while the running
    // download has not begun: those belong to a download that is no longer wanted.
    function downloadEvent(s, msg) {
      const d = s.files.download;
      switch (msg.action) {
        case 'begin':
          if (s.files.downloadsOwed > 0) {
            s.files.downloadsOwed--;
            return;
          }
          if (!d || d.begun) return;
          d.begun = true;
          d.name = cleanName(msg.name);
          d.size = byteCount(msg.size);
          d.meter = rateMeter(engine.now());
          if (d.stream) d.stream.port.postMessage({ type: 'begin', name: d.name || 'arquivo', size: d.size });
          post({ type: 'download', state: 'begin', name: d.name, size: d.size });
          if (d.size === 0) finishDownload(s);
          break;
        case 'end':
          if (d && d.begun) finishDownload(s);
          break;
        case 'error':
          if (s.files.downloadsOwed > 0) {
            s.files.downloadsOwed--;
            return;
          }
          if (!d) return;
          dropDownload(s, d);
          post({ type: 'download', state: 'failed', name: d.name, message: text(msg.error) });
          break;
        default:
      }
    }

    // Each piece is acknowledged as it comes, except while the browser's writer is more than
    // FEED_AHEAD behind: then the acknowledgement waits for the writer, and with it the remote
    // computer, so the page never holds more than a bounded part of a download. Without the
    // writer the pieces are folded into blobs as they come, which the browser keeps outside
    // the page.
    function downloadChunk(s, bytes) {
      const d = s.files.download;
      if (!d || !d.begun) return;
      if (d.got + bytes.length > d.size) {
        engine.sendJson({ type: 'download', action: 'cancel' });
        dropDownload(s, d);
        post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadTooLong });
        return;
      }
      d.got += bytes.length;
      const st = d.stream;
      if (st) {
        const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
        const data = whole ? bytes.buffer : bytes.slice().buffer;
        st.port.postMessage({ type: 'piece', data }, [data]);
        st.fed += bytes.length;
        if (st.fed - st.taken < FEED_AHEAD) engine.sendJson({ type: 'download', action: 'ack', size: d.got });
        else st.held = true;
        post({ type: 'download', state: 'progress', name: d.name, got: d.got, size: d.size, ...d.meter(engine.now(), d.got, d.size) });
        return;
      }
      d.parts.push(bytes);
      d.held += bytes.length;
      const acked = engine.sendJson({ type: 'download', action: 'ack', size: d.got });
      post({ type: 'download', state: 'progress', name: d.name, got: d.got, size: d.size, ...d.meter(engine.now(), d.got, d.size) });
      // The fold waits for the acknowledgement to be on the socket: the computer sends the
      // next pieces while the page copies these into a blob.
      if (d.held >= FOLD && !d.folding) {
        d.folding = true;
        Promise.resolve(acked).finally(() => {
          d.folding = false;
          fold(d);
        });
      }
    }

    function fold(d) {
      if (d.parts.length) d.blobs.push(new Blob(d.parts));
      d.parts = [];
      d.held = 0;
    }

    // The download's end: reported once the browser has every byte (the writer has read them
    // all, or the blob was read back). An end before every announced byte keeps the bytes
    // (nothing is lost) but is reported as incomplete, with both counts.
    function finishDownload(s) {
      const d = s.files.download;
      s.files.download = null;
      const ended = () => {
        if (d.got < d.size) post({ type: 'download', state: 'incomplete', name: d.name, got: d.got, size: d.size });
        else post({ type: 'download', state: 'done', name: d.name, size: d.got });
      };
      if (d.stream) {
        d.stream.closed = ended;
        d.stream.port.postMessage({ type: 'end' });
        return;
      }
      fold(d);
      const blob = new Blob(d.blobs);
      d.blobs = [];
      saveBlob(blob, d).then(ended, () => post({ type: 'download', state: 'failed', name: d.name, message: MSG.notSaved }));
    }

    // Saves a blob through a link, once the browser has shown it can read the blob back: one
    // larger than the browser can hold fails there, and is reported, not taken for saved.
    async function saveBlob(blob, d) {
      if (blob.size > 0) await blob.slice(-1).arrayBuffer();
      const url = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = url;
      link.download = d.name || 'arquivo';
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), LINK_LIFETIME);
    }

    function veskCancelDownload() {
      const s = engine.session();
      const d = s && s.files.download;
      if (!d) return;
      engine.sendJson({ type: 'download', action: 'cancel' });
      dropDownload(s, d);
      // Its begin (or error) is still to come and must not be taken for the next download's.
      if (!d.begun) s.files.downloadsOwed++;
      post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadCancelled });
    }

    // ---- End of the session ----

    // Files still waiting in the queue stay for the next session with the same computer.
    function end(s) {
      fileAbort(s, MSG.uploadCut, true);
      const d = s.files.download;
      if (d) {
        dropDownload(s, d);
        post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadCut, interrupted: true, got: d.got, size: d.size });
      }
      const waiters = s.files.fsWaiters.splice(0);
      for (const w of waiters) w.reject(new Error(MSG.sessionOver));
    }

    prepareSaver();

    return {
      fresh,
      end,
      joined,
      attach,
      handlers: { file: fileEvent, fs: fsEvent, download: downloadEvent },
      downloadChunk,
      entryPoints: {
        veskFileBegin,
        veskFileEnd,
        veskFileCancel,
        veskSendFile,
        veskCancelQueued,
        veskListFiles,
        veskDownload,
        veskCancelDownload,
      },
    };
  };
})(window.VeskUnits || (window.VeskUnits = {}));
