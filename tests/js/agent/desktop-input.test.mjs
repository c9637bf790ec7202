// The technician's input and clipboard as they reach a real X server (Xvfb) through the
// desktop agent, seen by the xprobe client and xclip: wheel steps of a smooth wheel, text under
// the desktop's CapsLock and on a second keyboard layout, the clipboard as a program that only
// knows STRING asks for it. The viewer speaks the protocol itself (lib/viewer.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../lib/devcloud.mjs';
import { missing, startXvfb, startProbe, startRegisteredAgent, setLayout, readClipboardBytes } from '../lib/desktop.mjs';
import { RawViewer } from '../lib/viewer.mjs';

const skip = missing;
const ID = '623456789012';
const PASSWORD = '61829374';
const LOCK = 2; // LockMask in an X event's state

let x;
let probe;
let cloud;
let home;
let agent;
let v;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-home-'));
  x = await startXvfb({ width: 800, height: 600 });
  probe = await startProbe(x);
  cloud = await startDevcloud();
  agent = await startRegisteredAgent(x, cloud, { id: ID, name: 'TECLADO', password: PASSWORD, home, args: ['--permission', 'approve'] });
  v = await RawViewer.join(cloud, ID);
  assert.equal((await v.prove(ID, PASSWORD)).type, 'pake_ok');
  await v.json('screen');
});

after(async () => {
  await v?.close();
  await agent?.stop();
  await cloud?.stop();
  await probe?.stop();
  await x?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const input = (msg) => v.send({ type: 'input', ...msg });
const tap = (key) => {
  input({ action: 'keydown', key });
  input({ action: 'keyup', key });
};

// Sends `text` as the page does (at most 16 characters a message) and returns what the
// probe's key presses typed, once as many characters as were sent have arrived.
async function typed(text) {
  const from = probe.mark();
  const chars = [...text];
  for (let i = 0; i < chars.length; i += 16) input({ action: 'text', text: chars.slice(i, i + 16).join('') });
  const got = () => probe.since(from).filter((e) => e.ev === 'key' && e.text !== '').map((e) => e.text);
  const end = Date.now() + 10000;
  while (got().length < chars.length && Date.now() < end) await probe.waitEvent((e) => e.ev === 'key', 1000, probe.mark()).catch(() => {});
  return got().join('');
}

// What the input sent before it did on the display: a key of our own comes last, and the
// probe reports events in the order the server made them.
async function settled() {
  const from = probe.mark();
  tap('F9');
  await probe.waitEvent((e) => e.ev === 'keyup' && e.keysym === 'F9', 10000, from);
}

test('small wheel steps add up to whole clicks, each axis on its own', { skip, timeout: 60000 }, async () => {
  const from = probe.mark();
  // 100 pixels of a touchpad in 5-pixel steps, down and right at once: 200 units each way,
  // what one notch of a mouse wheel sends in one step.
  for (let i = 0; i < 20; i++) {
    input({ action: 'wheel', x: 400, y: 300, delta: -10 });
    input({ action: 'hwheel', x: 400, y: 300, delta: 10 });
  }
  await settled();
  const presses = (button) => probe.since(from).filter((e) => e.ev === 'press' && e.button === button).length;
  for (const button of [5, 7]) {
    const clicks = presses(button);
    assert.ok(clicks >= 1 && clicks <= 2, `button ${button}: ${clicks} clicks for 200 units ${JSON.stringify(probe.since(from))}`);
  }
  assert.equal(presses(4) + presses(6), 0);
  // Then one large step up: two clicks.
  const later = probe.mark();
  input({ action: 'wheel', x: 400, y: 300, delta: 240 });
  await settled();
  assert.equal(probe.since(later).filter((e) => e.ev === 'press' && e.button === 4).length, 2);
});

test('text arrives as typed whatever the desktop\'s CapsLock', { skip, timeout: 60000 }, async () => {
  // The technician's own CapsLock, sent as a key as the page does, then text the page sends
  // already in its case.
  tap('CapsLock');
  assert.equal(await typed('ABC abc Olá ÇÃ 1!'), 'ABC abc Olá ÇÃ 1!');
  // The desktop's Lock is still on: a key pressed after the text is in capitals.
  let from = probe.mark();
  tap('KeyQ');
  const q = await probe.waitEvent((e) => e.ev === 'key' && e.keysym.toLowerCase() === 'q', 10000, from);
  assert.ok(q.state & LOCK, JSON.stringify(q));
  assert.equal(q.text, 'Q');
  tap('CapsLock');
  await settled();

  // The person's own CapsLock, turned on at the desktop.
  assert.equal((await probe.lock(true)).locked & LOCK, LOCK);
  try {
    assert.equal(await typed('Hello World ñÑ'), 'Hello World ñÑ');
    from = probe.mark();
    tap('KeyQ');
    const after = await probe.waitEvent((e) => e.ev === 'key' && e.keysym.toLowerCase() === 'q', 10000, from);
    assert.ok(after.state & LOCK, 'the person\'s CapsLock is on again after the text');
  } finally {
    await probe.lock(false);
  }
});

test('text arrives as typed on a second layout, whichever is active', { skip, timeout: 60000 }, async () => {
  await setLayout(x, 'us,ru');
  try {
    for (const group of [1, 0]) {
      assert.equal((await probe.group(group)).group, group);
      assert.equal(await typed('abc Привет, XYZ!'), 'abc Привет, XYZ!', `group ${group}`);
    }
  } finally {
    await probe.group(0);
    await setLayout(x, 'us');
  }
});

test('a program that asks for STRING gets the technician\'s clipboard as Latin-1', { skip, timeout: 60000 }, async () => {
  v.send({ type: 'clipboard', text: 'café £ olá € fim' });
  const want = Buffer.from('caf\xe9 \xa3 ol\xe1 ? fim', 'latin1');
  const end = Date.now() + 10000;
  let got = Buffer.alloc(0);
  while (!got.equals(want) && Date.now() < end) {
    got = await readClipboardBytes(x, 'STRING').catch(() => Buffer.alloc(0));
    if (!got.equals(want)) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual([...got], [...want]);
  // UTF8_STRING still carries every character.
  assert.equal((await readClipboardBytes(x, 'UTF8_STRING')).toString('utf8'), 'café £ olá € fim');
});

// What xclip reads of the CLIPBOARD selection, whatever its size; empty when it fails.
function readWholeClipboard() {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: x.env, timeout: 30000, encoding: 'buffer', maxBuffer: 64 << 20 },
      (err, out) => resolve(err ? Buffer.alloc(0) : out));
  });
}

// What xclip reads once it is `want`: the agent owns the selection with a text sent a moment
// before once its session has taken it.
async function clipboardBecomes(want) {
  let got = Buffer.alloc(0);
  for (let i = 0; i < 200 && got.toString() !== want; i++) {
    got = await readWholeClipboard();
    if (got.toString() !== want) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(got.toString(), want);
}

test('a program that gives up on a large clipboard text gets only the next text after it', { skip, timeout: 120000 }, async () => {
  const large = 'TEXTO-ANTIGO '.repeat(Math.ceil((20 << 20) / 13));
  v.send({ type: 'clipboard', text: large });
  // One piece taken, the next never asked for: the program gave up. (Refused while nobody
  // owns the selection yet; the text before, once the agent owns it with this one.)
  let first;
  for (let i = 0; i < 200 && !first?.incr; i++) {
    first = await probe.paste('XPROBE_PASTE', 1);
    if (!first.incr) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual({ incr: first.incr, whole: first.whole }, { incr: true, whole: false }, JSON.stringify(first));
  assert.ok(first.text.startsWith('TEXTO-ANTIGO'), JSON.stringify(first));
  v.send({ type: 'clipboard', text: 'curto' });
  await clipboardBecomes('curto');
  // The same window and property paste again: the new text in one piece, and nothing of the
  // old one after it once the program has taken it.
  const second = await probe.paste('XPROBE_PASTE');
  assert.deepEqual({ incr: second.incr, text: second.text, late: second.late }, { incr: false, text: 'curto', late: 0 });
});

test('a clipboard text larger than one X request reaches a program whole, in pieces', { skip, timeout: 120000 }, async () => {
  // 20 MiB, beyond the 16 MiB one property change carries on this server.
  const block = 'Linha de texto, olá € 😀 '.repeat(1000);
  const text = Array.from({ length: Math.ceil((20 << 20) / Buffer.byteLength(block)) }, (_, i) => block + i + '\n').join('');
  const want = Buffer.from(text, 'utf8');
  v.send({ type: 'clipboard', text });
  // The agent owns the selection with it once xclip gets more than the last, short, text.
  let got = Buffer.alloc(0);
  for (let i = 0; i < 200 && got.length < 1000; i++) {
    got = await readWholeClipboard();
    if (got.length < 1000) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(got.length, want.length);
  assert.ok(got.equals(want));
  // A short text after it still goes in one piece.
  v.send({ type: 'clipboard', text: 'curto' });
  for (let i = 0; i < 200 && got.toString() !== 'curto'; i++) {
    got = await readWholeClipboard();
    if (got.toString() !== 'curto') await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(got.toString(), 'curto');
});
