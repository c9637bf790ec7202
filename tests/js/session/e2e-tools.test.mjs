// Session tools end to end: clipboard both ways through the system clipboard of the page,
// chat both ways, the monitor selector with two monitors of different sizes, the keys menu
// and the fit toggle, against the real executable and the development cloud.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, connect, waitLive } from '../lib/stack.mjs';
import { shownScreen, waitScreen } from '../lib/screen.mjs';

const skip = missing;
let stack;
let mute; // a computer without chat
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  if (skip) return;
  stack = await startStack();
  await stack.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.host.origin });
  mute = (
    await stack.cloud.control({
      cmd: 'addMachine',
      computer: { id: '975310864202', name: 'SEM-CHAT', org: stack.cloud.computer.org, caps: ['file', 'clipboard', 'download', 'monitors'] },
    })
  ).computer;
});
after(async () => {
  await stack?.stop();
});

async function live(id = stack.cloud.computer.id) {
  const win = await connect(stack, { id });
  await win.setViewportSize({ width: 1280, height: 820 });
  await waitLive(win);
  await win.bringToFront();
  // Text on the clipboard when the session went live stays here: the window reads it once with
  // the focus, and only text copied after that goes to the computer.
  await win.evaluate(() => {
    window.__reads = 0;
    const read = navigator.clipboard.readText.bind(navigator.clipboard);
    navigator.clipboard.readText = () => read().finally(() => window.__reads++);
  });
  await win.waitForFunction(() => window.__reads > 0);
  return win;
}

async function closeWin(win, id = stack.cloud.computer.id) {
  await win.close();
  await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);
}

const nextLog = async (id = stack.cloud.computer.id) => (await stack.cloud.control({ cmd: 'received', machine: id })).next;
// The channel messages of `type` that the computer received since `since`.
const got = async (type, since, id = stack.cloud.computer.id) =>
  (await stack.cloud.control({ cmd: 'received', machine: id, since })).items.filter((i) => i.msg?.type === type).map((i) => i.msg);

test('clipboard both ways, once per change, never bounced back', { skip, timeout: 60000 }, async () => {
  const win = await live();
  try {
    let since = await nextLog();
    const copied = 'Senha do Wi-Fi: ç@fé 2026';
    await win.evaluate((t) => navigator.clipboard.writeText(t), copied);
    const t0 = Date.now();
    await stack.cloud.waitFor({ cmd: 'received' }, (r) => r.clipboard === copied);
    const took = Date.now() - t0;
    assert.ok(took < 3000, `reached the computer after ${took} ms`);
    await sleep(2500);
    assert.deepEqual((await got('clipboard', since)).map((m) => m.text), [copied], 'sent once');

    // Text set on the computer lands on the page's clipboard and does not come back.
    since = await nextLog();
    const remote = 'Copiado no computador remoto';
    await stack.cloud.control({ cmd: 'clipboard', text: remote });
    await win.waitForFunction((t) => navigator.clipboard.readText().then((x) => x === t), remote, { polling: 100, timeout: 5000 });
    await sleep(2500);
    assert.deepEqual(await got('clipboard', since), [], 'the remote text is not sent back');

    // The largest text the channel takes, and one code unit more.
    since = await nextLog();
    const [fits, over] = await win.evaluate(() => [veskSetClipboard('z'.repeat(262144)), veskSetClipboard('z'.repeat(262145))]);
    assert.deepEqual([fits, over], [true, false]);
    await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.some((i) => i.msg?.type === 'clipboard'));
    assert.deepEqual((await got('clipboard', since)).map((m) => m.text.length), [262144]);
  } finally {
    await closeWin(win);
  }
});

test('chat both ways: own on the right, remote on the left without taking the focus', { skip, timeout: 60000 }, async () => {
  const win = await live();
  try {
    const since = await nextLog();
    await win.click('#chat-btn');
    await win.fill('#c-input', '   Bom dia! Vou acessar agora.   ');
    await win.press('#c-input', 'Enter');
    assert.equal(await win.inputValue('#c-input'), '');
    assert.equal(await win.evaluate(() => veskChat('y'.repeat(2001))), true);
    await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.filter((i) => i.msg?.type === 'chat').length === 2);
    assert.deepEqual((await got('chat', since)).map((m) => m.text), ['Bom dia! Vou acessar agora.', 'y'.repeat(2000)]);

    await win.click('#c-close');
    assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd');
    await stack.cloud.control({ cmd: 'chat', text: 'Pode entrar, estou aguardando <b>aqui</b>.' });
    await win.waitForSelector('#chat:not([hidden])');
    assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd', 'the keyboard stays on the remote screen');
    const shown = await win.$$eval('#c-list .cmsg', (els) =>
      els.map((e) => ({ mine: e.classList.contains('mine'), text: e.textContent, side: getComputedStyle(e).alignSelf })),
    );
    assert.deepEqual(shown, [
      { mine: true, text: 'Bom dia! Vou acessar agora.', side: 'flex-end' },
      { mine: false, text: 'Pode entrar, estou aguardando <b>aqui</b>.', side: 'flex-start' },
    ]);
  } finally {
    await closeWin(win);
  }

  const quiet = await live(mute.id);
  try {
    assert.equal(await quiet.isDisabled('#chat-btn'), true);
    assert.equal(await quiet.evaluate(() => veskChat('olá')), false, 'refused without the chat capability');
  } finally {
    await closeWin(quiet, mute.id);
  }
});

test('monitors: choosing the second captures it, and the pointer maps to its size', { skip, timeout: 60000 }, async () => {
  const win = await live();
  try {
    assert.equal(await win.isHidden('#monitor'), false);
    assert.deepEqual(await win.locator('#monitor option').allTextContents(), ['Monitor 1 ★', 'Monitor 2']);
    await win.evaluate(() => (document.querySelector('#monitor option').dataset.mark = 'kept'));
    // The first monitor as video, then the second, as video at its own size.
    await waitScreen(win, { video: true, width: 1280, height: 720 });
    await win.selectOption('#monitor', '1');
    await win.waitForFunction(() => document.getElementById('t-sub').textContent.includes('1024 × 768'));
    await waitScreen(win, { video: true, width: 1024, height: 768 });
    assert.equal(await win.inputValue('#monitor'), '1');

    const since = await nextLog();
    const { rect: r } = await shownScreen(win);
    assert.ok(Math.abs(r.width / r.height - 4 / 3) < 0.01, 'shown at the second monitor\'s shape: ' + JSON.stringify(r));
    await win.mouse.move(Math.ceil(r.right) - 1, Math.ceil(r.bottom) - 1);
    await win.mouse.down();
    await win.mouse.up();
    await stack.cloud.waitFor({ cmd: 'received', since }, (x) => x.items.some((i) => i.msg?.action === 'down'));
    const down = (await got('input', since)).find((m) => m.action === 'down');
    assert.deepEqual([down.x, down.y], [1023, 767]);

    // The computer switching back by itself: same count, options kept, selection follows.
    await stack.cloud.control({ cmd: 'monitor', monitor: 0 });
    await win.waitForFunction(() => document.getElementById('monitor').value === '0');
    assert.equal(await win.evaluate(() => document.querySelector('#monitor option').dataset.mark), 'kept');

    // Chosen with the keyboard, the selector gives the keys back to the remote screen: the
    // next arrow goes to the computer and does not switch monitors again.
    await win.focus('#monitor');
    await win.keyboard.press('ArrowDown');
    await win.waitForFunction(() => document.getElementById('t-sub').textContent.includes('1024 × 768'));
    assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd');
    const before = await nextLog();
    await win.keyboard.press('ArrowUp');
    await stack.cloud.waitFor({ cmd: 'received', since: before }, (x) => x.items.some((i) => i.msg?.key === 'ArrowUp'));
    assert.equal(await win.inputValue('#monitor'), '1');
  } finally {
    await closeWin(win);
  }
});

test('every entry of the keys menu arrives as its key sequence; a click elsewhere sends nothing', { skip, timeout: 60000 }, async () => {
  const win = await live();
  try {
    const combos = [
      ['MetaLeft'],
      ['MetaLeft', 'KeyR'],
      ['MetaLeft', 'KeyE'],
      ['MetaLeft', 'KeyD'],
      ['MetaLeft', 'KeyL'],
      ['AltLeft', 'Tab'],
      ['AltLeft', 'F4'],
      ['ControlLeft', 'ShiftLeft', 'Escape'],
      ['PrintScreen'],
    ];
    for (let i = 0; i < combos.length; i++) {
      const since = await nextLog();
      await win.click('#keys-btn');
      await win.click(`#keys button >> nth=${i}`);
      assert.equal(await win.isHidden('#keys'), true);
      const codes = combos[i];
      const expected = [...codes.map((c) => `keydown ${c}`), ...[...codes].reverse().map((c) => `keyup ${c}`)];
      // Clicks on the bar also release the remote pointer button: only keys count here.
      const isKey = (m) => m.action === 'keydown' || m.action === 'keyup';
      await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.filter((x) => x.msg?.type === 'input' && isKey(x.msg)).length >= expected.length);
      await sleep(100);
      const keys = (await got('input', since)).filter(isKey).map((m) => `${m.action} ${m.key}`);
      assert.deepEqual(keys, expected, codes.join('+'));
    }
    const since = await nextLog();
    await win.click('#keys-btn');
    await win.click('#t-name');
    assert.equal(await win.isHidden('#keys'), true);
    await sleep(300);
    assert.deepEqual((await got('input', since)).filter((m) => m.action !== 'up'), [], 'no key sent');

    // The fit toggle, twice.
    const mode = () => win.evaluate(() => [document.getElementById('fit').textContent, document.body.classList.contains('actual')]);
    await win.click('#fit');
    assert.deepEqual(await mode(), ['Ajustar à janela', true]);
    await win.click('#fit');
    assert.deepEqual(await mode(), ['Tamanho real', false]);
  } finally {
    await closeWin(win);
  }
});
