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
  });

  // A byte count from outside: a whole number from 0 up, else 0.
  function byteCount(v) {
    const n = Number(v);
    return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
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
        name: text(name),
        size: byteCount(size),
        sent: 0,
        acked: 0,
        ready: false,
        waiters: [],
        onEnd: null,
        failure: '',
      };
      s.files.upload = up;
      engine.sendJson({ type: 'file', action: 'begin', name: up.name, size: up.size });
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

    function fileAbort(s, message) {
      const up = s.files.upload;
      if (!up) return;
      s.files.upload = null;
      up.failure = message;
      post({ type: 'file', state: 'failed', name: up.name, message });
      wake(up);
      if (up.onEnd) up.onEnd(false);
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

    function veskSendFile(file) {
      return sendDroppedFile(file).catch(() => {});
    }

    // The agent's file messages, while an upload runs.
    function fileEvent(s, msg) {
      const up = s.files.upload;
      if (!up) return;
      switch (msg.action) {
        case 'ready':
          up.ready = true;
          wake(up);
          break;
        case 'ack':
          up.acked = byteCount(msg.size);
          post({ type: 'file', state: 'progress', name: up.name, size: up.size, sent: up.acked });
          wake(up);
          break;
        case 'done':
          s.files.upload = null;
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

    async function sendDropped(files) {
      for (const file of files) {
        const s = engine.session();
        if (s && s.files.upload) return; // one upload at a time: the rest stay unsent
        await sendDroppedFile(file);
      }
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

    // A download's name comes from the remote computer: control characters and the marks
    // that reorder text on screen are removed, so that "\u202Efdp.exe" cannot pose as a PDF.
    function cleanName(v) {
      return text(v).replace(UNSAFE_NAME, '');
    }

    function veskDownload(path) {
      const s = live();
      if (!s || s.files.download) return false;
      s.files.download = { name: '', size: 0, got: 0, begun: false, parts: [], held: 0, blobs: [], folding: false };
      engine.sendJson({ type: 'download', action: 'get', text: text(path) });
      return true;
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
          s.files.download = null;
          post({ type: 'download', state: 'failed', name: d.name, message: text(msg.error) });
          break;
        default:
      }
    }

    // The opened bytes are a buffer of their own. They are folded into blobs as they come, so
    // the page holds at most FOLD bytes of a download whatever its size: the browser keeps
    // the blobs' bytes outside the page and can page them to disk.
    function downloadChunk(s, bytes) {
      const d = s.files.download;
      if (!d || !d.begun) return;
      if (d.got + bytes.length > d.size) {
        engine.sendJson({ type: 'download', action: 'cancel' });
        s.files.download = null;
        post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadTooLong });
        return;
      }
      d.got += bytes.length;
      d.parts.push(bytes);
      d.held += bytes.length;
      const acked = engine.sendJson({ type: 'download', action: 'ack', size: d.got });
      post({ type: 'download', state: 'progress', name: d.name, got: d.got, size: d.size });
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

    // Saves what arrived. An end before every announced byte keeps the bytes (nothing is
    // lost) but is reported as incomplete, with both counts.
    function finishDownload(s) {
      const d = s.files.download;
      s.files.download = null;
      fold(d);
      const blob = new Blob(d.blobs);
      d.blobs = [];
      const url = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = url;
      link.download = d.name || 'arquivo';
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), LINK_LIFETIME);
      if (d.got < d.size) post({ type: 'download', state: 'incomplete', name: d.name, got: d.got, size: d.size });
      else post({ type: 'download', state: 'done', name: d.name, size: d.got });
    }

    function veskCancelDownload() {
      const s = engine.session();
      const d = s && s.files.download;
      if (!d) return;
      engine.sendJson({ type: 'download', action: 'cancel' });
      s.files.download = null;
      // Its begin (or error) is still to come and must not be taken for the next download's.
      if (!d.begun) s.files.downloadsOwed++;
      post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadCancelled });
    }

    // ---- End of the session ----

    function end(s) {
      fileAbort(s, MSG.uploadCut);
      const d = s.files.download;
      if (d) {
        s.files.download = null;
        post({ type: 'download', state: 'failed', name: d.name, message: MSG.downloadCut });
      }
      const waiters = s.files.fsWaiters.splice(0);
      for (const w of waiters) w.reject(new Error(MSG.sessionOver));
    }

    return {
      fresh,
      end,
      attach,
      handlers: { file: fileEvent, fs: fsEvent, download: downloadEvent },
      downloadChunk,
      entryPoints: {
        veskFileBegin,
        veskFileEnd,
        veskFileCancel,
        veskSendFile,
        veskListFiles,
        veskDownload,
        veskCancelDownload,
      },
    };
  };
})(window.VeskUnits || (window.VeskUnits = {}));
