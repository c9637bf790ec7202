// The desktop agent takes a reconnecting viewer: on a real X server (Xvfb), a session window
// whose line to the relay is cut comes back by itself to talvora-agent, which, run with
// --permission ask, asks its person again; once approved the session is live again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { missing as stackMissing, startStack, relayThrough, connect, waitLive, waitTitle } from '../lib/stack.mjs';
import { missing as desktopMissing, startXvfb, startRegisteredAgent } from '../lib/desktop.mjs';
import { startCutter } from '../lib/cutter.mjs';

const skip = desktopMissing || stackMissing;
const ID = '531086420976';
const PASSWORD = '40721597';
const ASK = /^The technician .* asks to see and control this computer\. Allow\? \[y\/N\]$/;

let x;
let stack;
let agent;
let line;
let home;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-home-'));
  x = await startXvfb({ width: 1280, height: 720 });
  stack = await startStack({
    relayFor: relayThrough(async (target) => (line = await startCutter(target))),
  });
  // The agent reaches the relay directly: only the technician's line drops.
  agent = await startRegisteredAgent(x, stack.cloud, { id: ID, name: 'MESA-LINUX', password: PASSWORD, home, args: ['--permission', 'ask'] });
});

after(async () => {
  await stack?.stop();
  await line?.stop();
  await agent?.stop();
  await x?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('a reconnecting viewer is asked for again and then let in', { skip, timeout: 120000 }, async () => {
  const win = await connect(stack, { id: ID, password: PASSWORD });
  try {
    const first = agent.lines.length;
    await agent.waitLine((l) => ASK.test(l), 20000, first);
    agent.type('y');
    await waitLive(win, 20000);

    const asked = agent.lines.length;
    line.cut();
    await waitTitle(win, 'Reconectando…');
    // The attempt gets through to the agent, which ends the old session and asks its person.
    await agent.waitLine((l) => ASK.test(l), 30000, asked);
    await waitTitle(win, 'Aguardando permissão', 20000);
    agent.type('y');
    await waitLive(win, 20000);
    assert.ok(agent.lines.slice(asked).some((l) => /^The session with .* ended\.$/.test(l)), agent.lines.slice(asked).join('\n'));
    const joined = await win.evaluate(() => window.__events.filter((e) => e.type === 'joined').length);
    assert.equal(joined, 2);
  } finally {
    await win.close();
  }
});
