// The production path end to end: the development cloud on HTTPS and WSS with a throwaway
// authority of its own, the console verifying the cloud's certificate against that authority,
// and Chromium trusting the served certificate's key and nothing else. A whole session runs
// over wss://; a browser that does not trust the relay's certificate shows the text for a
// relay it cannot reach.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { missing, startStack, connect, waitLive, waitTitle, overlay } from '../lib/stack.mjs';
import { SHOWN, waitScreen } from '../lib/screen.mjs';

const skip = missing;
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

async function withStack(t, options) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-tls-'));
  const stack = await startStack({ ...options, cloudArgs: ['--sandbox', path.join(tmp, 'sandbox')] });
  t.after(async () => {
    await stack.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  return { stack, home: path.join(tmp, 'sandbox', stack.cloud.computer.id, 'C', 'Users', 'Demo') };
}

const eventsOf = (win, type) => win.evaluate((t) => window.__events.filter((e) => e.type === t), type);

test('sign-in, connect, images, input, a file both ways and chat over wss://', { skip, timeout: 120000 }, async (t) => {
  const { stack, home } = await withStack(t);
  const { cloud } = stack;
  assert.match(cloud.relay, /^wss:\/\/localhost:\d+\/remote$/);
  assert.match(cloud.api, /^https:\/\/localhost:\d+\/remote$/);
  // startStack signed in through the console, whose proxy called the API base over HTTPS.
  const config = await stack.console.evaluate(
    (key) => fetch('/local/config', { headers: { 'X-Local-Key': key } }).then((r) => r.json()), stack.host.key);
  assert.equal(config.relay, cloud.relay);
  assert.equal(config.signedIn, true);

  const win = await connect(stack);
  await win.setViewportSize({ width: 1280, height: 820 });
  await waitLive(win);
  assert.equal((await stack.console.evaluate(() => window.__taken)).relay, cloud.relay);
  await win.waitForFunction(() => window.__events.some((e) => e.type === 'firstFrame'));
  // The screen as video, at the computer's size.
  await waitScreen(win, { video: true, width: 1280, height: 720 });

  // Input: a click reaches the computer.
  let since = (await cloud.control({ cmd: 'received' })).next;
  const box = await win.locator(SHOWN).boundingBox();
  await win.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await cloud.waitFor({ cmd: 'received', since }, (r) =>
    r.items.some((i) => i.msg?.type === 'input' && i.msg.action === 'up' && i.msg.key === 'left'));

  // A file to the computer, byte for byte.
  since = (await cloud.control({ cmd: 'received' })).next;
  const up = crypto.randomBytes(300 * 1024);
  await win.setInputFiles('#file', { name: 'para-la.bin', mimeType: 'application/octet-stream', buffer: up });
  await win.waitForFunction(() => window.__events.some((e) => e.type === 'file' && e.state === 'done'), null, { timeout: 60000 });
  const log = (await cloud.control({ cmd: 'received', since })).items;
  assert.equal(log.find((i) => i.file)?.file.sha256, sha256(up));

  // A file from the computer, saved through the browser.
  const down = crypto.randomBytes(200 * 1024);
  fs.writeFileSync(path.join(home, 'Documents', 'para-ca.bin'), down);
  await win.click('#files-btn');
  const entry = (name) => win.locator('#f-list .fitem', { has: win.locator('.fname', { hasText: name }) }).first();
  await entry('Documentos').click();
  const saving = win.waitForEvent('download', { timeout: 60000 });
  await entry('para-ca.bin').click();
  const dl = await saving;
  assert.equal(sha256(fs.readFileSync(await dl.path())), sha256(down));
  assert.ok((await eventsOf(win, 'download')).some((e) => e.state === 'done'));

  // Chat both ways.
  since = (await cloud.control({ cmd: 'received' })).next;
  await win.click('#chat-btn');
  await win.fill('#c-input', 'Olá pelo canal seguro');
  await win.press('#c-input', 'Enter');
  await cloud.waitFor({ cmd: 'received', since }, (r) =>
    r.items.some((i) => i.msg?.type === 'chat' && i.msg.text === 'Olá pelo canal seguro'));
  await cloud.control({ cmd: 'chat', text: 'Resposta do computador' });
  await win.waitForFunction(() =>
    [...document.querySelectorAll('#c-list .cmsg')].some((e) => e.textContent === 'Resposta do computador'));
  assert.deepEqual(stack.problems, []);
  await win.close();
});

test('a browser that does not trust the relay\'s certificate cannot reach it', { skip, timeout: 60000 }, async (t) => {
  // The console trusts the cloud (sign-in and the list work); the browser does not.
  const { stack } = await withStack(t, { browserTrusts: false });
  const win = await connect(stack);
  await waitTitle(win, 'Não foi possível conectar');
  const o = await overlay(win);
  assert.equal(o.detail, 'Não foi possível alcançar o servidor.');
  assert.deepEqual((await eventsOf(win, 'verifying')), [], 'the relay never answered');
  const r = await stack.cloud.control({ cmd: 'received' });
  assert.equal(r.sessions, 0);
  await win.close();
});
