// The desktop agent end to end on a real X server (Xvfb): the console executable, the
// development cloud's relay and headless Chromium on one side; talvora-agent capturing,
// clicking and typing through XTest, the CLIPBOARD selection and a real home folder on the
// other, with the xprobe client reporting what arrived as X events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { missing as stackMissing, startStack, connect, waitLive } from '../lib/stack.mjs';
import { missing as desktopMissing, startXvfb, startProbe, startAgent, startRegisteredAgent, readClipboard, writeClipboard } from '../lib/desktop.mjs';
import { SHOWN, shownScreen, waitScreen } from '../lib/screen.mjs';

const skip = desktopMissing || stackMissing;
const ID = '531086420975';
const PASSWORD = '40721596';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let x;
let probe;
let stack;
let agent;
let home;
let win;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-home-'));
  fs.mkdirSync(path.join(home, 'Documents'));
  x = await startXvfb({ width: 1920, height: 1080 });
  probe = await startProbe(x);
  stack = await startStack();
  agent = await startRegisteredAgent(x, stack.cloud, { id: ID, name: 'MESA-LINUX', password: PASSWORD, home, args: ['--permission', 'approve'] });
  win = await connect(stack, { id: ID, password: PASSWORD });
  await win.setViewportSize({ width: 1000, height: 640 });
  await waitLive(win, 20000);
  await win.bringToFront();
});

after(async () => {
  await stack?.stop();
  await agent?.stop();
  await probe?.stop();
  await x?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const eventsOf = (type) => win.evaluate((t) => window.__events.filter((e) => e.type === t), type);

async function waitEvent(type, pred, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const list = await eventsOf(type);
    const hit = list.find(pred);
    if (hit) return hit;
    if (Date.now() > end) throw new Error(`no ${type} event as expected; got ${JSON.stringify(list.slice(-4))}`);
    await sleep(40);
  }
}

const imageRect = async () => (await shownScreen(win)).rect;

// The colour of capture pixel (px, py) in the picture the page shows now, image or video.
const pixel = (px, py, on = win) =>
  on.evaluate(([px, py, shown]) => {
    const el = document.querySelector(shown);
    if (!el) return { size: [0, 0], rgb: null };
    const video = el.tagName === 'VIDEO';
    const size = video ? [el.videoWidth, el.videoHeight] : [el.naturalWidth, el.naturalHeight];
    if (!size[0] || !size[1]) return { size, rgb: null };
    const c = document.createElement('canvas');
    [c.width, c.height] = size;
    const g = c.getContext('2d');
    g.drawImage(el, 0, 0);
    return { size, video, rgb: [...g.getImageData(px, py, 1, 1).data.slice(0, 3)] };
  }, [px, py, SHOWN]);

// Waits until the shown picture (of window `on`) has colour `rgb` (tolerant of JPEG and video
// loss) at (px, py).
async function waitColour(px, py, rgb, { timeout = 10000, on = win } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await pixel(px, py, on);
    if (last.rgb?.every((v, i) => Math.abs(v - rgb[i]) <= 24)) return last;
    if (Date.now() > end) throw new Error(`pixel ${px},${py} is ${JSON.stringify(last)}, not ${rgb}`);
    await sleep(50);
  }
}

// A click on the image's bottom-right pixel: at actual size, scrolled to the far corner, one
// page pixel is one capture pixel.
async function clickCorner() {
  await win.evaluate(() => window.veskSetFit(false));
  const area = await win.evaluate((shown) => {
    const w = document.getElementById('screen-wrap');
    w.scrollLeft = w.scrollWidth;
    w.scrollTop = w.scrollHeight;
    const b = w.getBoundingClientRect();
    const img = document.querySelector(shown).getBoundingClientRect();
    return { right: Math.min(b.left + w.clientWidth, img.right), bottom: Math.min(b.top + w.clientHeight, img.bottom) };
  }, SHOWN);
  await win.mouse.move(area.right - 1, area.bottom - 1);
  await win.mouse.down();
  await win.mouse.up();
  await win.evaluate(() => window.veskSetFit(true));
}

const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

test('the picture in the page shows what the X server shows, at its size, as video', { skip, timeout: 60000 }, async () => {
  const screen = await waitEvent('screen', () => true);
  // The agent offers video and the page decodes it: the video element shows the screen.
  await waitScreen(win, { video: true, width: 1920, height: 1080 });
  assert.deepEqual(screen, { type: 'screen', width: 1920, height: 1080, platform: 'linux', monitors: 1, monitor: 0 });
  assert.deepEqual(await eventsOf('caps'), [{ type: 'caps', file: true, clipboard: true, download: true, monitors: true, chat: true }]);
  const cases = [
    [[100, 100, 300, 200], [230, 30, 30]],
    [[1500, 800, 420, 280], [20, 170, 240]],
    [[900, 500, 120, 80], [250, 250, 40]],
  ];
  for (const [rect, rgb] of cases) await probe.fill(...rect, hex(rgb));
  for (const [[rx, ry, rw, rh], rgb] of cases) {
    const got = await waitColour(rx + Math.floor(rw / 2), ry + Math.floor(rh / 2), rgb);
    assert.deepEqual([got.size, got.video], [[1920, 1080], true]);
  }
  // The bottom-right rectangle reaches the last pixel.
  await waitColour(1919, 1079, [20, 170, 240]);
});

test('pointer: the image edge is the last pixel; buttons and both wheels arrive as X events', { skip, timeout: 60000 }, async () => {
  const from = probe.mark();
  await clickCorner();
  const press = await probe.waitEvent((e) => e.ev === 'press', 10000, from);
  assert.deepEqual(press, { ev: 'press', button: 1, x: 1919, y: 1079 });
  assert.deepEqual(await probe.waitEvent((e) => e.ev === 'release', 10000, from), { ev: 'release', button: 1, x: 1919, y: 1079 });

  const r = await imageRect();
  const mid = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  const at = probe.mark();
  await win.mouse.move(mid.x, mid.y);
  await sleep(60);
  await win.mouse.down({ button: 'right' });
  await win.mouse.up({ button: 'right' });
  const right = await probe.waitEvent((e) => e.ev === 'press' && e.button === 3, 10000, at);
  // The capture position of the middle of the fitted image, within rounding.
  assert.ok(Math.abs(right.x - 960) <= 2 && Math.abs(right.y - 540) <= 2, JSON.stringify(right));

  // One notch up (100 pixels = 200 units: two clicks of button 4), then 50 pixels to the right
  // (100 units: one click of button 7).
  const wheelFrom = probe.mark();
  await win.mouse.wheel(0, -100);
  await probe.waitEvent((e) => e.ev === 'release' && e.button === 4, 10000, wheelFrom);
  await win.mouse.wheel(50, 0);
  await probe.waitEvent((e) => e.ev === 'release' && e.button === 7, 10000, wheelFrom);
  await sleep(200);
  const wheel = probe.since(wheelFrom).filter((e) => e.ev === 'press' && e.button >= 4).map((e) => e.button);
  assert.deepEqual(wheel, [4, 4, 7]);
});

test('keys: Control+A, a dead-key accent and text the keymap lacks arrive as typed', { skip, timeout: 60000 }, async () => {
  const keys = (from) => probe.since(from).filter((e) => e.ev === 'key');
  let from = probe.mark();
  await win.keyboard.press('Control+A');
  await probe.waitEvent((e) => e.ev === 'keyup' && e.keysym === 'Control_L', 10000, from);
  const ctrlA = keys(from);
  assert.deepEqual(ctrlA.map((e) => e.keysym), ['Control_L', 'a']);
  assert.ok(ctrlA[1].state & 4, 'Control is down when A is pressed');

  // A dead key, then the composed letter: the finished character reaches X.
  from = probe.mark();
  const cdp = await stack.context.newCDPSession(win);
  await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Dead', code: 'BracketLeft', windowsVirtualKeyCode: 219 });
  await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Dead', code: 'BracketLeft', windowsVirtualKeyCode: 219 });
  await cdp.send('Input.imeSetComposition', { text: '´', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.insertText', { text: 'é' });
  const accent = await probe.waitEvent((e) => e.ev === 'key', 10000, from);
  assert.equal(accent.keysym, 'eacute');
  assert.equal(accent.text, 'é');

  // Characters of the keymap, Shift levels, and characters it lacks (a borrowed key code).
  for (const text of ['olá ñ € 日本', 'Hello, World!', 'ção 😀 Ωmega']) {
    from = probe.mark();
    await win.keyboard.insertText(text);
    const want = [...text].length;
    const end = Date.now() + 10000;
    while (keys(from).length < want && Date.now() < end) await sleep(30);
    assert.equal(keys(from).map((e) => e.text).join(''), text);
  }
});

test('clipboard both ways through the X CLIPBOARD selection', { skip, timeout: 60000 }, async () => {
  const toDesktop = 'do técnico → área de transferência ✓ 日本';
  assert.equal(await win.evaluate((t) => window.veskSetClipboard(t), toDesktop), true);
  const end = Date.now() + 10000;
  let got = '';
  while (Date.now() < end) {
    got = await readClipboard(x).catch(() => '');
    if (got === toDesktop) break;
    await sleep(100);
  }
  assert.equal(got, toDesktop);

  const fromDesktop = 'copiado na mesa: ação ñ €\nsegunda linha';
  await writeClipboard(x, fromDesktop);
  const ev = await waitEvent('clipboard', (e) => e.text === fromDesktop);
  assert.equal(ev.text, fromDesktop);
});

test('text a desktop program offers only as STRING (Latin-1) arrives as the same characters', { skip, timeout: 60000 }, async () => {
  await writeClipboard(x, Buffer.from('caf\xe9 \xa3 ol\xe1', 'latin1'), 'STRING');
  await waitEvent('clipboard', (e) => e.text === 'café £ olá');
  // The session goes on.
  const fromDesktop = 'depois: ação';
  await writeClipboard(x, fromDesktop);
  await waitEvent('clipboard', (e) => e.text === fromDesktop);
});

test('files: uploads with numbered names, a real folder listed, a download byte for byte', { skip, timeout: 120000 }, async () => {
  const uploads = path.join(home, 'Downloads', 'Talvora Remote');
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  const sent = [crypto.randomBytes(700 * 1024), Buffer.from('segunda versão\n')];
  for (const [i, buffer] of sent.entries()) {
    await win.evaluate(() => (window.__events = window.__events.filter((e) => e.type !== 'file')));
    await win.setInputFiles('#file', { name: 'relatório.txt', mimeType: 'text/plain', buffer });
    const done = await waitEvent('file', (e) => e.state === 'done' || e.state === 'failed', 30000);
    const stored = i === 0 ? 'relatório.txt' : 'relatório (1).txt';
    assert.deepEqual(done, { type: 'file', state: 'done', name: stored, size: buffer.length, sent: buffer.length, folder: uploads });
    assert.equal(sha(fs.readFileSync(path.join(uploads, stored))), sha(buffer));
  }

  const docs = path.join(home, 'Documents');
  fs.mkdirSync(path.join(docs, 'Projetos'), { recursive: true });
  const data = crypto.randomBytes(3 * 1024 * 1024 + 77);
  fs.writeFileSync(path.join(docs, 'dados.bin'), data);
  fs.symlinkSync('/etc', path.join(docs, 'etc'));
  const list = await win.evaluate((p) => window.veskListFiles(p), docs);
  assert.equal(list.path, docs);
  assert.equal(list.parent, home);
  assert.deepEqual(list.entries.map((e) => [e.name, e.dir, e.size]), [['Projetos', true, 0], ['dados.bin', false, data.length]]);
  const places = await win.evaluate(() => window.veskListFiles(''));
  assert.deepEqual(places.entries.map((e) => e.path), [home, docs, path.join(home, 'Downloads'), '/']);
  const escape = await win.evaluate((p) => window.veskListFiles(p).then(() => 'listed', (e) => e.message), path.join(docs, 'etc'));
  assert.equal(escape, 'Pasta não encontrada.');

  const saving = win.waitForEvent('download', { timeout: 60000 });
  assert.equal(await win.evaluate((p) => window.veskDownload(p), path.join(docs, 'dados.bin')), true);
  const dl = await saving;
  assert.equal(dl.suggestedFilename(), 'dados.bin');
  assert.equal(sha(fs.readFileSync(await dl.path())), sha(data));
});

test('a file whose name is not UTF-8 is listed with U+FFFD and downloads from its own bytes', { skip, timeout: 60000 }, async () => {
  const old = path.join(home, 'Antigos');
  fs.mkdirSync(old);
  const data = crypto.randomBytes(300 * 1024);
  fs.writeFileSync(Buffer.concat([Buffer.from(old + '/rel'), Buffer.from([0xf3]), Buffer.from('rio.txt')]), data);
  fs.writeFileSync(path.join(old, 'ok.txt'), 'ok');
  const list = await win.evaluate((p) => window.veskListFiles(p), old);
  assert.deepEqual(list.entries.map((e) => e.name), ['ok.txt', 'rel\ufffdrio.txt']);
  const odd = list.entries[1];
  const saving = win.waitForEvent('download', { timeout: 60000 });
  assert.equal(await win.evaluate((p) => window.veskDownload(p), odd.path), true);
  const dl = await saving;
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  assert.equal(sha(fs.readFileSync(await dl.path())), sha(data));
});

test('two monitors: the agent announces them, captures the chosen one and maps the pointer to it', { skip, timeout: 60000 }, async () => {
  await probe.fill(1280, 0, 640, 1080, hex([40, 200, 90]));
  await probe.monitors([[0, 0, 1280, 1080], [1280, 0, 640, 1080]]);
  await waitEvent('screen', (e) => e.monitors === 2 && e.width === 1280);
  await win.evaluate(() => window.veskSetMonitor(1));
  const second = await waitEvent('screen', (e) => e.monitor === 1);
  assert.deepEqual(second, { type: 'screen', width: 640, height: 1080, platform: 'linux', monitors: 2, monitor: 1 });
  await waitColour(320, 540, [40, 200, 90]);
  await waitScreen(win, { video: true, width: 640, height: 1080 });
  // A patch within the second monitor shows at its own place there, with the monitor's colour
  // on either side: the picture is the monitor's rectangle, not the desktop's corner.
  await probe.fill(1280 + 100, 200, 160, 120, hex([120, 40, 220]));
  await waitColour(180, 260, [120, 40, 220]);
  await waitColour(88, 260, [40, 200, 90]);
  await waitColour(272, 260, [40, 200, 90]);

  const from = probe.mark();
  await clickCorner();
  assert.deepEqual(await probe.waitEvent((e) => e.ev === 'press', 10000, from), { ev: 'press', button: 1, x: 1919, y: 1079 });
  const r = await imageRect();
  await win.mouse.move(Math.floor(r.left) + 1, Math.floor(r.top) + 1);
  await win.mouse.down();
  await win.mouse.up();
  const left = await probe.waitEvent((e) => e.ev === 'press' && e.x < 1919, 10000, from);
  assert.ok(left.x >= 1280 && left.x <= 1283 && left.y <= 3, JSON.stringify(left));

  await win.evaluate(() => window.veskSetMonitor(0));
  assert.deepEqual(await waitEvent('screen', (e) => e.monitor === 0 && e.monitors === 2),
    { type: 'screen', width: 1280, height: 1080, platform: 'linux', monitors: 2, monitor: 0 });
  // Back on the first monitor, as video at its size, with what the first test drew there.
  await waitScreen(win, { video: true, width: 1280, height: 1080 });
  await waitColour(250, 200, [230, 30, 30]);
});

test('chat both ways, and "stop" at the terminal ends the session', { skip, timeout: 60000 }, async () => {
  assert.equal(await win.evaluate(() => window.veskChat('  Olá, vou ajudar.  ')), true);
  await agent.waitLine((l) => l === 'Technician: Olá, vou ajudar.');
  agent.type('Obrigado! ñ');
  assert.deepEqual(await waitEvent('chat', () => true), { type: 'chat', from: 'local', text: 'Obrigado! ñ' });
  agent.type('stop');
  assert.equal((await waitEvent('ended', () => true)).type, 'ended');
  assert.equal(await agent.exited, 0);
});

test('an agent started with --codec jpeg shows the screen as images, and the pointer maps to them', { skip, timeout: 60000 }, async () => {
  const { computer } = await stack.cloud.control({
    cmd: 'addMachine', computer: { id: '975310864202', name: 'MESA-JPEG', agent: false, org: stack.cloud.computer.org },
  });
  const a = await startAgent(x, { relay: stack.cloud.relay, ca: stack.cloud.ca, id: computer.id, token: computer.token, password: PASSWORD, home,
    args: ['--permission', 'approve', '--codec', 'jpeg'] });
  let w;
  try {
    w = await connect(stack, { id: computer.id, password: PASSWORD });
    await w.setViewportSize({ width: 1000, height: 640 });
    await waitLive(w, 20000);
    await w.bringToFront();
    await probe.fill(200, 300, 240, 160, hex([250, 250, 40]));
    await waitScreen(w, { video: false, width: 1280, height: 1080 });
    const got = await waitColour(320, 380, [250, 250, 40], { on: w });
    assert.deepEqual([got.size, got.video], [[1280, 1080], false]);
    assert.equal(await w.evaluate(() => document.getElementById('screen-video').classList.contains('visible')), false);

    const { rect: r } = await shownScreen(w);
    const from = probe.mark();
    await w.mouse.move(Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2));
    await w.mouse.down();
    await w.mouse.up();
    const press = await probe.waitEvent((e) => e.ev === 'press', 10000, from);
    assert.ok(Math.abs(press.x - 640) <= 2 && Math.abs(press.y - 540) <= 2, JSON.stringify(press));
  } finally {
    await w?.close();
    await a.stop();
  }
});

test('three wrong passwords draw a new one; the person refuses; a display that goes away ends the agent', { skip, timeout: 90000 }, async () => {
  const x2 = await startXvfb({ width: 640, height: 480 });
  const home2 = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-home-'));
  try {
    const { computer } = await stack.cloud.control({
      cmd: 'addMachine', computer: { id: '864209753108', name: 'OUTRA', agent: false, org: stack.cloud.computer.org },
    });
    const a = await startAgent(x2, { relay: stack.cloud.relay, ca: stack.cloud.ca, id: computer.id, token: computer.token, password: '11223344', home: home2 });
    for (let i = 1; i <= 3; i++) {
      const w = await connect(stack, { id: computer.id, password: '99887766' });
      await w.waitForFunction(() => window.__events.some((e) => e.type === 'failed'), null, { timeout: 20000 });
      await a.waitLine((l) => l === `A wrong session password was tried (${i} of 3).`);
      await w.close();
    }
    const fresh = await a.waitLine((l) => /^Session password: \d{8}$/.test(l) && l !== 'Session password: 11223344');
    // The right password, then the person says no at the terminal.
    const w = await connect(stack, { id: computer.id, password: fresh.slice(-8) });
    await a.waitLine((l) => l.endsWith('asks to see and control this computer. Allow? [y/N]'));
    a.type('n');
    await w.waitForFunction(() => window.__events.some((e) => e.type === 'failed'), null, { timeout: 20000 });
    const failed = await w.evaluate(() => window.__events.find((e) => e.type === 'failed'));
    assert.deepEqual(failed, { type: 'failed', message: 'A pessoa no computador remoto recusou o acesso.' });
    await w.close();
    await x2.stop();
    assert.equal(await a.exited, 1);
    assert.match(a.log(), /X display/);
  } finally {
    await x2.stop();
    fs.rmSync(home2, { recursive: true, force: true });
  }
});
