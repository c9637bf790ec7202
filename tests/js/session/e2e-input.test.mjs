// Mouse, wheel and keyboard in a live session window, read back from the simulated remote
// computer exactly as it received them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, connect, waitLive } from '../lib/stack.mjs';
import { SHOWN, shownScreen, waitScreen } from '../lib/screen.mjs';

const skip = missing;
let stack;
let linux; // a second simulated computer that is not a Windows computer

before(async () => {
  if (skip) return;
  stack = await startStack();
  const added = await stack.cloud.control({
    cmd: 'addMachine',
    computer: { id: '246813579024', name: 'LINUX-BOX', platform: 'linux', org: stack.cloud.computer.org },
  });
  linux = added.computer;
});
after(async () => {
  await stack?.stop();
});

// A live session window for the computer `id`, showing its screen as video, and a reader of
// the input it receives.
async function live(id = stack.cloud.computer.id, viewport = { width: 1000, height: 600 }) {
  const win = await connect(stack, { id });
  await win.setViewportSize(viewport);
  await waitLive(win);
  await waitScreen(win, { video: true, width: 1280, height: 720 });
  await win.bringToFront();
  let since = (await stack.cloud.control({ cmd: 'received', machine: id })).next;
  const inputs = async (n, keep) => {
    const pick = (items) => items.filter((i) => i.msg?.type === 'input' && keep(i.msg)).map((i) => i.msg);
    const r = await stack.cloud.waitFor({ cmd: 'received', machine: id, since }, (x) => pick(x.items).length >= n);
    return pick(r.items);
  };
  // The input received from now on (only what `keep` accepts), once `n` messages have
  // arrived and a moment after, to see that nothing more follows.
  const take = async (n, keep = () => true) => {
    const got = await inputs(n, keep);
    await new Promise((r) => setTimeout(r, 150));
    const all = await inputs(n, keep);
    since = (await stack.cloud.control({ cmd: 'received', machine: id })).next;
    assert.deepEqual(all, got, 'nothing more arrives');
    return all;
  };
  const keys = async (n) =>
    (await take(n)).map((m) => (m.action === 'text' ? `text ${m.text}` : `${m.action} ${m.key}`));
  return {
    win,
    take,
    keys,
    async close() {
      await win.close();
      await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);
    },
  };
}

const imageRect = async (win) => (await shownScreen(win)).rect;

test('clicks at the image edges give width − 1 and height − 1, fitted and at actual size', { skip }, async () => {
  const s = await live();
  try {
    const { win } = s;
    // Fitted: the 1280 x 720 screen is shown scaled down in the 1000 x 554 area.
    let r = await imageRect(win);
    assert.ok(r.width < 1280 && Math.abs(r.width / r.height - 16 / 9) < 0.01, JSON.stringify(r));
    const corner = async (x, y) => {
      await win.mouse.move(x, y);
      await win.mouse.down();
      await win.mouse.up();
    };
    await corner(Math.ceil(r.right) - 1, Math.ceil(r.bottom) - 1);
    await corner(Math.floor(r.left) + 1, Math.floor(r.top) + 1);
    const clicks = (m) => m.action !== 'move';
    let got = await s.take(4, clicks);
    assert.deepEqual(got, [
      { type: 'input', action: 'down', x: 1279, y: 719, key: 'left' },
      { type: 'input', action: 'up', x: 1279, y: 719, key: 'left' },
      { type: 'input', action: 'down', x: 1, y: 1, key: 'left' },
      { type: 'input', action: 'up', x: 1, y: 1, key: 'left' },
    ]);

    // Actual size, scrolled to the far corner.
    await win.evaluate(() => window.veskSetFit(false));
    await win.evaluate(() => {
      const w = document.getElementById('screen-wrap');
      w.scrollLeft = w.scrollWidth;
      w.scrollTop = w.scrollHeight;
    });
    r = await imageRect(win);
    assert.equal(r.width, 1280);
    const area = await win.evaluate(() => {
      const w = document.getElementById('screen-wrap');
      const b = w.getBoundingClientRect();
      return { right: b.left + w.clientWidth, bottom: b.top + w.clientHeight };
    });
    await corner(area.right - 1, area.bottom - 1);
    got = await s.take(2, clicks);
    assert.deepEqual(got, [
      { type: 'input', action: 'down', x: 1279, y: 719, key: 'left' },
      { type: 'input', action: 'up', x: 1279, y: 719, key: 'left' },
    ]);
    // A release outside the image is clamped to the capture.
    await win.mouse.move(area.right - 1, area.bottom - 1);
    await win.mouse.down();
    await win.mouse.move(area.right + 5, 20);
    await win.mouse.up();
    got = await s.take(2, clicks);
    const y = Math.min(719, Math.max(0, Math.round(20 - r.top)));
    assert.deepEqual(got.at(-1), { type: 'input', action: 'up', x: 1279, y, key: 'left' });
    await win.evaluate(() => window.veskSetFit(true));
    assert.equal(await win.evaluate(() => document.body.className), '');
  } finally {
    await s.close();
  }
});

test('a move within 22 ms of a down is dropped; wheel in pixels, lines and pages', { skip }, async () => {
  const s = await live();
  try {
    const { win } = s;
    const r = await imageRect(win);
    const at = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    await win.evaluate(async ({ x, y, shown }) => {
      const img = document.querySelector(shown);
      const fire = (type, dx = 0) =>
        img.dispatchEvent(new MouseEvent(type, { clientX: x + dx, clientY: y, bubbles: true, cancelable: true, button: 0 }));
      fire('mousedown');
      fire('mousemove', 1); // at once: dropped
      await new Promise((done) => setTimeout(done, 40));
      fire('mousemove', 2); // later: sent
      fire('mouseup');
    }, { ...at, shown: SHOWN });
    const moved = await s.take(3);
    assert.deepEqual(moved.map((m) => m.action), ['down', 'move', 'up']);
    assert.equal(moved[1].x - moved[0].x, Math.round((2 * 1280) / r.width));

    await win.mouse.move(at.x, at.y);
    await s.take(1);
    await win.mouse.wheel(0, 100); // a notch of 100 pixels downwards
    assert.deepEqual((await s.take(1)).map((m) => [m.action, m.delta]), [['wheel', -200]]);
    await win.mouse.wheel(50, 0);
    assert.deepEqual((await s.take(1)).map((m) => [m.action, m.delta]), [['hwheel', 100]]);
    for (const [deltaY, deltaMode, want] of [
      [-3, WheelEvent_LINE, 240],
      [1, WheelEvent_PAGE, -1200],
    ]) {
      await win.evaluate(
        ({ x, y, deltaY, deltaMode, shown }) =>
          document
            .querySelector(shown)
            .dispatchEvent(new WheelEvent('wheel', { clientX: x, clientY: y, deltaY, deltaMode, bubbles: true, cancelable: true })),
        { ...at, deltaY, deltaMode, shown: SHOWN },
      );
      const [m] = await s.take(1);
      assert.deepEqual([m.action, m.delta], ['wheel', want]);
      assert.ok(Math.abs(m.x - 640) <= 1 && Math.abs(m.y - 360) <= 1, JSON.stringify(m));
    }
  } finally {
    await s.close();
  }
});

const WheelEvent_LINE = 1;
const WheelEvent_PAGE = 2;

test('keyboard: Control+A, Shift with text, a held arrow, 40 code points, a dead key', { skip }, async () => {
  const s = await live();
  try {
    const { win } = s;
    await win.keyboard.press('Control+A');
    assert.deepEqual(await s.keys(4), ['keydown ControlLeft', 'keydown KeyA', 'keyup KeyA', 'keyup ControlLeft']);
    await win.keyboard.down('Shift');
    await win.keyboard.press('KeyB');
    await win.keyboard.up('Shift');
    assert.deepEqual(await s.keys(3), ['keydown ShiftLeft', 'text B', 'keyup ShiftLeft']);
    await win.keyboard.down('ArrowLeft');
    await win.keyboard.down('ArrowLeft');
    await win.keyboard.down('ArrowLeft');
    await win.keyboard.up('ArrowLeft');
    assert.deepEqual(await s.keys(4), ['keydown ArrowLeft', 'keydown ArrowLeft', 'keydown ArrowLeft', 'keyup ArrowLeft']);

    const forty = 'Olá, 😀 técnico! ' + 'x'.repeat(24);
    assert.equal([...forty].length, 40);
    await win.keyboard.insertText(forty);
    const chunks = (await s.take(3)).map((m) => [...m.text].length);
    assert.deepEqual(chunks, [16, 16, 8]);

    // A dead key, then the input method composes the letter: one finished character.
    const cdp = await stack.context.newCDPSession(win);
    await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Dead', code: 'BracketLeft', windowsVirtualKeyCode: 219 });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Dead', code: 'BracketLeft', windowsVirtualKeyCode: 219 });
    await cdp.send('Input.imeSetComposition', { text: '´', selectionStart: 1, selectionEnd: 1 });
    await cdp.send('Input.insertText', { text: 'é' });
    assert.deepEqual(await s.keys(1), ['text é']);
  } finally {
    await s.close();
  }
});

const META = {
  windows: [
    [['down Meta', 'up Meta'], ['keydown ControlLeft', 'keyup ControlLeft', 'keydown MetaLeft', 'keyup MetaLeft']],
    [['down Meta', 'press KeyC', 'up Meta'], ['keydown ControlLeft', 'keydown KeyC', 'keyup KeyC', 'keyup ControlLeft']],
    [
      ['down Meta', 'press KeyE', 'up Meta'],
      ['keydown ControlLeft', 'keyup ControlLeft', 'keydown MetaLeft', 'keydown KeyE', 'keyup KeyE', 'keyup MetaLeft'],
    ],
  ],
  linux: [
    [['down Meta', 'up Meta'], ['keydown MetaLeft', 'keyup MetaLeft']],
    [['down Meta', 'press KeyC', 'up Meta'], ['keydown MetaLeft', 'keydown KeyC', 'keyup KeyC', 'keyup MetaLeft']],
    [['down Meta', 'press KeyE', 'up Meta'], ['keydown MetaLeft', 'keydown KeyE', 'keyup KeyE', 'keyup MetaLeft']],
  ],
};

test('the Meta key on a Windows computer and on another', { skip }, async () => {
  for (const [platform, cases] of Object.entries(META)) {
    const s = await live(platform === 'windows' ? stack.cloud.computer.id : linux.id);
    try {
      for (const [steps, want] of cases) {
        for (const step of steps) {
          const [what, key] = step.split(' ');
          await s.win.keyboard[what](key);
        }
        assert.deepEqual(await s.keys(want.length), want, `${platform}: ${steps.join(', ')}`);
      }
    } finally {
      await s.close();
    }
  }
});

test('veskSendCombo order, and focus loss releasing Control', { skip }, async () => {
  const s = await live();
  try {
    const { win } = s;
    await win.evaluate(() => window.veskSendCombo(['ControlLeft', 'ShiftLeft', 'Escape']));
    assert.deepEqual(await s.keys(6), [
      'keydown ControlLeft',
      'keydown ShiftLeft',
      'keydown Escape',
      'keyup Escape',
      'keyup ShiftLeft',
      'keyup ControlLeft',
    ]);
    await win.keyboard.down('Control');
    await win.evaluate(() => document.getElementById('kbd').blur());
    await win.keyboard.up('Control');
    assert.deepEqual(await s.keys(2), ['keydown ControlLeft', 'keyup ControlLeft']);
    // A key still held when the window ends the session is released on the remote computer.
    await win.evaluate(() => document.getElementById('kbd').focus());
    await win.keyboard.down('ArrowUp');
    await win.evaluate(() => window.veskStop());
    assert.deepEqual(await s.keys(2), ['keydown ArrowUp', 'keyup ArrowUp']);
  } finally {
    await s.close();
  }
});
