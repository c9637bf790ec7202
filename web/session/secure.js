// The viewer's half of the session's end-to-end protection: CPace over ristretto255, with the
// remote agent as initiator and this page as responder, then one AES-256-GCM key per
// direction for the sealed channel messages. Loaded after vendor-ristretto.js (VeskRistretto)
// and before the engine; publishes VeskSecure. Every constant here binds the agent too.
'use strict';

(function () {
  const { RistrettoPoint } = VeskRistretto;
  const encoder = new TextEncoder();
  const utf8 = (text) => encoder.encode(text);

  const DSI = utf8('Talvora Remote CPace v1');
  const KIND = Object.freeze({ JSON: 1, FRAME: 2, FILE: 3 });
  const DIR_A2V = 1;
  const DIR_V2A = 2;
  // Order of the ristretto255 group.
  const L = 2n ** 252n + 27742317777372353535851937790883648493n;

  const INVALID = 'handshake inválido';
  const HEADER = 8; // counter, big-endian
  const MIN_SEALED = HEADER + 1 + 16; // counter, kind byte, GCM tag
  const AD_V2A = Uint8Array.of(DIR_V2A);
  const AD_A2V = Uint8Array.of(DIR_A2V);
  const KEY_LABELS = ['a2v', 'v2a', 'confirm-a', 'confirm-v'];

  function concat(...parts) {
    let size = 0;
    for (const p of parts) size += p.length;
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  // Standard base64 through the platform: atob accepts missing padding and white space and
  // throws its own error on anything else (the URL-safe "-" and "_" included).
  function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function toBase64(bytes) {
    return btoa(String.fromCharCode(...bytes));
  }

  // The bytes of a received or outgoing message: an ArrayBuffer or any view of one. The
  // tag test rather than instanceof also accepts buffers of another realm.
  function bytesOf(value) {
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (Object.prototype.toString.call(value) === '[object ArrayBuffer]') return new Uint8Array(value);
    throw new TypeError('bytes expected');
  }

  async function digest(hash, data) {
    return new Uint8Array(await crypto.subtle.digest(hash, data));
  }

  // A secret scalar: 64 random bytes read little-endian and reduced modulo L, never 0.
  function drawScalar() {
    const bytes = new Uint8Array(64);
    let s = 0n;
    while (s === 0n) {
      crypto.getRandomValues(bytes);
      let hex = '';
      for (let i = bytes.length - 1; i >= 0; i--) hex += bytes[i].toString(16).padStart(2, '0');
      s = BigInt('0x' + hex) % L;
    }
    bytes.fill(0);
    return s;
  }

  // The 12-byte AES-GCM nonce of a message: four zero bytes, then its counter big-endian.
  function nonce(counter) {
    const iv = new Uint8Array(12);
    new DataView(iv.buffer).setBigUint64(4, counter);
    return iv;
  }

  // Where this script was loaded from: the channel worker sits next to it. Without a page
  // (or without workers) every encryption runs on the calling thread.
  const WORKER_URL =
    typeof document !== 'undefined' && document.currentScript && document.currentScript.src && typeof Worker === 'function'
      ? new URL('channel-worker.js', document.currentScript.src).href
      : '';
  // Received messages from this size on are decrypted in the worker: WebCrypto copies its
  // input and writes its output to new memory, which for large messages (screen images,
  // downloaded pieces) costs the page's main thread more than the cipher itself. Small ones
  // (acknowledgements, listings) stay here, where they take no extra hop. Sealing always
  // runs here: an upload reads its next piece only once the last one is on the socket, so
  // the two extra hops to the worker and back lengthen every piece by more than the main
  // thread's share of the encryption costs it.
  const OFFLOAD_FROM = 32 * 1024;

  // A worker decrypting one channel's large messages on buffers lent or given to it. It is
  // used once it has said it holds the key; if it cannot start, or fails later, the channel
  // works without it.
  class CipherWorker {
    #worker;
    #ready = false;
    #broken = false;
    #pending = new Map();
    #next = 1;

    constructor(key, blobTypes) {
      try {
        this.#worker = new Worker(WORKER_URL);
      } catch {
        this.#broken = true;
        return;
      }
      this.#worker.onmessage = (ev) => this.#reply(ev.data);
      this.#worker.onerror = (ev) => {
        if (ev && ev.preventDefault) ev.preventDefault();
        this.close();
      };
      this.#worker.postMessage({ key, blobTypes });
    }

    get usable() {
      return this.#ready && !this.#broken;
    }

    // Decrypts `length` bytes at `offset` of `buffer`, an ArrayBuffer that moves to the
    // worker: a lent one comes back with the result, a given one does not.
    decrypt(iv, additionalData, buffer, offset, length, lent) {
      return new Promise((resolve, reject) => {
        if (!this.usable) {
          reject(new Error('channel worker gone'));
          return;
        }
        const id = this.#next++;
        this.#pending.set(id, { resolve, reject });
        this.#worker.postMessage({ id, iv, additionalData, buffer, offset, length, lent }, [buffer]);
      });
    }

    #reply(m) {
      if (m && m.ready) {
        this.#ready = !this.#broken;
        return;
      }
      const job = m && this.#pending.get(m.id);
      if (!job) return;
      this.#pending.delete(m.id);
      if (m.error) {
        // The platform's own error, as it would have been thrown here.
        job.reject(new DOMException(m.error.message, m.error.name));
      } else {
        job.resolve({ result: m.result, kind: m.kind, blob: m.blob, size: m.size, lent: m.buffer });
      }
    }

    close() {
      this.#broken = true;
      if (this.#worker) this.#worker.terminate();
      for (const job of this.#pending.values()) job.reject(new Error('channel worker gone'));
      this.#pending.clear();
    }
  }

  // One session's sealed channel. Counters are BigInts: unsigned 64-bit on the wire.
  //
  // `blobTypes` maps message kinds to a MIME type: received messages of those kinds are
  // opened as a Blob of that type (made where they were decrypted, so the bytes of a screen
  // image never pass through the page's main thread) instead of as bytes.
  class Channel {
    #out;
    #in;
    #outCtr = 0n;
    #inCtr = 0n;
    #queue = Promise.resolve();
    #worker = null;
    #blobTypes = new Map();

    constructor(outKey, inKey, { blobTypes = {} } = {}) {
      this.#out = outKey;
      this.#in = inKey;
      for (const [kind, type] of Object.entries(blobTypes)) {
        const k = Number(kind);
        if (!Number.isInteger(k) || k < 0 || k > 255 || typeof type !== 'string') throw new TypeError('blob types expected');
        this.#blobTypes.set(k, type);
      }
      if (WORKER_URL) this.#worker = new CipherWorker(inKey, this.#blobTypes);
    }

    // Whether large received messages are decrypted in the worker now.
    get offloading() {
      return !!this.#worker && this.#worker.usable;
    }

    // Ends the channel's worker; an open still under way there fails. Opening goes on
    // without it, on this thread.
    close() {
      if (this.#worker) this.#worker.close();
    }

    get out() {
      return this.#out;
    }

    get in() {
      return this.#in;
    }

    get outCtr() {
      return this.#outCtr;
    }

    get inCtr() {
      return this.#inCtr;
    }

    // Plaintext buffers of finished seals, kept for later ones: fresh memory is the dearest
    // part of sealing a large message (every first write of a page faults it in).
    #spare = [];
    // The buffer that sealed messages handed to a `use` callback are written into.
    #outBuf = new Uint8Array(0);

    // The counter is taken now; the encryption waits for every earlier seal to settle, so
    // results settle in call order with consecutive counters. A failure reaches only its
    // own caller: the chain goes on and the counter is not used again.
    //
    // The payload is copied at the call, so a caller may reuse its buffer at once. Without
    // `use`, the promise yields the sealed message in a buffer of the caller's own. With
    // `use`, the sealed message is handed to use(bytes) as soon as it is ready, in a buffer
    // the channel reuses for the next message, so the bytes are valid only during that call
    // (a WebSocket's send copies them); the promise yields what `use` returns, or fails with
    // what it throws.
    seal(kind, payload, use) {
      const counter = this.#outCtr++;
      let plain;
      let size = 0;
      let invalid;
      try {
        if (!Number.isInteger(kind) || kind < 0 || kind > 255) throw new TypeError('channel kind expected');
        if (use !== undefined && typeof use !== 'function') throw new TypeError('function expected');
        const data = bytesOf(payload);
        size = data.length + 1;
        plain = this.#takeSpare(size);
        plain[0] = kind;
        plain.set(data, 1);
      } catch (err) {
        invalid = err;
      }
      const key = this.#out;
      const job = this.#queue.then(async () => {
        if (invalid) throw invalid;
        let cipher;
        try {
          cipher = new Uint8Array(
            await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce(counter), additionalData: AD_V2A }, key, plain.subarray(0, size)),
          );
        } finally {
          this.#spare.push(plain);
        }
        const length = HEADER + cipher.length;
        let message;
        if (use) {
          if (this.#outBuf.length < length) this.#outBuf = new Uint8Array(length);
          message = this.#outBuf.subarray(0, length);
        } else {
          message = new Uint8Array(length);
        }
        new DataView(message.buffer, message.byteOffset, HEADER).setBigUint64(0, counter);
        message.set(cipher, HEADER);
        return use ? use(message) : message;
      });
      this.#queue = job.then(
        () => {},
        () => {},
      );
      return job;
    }

    // A kept plaintext buffer of at least `size` bytes, or a new one. Only a few are ever
    // kept: one per seal waiting in the chain at the same time.
    #takeSpare(size) {
      let best = -1;
      for (let i = 0; i < this.#spare.length; i++) {
        const len = this.#spare[i].length;
        if (len >= size && (best < 0 || len < this.#spare[best].length)) best = i;
      }
      if (best >= 0) return this.#spare.splice(best, 1)[0];
      if (this.#spare.length) this.#spare.shift();
      return new Uint8Array(size);
    }

    // Checks and advances the expected counter before decrypting, so two overlapping calls
    // never use the same counter; a message that fails authentication still uses it up.
    //
    // Yields { kind, data } (the payload's bytes), or { kind, blob } for a kind given a blob
    // type; a JPEG Blob made in the worker also has `size`, the pixel size its header
    // announces ({ width, height }, or null when unreadable). With `give`, the caller hands
    // over the whole ArrayBuffer the message lies in (a WebSocket's received message): a
    // large one then moves to the worker as it is, and the caller must not use it again;
    // without it the message is copied first.
    async open(buf, { give = false } = {}) {
      const bytes = bytesOf(buf);
      if (bytes.length < MIN_SEALED) throw new Error('mensagem inválida');
      const counter = new DataView(bytes.buffer, bytes.byteOffset, HEADER).getBigUint64(0);
      if (counter !== this.#inCtr) throw new Error('mensagem fora de ordem');
      this.#inCtr++;
      const body = bytes.subarray(HEADER);
      const iv = nonce(counter);
      if (body.length >= OFFLOAD_FROM && this.#worker && this.#worker.usable) {
        let r;
        if (give) {
          r = await this.#worker.decrypt(iv, AD_A2V, body.buffer, body.byteOffset, body.length, false);
        } else {
          // Copied into a kept buffer, which travels to the worker and back; a buffer that
          // does not come back (a failure) is not reused.
          const lent = this.#takeSpare(body.length);
          lent.set(body);
          r = await this.#worker.decrypt(iv, AD_A2V, lent.buffer, 0, body.length, true);
          this.#spare.push(new Uint8Array(r.lent));
        }
        if (r.blob) return r.size === undefined ? { kind: r.kind, blob: r.blob } : { kind: r.kind, blob: r.blob, size: r.size };
        return this.#opened(new Uint8Array(r.result));
      }
      return this.#opened(new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: AD_A2V }, this.#in, body)));
    }

    #opened(plain) {
      const kind = plain[0];
      const data = plain.subarray(1);
      const type = this.#blobTypes.get(kind);
      return type === undefined ? { kind, data } : { kind, blob: new Blob([data], { type }) };
    }
  }

  // The responder's step of the exchange: from the agent's sid and share, the viewer's share
  // and tag, the test of the agent's tag and the channel. Only those four leave this function;
  // the scalar, the shared element, ISK and the expected tag stay here, and the keys are
  // held as non-extractable key objects. `channelOptions` go to the channel (its blob types).
  async function respond(id, password, sidText, pubText, channelOptions = {}) {
    const sid = fromBase64(sidText);
    const pub = fromBase64(pubText);
    if (sid.length !== 16 || pub.length !== 32) throw new Error(INVALID);
    let agentShare;
    try {
      agentShare = RistrettoPoint.fromBytes(pub);
    } catch {
      throw new Error(INVALID);
    }
    if (agentShare.equals(RistrettoPoint.ZERO)) throw new Error(INVALID);

    const s = drawScalar();
    const zero = Uint8Array.of(0);
    const G = RistrettoPoint.hashToCurve(
      await digest('SHA-512', concat(DSI, zero, utf8(id), zero, utf8(password), zero, sid)),
    );
    const share = G.multiply(s).toBytes();
    const K = agentShare.multiply(s);
    if (K.equals(RistrettoPoint.ZERO)) throw new Error(INVALID);

    const transcript = concat(DSI, sid, pub, share);
    const isk = await digest('SHA-512', concat(utf8('ISK'), transcript, K.toBytes()));
    const raw = await Promise.all(KEY_LABELS.map((label) => digest('SHA-256', concat(isk, utf8(label)))));
    isk.fill(0);
    const aes = (bytes) => crypto.subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    const hmac = (bytes) => crypto.subtle.importKey('raw', bytes, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const [a2v, v2a, confirmA, confirmV] = await Promise.all([aes(raw[0]), aes(raw[1]), hmac(raw[2]), hmac(raw[3])]);
    for (const r of raw) r.fill(0);
    const [expected, tag] = await Promise.all([
      crypto.subtle.sign('HMAC', confirmA, transcript).then((t) => new Uint8Array(t)),
      crypto.subtle.sign('HMAC', confirmV, transcript).then((t) => new Uint8Array(t)),
    ]);

    // Same time wherever a difference lies: every byte pair is compared.
    function checkAgent(text) {
      let got;
      try {
        got = fromBase64(text);
      } catch {
        return false;
      }
      if (got.length !== expected.length) return false;
      let diff = 0;
      for (let i = 0; i < expected.length; i++) diff |= got[i] ^ expected[i];
      return diff === 0;
    }

    return { y: toBase64(share), confirm: toBase64(tag), checkAgent, channel: new Channel(v2a, a2v, channelOptions) };
  }

  window.VeskSecure = Object.freeze({
    respond,
    KIND,
    get DSI() {
      return DSI.slice();
    },
    DIR_A2V,
    DIR_V2A,
    L,
  });
})();
