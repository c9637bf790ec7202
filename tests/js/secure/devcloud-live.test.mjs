// Live exchanges in Chromium against the development cloud's C++ agent, through its relay:
// 200 sessions with the right session password each prove the password both ways and carry
// a sealed message each way; 200 with one wrong digit all fail on both sides.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDevcloud } from '../lib/devcloud.mjs';
import { openBrowserPage } from './harness.mjs';

const RUNS = 200;
const MACHINE = { id: '730194582613', password: '27182818' };

let cloud;
let browser;
let target;

before(async () => {
  cloud = await startDevcloud({
    config: {
      machines: [
        {
          id: MACHINE.id,
          name: 'SECURE-LIVE',
          org: 'Talvora Demo',
          password: MACHINE.password,
          online: true,
          agent: true,
          permission: 'approve',
          // Wrong proofs in a row would otherwise make the computer draw a new password.
          maxFailures: 1000000,
        },
      ],
    },
  });
  const { token } = await cloud.control({ cmd: 'token', email: cloud.account.email });
  target = { url: `${cloud.relay}/viewer`, id: MACHINE.id, accessKey: cloud.accessKey, token };
  browser = await openBrowserPage({ trust: cloud.spki });
});

after(async () => {
  await browser?.close();
  await cloud?.stop();
});

// One session in the page: join, answer the agent's share, check its tag, open its first
// sealed message (the `screen`), seal a chat message back. Resolves with what happened.
function liveSession({ url, id, accessKey, token, password, note }) {
  return new Promise((resolve) => {
    const r = { joined: false, pake: false, proven: null };
    let proof;
    let channel;
    let done = false;
    const ws = new WebSocket(url);
    const finish = (extra) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      ws.onclose = null;
      ws.close();
      resolve({ ...r, ...extra });
    };
    const timer = setTimeout(() => finish({ timeout: true }), 15000);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => ws.send(JSON.stringify({ type: 'join', id, accessKey, token }));
    ws.onclose = () => finish({ closed: true });
    ws.onmessage = async (ev) => {
      if (typeof ev.data === 'string') {
        const msg = JSON.parse(ev.data);
        if (msg.type === 'joined') {
          r.joined = true;
        } else if (msg.type === 'pake' && r.joined && !proof) {
          r.pake = true;
          try {
            proof = await VeskSecure.respond(id, password, msg.sid, msg.pub);
          } catch (err) {
            finish({ respondError: String(err) });
            return;
          }
          ws.send(JSON.stringify({ type: 'pake', pub: proof.y, confirm: proof.confirm }));
        } else if (msg.type === 'pake_ok' && proof) {
          r.proven = proof.checkAgent(msg.confirm);
          if (r.proven) channel = proof.channel;
          else finish({});
        } else if (msg.type === 'denied' || msg.type === 'error') {
          finish({ [msg.type]: msg.error ?? '' });
        } else if (msg.type === 'ended') {
          finish({ ended: true });
        }
        return;
      }
      if (!channel || r.screen) return;
      try {
        const opened = await channel.open(ev.data);
        r.screen = { kind: opened.kind, type: JSON.parse(new TextDecoder().decode(opened.data)).type };
        const chat = new TextEncoder().encode(JSON.stringify({ type: 'chat', text: note }));
        ws.send(await channel.seal(VeskSecure.KIND.JSON, chat));
        r.sent = true;
        // The close goes out after the queued message.
        finish({});
      } catch (err) {
        finish({ channelError: String(err) });
      }
    };
  });
}

async function runSessions(passwordFor, label) {
  return browser.page.evaluate(
    async ([source, base, runs, passwords, label]) => {
      const session = new Function(`return (${source})`)();
      const results = [];
      for (let i = 0; i < runs; i++) {
        results.push(await session({ ...base, password: passwords[i], note: `${label} ${i}` }));
      }
      return results;
    },
    [liveSession.toString(), target, RUNS, Array.from({ length: RUNS }, (_, i) => passwordFor(i)), label],
  );
}

// Everything the agent logged from index `since` on, once it has logged `count` events of `name`.
async function agentLog(since, name, count) {
  const reply = await cloud.waitFor(
    { cmd: 'received', machine: MACHINE.id, since },
    (r) => r.items.filter((it) => it.event === name).length >= count,
    20000,
  );
  return reply;
}

test(`${RUNS} sessions with the right password succeed with a sealed message each way`, async () => {
  const start = (await cloud.control({ cmd: 'received', machine: MACHINE.id, since: 0 })).next;
  const results = await runSessions(() => MACHINE.password, 'right');
  const failed = results.map((r, i) => [i, r]).filter(([, r]) => !(r.proven === true && r.screen && r.sent));
  assert.deepEqual(failed, [], 'every session proven both ways, opened the screen and sealed a reply');
  for (const r of results) assert.deepEqual(r.screen, { kind: 1, type: 'screen' });

  // The agent accepted every viewer tag and opened every chat message the page sealed.
  const log = await agentLog(start, 'proven', RUNS);
  await cloud.waitFor(
    { cmd: 'received', machine: MACHINE.id, since: start },
    (r) => r.items.filter((it) => it.msg?.type === 'chat').length >= RUNS,
    20000,
  );
  const { items } = await cloud.control({ cmd: 'received', machine: MACHINE.id, since: start });
  const chats = items.filter((it) => it.msg?.type === 'chat').map((it) => it.msg.text);
  assert.deepEqual(chats.sort(), Array.from({ length: RUNS }, (_, i) => `right ${i}`).sort());
  assert.equal(items.filter((it) => it.event === 'proof-failed' || it.event === 'tampered').length, 0);
  assert.ok(log.items.length > 0);
});

test(`${RUNS} sessions with one wrong digit fail on both sides`, async () => {
  const start = (await cloud.control({ cmd: 'received', machine: MACHINE.id, since: 0 })).next;
  const wrong = (i) => {
    const at = i % MACHINE.password.length;
    const digit = (Number(MACHINE.password[at]) + 1 + (i % 9)) % 10;
    return MACHINE.password.slice(0, at) + digit + MACHINE.password.slice(at + 1);
  };
  for (let i = 0; i < RUNS; i++) assert.notEqual(wrong(i), MACHINE.password);
  const results = await runSessions(wrong, 'wrong');
  // The viewer never holds a proven agent: no valid tag, no channel, nothing opened or sent.
  const accepted = results.filter((r) => r.proven === true || r.screen || r.sent);
  assert.deepEqual(accepted, []);
  // Every one reached the exchange and was refused by the agent.
  const unexpected = results.filter((r) => !(r.pake && r.denied === 'Senha incorreta.'));
  assert.deepEqual(unexpected, []);

  const log = await agentLog(start, 'proof-failed', RUNS);
  assert.equal(log.items.filter((it) => it.event === 'proof-failed').length, RUNS);
  assert.equal(log.items.filter((it) => it.event === 'proven').length, 0);
  assert.equal((await cloud.control({ cmd: 'password', machine: MACHINE.id })).password, MACHINE.password);
  assert.deepEqual(browser.errors, []);
});
