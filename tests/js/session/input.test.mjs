// Mouse, wheel and keyboard of the session engine in a fake page, read back as the agent
// opens them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, loadEngine, RECORD, jpeg } from './harness.mjs';

// Fit mode: a 1920 x 1080 capture shown at 960 x 540 from (0, 46).
const FIT = { left: 0, top: 46, width: 960, height: 540 };
// Actual size, scrolled by 100 x 50 pixels.
const ACTUAL = { left: -100, top: -4, width: 1920, height: 1080 };

const keys = (remote) => remote.inputs().map((m) => (m.action === 'text' ? `text ${m.text}` : `${m.action} ${m.key}`));

async function session(opts) {
  const s = await openSession(opts);
  s.remote.sealed(); // the first ack
  s.remote.inbox.length = 0;
  return s;
}

function press(page, code, key, flags = {}) {
  return page.kbd.fire('keydown', { code, key, ...flags });
}
function release(page, code, key, flags = {}) {
  return page.kbd.fire('keyup', { code, key, ...flags });
}

test('pointer positions are capture pixels, clamped to the edges, in fit and actual size', async () => {
  const cases = [
    [FIT, 0, 46, 0, 0],
    [FIT, 959.9, 585.9, 1919, 1079],
    [FIT, 480, 316, 960, 540],
    [FIT, 480.25, 316.25, 961, 541], // 960.5 and 540.5 round upwards
    [ACTUAL, 1819.5, 1075.5, 1919, 1079],
    [ACTUAL, -100, -4, 0, 0],
    [ACTUAL, 0, 0, 100, 4],
  ];
  for (const [rect, clientX, clientY, x, y] of cases) {
    const { page, remote } = await session({ rect });
    page.img.fire('mousedown', { clientX, clientY, button: 0 });
    await remote.drain();
    assert.deepEqual(remote.inputs(), [{ type: 'input', action: 'down', x, y, key: 'left' }], `${clientX},${clientY}`);
  }
});

test('buttons, the release outside the image, and the 22 ms move thinning', async () => {
  const { page, remote } = await session({ rect: FIT });
  const at = { clientX: 100, clientY: 146 };
  page.img.fire('mousedown', { ...at, button: 2 });
  page.clock.tick(10);
  page.img.fire('mousemove', { ...at, button: 0 });
  page.clock.tick(11);
  page.img.fire('mousemove', { ...at, button: 0 }); // 21 ms after the down: dropped
  page.clock.tick(1);
  page.img.fire('mousemove', { clientX: 102, clientY: 146, button: 0 }); // 22 ms: sent
  page.fireWindow('mouseup', { clientX: 5000, clientY: -20, button: 2 });
  for (const button of [1, 3, 4]) {
    page.img.fire('mousedown', { ...at, button });
    page.fireWindow('mouseup', { ...at, button });
  }
  await remote.drain();
  assert.deepEqual(remote.inputs().map((m) => [m.action, m.x, m.y, m.key].join(' ')), [
    'down 200 200 right',
    'move 204 200 left',
    'up 1919 0 right',
    'down 200 200 middle',
    'up 200 200 middle',
    'down 200 200 left',
    'up 200 200 left',
    'down 200 200 left',
    'up 200 200 left',
  ]);
});

test('no pointer input before the first image or while the capture width is 0', async () => {
  const { page, remote } = await session({ frame: false, rect: FIT });
  page.img.fire('mousedown', { clientX: 10, clientY: 60, button: 0 });
  page.wrap.fire('wheel', { deltaY: 100, deltaX: 0, deltaMode: 0, clientX: 10, clientY: 60 });
  page.clock.tick(100);
  const zero = await session({ screen: { width: 0 }, rect: FIT });
  zero.page.img.fire('mousedown', { clientX: 10, clientY: 60, button: 0 });
  await remote.drain();
  await zero.remote.drain();
  assert.deepEqual(remote.inputs(), []);
  assert.deepEqual(zero.remote.inputs(), []);
});

test('a press on the screen area refocuses the sink once the session is open', async () => {
  const { page } = await session();
  page.doc.activeElement = null;
  const ev = page.wrap.fire('mousedown', { button: 0 });
  assert.equal(ev.defaultPrevented, true);
  assert.equal(page.doc.activeElement, page.kbd);
});

test('wheel: scaled, batched for 30 ms, clamped, and never scrolling the page', async () => {
  const cases = [
    [[{ deltaY: 100, deltaMode: 0 }], ['wheel -200']],
    [[{ deltaY: -3, deltaMode: 1 }], ['wheel 240']],
    [[{ deltaY: 1, deltaMode: 2 }], ['wheel -1200']],
    [[{ deltaX: 50, deltaMode: 0 }], ['hwheel 100']],
    [[{ deltaY: 30, deltaMode: 0 }, { deltaY: 30, deltaX: -10, deltaMode: 0 }], ['wheel -120', 'hwheel -20']],
    [[{ deltaY: 0.2, deltaMode: 0 }], []],
  ];
  for (const [events, want] of cases) {
    const { page, remote } = await session({ rect: FIT });
    for (const e of events) {
      const ev = page.wrap.fire('wheel', { deltaX: 0, deltaY: 0, clientX: 480, clientY: 316, ...e });
      assert.equal(ev.defaultPrevented, true);
    }
    page.clock.tick(29);
    await remote.drain();
    assert.deepEqual(remote.inputs(), [], 'not before 30 ms');
    page.clock.tick(1);
    await remote.drain();
    assert.deepEqual(remote.inputs().map((m) => `${m.action} ${m.delta}`), want, JSON.stringify(events));
    for (const m of remote.inputs()) assert.deepEqual([m.x, m.y], [960, 540]);
  }
  const idle = loadEngine();
  idle.loaded();
  assert.equal(idle.wrap.fire('wheel', { deltaY: 5, deltaMode: 0 }).defaultPrevented, true);
});

test('Control+A, a held arrow, a held Shift, Shift with text', async () => {
  const { page, remote } = await session();
  press(page, 'ControlLeft', 'Control', { ctrlKey: true });
  assert.equal(press(page, 'KeyA', 'a', { ctrlKey: true }).defaultPrevented, true);
  release(page, 'KeyA', 'a', { ctrlKey: true });
  release(page, 'ControlLeft', 'Control');
  press(page, 'ArrowDown', 'ArrowDown');
  press(page, 'ArrowDown', 'ArrowDown', { repeat: true });
  press(page, 'ArrowDown', 'ArrowDown', { repeat: true });
  release(page, 'ArrowDown', 'ArrowDown');
  press(page, 'ShiftLeft', 'Shift', { shiftKey: true });
  press(page, 'ShiftLeft', 'Shift', { shiftKey: true, repeat: true });
  const typed = press(page, 'KeyB', 'B', { shiftKey: true });
  assert.equal(typed.defaultPrevented, false, 'a printable key goes into the sink');
  page.kbd.value = 'B';
  page.kbd.fire('input', { isComposing: false });
  release(page, 'KeyB', 'B', { shiftKey: true });
  release(page, 'ShiftLeft', 'Shift');
  await remote.drain();
  assert.deepEqual(keys(remote), [
    'keydown ControlLeft',
    'keydown KeyA',
    'keyup KeyA',
    'keyup ControlLeft',
    'keydown ArrowDown',
    'keydown ArrowDown',
    'keydown ArrowDown',
    'keyup ArrowDown',
    'keydown ShiftLeft',
    'text B',
    'keyup ShiftLeft',
  ]);
});

test('modifiers follow the event flags when their own key events went missing', async () => {
  const { page, remote } = await session();
  press(page, 'KeyC', 'c', { ctrlKey: true, altKey: true });
  release(page, 'KeyC', 'c');
  press(page, 'F5', 'F5');
  await remote.drain();
  assert.deepEqual(keys(remote), [
    'keydown AltLeft',
    'keydown ControlLeft',
    'keydown KeyC',
    'keyup KeyC',
    'keyup AltLeft',
    'keyup ControlLeft',
    'keydown F5',
  ]);
});

test('text: chunks of 16 code points; composition and dead keys leave as finished text', async () => {
  const { page, remote } = await session();
  const forty = '😀' + 'abcdefghijklmnopqrstuvwxyz0123456789çã' + '😀';
  assert.equal([...forty].length, 40);
  page.kbd.value = forty;
  page.kbd.fire('input', { isComposing: false });
  assert.equal(page.kbd.value, '');

  // Dead key, then the letter: the field composes the character.
  assert.equal(press(page, 'BracketLeft', 'Dead').defaultPrevented, false);
  page.kbd.value = '´';
  page.kbd.fire('input', { isComposing: true });
  press(page, 'KeyE', 'é', { isComposing: true });
  page.kbd.value = 'é';
  page.kbd.fire('input', { isComposing: true });
  page.kbd.fire('compositionend', {});
  await remote.drain();
  assert.equal(remote.inputs().length, 3, 'nothing during the composition');
  page.clock.tick(0);

  // An input-method key (229) is left to the field.
  press(page, 'KeyN', 'Process', { keyCode: 229 });
  await remote.drain();
  assert.deepEqual(keys(remote), [
    'text 😀abcdefghijklmno',
    'text pqrstuvwxyz01234',
    'text 56789çã😀',
    'text é',
  ]);
});

const META_CASES = {
  windows: [
    ['Meta pressed', [['down', 'MetaLeft', 'Meta', { metaKey: true }]], ['keydown ControlLeft']],
    [
      'Meta + C',
      [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['down', 'KeyC', 'c', { metaKey: true }]],
      ['keydown ControlLeft', 'keydown KeyC', 'keyup KeyC'],
    ],
    [
      'Meta + E',
      [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['down', 'KeyE', 'e', { metaKey: true }], ['up', 'MetaLeft', 'Meta']],
      ['keydown ControlLeft', 'keyup ControlLeft', 'keydown MetaLeft', 'keydown KeyE', 'keyup KeyE', 'keyup MetaLeft'],
    ],
    [
      'Meta released with a key held',
      [['down', 'ArrowUp', 'ArrowUp'], ['down', 'MetaLeft', 'Meta', { metaKey: true }], ['wait', 1000], ['up', 'MetaLeft', 'Meta']],
      ['keydown ArrowUp', 'keydown ControlLeft', 'keyup ArrowUp', 'keyup ControlLeft'],
    ],
    [
      'Meta tapped alone',
      [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['up', 'MetaLeft', 'Meta']],
      ['keydown ControlLeft', 'keyup ControlLeft', 'keydown MetaLeft', 'keyup MetaLeft'],
    ],
    [
      'Meta held 1 s alone',
      [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['wait', 1000], ['up', 'MetaLeft', 'Meta']],
      ['keydown ControlLeft', 'keyup ControlLeft'],
    ],
    [
      'Meta tapped without focus',
      [['focus', false], ['down', 'MetaLeft', 'Meta', { metaKey: true }], ['up', 'MetaLeft', 'Meta']],
      ['keydown ControlLeft', 'keyup ControlLeft'],
    ],
    [
      'Meta pressed, window refocused, Meta released',
      [['down', 'MetaRight', 'Meta', { metaKey: true }], ['window', 'focus'], ['up', 'MetaRight', 'Meta']],
      ['keydown ControlLeft', 'keyup ControlLeft'],
    ],
  ],
  linux: [
    ['Meta pressed', [['down', 'MetaLeft', 'Meta', { metaKey: true }]], ['keydown MetaLeft']],
    [
      'Meta + C',
      [['down', 'MetaRight', 'Meta', { metaKey: true }], ['down', 'KeyC', 'c', { metaKey: true }]],
      ['keydown MetaRight', 'keydown KeyC', 'keyup KeyC'],
    ],
    [
      'Meta + E',
      [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['down', 'KeyE', 'e', { metaKey: true }], ['up', 'MetaLeft', 'Meta']],
      ['keydown MetaLeft', 'keydown KeyE', 'keyup KeyE', 'keyup MetaLeft'],
    ],
    [
      'Meta tapped alone',
      [['down', 'MetaLeft', 'Meta', { metaKey: true }], ['up', 'MetaLeft', 'Meta']],
      ['keydown MetaLeft', 'keyup MetaLeft'],
    ],
  ],
};

test('the Meta key on a Windows computer and on another', async () => {
  for (const [platform, cases] of Object.entries(META_CASES)) {
    for (const [name, steps, want] of cases) {
      const { page, remote } = await session({ screen: { platform } });
      for (const [what, a, b, flags] of steps) {
        if (what === 'down') press(page, a, b, flags);
        else if (what === 'up') release(page, a, b, flags);
        else if (what === 'wait') page.clock.tick(a);
        else if (what === 'focus') page.doc.focused = a;
        else if (what === 'window') page.fireWindow(a, {});
      }
      await remote.drain();
      assert.deepEqual(keys(remote), want, `${platform}: ${name}`);
    }
  }
});

test('veskSendCombo: presses in order, releases in reverse, after releasing held keys', async () => {
  const { page, remote } = await session();
  press(page, 'AltLeft', 'Alt', { altKey: true });
  page.ctx.veskSendCombo(['ControlLeft', 'ShiftLeft', 'Escape']);
  page.ctx.veskSendCombo('ControlLeft');
  release(page, 'AltLeft', 'Alt');
  await remote.drain();
  assert.deepEqual(keys(remote), [
    'keydown AltLeft',
    'keyup AltLeft',
    'keydown ControlLeft',
    'keydown ShiftLeft',
    'keydown Escape',
    'keyup Escape',
    'keyup ShiftLeft',
    'keyup ControlLeft',
  ]);
  assert.equal(page.doc.activeElement, page.kbd);
});

test('losing the focus releases held keys', async () => {
  for (const lose of [(page) => page.kbd.fire('blur', {}), (page) => page.fireWindow('blur', {})]) {
    const { page, remote } = await session();
    press(page, 'ControlLeft', 'Control', { ctrlKey: true });
    lose(page);
    release(page, 'ControlLeft', 'Control');
    await remote.drain();
    assert.deepEqual(keys(remote), ['keydown ControlLeft', 'keyup ControlLeft']);
  }
});

test('keys and text before the session opens send nothing and leave the default', async () => {
  const page = loadEngine();
  page.loaded();
  page.ctx.veskStart(RECORD());
  assert.equal(press(page, 'KeyA', 'a', { ctrlKey: true }).defaultPrevented, false);
  page.kbd.value = 'abc';
  page.kbd.fire('input', { isComposing: false });
  assert.equal(page.kbd.value, '', 'typed text is discarded');
});

test('veskSetFit switches the body class and focuses the sink', async () => {
  const { page } = await session();
  page.doc.activeElement = null;
  page.ctx.veskSetFit(false);
  assert.ok(page.doc.body.classList.contains('actual'));
  assert.equal(page.doc.activeElement, page.kbd);
  page.ctx.veskSetFit(true);
  assert.ok(!page.doc.body.classList.contains('actual'));
});

test('outgoing messages carry their fields in the fixed order', async () => {
  const { page, remote } = await session({ rect: FIT });
  page.img.fire('mousedown', { clientX: 0, clientY: 46, button: 0 });
  page.wrap.fire('wheel', { deltaX: 0, deltaY: 100, deltaMode: 0, clientX: 0, clientY: 46 });
  page.clock.tick(30);
  press(page, 'F4', 'F4');
  page.kbd.value = 'ok';
  page.kbd.fire('input', { isComposing: false });
  await remote.drain();
  assert.deepEqual(remote.sealed().map((m) => m.text), [
    '{"type":"input","action":"down","x":0,"y":0,"key":"left"}',
    '{"type":"input","action":"wheel","x":0,"y":0,"delta":-200}',
    '{"type":"input","action":"keydown","key":"F4"}',
    '{"type":"input","action":"text","text":"ok"}',
  ]);
  await remote.deliver(KIND_FRAME, jpeg(1920, 1080, 9));
  page.img.fire('load');
  await remote.drain();
  assert.equal(remote.sealed().at(-1).text, '{"type":"ack"}');
});

const KIND_FRAME = 2;
