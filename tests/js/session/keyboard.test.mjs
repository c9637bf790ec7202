// The engine's keyboard unit (session/keyboard.js) on its own in a vm context, without a
// relay or a key exchange: a stand-in engine hands it the current session, the fake clock
// and a fake socket, on which each message it sends is written as its JSON text. The tests
// read back those exact texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { FakeClock, FakeEvents, FakeWebSocket } from './harness.mjs';

const SOURCE = fs.readFileSync(fileURLToPath(new URL('../../../web/session/keyboard.js', import.meta.url)), 'utf8');

// The unit made with a stand-in engine whose current session the test sets with `begin`.
function keyboardAlone() {
  const clock = new FakeClock();
  const doc = new FakeEvents();
  doc.focused = true;
  doc.hasFocus = () => doc.focused;
  const win = new FakeEvents();
  const ctx = vm.createContext({ document: doc });
  ctx.window = ctx;
  ctx.addEventListener = win.addEventListener.bind(win);
  vm.runInContext(SOURCE, ctx, { filename: 'keyboard.js' });

  const ws = new FakeWebSocket('ws://127.0.0.1:9/viewer');
  ws.readyState = 1;
  let current = null;
  const live = () => (current && current.joined ? current : null);
  const engine = {
    text: (v) => (v === undefined || v === null ? '' : String(v)),
    now: () => clock.now(),
    later: (fn) => clock.setTimeout(fn, 0),
    session: () => current,
    live,
    // No channel here: the message goes on the socket as the JSON text it would seal.
    sendJson(obj) {
      if (!live()) return null;
      ws.send(JSON.stringify(obj));
      return Promise.resolve();
    },
    focusKeyboard: () => {},
  };
  const unit = ctx.VeskUnits.keyboard(engine);
  const sink = new FakeEvents();
  sink.value = '';
  unit.attach(sink);
  return {
    unit,
    clock,
    doc,
    ws,
    sink,
    win,
    // A new current session, open unless told otherwise, with the unit's fresh state.
    begin({ platform = 'linux', joined = true } = {}) {
      current = { joined, targetPlatform: platform, keys: unit.fresh() };
      return current;
    },
    sent() {
      const out = ws.sent.slice();
      ws.sent.length = 0;
      return out;
    },
  };
}

const down = (key) => `{"type":"input","action":"keydown","key":"${key}"}`;
const up = (key) => `{"type":"input","action":"keyup","key":"${key}"}`;
const typed = (text) => `{"type":"input","action":"text","text":${JSON.stringify(text)}}`;

// Steps: ['down' | 'up', code, key, flags], ['type', text], ['compose', text],
// ['wait', ms], ['blur'], ['combo', codes].
function play(k, steps) {
  const prevented = [];
  for (const [what, a, b, flags] of steps) {
    if (what === 'down' || what === 'up') {
      const ev = k.sink.fire(what === 'down' ? 'keydown' : 'keyup', { code: a, key: b, ...flags });
      prevented.push(ev.defaultPrevented);
    } else if (what === 'type') {
      k.sink.value = a;
      k.sink.fire('input', { isComposing: false });
    } else if (what === 'compose') {
      k.sink.value = a;
      k.sink.fire('input', { isComposing: true });
      k.sink.fire('compositionend', {});
    } else if (what === 'wait') {
      k.clock.tick(a);
    } else if (what === 'blur') {
      k.sink.fire('blur', {});
    } else if (what === 'combo') {
      k.unit.sendCombo(a);
    }
  }
  return prevented;
}

test('the messages as they go on the socket, byte for byte', () => {
  const cases = [
    [
      'Control+A',
      'linux',
      [
        ['down', 'ControlLeft', 'Control', { ctrlKey: true }],
        ['down', 'KeyA', 'a', { ctrlKey: true }],
        ['up', 'KeyA', 'a', { ctrlKey: true }],
        ['up', 'ControlLeft', 'Control'],
      ],
      [down('ControlLeft'), down('KeyA'), up('KeyA'), up('ControlLeft')],
    ],
    [
      'modifiers from the flags of a key whose modifiers went missing',
      'linux',
      [
        ['down', 'KeyC', 'c', { ctrlKey: true, altKey: true, shiftKey: true }],
        ['up', 'KeyC', 'c'],
        ['down', 'F5', 'F5'],
      ],
      [down('ShiftLeft'), down('AltLeft'), down('ControlLeft'), down('KeyC'), up('KeyC'), up('ShiftLeft'), up('AltLeft'), up('ControlLeft'), down('F5')],
    ],
    [
      'text in chunks of 16 code points',
      'linux',
      [['type', '😀abcdefghijklmnopqrstu']],
      [typed('😀abcdefghijklmno'), typed('pqrstu')],
    ],
    [
      'composed text once the composition has ended and the engine runs it later',
      'linux',
      [['compose', 'é'], ['wait', 0]],
      [typed('é')],
    ],
    [
      'Meta + E on Windows goes out with the Windows key',
      'windows',
      [
        ['down', 'MetaLeft', 'Meta', { metaKey: true }],
        ['down', 'KeyE', 'e', { metaKey: true }],
      ],
      [down('ControlLeft'), up('ControlLeft'), down('MetaLeft'), down('KeyE'), up('KeyE'), up('MetaLeft')],
    ],
    [
      'a combination after the held keys are released',
      'linux',
      [
        ['down', 'AltLeft', 'Alt', { altKey: true }],
        ['combo', ['ControlLeft', 'ShiftLeft', 'Escape']],
      ],
      [down('AltLeft'), up('AltLeft'), down('ControlLeft'), down('ShiftLeft'), down('Escape'), up('Escape'), up('ShiftLeft'), up('ControlLeft')],
    ],
    [
      'losing the focus releases the held keys',
      'linux',
      [['down', 'ArrowUp', 'ArrowUp'], ['blur'], ['up', 'ArrowUp', 'ArrowUp']],
      [down('ArrowUp'), up('ArrowUp')],
    ],
  ];
  for (const [name, platform, steps, want] of cases) {
    const k = keyboardAlone();
    k.begin({ platform });
    play(k, steps);
    assert.deepEqual(k.sent(), want, name);
  }
});

test('a lone Meta tap on Windows is timed by the engine clock and needs the focus', () => {
  const tap = [down('ControlLeft'), up('ControlLeft'), down('MetaLeft'), up('MetaLeft')];
  const held = [down('ControlLeft'), up('ControlLeft')];
  const cases = [
    ['released at once', 0, true, tap],
    ['released after 999 ms', 999, true, tap],
    ['released after 1000 ms', 1000, true, held],
    ['released at once without the focus', 0, false, held],
  ];
  for (const [name, wait, focused, want] of cases) {
    const k = keyboardAlone();
    k.begin({ platform: 'windows' });
    k.doc.focused = focused;
    play(k, [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['wait', wait], ['up', 'MetaLeft', 'Meta']]);
    assert.deepEqual(k.sent(), want, name);
  }
});

test('each session keeps its own keys: fresh starts empty, end releases them in order', async () => {
  const k = keyboardAlone();
  const first = k.begin();
  assert.deepEqual([...first.keys.held], []);
  assert.equal(first.keys.metaAlone, false);
  assert.equal(first.keys.metaDownAt, 0);
  k.clock.tick(500);
  play(k, [
    ['down', 'ShiftLeft', 'Shift', { shiftKey: true }],
    ['down', 'ArrowLeft', 'ArrowLeft', { shiftKey: true }],
    ['down', 'MetaLeft', 'Meta', { shiftKey: true, metaKey: true }],
  ]);
  assert.deepEqual([...first.keys.held], ['ShiftLeft', 'ArrowLeft', 'MetaLeft']);
  assert.equal(first.keys.metaAlone, true);
  assert.equal(first.keys.metaDownAt, k.clock.now(), 'the press is timed by the engine clock');

  // A second session starts clean, and the first one's keys stay with it.
  k.sent();
  const second = k.begin();
  assert.notEqual(second.keys, first.keys);
  assert.deepEqual([...second.keys.held], []);
  assert.equal(second.keys.metaAlone, false);
  play(k, [['down', 'KeyZ', 'z', { ctrlKey: true }]]);
  assert.deepEqual([...second.keys.held], ['ControlLeft', 'KeyZ']);
  assert.deepEqual([...first.keys.held], ['ShiftLeft', 'ArrowLeft', 'MetaLeft']);
  assert.equal(first.keys.metaAlone, true);
  k.sent();

  // The end of a session whose socket can still carry them: the releases, in the order
  // the keys went down, and the promise of the last one.
  const last = k.unit.end(second, true);
  assert.deepEqual(k.sent(), [up('ControlLeft'), up('KeyZ')]);
  assert.deepEqual([...second.keys.held], []);
  assert.ok(last instanceof Promise);
  await last;
  assert.equal(k.unit.end(second, true), null, 'nothing left to release');
  assert.deepEqual(k.sent(), []);
});

test('the end of a session whose socket cannot carry them forgets the keys unsent', () => {
  const k = keyboardAlone();
  const s = k.begin();
  play(k, [['down', 'ControlLeft', 'Control', { ctrlKey: true }]]);
  k.sent();
  assert.equal(k.unit.end(s, false), null);
  assert.deepEqual(k.sent(), []);
  assert.deepEqual([...s.keys.held], []);
});

test('keys and text while no session is open send nothing and leave the default', () => {
  for (const state of ['none', 'not joined']) {
    const k = keyboardAlone();
    if (state === 'not joined') k.begin({ joined: false });
    const prevented = play(k, [
      ['down', 'KeyA', 'a', { ctrlKey: true }],
      ['up', 'KeyA', 'a', { ctrlKey: true }],
      ['type', 'abc'],
      ['combo', ['AltLeft', 'Tab']],
    ]);
    assert.deepEqual(prevented, [false, false], state);
    assert.equal(k.sink.value, '', `${state}: typed text is discarded`);
    assert.deepEqual(k.sent(), [], state);
  }
});
