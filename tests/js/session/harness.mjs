// Runs the session engine in a node vm context behind a small fake page: the scripts that
// session.html loads, in its order, up to the window's own (session-ui.js), which the tests
// stand in for; a fake WebSocket that records what the engine sends, a fake clock for its
// timers, the three page elements it uses, and the test agent of the secure channel tests
// on the other end.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';
import { ROOT, vendorSource } from '../secure/harness.mjs';
import { Agent } from '../lib/secure-agent.mjs';

export const ID = '123456789012';
export const PASSWORD = '48213906';
export const KIND = { JSON: 1, FRAME: 2, FILE: 3, VIDEO: 4 };
const read = (f) => fs.readFileSync(path.join(ROOT, f), 'utf8');

// The scripts of session.html in their order, as served paths ("/session/secure.js").
export function pageScripts(html = read('web/session.html')) {
  return [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
}

// The window's own script: every script before it makes the engine and what it stands on.
const WINDOW_SCRIPT = '/session-ui.js';

export function engineScripts() {
  const all = pageScripts();
  const end = all.indexOf(WINDOW_SCRIPT);
  if (end < 0) throw new Error('session.html does not load ' + WINDOW_SCRIPT);
  return all.slice(0, end);
}

// The source of a served script: the ristretto bundle from the build, the rest from web/.
function scriptSource(src) {
  return src === '/session/vendor-ristretto.js' ? vendorSource() : read('web' + src);
}

// Timers that move only when the test says so.
export class FakeClock {
  constructor() {
    this.t = 1000;
    this.timers = new Map();
    this.seq = 0;
  }
  now() {
    return this.t;
  }
  setTimeout(fn, ms = 0) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + Math.max(0, Number(ms) || 0), fn, id });
    return id;
  }
  clearTimeout(id) {
    this.timers.delete(id);
  }
  pending() {
    return this.timers.size;
  }
  // Runs every timer due within `ms`, in time order, moving the clock as it goes.
  tick(ms) {
    const end = this.t + ms;
    for (;;) {
      let next = null;
      for (const tm of this.timers.values()) {
        if (tm.at <= end && (!next || tm.at < next.at || (tm.at === next.at && tm.id < next.id))) next = tm;
      }
      if (!next) break;
      this.timers.delete(next.id);
      this.t = Math.max(this.t, next.at);
      next.fn();
    }
    this.t = end;
  }
}

export class FakeEvents {
  constructor() {
    this.listeners = new Map();
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  removeEventListener(type, fn) {
    const list = this.listeners.get(type) || [];
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  }
  // Dispatches a plain event object; returns it so the test can read defaultPrevented.
  fire(type, props = {}) {
    const ev = {
      type,
      target: this,
      defaultPrevented: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
      ...props,
    };
    for (const fn of [...(this.listeners.get(type) || [])]) fn(ev);
    const own = this['on' + type];
    if (typeof own === 'function') own.call(this, ev);
    return ev;
  }
}

class FakeElement extends FakeEvents {
  constructor(doc, id) {
    super();
    this.doc = doc;
    this.id = id;
    this.value = '';
    this.classes = new Set();
    this.rect = { left: 0, top: 0, width: 0, height: 0 };
    this.srcHistory = [];
    this.selection = null;
    const classes = this.classes;
    this.classList = {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
      toggle: (c, on) => {
        const want = on === undefined ? !classes.has(c) : !!on;
        if (want) classes.add(c);
        else classes.delete(c);
        return want;
      },
    };
  }
  set src(url) {
    this.srcHistory.push(url);
  }
  get src() {
    return this.srcHistory[this.srcHistory.length - 1] || '';
  }
  focus() {
    this.doc.activeElement = this;
  }
  getBoundingClientRect() {
    const r = this.rect;
    return { ...r, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top };
  }
  setSelectionRange(a, b) {
    this.selection = [a, b];
  }
}

// The engine's socket. `sent` holds what the engine sent: strings and byte arrays.
export class FakeWebSocket extends FakeEvents {
  static instances = [];
  static refuse = false;
  constructor(url) {
    super();
    if (new.target.refuse) throw new SyntaxError('bad URL');
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closed = false;
    new.target.instances.push(this);
  }
  send(data) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(typeof data === 'string' ? data : new Uint8Array(data));
  }
  close(code) {
    this.closeCalls = (this.closeCalls || 0) + 1;
    this.closeCode = code;
    if (this.readyState === 3) return;
    this.readyState = 2;
  }
  // Server side.
  serverOpen() {
    this.readyState = 1;
    this.fire('open');
  }
  serverText(obj) {
    this.fire('message', { data: typeof obj === 'string' ? obj : JSON.stringify(obj) });
  }
  serverBinary(bytes) {
    const copy = new Uint8Array(bytes);
    this.fire('message', { data: copy.buffer });
  }
  serverClose() {
    this.readyState = 3;
    this.fire('close', { code: 1006 });
  }
  texts() {
    return this.sent.filter((m) => typeof m === 'string').map((m) => JSON.parse(m));
  }
  binaries() {
    return this.sent.filter((m) => typeof m !== 'string');
  }
}

// Lets pending promise work (the real Web Crypto operations of the channel) run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

export async function until(pred, what = 'condition', ms = 10000) {
  const end = Date.now() + ms;
  while (!pred()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// node's SubtleCrypto, counting the operations under way so that a test can wait until the
// engine's sealing and opening (and its reads of Blobs) have all finished.
function countingSubtle() {
  const subtle = { pending: 0 };
  for (const op of ['digest', 'importKey', 'sign', 'verify', 'encrypt', 'decrypt']) {
    subtle[op] = (...args) => {
      subtle.pending++;
      return webcrypto.subtle[op](...args).finally(() => {
        subtle.pending--;
      });
    };
  }
  return subtle;
}

// A Blob whose bytes cannot be read once the whole it belongs to is larger than `limit`.
function limitedBlob(limit) {
  class LimitedBlob extends Blob {
    constructor(parts, options, whole) {
      super(parts, options);
      this.whole = whole || this.size;
    }
    slice(...args) {
      const part = super.slice(...args);
      return new LimitedBlob([part], {}, this.whole);
    }
    arrayBuffer() {
      return this.whole > limit ? Promise.reject(new DOMException('blob storage full', 'NotReadableError')) : super.arrayBuffer();
    }
  }
  return LimitedBlob;
}

// The page's service workers, as far as the engine's download writer uses them: the test
// plays the writer. `expected` holds each download address announced to it, with its port.
export function fakeWorkers() {
  const workers = { registered: [], expected: [], pings: 0 };
  const active = {
    state: 'activated',
    postMessage(m, transfer = []) {
      if (m && m.type === 'expect') workers.expected.push({ id: m.id, port: transfer[0] });
      else if (m && m.type === 'ping') workers.pings++;
    },
  };
  workers.container = {
    register(script, options) {
      workers.registered.push({ script, scope: options && options.scope });
      return Promise.resolve({ active, installing: null, waiting: null, addEventListener() {} });
    },
  };
  return workers;
}

// A page with the engine loaded. `ready` says whether the engine saw the page loaded.
// `workers` (fakeWorkers) gives the page service workers; without it the page has none.
// `blobLimit`: the most bytes a blob can hold and still be read back, as in a browser whose
// blob storage is smaller than the blob; unlimited when missing. `globals` adds names to the
// page (stand-ins for browser interfaces the fake page lacks, such as WebCodecs').
export function loadEngine({ hasFocus = true, workers = null, blobLimit = Infinity, globals = {} } = {}) {
  const clock = new FakeClock();
  const events = [];
  const urls = { made: [], revoked: [] };
  let urlSeq = 0;
  const doc = new FakeEvents();
  doc.readyState = 'loading';
  doc.activeElement = null;
  doc.focused = hasFocus;
  doc.hasFocus = () => doc.focused;
  const els = {};
  for (const id of ['screen-wrap', 'screen', 'screen-video', 'kbd']) els[id] = new FakeElement(doc, id);
  // The video element: it plays what it is given, and its frame callbacks run when the test
  // presents a picture (present(mediaTime)).
  const video = els['screen-video'];
  video.frameCallbacks = [];
  video.requestVideoFrameCallback = (fn) => video.frameCallbacks.push(fn);
  video.play = () => Promise.resolve();
  video.present = (mediaTime) => {
    for (const fn of video.frameCallbacks.splice(0)) fn(clock.now(), { mediaTime });
  };
  doc.getElementById = (id) => els[id] || null;
  doc.body = new FakeElement(doc, 'body');
  // Links the engine adds to save a download: what was clicked, and whether it was removed.
  const downloads = [];
  doc.body.children = [];
  doc.body.appendChild = (el) => {
    doc.body.children.push(el);
    el.parent = doc.body;
    return el;
  };
  doc.createElement = (tag) => {
    const el = new FakeElement(doc, '');
    el.tagName = String(tag).toUpperCase();
    el.click = () => downloads.push({ href: el.href, download: el.download, attached: el.parent === doc.body });
    el.remove = () => {
      const list = doc.body.children;
      const i = list.indexOf(el);
      if (i >= 0) list.splice(i, 1);
      el.parent = null;
    };
    return el;
  };

  class FakeWebSocketHere extends FakeWebSocket {}
  FakeWebSocketHere.instances = [];
  const subtle = countingSubtle();
  // Blobs whose reads count as work under way too: the engine reads a small image's header.
  // (On top of a Blob that cannot be read past `blobLimit`, when the test sets one.)
  const BaseBlob = blobLimit === Infinity ? Blob : limitedBlob(blobLimit);
  class CountingBlob extends BaseBlob {
    slice(...args) {
      const part = super.slice(...args);
      return new CountingBlob([part], {}, part.whole);
    }
    arrayBuffer() {
      subtle.pending++;
      return super.arrayBuffer().finally(() => {
        subtle.pending--;
      });
    }
  }
  const ctx = vm.createContext({
    crypto: { subtle, getRandomValues: (a) => webcrypto.getRandomValues(a) },
    atob,
    btoa,
    TextEncoder,
    TextDecoder,
    Blob: CountingBlob,
    URL: {
      createObjectURL: (blob) => {
        const u = 'blob:fake/' + ++urlSeq;
        urls.made.push({ url: u, blob });
        return u;
      },
      revokeObjectURL: (u) => urls.revoked.push(u),
    },
    performance: { now: () => clock.now() },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    document: doc,
    WebSocket: FakeWebSocketHere,
    MessageChannel,
    ...(workers ? { navigator: { serviceWorker: workers.container } } : {}),
    ...globals,
  });
  const win = new FakeEvents();
  ctx.addEventListener = win.addEventListener.bind(win);
  ctx.removeEventListener = win.removeEventListener.bind(win);
  ctx.window = ctx;
  // Animation frames: each drawn soon after it was asked for, or, while the test holds them,
  // only when it calls drawFrame().
  const frames = { held: false, waiting: [] };
  ctx.requestAnimationFrame = (fn) => {
    if (frames.held) frames.waiting.push(fn);
    else setImmediate(() => fn(clock.now()));
    return 1;
  };
  // The page's bridge hands every session event to the window's receiver: here, the list.
  ctx.onVeskEvent = (m) => events.push(JSON.parse(JSON.stringify(m)));
  for (const src of engineScripts()) {
    vm.runInContext(scriptSource(src), ctx, { filename: src.slice(1) });
  }

  const page = {
    ctx,
    subtle,
    clock,
    events,
    urls,
    downloads,
    doc,
    wrap: els['screen-wrap'],
    img: els.screen,
    video: els['screen-video'],
    kbd: els.kbd,
    sockets: FakeWebSocketHere.instances,
    refuseSockets(on) {
      FakeWebSocketHere.refuse = on;
    },
    get ws() {
      return FakeWebSocketHere.instances[FakeWebSocketHere.instances.length - 1];
    },
    types: () => events.map((e) => e.type),
    holdFrames(on) {
      frames.held = on;
    },
    drawFrame() {
      for (const fn of frames.waiting.splice(0)) fn(clock.now());
    },
    fireWindow: (type, props) => win.fire(type, props),
    loaded() {
      doc.readyState = 'interactive';
      doc.fire('DOMContentLoaded');
    },
  };
  return page;
}

// The agent's end of one session on a page: drives the relay and the exchange and reads
// what the engine sealed.
export class Remote {
  constructor(page, { id = ID, password = PASSWORD } = {}) {
    this.page = page;
    this.agent = new Agent({ id, password });
    this.read = 0;
    this.inbox = [];
  }
  get ws() {
    return this.page.ws;
  }
  // Everything sealed by the engine so far, opened in order: {kind, json|data}.
  sealed() {
    const bins = this.ws.binaries();
    while (this.read < bins.length) {
      const m = this.agent.open(bins[this.read++]);
      const text = Buffer.from(m.data).toString('utf8');
      this.inbox.push(m.kind === KIND.JSON ? { kind: m.kind, text, json: JSON.parse(text) } : { kind: m.kind, data: m.data });
    }
    return this.inbox;
  }
  messages() {
    return this.sealed().map((m) => m.json);
  }
  inputs() {
    return this.messages().filter((m) => m.type === 'input');
  }
  // The relay pairs and the agent sends its share; resolves once the viewer has answered.
  async exchange() {
    this.ws.serverText({ type: 'joined' });
    this.ws.serverText({ type: 'pake', ...this.agent.hello() });
    await until(() => this.ws.texts().some((m) => m.type === 'pake'), 'the viewer pake');
    const reply = this.ws.texts().find((m) => m.type === 'pake');
    this.answer = this.agent.accept(reply.pub, reply.confirm);
    return reply;
  }
  proveOk(confirm = this.answer.confirm) {
    this.ws.serverText({ type: 'pake_ok', confirm });
  }
  async deliver(kind, payload) {
    const bytes = typeof payload === 'string' ? Buffer.from(payload, 'utf8') : payload;
    this.ws.serverBinary(this.agent.seal(kind, bytes));
    await this.drain();
  }
  async json(obj) {
    await this.deliver(KIND.JSON, JSON.stringify(obj));
  }
  // Waits for the engine's inbound queue and outbound seals to run out.
  async drain() {
    const { subtle } = this.page;
    for (let quiet = 0; quiet < 5; ) {
      await settle();
      quiet = subtle.pending === 0 ? quiet + 1 : 0;
    }
  }
}

// The head of a baseline JPEG announcing `width` × `height` pixels (start of image, a comment
// holding `tag` so that images can be told apart, the frame header, end of image): enough for
// the engine to read its size; the fake page decodes nothing.
export function jpeg(width = 1920, height = 1080, tag = 0) {
  return Buffer.from([
    0xff, 0xd8,
    0xff, 0xfe, 0x00, 0x03, tag & 0xff,
    0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 0xff, width >> 8, width & 0xff, 0x03,
    0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01,
    0xff, 0xd9,
  ]);
}

export const RECORD = () => ({ relay: 'ws://127.0.0.1:9/remote', accessKey: 'a'.repeat(64), token: 'tok-123', id: ID, code: PASSWORD });

// A page with a session open up to `screen` (and one image shown when `frame`).
export async function openSession({ screen = {}, frame = true, rect, workers, blobLimit, globals } = {}) {
  const page = loadEngine({ workers, blobLimit, globals });
  page.loaded();
  const cfg = RECORD();
  page.ctx.veskStart(cfg);
  const remote = new Remote(page);
  page.ws.serverOpen();
  await remote.exchange();
  remote.proveOk();
  await remote.json({ type: 'screen', width: 1920, height: 1080, caps: ['file', 'chat'], ...screen });
  page.img.rect = rect || { left: 0, top: 46, width: 960, height: 540 };
  if (frame) {
    await remote.deliver(KIND.FRAME, jpeg());
    page.img.fire('load');
    await remote.drain();
  }
  return { page, remote, cfg };
}
