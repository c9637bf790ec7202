// The desktop agent's line to a relay on wss://: it verifies the relay's certificate (the
// system's authorities, or the one given with --ca) and its name before its hello, with the
// agent token, goes out; a relay it cannot trust ends it with status 1 and a message that says
// why. Plain ws:// is taken for 127.0.0.1 alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../lib/devcloud.mjs';
import { missing, startXvfb, startAgent } from '../lib/desktop.mjs';

const skip = missing;
const PASSWORD = '52873190';

let x;
let cloud;
let home;
let nextId = 712345678900;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-tls-'));
  x = await startXvfb({ width: 640, height: 480 });
  cloud = await startDevcloud();
});

after(async () => {
  await cloud?.stop();
  await x?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function register() {
  const id = String(nextId++);
  const { computer } = await cloud.control({
    cmd: 'addMachine', computer: { id, name: 'SEGURO', agent: false, org: cloud.computer.org },
  });
  return computer;
}

const online = async (id) => (await cloud.control({ cmd: 'info' })).machines.find((m) => m.id === id).online;

test('with the cloud\'s authority the agent waits at the wss:// relay', { skip, timeout: 60000 }, async () => {
  const computer = await register();
  const agent = await startAgent(x, { relay: cloud.relay, ca: cloud.ca, id: computer.id, token: computer.token, password: PASSWORD, home });
  try {
    assert.match(cloud.relay, /^wss:\/\/localhost:/);
    assert.equal(await online(computer.id), true);
  } finally {
    await agent.stop();
  }
});

test('a relay certificate it cannot trust ends the agent before its token is sent', { skip, timeout: 60000 }, async () => {
  const other = path.join(home, 'other-ca.pem');
  // Any other authority: a second cloud's.
  const second = await startDevcloud({ args: ['--no-demo'] });
  fs.copyFileSync(second.ca, other);
  await second.stop();
  const cases = [
    ['the system\'s authorities', undefined, 'unable to get local issuer certificate'],
    ['another authority given with --ca', other, 'unable to get local issuer certificate'],
  ];
  for (const [what, ca, why] of cases) {
    const computer = await register();
    const agent = await startAgent(x, { relay: cloud.relay, ca, id: computer.id, token: computer.token, password: PASSWORD, home, ready: false });
    assert.equal(await agent.exited, 1, what);
    assert.match(agent.log(), new RegExp(`the relay's certificate is not trusted \\(${why}\\); nothing was sent to localhost`), what);
    assert.equal(await online(computer.id), false, what);
  }
});

test('plain ws:// is refused for any host but 127.0.0.1', { skip }, async () => {
  const computer = await register();
  const port = new URL(cloud.relay).port;
  for (const relay of [`ws://localhost:${port}/remote`, `ws://10.0.0.1:${port}/remote`, `http://127.0.0.1:${port}/remote`]) {
    const agent = await startAgent(x, { relay, id: computer.id, token: computer.token, password: PASSWORD, home, ready: false });
    assert.equal(await agent.exited, 2, relay);
    assert.match(agent.log(), /--relay takes wss:\/\/HOST\[:PORT\]\/PATH \(ws:\/\/ only to 127\.0\.0\.1\)/, relay);
  }
});
