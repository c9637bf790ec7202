// Clipboard, chat and the monitor choice in the engine, against the test agent; and the
// hand-off record losing the password and token however a session ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, loadEngine, Remote, RECORD, jpeg } from './harness.mjs';

const ALL = ['file', 'clipboard', 'download', 'monitors', 'chat'];

async function session(caps = ALL) {
  const s = await openSession({ screen: { caps } });
  s.page.events.length = 0;
  return s;
}

const sentOf = async (remote, type) => {
  await remote.drain();
  return remote.messages().filter((m) => m.type === type);
};

test('veskSetClipboard: limits, type and capability', async () => {
  const { page, remote } = await session();
  const cases = [
    ['x'.repeat(262144), true],
    ['x'.repeat(262145), false],
    ['', true],
    ['😀'.repeat(131072), true], // 262 144 code units
    [42, false],
    [null, false],
  ];
  for (const [value, expected] of cases) assert.equal(page.ctx.veskSetClipboard(value), expected, String(value).slice(0, 20));
  const sent = await sentOf(remote, 'clipboard');
  assert.deepEqual(sent.map((m) => m.text.length), [262144, 0, 262144]);
  assert.deepEqual(Object.keys(sent[0]), ['type', 'text']);

  const without = await session(['chat']);
  assert.equal(without.page.ctx.veskSetClipboard('a'), false, 'no clipboard capability');
  without.page.ctx.veskStop();
  assert.equal(without.page.ctx.veskSetClipboard('a'), false, 'no session');
});

test('veskChat: trimmed, cut at 2000 code units, refused when empty or not offered', async () => {
  const { page, remote } = await session();
  const long = 'a'.repeat(1999) + '😀b';
  const cases = [
    ['  olá, tudo bem?  ', true],
    [' \n\t ', false],
    ['', false],
    [undefined, false],
    ['b'.repeat(2001), true],
    [long, true],
    [12345, true],
  ];
  for (const [value, expected] of cases) assert.equal(page.ctx.veskChat(value), expected, JSON.stringify(value)?.slice(0, 20));
  const sent = (await sentOf(remote, 'chat')).map((m) => m.text);
  assert.deepEqual(sent, ['olá, tudo bem?', 'b'.repeat(2000), 'a'.repeat(1999), '12345']);

  const without = await session(['file']);
  assert.equal(without.page.ctx.veskChat('oi'), false);
  assert.deepEqual(await sentOf(without.remote, 'chat'), []);
});

test('veskSetMonitor: numbers from the selector, 0 otherwise, nothing before the session opens', async () => {
  const { page, remote } = await session(['file']); // no capability test
  for (const v of ['1', 2, 'abc', undefined, '0', Infinity]) page.ctx.veskSetMonitor(v);
  assert.deepEqual((await sentOf(remote, 'monitor')).map((m) => m.monitor), [1, 2, 0, 0, 0, 0]);

  const early = loadEngine();
  early.loaded();
  early.ctx.veskStart(RECORD());
  const r = new Remote(early);
  early.ws.serverOpen();
  await r.exchange();
  r.proveOk();
  early.ctx.veskSetMonitor(1);
  await r.drain();
  assert.deepEqual(r.messages(), [], 'proven but not open: nothing sent');
});

test('inbound clipboard and chat: text values only, empty included', async () => {
  const { page, remote } = await session();
  await remote.json({ type: 'clipboard', text: 'copiado' });
  await remote.json({ type: 'clipboard', text: '' });
  await remote.json({ type: 'clipboard' });
  await remote.json({ type: 'clipboard', text: 7 });
  await remote.json({ type: 'chat', text: 'Olá!' });
  await remote.json({ type: 'chat', text: '' });
  await remote.json({ type: 'chat', text: { html: '<b>' } });
  assert.deepEqual(page.events, [
    { type: 'clipboard', text: 'copiado' },
    { type: 'clipboard', text: '' },
    { type: 'chat', from: 'local', text: 'Olá!' },
    { type: 'chat', from: 'local', text: '' },
  ]);
});

test('inbound chat has the outgoing limit: cut at 2000 code units, never inside a character', async () => {
  const { page, remote } = await session();
  const cases = [
    // text sent by the computer, text posted to the window
    ['x'.repeat(2000), 'x'.repeat(2000)],
    ['x'.repeat(2001), 'x'.repeat(2000)],
    ['y'.repeat(64 * 1024), 'y'.repeat(2000)],
    ['x' + '😀'.repeat(1000), 'x' + '😀'.repeat(999)], // the pair across the limit goes whole
    ['😀'.repeat(1000) + 'z', '😀'.repeat(1000)],
    ['  espaços  ', '  espaços  '], // passed on as written, spaces included
  ];
  for (const [sent] of cases) await remote.json({ type: 'chat', text: sent });
  assert.deepEqual(
    page.events.map((e) => e.text),
    cases.map(([, shown]) => shown),
  );
});

test('inbound clipboard text has the outgoing limit: longer text is dropped with a log line', async () => {
  const { page, remote } = await session();
  const logged = [];
  page.ctx.console = { warn: (line) => logged.push(line) };
  const cases = [
    ['x'.repeat(262144), true],
    ['😀'.repeat(131072), true], // 262 144 code units
    ['x'.repeat(262145), false],
    ['😀'.repeat(131072) + 'x', false],
  ];
  for (const [text] of cases) await remote.json({ type: 'clipboard', text });
  assert.deepEqual(
    page.events.map((e) => e.text.length),
    cases.filter((c) => c[1]).map((c) => c[0].length),
  );
  assert.equal(logged.length, 2);
  assert.match(logged[0], /262145/);
});

test('the record loses the password and the token however the session ends before the proof', async () => {
  const ends = {
    'socket never opens': async (page) => page.ws.serverClose(),
    'the relay denies': async (page) => page.ws.serverText({ type: 'denied' }),
    'time-out': async (page) => page.clock.tick(45000),
    'the window stops': async (page) => page.ctx.veskStop(),
    'a wrong tag': async (page, remote) => {
      page.ws.serverOpen();
      await remote.exchange();
      remote.proveOk(Buffer.alloc(32).toString('base64'));
    },
  };
  for (const [name, end] of Object.entries(ends)) {
    const page = loadEngine();
    page.loaded();
    const cfg = RECORD();
    page.ctx.veskStart(cfg);
    await end(page, new Remote(page));
    assert.ok(page.events.some((e) => e.type === 'failed' || e.type === 'stopped'), name);
    assert.equal(cfg.code, '', name + ': password');
    assert.equal(cfg.token, '', name + ': token');
  }
  const page = loadEngine();
  page.loaded();
  page.refuseSockets(true);
  const cfg = RECORD();
  page.ctx.veskStart(cfg);
  assert.deepEqual([cfg.code, cfg.token], ['', ''], 'an address that gives no socket');
});

test('an image still loading when the session ends is shown but reported no more', async () => {
  const { page, remote } = await openSession({ frame: false });
  await remote.deliver(2, jpeg());
  page.ctx.veskStop();
  const mark = page.events.length;
  page.img.fire('load');
  await remote.drain();
  assert.deepEqual(page.events.slice(mark), [], 'no firstFrame or fps after stopped');
  assert.ok(page.img.classList.contains('visible'), 'the last image stays on screen');
});
