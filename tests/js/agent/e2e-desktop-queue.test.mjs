// Files chosen together in the session window reach the desktop agent one after another:
// the console executable, the development cloud's relay and Chromium on one side, the agent
// on a real X server (Xvfb) with a home folder of the test's own on the other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { missing as stackMissing, startStack, connect, waitLive } from '../lib/stack.mjs';
import { missing as desktopMissing, startXvfb, startRegisteredAgent } from '../lib/desktop.mjs';

const skip = desktopMissing || stackMissing;
const ID = '531086420976';
const PASSWORD = '40721597';
const MiB = 1024 * 1024;

let x;
let stack;
let agent;
let home;
let win;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-queue-'));
  x = await startXvfb({ width: 1024, height: 768 });
  stack = await startStack();
  agent = await startRegisteredAgent(x, stack.cloud, { id: ID, name: 'MESA-FILA', password: PASSWORD, home, args: ['--permission', 'approve'] });
  win = await connect(stack, { id: ID, password: PASSWORD });
  await waitLive(win, 20000);
});

after(async () => {
  await stack?.stop();
  await agent?.stop();
  await x?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

test('three files chosen at once arrive at the agent in turn, byte for byte', { skip, timeout: 120000 }, async () => {
  const files = [['primeiro.bin', 20 * MiB + 3], ['segundo.txt', 1000], ['terceiro.bin', 3 * 256 * 1024 + 1]].map(([name, size]) => ({
    name,
    mimeType: 'application/octet-stream',
    buffer: crypto.randomBytes(size),
  }));
  await win.setInputFiles('#file', files);
  // While the first is sent, the other two wait.
  const queues = await win.evaluate(() => window.__events.filter((e) => e.type === 'queue').map((e) => e.files.map((f) => f.name)));
  assert.ok(queues.some((q) => q.join() === 'segundo.txt,terceiro.bin'), JSON.stringify(queues));
  await win.waitForFunction(
    () => window.__events.some((e) => e.type === 'file' && e.name === 'terceiro.bin' && (e.state === 'done' || e.state === 'failed')),
    null,
    { timeout: 100000 },
  );
  const ends = await win.evaluate(() => window.__events.filter((e) => e.type === 'file' && e.state !== 'progress').map((e) => [e.name, e.state]));
  assert.deepEqual(ends, files.flatMap((f) => [[f.name, 'start'], [f.name, 'done']]), 'one after another, in the order chosen');
  const uploads = path.join(home, 'Downloads', 'Talvora Remote');
  for (const f of files) assert.equal(sha(fs.readFileSync(path.join(uploads, f.name))), sha(f.buffer), f.name + ' byte for byte');
});
