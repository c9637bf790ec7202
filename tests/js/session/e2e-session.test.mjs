// Session windows end to end: the console connects through the real executable to the
// development cloud's relay and simulated computer. Phases, titles, every failure and end
// text, the End button, and the hand-off record.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  missing,
  startStack,
  connect,
  openWithRecord,
  overlay,
  waitTitle,
  waitLive,
  events,
  received,
} from '../lib/stack.mjs';
import { shownScreen, waitScreen } from '../lib/screen.mjs';

const skip = missing;
let stack;

before(async () => {
  if (!skip) stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

const PHASE = {
  connecting: 'Conectando…',
  verifying: 'Verificando a senha…',
  approval: 'Aguardando permissão',
  waiting: 'Conectado',
  failed: 'Não foi possível conectar',
  ended: 'Sessão encerrada',
};

async function setPermission(permission, extra = {}) {
  await stack.cloud.control({ cmd: 'permission', permission, ...extra });
}

// Resolves once the simulated computer has no open session any more.
async function agentIdle() {
  await stack.cloud.waitFor({ cmd: 'received' }, (r) => r.sessions === 0);
}

async function finished(win, kind, text) {
  await waitTitle(win, PHASE[kind]);
  const o = await overlay(win);
  assert.deepEqual(o, { hidden: false, title: PHASE[kind], detail: text, spin: false, close: true });
}

// A TCP port with nothing listening on it.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

test('connect from the console to a live screen through every phase', { skip }, async () => {
  await setPermission('ask');
  const win = await connect(stack);
  try {
    await waitTitle(win, PHASE.approval);
    const asked = await overlay(win);
    assert.deepEqual(asked, {
      hidden: false,
      title: PHASE.approval,
      detail: 'A pessoa no outro computador precisa clicar em OK. Conexão cifrada ponta a ponta.',
      spin: true,
      close: false,
    });
    assert.deepEqual(await events(win), ['ready', 'verifying', 'approval']);
    const id = stack.cloud.computer.id;
    assert.equal(await win.title(), `Talvora Remote · ${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6, 9)} ${id.slice(9)}`);
    assert.equal(await win.textContent('#t-name'), 'Computador ' + id.slice(-4));
    assert.equal(await win.textContent('#t-sub'), `ID ${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6, 9)} ${id.slice(9)}`);
    const disabled = () =>
      win.evaluate(() => ['keys-btn', 'fit', 'files-btn', 'chat-btn', 'file'].map((i) => document.getElementById(i).disabled));
    assert.deepEqual(await disabled(), [true, true, true, true, true]);

    // Joined and the password proven: the window's record no longer holds the token nor the
    // password, and the console's copy was blanked when it was handed over.
    const record = () => win.evaluate(() => window.__record && { token: window.__record.token, code: window.__record.code });
    assert.deepEqual(await record(), { token: '', code: '' });
    const taken = await stack.console.evaluate(() => window.__taken);
    assert.deepEqual([taken.token, taken.code, taken.id], ['', '', id]);

    await stack.cloud.control({ cmd: 'approve' });
    await waitLive(win);
    // The screen comes as video: the computer's answer (screenCodec) and the first painted
    // picture (a JPEG image may come before the answer) follow the screen in either order.
    await waitScreen(win, { video: true, width: 1280, height: 720 });
    const seen = await events(win);
    assert.deepEqual(seen.slice(0, 6), ['ready', 'verifying', 'approval', 'caps', 'joined', 'screen']);
    assert.deepEqual(new Set(seen.slice(6, 8)), new Set(['screenCodec', 'firstFrame']));
    assert.deepEqual(new Set(seen.slice(8)), new Set(seen.length > 8 ? ['fps'] : []));
    const codecs = await win.evaluate(() => window.__events.filter((e) => e.type === 'screenCodec').map((e) => e.codec));
    assert.deepEqual(codecs, ['vp9']);
    assert.deepEqual(await disabled(), [false, false, false, false, false]);
    assert.equal(await win.getAttribute('#file-btn', 'aria-disabled'), 'false');
    assert.equal(await win.getAttribute('#end', 'disabled'), null);
    await win.waitForFunction(() => / · \d+ FPS$/.test(document.getElementById('t-sub').textContent));
    assert.match(await win.textContent('#t-sub'), /^ID \d{3} \d{3} \d{3} \d{3} · 1280 × 720 · \d+ FPS$/);
    assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd');
    assert.deepEqual(await record(), { token: '', code: '' }, 'nor once live');
    const shown = await shownScreen(win);
    assert.deepEqual([shown.id, shown.width, shown.height], ['screen-video', 1280, 720]);
    assert.equal(await win.evaluate(() => document.getElementById('screen-video').srcObject instanceof MediaStream), true);
    const r = await received(stack.cloud);
    assert.ok(r.acks >= 1, 'images are acknowledged');

    // The relay's ended: the overlay returns over the last image with the tools disabled.
    await stack.cloud.control({ cmd: 'end' });
    await finished(win, 'ended', 'O computador remoto encerrou o compartilhamento.');
    assert.deepEqual(await disabled(), [true, true, true, true, true]);
    assert.deepEqual(await shownScreen(win), shown, 'the last picture stays, where it was');
    assert.deepEqual(stack.problems, []);
  } finally {
    await setPermission('approve');
    await win.close();
    await agentIdle();
  }
});

test('failure texts: wrong password, refusals, wrong tag, tampered images', { skip }, async () => {
  const cases = [
    ['wrong password', async () => ({ password: '00000000' }), 'Senha incorreta.'],
    ['refusal without a text', () => setPermission('deny'), 'O acesso foi recusado.'],
    ['refusal with a text', () => setPermission('deny', { text: 'Agora não, obrigado.' }), 'Agora não, obrigado.'],
    [
      'wrong agent tag',
      () => stack.cloud.control({ cmd: 'misbehave', mode: 'wrong-tag' }),
      'O computador remoto não comprovou a senha. A conexão foi interrompida por segurança.',
    ],
    ['flipped bit', () => stack.cloud.control({ cmd: 'misbehave', mode: 'flip-bit' }), 'A conexão foi adulterada no caminho e foi encerrada por segurança.'],
    ['counter gap', () => stack.cloud.control({ cmd: 'misbehave', mode: 'counter-gap' }), 'A conexão foi adulterada no caminho e foi encerrada por segurança.'],
  ];
  for (const [name, arrange, text] of cases) {
    const opts = (await arrange()) || {};
    const win = await connect(stack, opts);
    try {
      await finished(win, 'failed', text);
      const types = await events(win);
      assert.equal(types.filter((t) => ['failed', 'ended', 'stopped'].includes(t)).length, 1, name);
      assert.ok(!types.includes('joined'), name);
      const kept = await win.evaluate(() => window.__record && [window.__record.code, window.__record.token]);
      assert.deepEqual(kept, ['', ''], name + ': the record in the window keeps neither secret');
      const taken = await stack.console.evaluate(() => window.__taken);
      assert.deepEqual([taken.code, taken.token], ['', ''], name + ': nor the copy in the console');
    } finally {
      await setPermission('approve');
      await win.close();
      await agentIdle();
    }
  }
});

test('records of the test own: closed port, refused address, socket closed before open', { skip }, async () => {
  const port = await closedPort();
  const base = { accessKey: stack.cloud.accessKey, token: 't', id: '123456789012', code: '12345678' };
  {
    const win = await openWithRecord(stack, { ...base, relay: `ws://127.0.0.1:${port}/remote` });
    await finished(win, 'failed', 'Não foi possível alcançar o servidor.');
    assert.equal(await win.title(), 'Talvora Remote · 123 456 789 012');
    await win.close();
  }
  {
    const win = await openWithRecord(stack, { ...base, relay: 'ftp://127.0.0.1:1/x' });
    await finished(win, 'failed', 'Endereço do servidor inválido.');
    assert.equal(await win.textContent('#t-name'), 'Computador 9012');
    assert.equal(await win.textContent('#t-sub'), 'ID 123 456 789 012');
    assert.deepEqual(await events(win), ['ready', 'failed']);
    await win.close();
  }
  {
    // The relay refuses an unknown computer with its own text.
    const win = await openWithRecord(stack, { ...base, relay: stack.cloud.relay, token: '' });
    await waitTitle(win, PHASE.failed);
    const o = await overlay(win);
    assert.ok(o.detail.length > 0 && o.close, JSON.stringify(o));
    await win.close();
  }
});

test('a reload finds no record; a page opened without the console neither', { skip }, async () => {
  const win = await connect(stack);
  try {
    await waitLive(win);
    await win.reload();
    await finished(win, 'failed', 'Abra a sessão pela janela principal do Talvora Remote.');
    assert.deepEqual(await events(win), ['ready']);
    assert.equal(await win.title(), 'Talvora Remote');
    await agentIdle(); // the unload stopped the first session
  } finally {
    await win.close();
  }
  const page = await stack.context.newPage();
  await page.goto(`${stack.host.origin}/session.html#k=${stack.host.key}&s=nothing&id=123456789012`);
  await finished(page, 'failed', 'Abra a sessão pela janela principal do Talvora Remote.');
  assert.equal(await page.title(), 'Talvora Remote');
  assert.equal(await page.textContent('#t-sub'), '');
  await page.close();
});

test('the End button stops the session and closes the window in every phase', { skip }, async () => {
  const port = await closedPort();
  // A relay that accepts the connection and never answers keeps the window connecting.
  const silent = net.createServer(() => {});
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const base = { accessKey: 'k', token: 't', id: '123456789012', code: '12345678' };
  const phases = [
    ['connecting', () => openWithRecord(stack, { ...base, relay: `ws://127.0.0.1:${silent.address().port}` })],
    [
      'verifying',
      async () => {
        await stack.cloud.control({ cmd: 'misbehave', mode: 'early-pake-only' });
        return connect(stack);
      },
    ],
    [
      'approval',
      async () => {
        await setPermission('ask');
        return connect(stack);
      },
    ],
    ['live', () => connect(stack)],
    ['failed', () => openWithRecord(stack, { ...base, relay: `ws://127.0.0.1:${port}` })],
  ];
  try {
    for (const [phase, open] of phases) {
      const win = await open();
      try {
        if (phase === 'live') await waitLive(win);
        else await waitTitle(win, PHASE[phase]);
        const closed = win.waitForEvent('close');
        // The window may be gone before the click reports back.
        await win.click('#end').catch((err) => {
          if (!win.isClosed()) throw err;
        });
        await closed;
        await agentIdle();
      } finally {
        await setPermission('approve');
        if (!win.isClosed()) await win.close();
      }
    }
  } finally {
    silent.close();
  }
});

test('the window pings the local host every 30 seconds', { skip }, async () => {
  const context = await stack.browser.newContext({ locale: 'pt-BR' });
  await context.clock.install();
  // Only the test moves the page's time, however long the page takes to load.
  await context.clock.pauseAt(Date.now() + 1000);
  const page = await context.newPage();
  const pings = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/local/ping') pings.push([r.method(), r.headers()['x-local-key']]);
  });
  await page.goto(`${stack.host.origin}/session.html#k=${stack.host.key}&s=x&id=1`);
  await waitTitle(page, PHASE.failed);
  await page.clock.runFor(29000);
  assert.equal(pings.length, 0, 'no ping at load');
  await page.clock.runFor(1000);
  await page.clock.runFor(30000);
  // The requests are seen once they have left the page: waited for, however long that takes.
  for (const end = Date.now() + 10000; pings.length < 2 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(pings, [
    ['POST', stack.host.key],
    ['POST', stack.host.key],
  ]);
  await context.close();
});

test('the join limit of 45 s and the console record limit of 60 s', { skip }, async () => {
  const context = await stack.browser.newContext({ locale: 'pt-BR' });
  await context.addInitScript(() => {
    if (location.pathname === '/session.html') window.__events = [];
  });
  await context.clock.install();
  // Time stands still until the test moves it: a busy machine's own seconds never count
  // towards the limits under test.
  await context.clock.pauseAt(Date.now() + 1000);
  const page = await context.newPage();
  await page.goto(stack.host.url);
  await page.waitForSelector('#nav:not([hidden])');
  const clockStack = { ...stack, console: page, context };
  await setPermission('ask');
  try {
    const win = await connect(clockStack);
    await waitTitle(win, PHASE.approval);
    await win.clock.runFor(44000);
    assert.equal((await overlay(win)).title, PHASE.approval);
    await win.clock.runFor(1000);
    await finished(win, 'failed', 'O computador remoto não respondeu a tempo.');
    await win.close();
    await agentIdle();

    // A window that reaches the page only after 60 s finds no record: its first load gets a
    // stand-in page, the clock moves 60 s on, then the real page loads.
    await context.route('**/session.html', (route) => route.fulfill({ contentType: 'text/html', body: '<p>…</p>' }), {
      times: 1,
    });
    const opened = context.waitForEvent('page');
    await page.click('.nav-item[data-view="connect"]');
    await page.fill('#c-id', stack.cloud.computer.id);
    await page.fill('#c-pw', (await stack.cloud.control({ cmd: 'password' })).password);
    await page.press('#c-pw', 'Enter');
    const late = await opened;
    await late.waitForURL(/\/session\.html#/);
    await page.clock.runFor(60000);
    const sid = new URLSearchParams(new URL(late.url()).hash.slice(1)).get('s');
    assert.equal(await page.evaluate((s) => window.takeSession(s), sid), null, 'the console dropped the record');
    await late.reload();
    // The window asks; no answer comes, and its wait for one is bounded.
    await late.waitForFunction(() => document.getElementById('o-title').textContent === 'Conectando…');
    await late.clock.runFor(10000);
    await finished(late, 'failed', 'Abra a sessão pela janela principal do Talvora Remote.');
    await late.close();
  } finally {
    await setPermission('approve');
    await context.close();
  }
});

test('the socket closing after the session opened ends it, and the window tries to reconnect', { skip }, async () => {
  const own = await startStack();
  try {
    const win = await connect(own);
    await waitLive(win);
    own.cloud.child.kill('SIGKILL');
    await waitTitle(win, 'Reconectando…');
    const ends = await win.evaluate(() => window.__events.filter((e) => ['ended', 'reconnecting'].includes(e.type)));
    assert.deepEqual(ends.slice(0, 2), [
      { type: 'ended', message: 'A conexão foi encerrada.' },
      { type: 'reconnecting', attempt: 1, delay: 1000 },
    ]);
  } finally {
    await own.stop();
  }
});
