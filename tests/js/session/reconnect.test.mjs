// Starting again after a lost connection, in the engine on a fake page with a fake clock: the
// schedule of the attempts, which ends are final, the window's own reconnect and cancel, and
// the connection quality the engine reports once a second.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sealWith } from '../lib/secure-agent.mjs';
import { loadEngine, Remote, RECORD, openSession, KIND, ID, jpeg } from './harness.mjs';

const TERMINAL = ['failed', 'ended', 'stopped'];
const RETRY = ['reconnecting', 'reconnectable'];
const since = (page, n) => page.events.slice(n);
const retries = (page, from = 0) => since(page, from).filter((e) => RETRY.includes(e.type));

// The agent's side of one more session on the page's newest socket, up to the open screen.
async function reopen(page) {
  const remote = new Remote(page);
  page.ws.serverOpen();
  await remote.exchange();
  remote.proveOk();
  await remote.json({ type: 'screen', width: 1920, height: 1080, caps: ['file', 'chat'] });
  return remote;
}

test('a dropped session is retried after 1, 2, 4, 8 and 16 s, for a minute, then offered', async () => {
  const { page } = await openSession();
  const from = page.events.length;
  page.ws.serverClose();
  assert.deepEqual(since(page, from), [
    { type: 'ended', message: 'A conexão foi encerrada.' },
    { type: 'reconnecting', attempt: 1, delay: 1000 },
  ]);
  const waits = [];
  for (let n = 1; ; n++) {
    const last = retries(page).at(-1);
    if (last.type === 'reconnectable') break;
    assert.equal(last.attempt, n);
    waits.push(last.delay);
    const sockets = page.sockets.length;
    page.clock.tick(last.delay - 1);
    assert.equal(page.sockets.length, sockets, `attempt ${n} waits its full delay`);
    page.clock.tick(1);
    assert.equal(page.sockets.length, sockets + 1, `attempt ${n} starts after ${last.delay} ms`);
    // Each attempt finds the relay gone.
    page.ws.serverClose();
    assert.equal(page.events.at(-2).message, 'Não foi possível alcançar o servidor.');
  }
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 16000]);
  const sockets = page.sockets.length;
  page.clock.tick(600000);
  assert.equal(page.sockets.length, sockets, 'no attempt after the last');
  assert.equal(retries(page).at(-1).type, 'reconnectable');
});

test('an attempt joins with the kept record and opens the session again; a later drop starts over', async () => {
  const { page, cfg } = await openSession();
  page.ws.serverClose();
  page.clock.tick(1000);
  page.ws.serverClose(); // attempt 1 fails
  page.clock.tick(2000);
  const from = page.events.length;
  const remote = await reopen(page);
  assert.deepEqual(page.ws.texts()[0], { type: 'join', id: ID, accessKey: 'a'.repeat(64), token: 'tok-123' });
  assert.deepEqual(
    since(page, from).map((e) => e.type),
    ['verifying', 'approval', 'caps', 'joined', 'screen'],
    'the events of a new session',
  );
  assert.deepEqual([cfg.token, cfg.code], ['', ''], "the window's record stays blank");
  await remote.deliver(KIND.FRAME, jpeg());
  page.img.fire('load');
  await remote.drain();
  assert.ok(remote.messages().some((m) => m.type === 'ack'), 'the new session is live');

  page.ws.serverClose();
  assert.deepEqual(retries(page).at(-1), { type: 'reconnecting', attempt: 1, delay: 1000 });
});

test('ends that a person, the computer or security chose are final: no retry, no reconnect', async () => {
  const cases = [
    ['the relay ended', (page) => page.ws.serverText({ type: 'ended' })],
    ['refused at the computer', (page) => page.ws.serverText({ type: 'denied', error: 'Senha incorreta.' })],
    ['busy', (page) => page.ws.serverText({ type: 'denied', error: 'Outro técnico já está conectado.' })],
    ['stopped here', (page) => page.ctx.veskStop()],
    ['tampered', (page, remote) => page.ws.serverBinary(sealWith(remote.agent.keys.a2v, 1, 99, KIND.JSON, Buffer.from('{}')))],
  ];
  for (const [name, end] of cases) {
    const { page, remote } = await openSession();
    const from = page.events.length;
    end(page, remote);
    await remote.drain();
    assert.equal(since(page, from).filter((e) => TERMINAL.includes(e.type)).length, 1, name);
    assert.deepEqual(retries(page, from), [], name);
    const sockets = page.sockets.length;
    page.clock.tick(120000);
    assert.equal(page.ctx.veskReconnect(), false, name + ': nothing kept to start again');
    assert.equal(page.sockets.length, sockets, name);
  }

  // A wrong password found by the computer's side of the exchange, before any session opened.
  const page = loadEngine();
  page.loaded();
  page.ctx.veskStart(RECORD());
  const remote = new Remote(page);
  page.ws.serverOpen();
  await remote.exchange();
  remote.proveOk(Buffer.alloc(32, 7).toString('base64'));
  assert.deepEqual(retries(page), []);
  assert.equal(page.ctx.veskReconnect(), false);
});

test('a failure before the session ever opened is offered, not retried; reconnect then retries', async () => {
  const cases = [
    ['relay unreachable', (page) => page.ws.serverClose(), 'Não foi possível alcançar o servidor.'],
    ['relay refusal', (page) => (page.ws.serverOpen(), page.ws.serverText({ type: 'error', error: 'O computador remoto está offline.' })), 'O computador remoto está offline.'],
    ['join time-out', (page) => (page.ws.serverOpen(), page.clock.tick(45000)), 'O computador remoto não respondeu a tempo.'],
  ];
  for (const [name, fail, message] of cases) {
    const page = loadEngine();
    page.loaded();
    page.ctx.veskStart(RECORD());
    fail(page);
    assert.deepEqual(page.events.slice(1), [{ type: 'failed', message }, { type: 'reconnectable' }], name);
    page.clock.tick(120000);
    assert.equal(page.sockets.length, 1, name + ': no attempt by itself');

    assert.equal(page.ctx.veskReconnect(), true, name);
    assert.deepEqual(page.events.at(-1), { type: 'reconnecting', attempt: 1, delay: 0 });
    page.clock.tick(0);
    assert.equal(page.sockets.length, 2, name + ': the attempt starts at once');
    assert.equal(page.ctx.veskReconnect(), false, name + ': not while an attempt runs');
    page.ws.serverClose();
    assert.deepEqual(page.events.at(-1), { type: 'reconnecting', attempt: 2, delay: 2000 }, name + ': then retried');
    page.clock.tick(2000);
    await reopen(page);
    assert.ok(page.types().includes('joined'), name);
  }
});

test('the network coming back starts the waiting attempt at once', async () => {
  const { page } = await openSession();
  page.fireWindow('online');
  assert.equal(page.sockets.length, 1, 'nothing waits while the session is open');
  page.ws.serverClose();
  page.clock.tick(1000);
  page.ws.serverClose(); // attempt 1 fails; attempt 2 waits 2 s
  page.fireWindow('online');
  assert.equal(page.sockets.length, 3, 'attempt 2 started early');
  page.clock.tick(2000);
  assert.equal(page.sockets.length, 3, 'and only once');
  page.fireWindow('online');
  assert.equal(page.sockets.length, 3, 'not while an attempt runs');
});

test('a relay refusal during the retries is one more failed attempt', async () => {
  const { page } = await openSession();
  page.ws.serverClose();
  page.clock.tick(1000);
  page.ws.serverOpen();
  page.ws.serverText({ type: 'error', error: 'O computador remoto está offline.' });
  assert.deepEqual(page.events.slice(-2), [
    { type: 'failed', message: 'O computador remoto está offline.' },
    { type: 'reconnecting', attempt: 2, delay: 2000 },
  ]);
});

test('a stop cancels the retries, between attempts and during one', async () => {
  {
    const { page } = await openSession();
    page.ws.serverClose();
    const from = page.events.length;
    page.ctx.veskStop();
    assert.deepEqual(since(page, from), [], 'nothing to post between attempts');
    page.clock.tick(120000);
    assert.equal(page.sockets.length, 1, 'no attempt');
    assert.equal(page.ctx.veskReconnect(), false, 'the record is forgotten');
  }
  {
    const { page } = await openSession();
    page.ws.serverClose();
    page.clock.tick(1000);
    page.ws.serverOpen();
    const from = page.events.length;
    page.ctx.veskStop();
    assert.deepEqual(since(page, from), [{ type: 'stopped', message: '' }]);
    page.clock.tick(120000);
    assert.equal(page.sockets.length, 2);
    assert.equal(page.ctx.veskReconnect(), false);
  }
});

// One screen image more: it arrives `afterAck` ms after the last acknowledgement and is shown,
// which sends its own acknowledgement.
async function image(page, remote, afterAck, tag) {
  page.clock.tick(afterAck);
  const sealed = remote.agent.seal(KIND.FRAME, jpeg(1920, 1080, tag));
  page.ws.serverBinary(sealed);
  await remote.drain();
  page.img.fire('load');
  await remote.drain();
  return sealed.length;
}

test('stats once a second: the shortest ack-to-image time, the screen bytes and images per second', async () => {
  const { page, remote } = await openSession({ frame: false });
  const stats = () => page.events.filter((e) => e.type === 'stats');
  let bytes = await image(page, remote, 0, 1); // no acknowledgement before it: no sample
  for (const [n, ms] of [40, 25, 60, 30, 45].entries()) bytes += await image(page, remote, ms, n + 2);
  // Messages of other kinds are not screen data.
  await remote.deliver(KIND.FILE, Buffer.alloc(5000));
  assert.deepEqual(stats(), []);
  page.clock.tick(1000 - 200);
  assert.deepEqual(stats(), [{ type: 'stats', rtt: 25, rate: bytes, images: 6 }]);

  // A still screen: nothing arrives, the last round trip stays; the one image of a change
  // after it came when the screen changed, not a round trip later, and is not taken.
  page.clock.tick(6000);
  assert.deepEqual(stats().at(-1), { type: 'stats', rtt: 25, rate: 0, images: 0 });
  let more = await image(page, remote, 700, 20);
  page.clock.tick(300);
  assert.deepEqual(stats().at(-1), { type: 'stats', rtt: 25, rate: more, images: 1 });
  // A moving screen on a slower line.
  more = 0;
  for (let i = 0; i < 5; i++) more += await image(page, remote, 180, 30 + i);
  page.clock.tick(100);
  assert.deepEqual(stats().at(-1), { type: 'stats', rtt: 180, rate: more, images: 5 });

  const count = stats().length;
  page.ctx.veskStop();
  page.clock.tick(10000);
  assert.equal(stats().length, count, 'no stats after the end');
});
