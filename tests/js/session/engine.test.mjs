// The session engine's core in a fake page: relay signalling, the exchange, the inbound
// queue, the screen message, sending and every way a session ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sealWith } from '../lib/secure-agent.mjs';
import { loadEngine, Remote, RECORD, openSession, until, KIND, ID, jpeg } from './harness.mjs';

const M = {
  badAddress: 'Endereço do servidor inválido.',
  timeout: 'O computador remoto não respondeu a tempo.',
  badResponse: 'Resposta inválida do computador remoto.',
  badProof: 'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
  denied: 'O acesso foi recusado.',
  refused: 'Conexão recusada.',
  remoteEnded: 'O computador remoto encerrou o compartilhamento.',
  tampered: 'A conexão foi adulterada no caminho e foi encerrada por segurança.',
  closed: 'A conexão foi encerrada.',
  unreachable: 'Não foi possível alcançar o servidor.',
};

const terminal = (page) => page.events.filter((e) => ['failed', 'ended', 'stopped'].includes(e.type));

function started(cfg = RECORD()) {
  const page = loadEngine();
  page.loaded();
  page.ctx.veskStart(cfg);
  return { page, cfg, remote: new Remote(page) };
}

test('ready is posted once the page has loaded, after the listeners are attached', () => {
  const page = loadEngine();
  assert.deepEqual(page.events, []);
  page.loaded();
  assert.deepEqual(page.types(), ['ready']);
  assert.ok(page.kbd.listeners.has('keydown') && page.wrap.listeners.has('wheel'));
});

test('relay address: one trailing slash removed, /viewer appended', () => {
  for (const [relay, url] of [
    ['ws://127.0.0.1:9/remote', 'ws://127.0.0.1:9/remote/viewer'],
    ['ws://127.0.0.1:9/remote/', 'ws://127.0.0.1:9/remote/viewer'],
    ['ws://127.0.0.1:9/remote//', 'ws://127.0.0.1:9/remote//viewer'],
  ]) {
    const { page } = started({ ...RECORD(), relay });
    assert.equal(page.ws.url, url);
    assert.equal(page.ws.binaryType, 'arraybuffer');
  }
});

test('a socket that cannot be created fails at once, without a socket', () => {
  const page = loadEngine();
  page.loaded();
  page.refuseSockets(true);
  page.ctx.veskStart({ relay: 'nonsense' });
  assert.deepEqual(page.events.slice(1), [{ type: 'failed', message: M.badAddress }]);
  assert.equal(page.clock.pending(), 0, 'no join timer');
  page.ctx.veskStop();
  assert.equal(terminal(page).length, 1);
});

test('join message on open, then the token is blanked', () => {
  const { page, cfg } = started();
  assert.equal(cfg.token, 'tok-123', 'kept until the join is sent');
  page.ws.serverOpen();
  assert.deepEqual(page.ws.sent, [
    JSON.stringify({ type: 'join', id: ID, accessKey: 'a'.repeat(64), token: 'tok-123' }),
  ]);
  assert.equal(cfg.token, '');

  const other = started({ relay: 'ws://127.0.0.1:9', accessKey: 'k', id: ID, code: '1' });
  other.page.ws.serverOpen();
  assert.equal(other.page.ws.sent[0], JSON.stringify({ type: 'join', id: ID, accessKey: 'k', token: '' }));
});

test('a whole session opens: events in order, password and token gone', async () => {
  const { page, cfg, remote } = started();
  page.ws.serverOpen();
  const reply = await remote.exchange();
  assert.deepEqual(Object.keys(reply), ['type', 'pub', 'confirm']);
  assert.equal(remote.answer.accepted, true, 'the agent accepts the viewer');
  assert.equal(cfg.code, '48213906', 'kept until the agent has proven it');
  remote.proveOk();
  assert.equal(cfg.code, '');
  assert.equal(cfg.token, '');
  await remote.json({ type: 'screen', width: 1280, height: 800, platform: 'windows', caps: ['file', 'chat', 'x'], monitors: 2, monitor: 1 });
  assert.deepEqual(page.events.slice(1), [
    { type: 'verifying' },
    { type: 'approval' },
    { type: 'caps', file: true, clipboard: false, download: false, monitors: false, chat: true },
    { type: 'joined' },
    { type: 'screen', width: 1280, height: 800, platform: 'windows', monitors: 2, monitor: 1 },
  ]);
  assert.equal(page.doc.activeElement, page.kbd, 'the keyboard sink has the focus');
  page.clock.tick(60000);
  assert.equal(terminal(page).length, 0, 'the join timer stopped with the first screen');
});

test('screen defaults, and a second screen posts caps and screen but no second joined', async () => {
  const { page, remote } = await openSession({ frame: false, screen: { caps: undefined } });
  const first = page.events.filter((e) => e.type === 'caps' || e.type === 'screen');
  assert.deepEqual(first, [
    { type: 'caps', file: false, clipboard: false, download: false, monitors: false, chat: false },
    { type: 'screen', width: 1920, height: 1080, platform: '', monitors: 1, monitor: 0 },
  ]);
  const before = page.events.length;
  await remote.json({ type: 'screen', width: 800, height: 600, caps: 'file', monitors: 0 });
  assert.deepEqual(page.events.slice(before), [
    { type: 'caps', file: false, clipboard: false, download: false, monitors: false, chat: false },
    { type: 'screen', width: 800, height: 600, platform: '', monitors: 1, monitor: 0 },
  ]);
});

test('the join timer fails the session at 45 s; a pake before joined is ignored', async () => {
  const { page, remote } = started();
  page.ws.serverOpen();
  page.ws.serverText({ type: 'pake', ...remote.agent.hello() });
  await remote.drain();
  assert.equal(page.ws.texts().filter((m) => m.type === 'pake').length, 0);
  page.clock.tick(44999);
  assert.equal(terminal(page).length, 0);
  page.clock.tick(1);
  assert.deepEqual(terminal(page), [{ type: 'failed', message: M.timeout }]);
  assert.equal(page.ws.closeCalls, 1);
  assert.equal(page.ws.closeCode, undefined, 'closed without a status code');
});

test('a second pake after the reply, and a pake_ok before it, are ignored', async () => {
  const { page, remote } = started();
  page.ws.serverOpen();
  page.ws.serverText({ type: 'joined' });
  page.ws.serverText({ type: 'pake_ok', confirm: 'AAAA' });
  assert.equal(terminal(page).length, 0);
  await remote.exchange();
  page.ws.serverText({ type: 'pake', ...remote.agent.hello() });
  await remote.drain();
  assert.equal(page.ws.texts().filter((m) => m.type === 'pake').length, 1);
  remote.proveOk();
  assert.ok(page.types().includes('approval'));
});

test('signalling refusals and ends give their texts', async () => {
  const cases = [
    [{ type: 'denied' }, 'failed', M.denied],
    [{ type: 'denied', error: '' }, 'failed', M.denied],
    [{ type: 'denied', error: 'Recusado pela pessoa.' }, 'failed', 'Recusado pela pessoa.'],
    [{ type: 'error' }, 'failed', M.refused],
    [{ type: 'error', error: 'Chave inválida.' }, 'failed', 'Chave inválida.'],
    [{ type: 'ended' }, 'ended', M.remoteEnded],
  ];
  for (const [msg, kind, text] of cases) {
    const { page } = started();
    page.ws.serverOpen();
    page.ws.serverText({ type: 'joined' });
    page.ws.serverText(msg);
    assert.deepEqual(terminal(page), [{ type: kind, message: text }], JSON.stringify(msg));
    assert.equal(page.ws.closeCalls, 1);
    page.ws.serverText({ type: 'ended' });
    page.ws.serverClose();
    page.clock.tick(50000);
    assert.equal(terminal(page).length, 1, 'one terminal event only');
  }
});

test('text that is not a signalling object is ignored', async () => {
  const { page } = started();
  page.ws.serverOpen();
  for (const t of ['nope', 'null', '[1]', '42', JSON.stringify({ type: 'other' })]) page.ws.serverText(t);
  assert.deepEqual(page.types(), ['ready']);
});

test('a wrong agent tag and a bad agent share fail the session', async () => {
  {
    const { page, remote } = started();
    page.ws.serverOpen();
    await remote.exchange();
    remote.proveOk(Buffer.alloc(32, 7).toString('base64'));
    assert.deepEqual(terminal(page), [{ type: 'failed', message: M.badProof }]);
    assert.ok(!page.types().includes('approval'));
  }
  {
    const { page } = started();
    page.ws.serverOpen();
    page.ws.serverText({ type: 'joined' });
    page.ws.serverText({ type: 'pake', sid: Buffer.alloc(16).toString('base64'), pub: Buffer.alloc(32).toString('base64') });
    await until(() => terminal(page).length === 1, 'failure');
    assert.deepEqual(terminal(page), [{ type: 'failed', message: M.badResponse }]);
  }
});

test('an exchange that completes after the stop sends nothing', async () => {
  const { page, remote } = started();
  page.ws.serverOpen();
  page.ws.serverText({ type: 'joined' });
  page.ws.serverText({ type: 'pake', ...remote.agent.hello() });
  page.ctx.veskStop();
  await remote.drain();
  assert.equal(page.ws.texts().length, 1, 'only the join');
  assert.deepEqual(terminal(page), [{ type: 'stopped', message: '' }]);
});

test('binary before the proof is dropped unopened; the first sealed counter must be 0', async () => {
  {
    const { page, remote } = started();
    page.ws.serverOpen();
    await remote.exchange();
    page.ws.serverBinary(new Uint8Array(40)); // garbage while there is no channel
    remote.proveOk();
    await remote.json({ type: 'screen', width: 10, height: 10 });
    assert.ok(page.types().includes('joined'));
  }
  {
    const { page, remote } = started();
    page.ws.serverOpen();
    await remote.exchange();
    remote.proveOk();
    page.ws.serverBinary(sealWith(remote.agent.keys.a2v, 1, 1, KIND.JSON, Buffer.from('{"type":"screen"}')));
    await remote.drain();
    assert.deepEqual(terminal(page), [{ type: 'failed', message: M.tampered }]);
  }
});

test('tampered messages end the session once', async () => {
  const flip = (bytes) => {
    bytes[bytes.length - 20] ^= 1;
    return bytes;
  };
  for (const [name, make] of [
    ['flipped bit', (agent) => flip(agent.seal(KIND.FRAME, Buffer.from([1, 2, 3])))],
    ['counter gap', (agent) => (agent.outCtr++, agent.seal(KIND.FRAME, Buffer.from([1, 2, 3])))],
    ['too short', () => new Uint8Array(24)],
  ]) {
    const { page, remote } = await openSession({ frame: false });
    page.ws.serverBinary(make(remote.agent));
    page.ws.serverBinary(remote.agent.seal(KIND.JSON, Buffer.from('{"type":"screen","width":1,"height":1}')));
    await remote.drain();
    assert.deepEqual(terminal(page), [{ type: 'failed', message: M.tampered }], name);
    assert.equal(page.events.filter((e) => e.type === 'screen').length, 1, name + ': later messages not handled');
  }
});

test('a computer that floods faster than the page opens its messages ends the session', async () => {
  const MiB = 1024 * 1024;
  const { page, remote } = await openSession({ frame: false });
  const screens = page.events.filter((e) => e.type === 'screen').length;
  // Messages arrive all at once, before the queue has opened any of them: 64 MiB may wait,
  // one byte more may not.
  const piece = Buffer.alloc(MiB - 40);
  let sent = 0;
  while (terminal(page).length === 0 && sent < 80) {
    page.ws.serverBinary(remote.agent.seal(KIND.FRAME, piece));
    sent++;
  }
  page.ws.serverBinary(remote.agent.seal(KIND.JSON, Buffer.from('{"type":"screen","width":1,"height":1}')));
  await remote.drain();
  assert.deepEqual(terminal(page), [
    { type: 'failed', message: 'O computador remoto enviou dados mais depressa do que esta janela consegue tratar. A sessão foi encerrada.' },
  ]);
  assert.ok(sent > 60, `ended after ${sent} messages of about 1 MiB`);
  assert.equal(page.events.filter((e) => e.type === 'screen').length, screens, 'nothing after the end is handled');
  assert.ok(page.ws.closeCalls >= 1, 'the socket is closed');

  // A computer within the bound, handled as fast as it sends, goes on however much it sends.
  const calm = await openSession({ frame: false });
  for (let i = 0; i < 100; i++) await calm.remote.deliver(KIND.FILE, piece);
  assert.deepEqual(terminal(calm.page), []);
});

test('a relay ended while a message is being opened ends the session; nothing after is handled', async () => {
  const { page, remote } = started();
  page.ws.serverOpen();
  await remote.exchange();
  remote.proveOk();
  page.ws.serverBinary(remote.agent.seal(KIND.JSON, Buffer.from('{"type":"screen","width":5,"height":5}')));
  page.ws.serverText({ type: 'ended' });
  await remote.drain();
  assert.deepEqual(terminal(page), [{ type: 'ended', message: M.remoteEnded }]);
  assert.ok(!page.types().includes('joined'));
});

test('a frame before screen is opened but neither shown nor acknowledged; a null payload is ignored', async () => {
  const { page, remote } = started();
  page.ws.serverOpen();
  await remote.exchange();
  remote.proveOk();
  await remote.deliver(KIND.FRAME, Buffer.from([0xff, 0xd8]));
  await remote.json(null);
  await remote.deliver(KIND.JSON, Buffer.from([0xff, 0xfe]));
  await remote.deliver(9, Buffer.from('{"type":"screen"}'));
  assert.equal(page.img.srcHistory.length, 0);
  await remote.json({ type: 'screen', width: 4, height: 3 });
  assert.ok(page.types().includes('joined'), 'handled after the ignored ones');
  assert.equal(remote.messages().length, 0, 'no ack');
});

test('the socket closing: before open, after approval, after the session opened', async () => {
  {
    const { page } = started();
    page.ws.serverClose();
    assert.deepEqual(terminal(page), [{ type: 'failed', message: M.unreachable }]);
    assert.equal(page.clock.pending(), 0, 'join timer stopped');
  }
  {
    const { page, remote } = started();
    page.ws.serverOpen();
    await remote.exchange();
    remote.proveOk();
    page.ws.serverClose();
    assert.deepEqual(terminal(page), [{ type: 'failed', message: M.unreachable }]);
  }
  {
    const { page } = await openSession();
    page.ws.serverClose();
    assert.deepEqual(terminal(page), [{ type: 'ended', message: M.closed }]);
  }
});

test('send only in an open session; veskStop twice posts one stopped', async () => {
  const { page, remote } = started();
  page.ws.serverOpen();
  await remote.exchange();
  remote.proveOk();
  page.ctx.veskSendCombo(['KeyA']);
  await remote.drain();
  assert.equal(page.ws.binaries().length, 0);
  page.ctx.veskStop();
  page.ctx.veskStop();
  assert.deepEqual(terminal(page), [{ type: 'stopped', message: '' }]);
  page.ctx.veskSendCombo(['KeyA']);
  await remote.drain();
  assert.equal(page.ws.binaries().length, 0);
});

test('veskStop before the socket opens ends it; the late open sends no join', () => {
  const { page } = started();
  page.ctx.veskStop();
  assert.deepEqual(terminal(page), [{ type: 'stopped', message: '' }]);
  page.ws.readyState = 1;
  page.ws.fire('open');
  assert.equal(page.ws.sent.length, 0);
});

test('keys still held at the end are released on the remote computer before the socket closes', async () => {
  const { page, remote } = await openSession();
  page.kbd.fire('keydown', { code: 'ControlLeft', key: 'Control', ctrlKey: true });
  page.kbd.fire('keydown', { code: 'ArrowLeft', key: 'ArrowLeft', ctrlKey: true });
  page.kbd.value = 'left over';
  page.ctx.veskStop();
  assert.equal(page.kbd.value, '');
  assert.equal(page.ws.closeCalls, undefined, 'the close waits for the releases');
  await remote.drain();
  assert.equal(page.ws.closeCalls, 1);
  assert.deepEqual(remote.inputs().map((m) => `${m.action} ${m.key}`), [
    'keydown ControlLeft',
    'keydown ArrowLeft',
    'keyup ControlLeft',
    'keyup ArrowLeft',
  ]);
  page.kbd.fire('keyup', { code: 'ArrowLeft' });
  await remote.drain();
  assert.equal(remote.inputs().length, 4, 'nothing after the end');
});

test('images: acknowledged when drawn and on error, old one kept until the new one loaded, fps', async () => {
  const { page, remote } = await openSession({ frame: false });
  const acks = () => remote.messages().filter((m) => m.type === 'ack').length;
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 1));
  assert.equal(page.img.src, 'blob:fake/1');
  assert.equal(page.urls.made[0].blob.type, 'image/jpeg');
  assert.ok(!page.img.classList.contains('visible'));
  page.img.fire('error');
  await remote.drain();
  assert.equal(acks(), 1, 'an undecodable image is acknowledged');
  assert.deepEqual(page.urls.revoked, ['blob:fake/1'], 'and released at once');
  assert.ok(!page.img.classList.contains('visible'));
  assert.ok(!page.types().includes('firstFrame'));

  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 2));
  page.holdFrames(true);
  page.img.fire('load');
  await remote.drain();
  assert.deepEqual(page.urls.revoked, ['blob:fake/1'], 'nothing before it to release');
  assert.ok(page.img.classList.contains('visible'));
  assert.equal(acks(), 1, 'loaded, not yet drawn');
  page.drawFrame();
  page.holdFrames(false);
  await remote.drain();
  assert.equal(acks(), 2);
  assert.equal(page.types().filter((t) => t === 'firstFrame').length, 1);

  // One image every 3 seconds: each report counts one image.
  for (let i = 0; i < 3; i++) {
    page.clock.tick(3000);
    await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 3 + i));
    page.img.fire('load');
    await remote.drain();
  }
  assert.deepEqual(page.events.filter((e) => e.type === 'fps'), [
    { type: 'fps', value: 2 },
    { type: 'fps', value: 1 },
    { type: 'fps', value: 1 },
  ]);
  assert.equal(page.types().filter((t) => t === 'firstFrame').length, 1);
  assert.equal(acks(), 5);
  assert.deepEqual(page.urls.revoked, ['blob:fake/1', 'blob:fake/2', 'blob:fake/3', 'blob:fake/4'], 'each released when its successor loaded');
});

test('a broken image after a shown one: the shown one comes back and stays held, the broken one is released', async () => {
  const { page, remote } = await openSession({ frame: false });
  const acks = () => remote.messages().filter((m) => m.type === 'ack').length;
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 1));
  page.img.fire('load');
  await remote.drain();
  for (let i = 0; i < 3; i++) {
    await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 9));
    page.img.fire('error');
    await remote.drain();
    assert.equal(page.img.src, 'blob:fake/1', 'the shown image is back on the screen');
  }
  assert.deepEqual(page.urls.revoked, ['blob:fake/2', 'blob:fake/3', 'blob:fake/4']);
  assert.equal(acks(), 4);
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 2));
  page.img.fire('load');
  await remote.drain();
  assert.deepEqual(page.urls.revoked, ['blob:fake/2', 'blob:fake/3', 'blob:fake/4', 'blob:fake/1'], 'every URL made but the shown one is released');
  assert.equal(page.img.src, 'blob:fake/5');
});

test('a hidden page acknowledges at load: it draws no frames', async () => {
  const { page, remote } = await openSession({ frame: false });
  page.doc.visibilityState = 'hidden';
  page.holdFrames(true);
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 1));
  page.img.fire('load');
  await remote.drain();
  assert.equal(remote.messages().filter((m) => m.type === 'ack').length, 1);
});

test('an image replaced before it loaded is released and acknowledged once', async () => {
  const { page, remote } = await openSession();
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 2));
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 3));
  page.img.fire('load');
  await remote.drain();
  assert.equal(remote.messages().filter((m) => m.type === 'ack').length, 3);
  assert.deepEqual(page.urls.revoked.sort(), ['blob:fake/1', 'blob:fake/2']);
});

test('images larger than the screen, or of no readable size, are acknowledged and not shown', async () => {
  const { page, remote } = await openSession({ frame: false });
  const logged = [];
  page.ctx.console = { warn: (line) => logged.push(line) };
  const acks = () => remote.messages().filter((m) => m.type === 'ack').length;
  await remote.deliver(KIND.FRAME, jpeg(1920, 1080, 1));
  page.img.fire('load');
  await remote.drain();
  assert.equal(acks(), 1);
  const cases = [
    // image sent, shown (on the 1920 × 1080 screen of the session)
    [jpeg(16384, 16384), false],
    [jpeg(1921, 1080), false],
    [jpeg(1920, 1081), false],
    [Buffer.from([0xff, 0xd8, 0xff, 0xd9]), false],
    [Buffer.from('not an image'), false],
    [jpeg(1920, 1080, 2), true],
    [jpeg(960, 540), true], // a scaled copy of the screen
  ];
  for (const [bytes, shown] of cases) {
    const before = { made: page.urls.made.length, src: page.img.src, acks: acks() };
    await remote.deliver(KIND.FRAME, bytes);
    if (shown) {
      assert.equal(page.urls.made.length, before.made + 1, 'shown');
      assert.notEqual(page.img.src, before.src);
      assert.equal(acks(), before.acks, 'acknowledged once drawn');
      page.img.fire('load');
      await remote.drain();
    } else {
      assert.equal(page.urls.made.length, before.made, 'no URL made for a refused image');
      assert.equal(page.img.src, before.src, 'the last shown image stays');
    }
    assert.equal(acks(), before.acks + 1, 'acknowledged');
  }
  assert.ok(page.img.classList.contains('visible'));
  assert.deepEqual(logged, ['Talvora Remote: screen image of 16384 × 16384 not shown on a screen of 1920 × 1080'], 'logged once');

  // A larger screen announced later admits the larger image.
  await remote.json({ type: 'screen', width: 3840, height: 2160, caps: [] });
  await remote.deliver(KIND.FRAME, jpeg(3840, 2160));
  assert.equal(page.urls.made.length, 4);
  page.img.fire('load');
  await remote.drain();

  // A computer that announces a huge screen does not buy huge images with it: past the
  // page's pixel budget (an 8K screen with room to spare) an image is refused whatever the
  // screen says.
  await remote.json({ type: 'screen', width: 65535, height: 65535, caps: [] });
  for (const [bytes, shown] of [
    [jpeg(16384, 16384), false],
    [jpeg(65535, 1024), false],
    [jpeg(7680, 4320), true],
  ]) {
    const made = page.urls.made.length;
    const acked = acks();
    await remote.deliver(KIND.FRAME, bytes);
    assert.equal(page.urls.made.length, made + (shown ? 1 : 0));
    if (shown) {
      page.img.fire('load');
      await remote.drain();
    }
    assert.equal(acks(), acked + 1);
  }
});
