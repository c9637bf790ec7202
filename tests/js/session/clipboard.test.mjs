// The engine's clipboard unit (session/clipboard.js) on its own in a vm context: a stand-in
// engine hands it the current session, the fake clock, a recorded offer of text to the remote
// computer and a stand-in for the browser's clipboard and focus; the keyboard sink records the
// key events that reach it. Then the unit in the whole engine, against remote text that
// tries its limits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { FakeClock, openSession, settle } from './harness.mjs';

const SOURCE = fs.readFileSync(fileURLToPath(new URL('../../../web/session/clipboard.js', import.meta.url)), 'utf8');

// The browser's event constructors, as far as the unit uses them.
class FakeEvent {
  constructor(type, init = {}) {
    Object.assign(this, init);
    this.type = type;
  }
}

// The unit made with a stand-in engine. `log` holds, in order, the texts offered to the
// remote computer and the key and input events that reached the keyboard sink.
function clipboardAlone() {
  const clock = new FakeClock();
  const ctx = vm.createContext({ KeyboardEvent: FakeEvent, InputEvent: FakeEvent });
  ctx.window = ctx;
  vm.runInContext(SOURCE, ctx, { filename: 'clipboard.js' });

  const log = [];
  // The technician's clipboard: its text, how often it was read, a read refused, or a read
  // held until the test answers it.
  const board = { text: '', reads: 0, refuseRead: false, held: null };
  const page = { focused: true, accept: true };
  let current = null;
  const engine = {
    text: (v) => (v === undefined || v === null ? '' : String(v)),
    live: (need) => (current && current.joined && (need !== 'clipboard' || current.caps.includes('clipboard')) ? current : null),
    after: (ms, fn) => clock.setTimeout(fn, ms),
    cancel: (id) => clock.clearTimeout(id),
    setClipboard(value) {
      log.push(['offer', value]);
      return page.accept;
    },
    readClipboard() {
      board.reads++;
      if (board.refuseRead) return Promise.reject(new Error('NotAllowedError'));
      if (board.held) return board.held.promise;
      return Promise.resolve(board.text);
    },
    // The browser writes only while the page has the focus.
    writeClipboard(value) {
      if (!page.focused) return Promise.reject(new Error('Document is not focused.'));
      board.text = value;
      return Promise.resolve();
    },
    hasFocus: () => page.focused,
  };
  const unit = ctx.VeskUnits.clipboard(engine);
  const { veskPasteKey, veskSyncClipboard } = unit.entryPoints;

  // The keyboard sink: what the page dispatches to it passes the window's capture listener
  // (the paste rule) first, as in the browser.
  const sink = {
    value: '',
    dispatchEvent(ev) {
      ev.target = sink;
      ev.preventDefault = () => (ev.defaultPrevented = true);
      ev.stopImmediatePropagation = () => (ev.stopped = true);
      veskPasteKey(ev);
      if (ev.defaultPrevented) return;
      if (ev.type === 'input') log.push(['input', ev.data, sink.value]);
      else log.push([ev.type, ev.code]);
    },
  };
  unit.attach(sink);

  return {
    unit,
    clock,
    board,
    page,
    log,
    veskSyncClipboard,
    // A new current session with the capabilities `caps`; `shown`: its first picture is up.
    begin({ caps = ['clipboard'], shown = true } = {}) {
      current = { joined: true, caps, firstFrame: false, clipboard: unit.fresh() };
      if (shown) this.show();
      return current;
    },
    show() {
      current.firstFrame = true;
      unit.shown(current);
    },
    end() {
      unit.end(current);
      current = null;
    },
    // A key event of the technician's, as the browser delivers it to the sink: `mods` are
    // the flags held ('ctrl', 'meta').
    key(type, code, key, mods = []) {
      const ev = new FakeEvent(type, { code, key, ctrlKey: mods.includes('ctrl'), metaKey: mods.includes('meta'), altKey: false, shiftKey: false });
      sink.dispatchEvent(ev);
      return ev;
    },
    // Runs the poll for `ms` and lets the reads it started finish.
    async wait(ms) {
      clock.tick(ms);
      await settle();
    },
    // A read that waits until `answer(text)`.
    holdRead() {
      let answer;
      const promise = new Promise((resolve) => (answer = resolve));
      board.held = { promise };
      return (text) => {
        board.held = null;
        answer(text);
      };
    },
    offers: () => log.filter((e) => e[0] === 'offer').map((e) => e[1]),
  };
}

// Ctrl+V (or Cmd+V) as pressed: the modifier, then V down and up, then the modifier up.
function pressPaste(c, modifier = 'ctrl') {
  const code = modifier === 'ctrl' ? 'ControlLeft' : 'MetaLeft';
  const name = modifier === 'ctrl' ? 'Control' : 'Meta';
  return [c.key('keydown', code, name, [modifier]), c.key('keydown', 'KeyV', 'v', [modifier]), c.key('keyup', 'KeyV', 'v', [modifier]), c.key('keyup', code, name)];
}

// Those keys as the sink receives them.
const pasteKeys = (code) => [
  ['keydown', code],
  ['keydown', 'KeyV'],
  ['keyup', 'KeyV'],
  ['keyup', code],
];

test('the text of going live stays; a change goes once, at the poll or the focus; remote text is not sent back', async () => {
  const c = clipboardAlone();
  c.board.text = 'senha de outro cliente';
  c.begin();
  await settle();
  assert.equal(c.board.reads, 1, 'read at once when the first picture is up');
  await c.wait(3000);
  assert.deepEqual(c.offers(), [], 'the text of going live is not offered on its own');

  c.board.text = 'agora';
  await c.wait(1000);
  assert.deepEqual(c.offers(), ['agora']);
  await c.wait(3000);
  assert.deepEqual(c.offers(), ['agora'], 'unchanged: not sent again');

  c.board.text = 'depois';
  c.veskSyncClipboard();
  await settle();
  assert.deepEqual(c.offers(), ['agora', 'depois'], 'the focus offers it at once');

  c.unit.received('do remoto');
  await settle();
  assert.equal(c.board.text, 'do remoto', 'written with the focus');
  await c.wait(3000);
  assert.deepEqual(c.offers(), ['agora', 'depois'], 'not sent back');

  // A refused offer is not repeated until the text changes.
  c.page.accept = false;
  c.board.text = 'recusado';
  await c.wait(3000);
  assert.deepEqual(c.offers(), ['agora', 'depois', 'recusado']);

  // A new start forgets the earlier one: its text of going live is read again, not offered.
  c.end();
  c.board.text = 'copiado entre as sessões';
  c.unit.begin();
  c.page.accept = true;
  c.begin();
  await c.wait(3000);
  assert.deepEqual(c.offers(), ['agora', 'depois', 'recusado']);
});

test('a paste shortcut sends the current text first, then its keys and those typed meanwhile, in order', async () => {
  const c = clipboardAlone();
  c.board.text = 'senha de outro cliente';
  c.begin();
  await settle();
  c.log.length = 0;

  const answer = c.holdRead();
  const pressed = pressPaste(c);
  const typed = [c.key('keydown', 'KeyA', 'a'), c.key('keyup', 'KeyA', 'a')];
  assert.deepEqual(c.log, [['keydown', 'ControlLeft']], 'only the modifier passes while the text is read');
  for (const ev of [...pressed.slice(1), ...typed]) assert.equal(ev.defaultPrevented && ev.stopped, true, ev.type + ' ' + ev.code + ' held');
  answer('senha de outro cliente');
  await settle();
  const [modifierDown, ...afterIt] = pasteKeys('ControlLeft');
  assert.deepEqual(c.log, [modifierDown, ['offer', 'senha de outro cliente'], ...afterIt, ['keydown', 'KeyA'], ['input', 'a', 'a'], ['keyup', 'KeyA']]);

  // The text the remote computer holds already is not sent again; Cmd+V is a paste too.
  c.log.length = 0;
  pressPaste(c, 'meta');
  await settle();
  assert.deepEqual(c.log, pasteKeys('MetaLeft'));
  await c.wait(3000);
  assert.deepEqual(c.offers(), [], 'a pasted text counts as offered');
});

test('a refused read: the paste keys still go, in order, and nothing is offered or taken as seen', async () => {
  const c = clipboardAlone();
  c.board.refuseRead = true;
  c.board.text = 'antiga';
  c.begin();
  await c.wait(2000);
  pressPaste(c);
  await settle();
  assert.deepEqual(c.log, pasteKeys('ControlLeft'));

  // Once reads are allowed, the first text read is the one of going live.
  c.board.refuseRead = false;
  await c.wait(1000);
  c.board.text = 'nova';
  await c.wait(1000);
  assert.deepEqual(c.offers(), ['nova']);
});

test('remote text without the focus waits, is written when the focus is back, and nothing is offered over it', async () => {
  const c = clipboardAlone();
  c.board.text = 'antiga do técnico';
  c.begin();
  await settle();
  c.page.focused = false;
  const reads = c.board.reads;
  c.board.text = 'nova, sem foco';
  await c.wait(3000);
  assert.equal(c.board.reads, reads, 'not read without the focus');
  c.board.text = 'antiga do técnico';
  c.unit.received('do remoto, sem foco');
  await c.wait(3000);
  assert.equal(c.board.text, 'antiga do técnico', 'not written without the focus');
  assert.equal(c.board.reads, reads, 'not read without the focus');

  c.page.focused = true;
  c.veskSyncClipboard();
  await settle();
  assert.equal(c.board.text, 'do remoto, sem foco');
  await c.wait(3000);
  assert.deepEqual(c.offers(), [], 'nothing sent back or over it');
});

test('without a shown session that takes clipboard text nothing is read or sent, and the paste keys pass', async () => {
  const cases = [
    ['no session', () => {}],
    ['a session before its first picture', (c) => c.begin({ shown: false })],
    ['a session without the clipboard capability', (c) => c.begin({ caps: ['chat'] })],
    [
      'an ended session',
      (c) => {
        c.begin();
        c.end();
      },
    ],
  ];
  for (const [name, setUp] of cases) {
    const c = clipboardAlone();
    c.board.text = 'antes';
    setUp(c);
    await settle();
    const reads = c.board.reads;
    c.board.text = 'depois';
    await c.wait(3000);
    c.veskSyncClipboard();
    const pressed = pressPaste(c);
    await settle();
    assert.equal(c.board.reads, reads, name + ': no read');
    assert.deepEqual(c.offers(), [], name + ': nothing offered');
    assert.equal(pressed.some((ev) => ev.defaultPrevented), false, name + ': no key held');
    assert.equal(c.log.length, 4, name + ': the keys reached the sink');
    if (name === 'an ended session') assert.equal(c.clock.pending(), 0, 'the poll ends with the session');
  }
});

test('remote text in the engine: bounded as it arrives, written as the text it is, never sent back', async () => {
  const board = { text: 'do técnico', writes: [] };
  const navigator = {
    clipboard: {
      readText: async () => board.text,
      writeText: async (t) => {
        board.writes.push(t);
        board.text = t;
      },
    },
  };
  const { page, remote } = await openSession({ screen: { caps: ['clipboard'] }, globals: { navigator } });
  page.ctx.console = { warn: () => {} };
  const controls = '\u0000a\u0007\u001b[31m\u202e\u2066\r\nb\ud800';
  const cases = [
    ['x'.repeat(262145), false],
    ['x'.repeat(262144), true],
    [controls, true],
    [7, false],
    [undefined, false],
  ];
  for (const [text] of cases) await remote.json({ type: 'clipboard', text });
  await settle();
  assert.deepEqual(
    board.writes.map((t) => t.length),
    cases.filter((c) => c[1]).map((c) => c[0].length),
  );
  assert.equal(board.writes[1], controls, 'written unchanged, as text');
  page.clock.tick(3000);
  await settle();
  await remote.drain();
  assert.deepEqual(remote.messages().filter((m) => m.type === 'clipboard'), [], 'nothing sent back');
});
