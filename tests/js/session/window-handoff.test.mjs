// The session window's side of the hand-off, in Chromium with the page served by the real
// executable and the engine replaced by a recording stand-in: the window asks for its record
// on the channel, sealed under the secret of its address, starts only with a record that
// opens under that secret, says there is none after a bounded wait, and ends when the console
// connects again to its computer. The console's side is played in the window's own page (a
// channel of its own hears the window's request); the page clock is Playwright's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { startHost, HOST_EXE } from '../lib/host.mjs';
import { launchBrowser } from '../lib/chromium.mjs';

const skip = !fs.existsSync(HOST_EXE) && `executable not built (${HOST_EXE})`;
const ID = '123456789012';
const NO_RECORD = 'Abra a sessão pela janela principal do Talvora Remote.';

const STAND_IN = `'use strict';
(function () {
  window.__calls = [];
  for (const name of ['veskStart', 'veskStop', 'veskFocus']) {
    window[name] = (...args) => window.__calls.push([name, ...args]);
  }
  document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.vesk.postMessage({ type: 'ready' }));
})();`;

// The console's stand-in: keeps every request it hears; __answer posts a record sealed
// under a secret for a session id; __say posts any message.
function consoleStandIn() {
  if (location.pathname !== '/session.html') return;
  window.__secret = new URLSearchParams(location.hash.slice(1)).get('h');
  window.__takes = [];
  const channel = new BroadcastChannel('talvora-sessions');
  channel.onmessage = (ev) => window.__takes.push(ev.data);
  window.__say = (m) => channel.postMessage(m);
  window.__answer = async (record, { secret = window.__secret, sid, tamper = false } = {}) => {
    const sealed = await HandOff.seal(secret, 'record', sid, record);
    if (tamper) sealed.data[0] ^= 1;
    channel.postMessage({ type: 'record', sid, ...sealed });
  };
}

let host;
let browser;
before(async () => {
  if (skip) return;
  host = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

const newSecret = () => crypto.randomBytes(32).toString('base64url');
const RECORD = { relay: 'ws://127.0.0.1:9/remote', accessKey: 'k', token: 't', id: ID, code: '12345678' };

// `popup`: opened by a page of the origin, as the console opens it (a window that a script
// opened may close itself).
async function openWindow({ secret = newSecret(), sid = 'x', popup = false } = {}) {
  const context = await browser.newContext({ locale: 'pt-BR' });
  await context.route('**/session/session.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: STAND_IN }),
  );
  await context.addInitScript(consoleStandIn);
  await context.clock.install();
  await context.clock.pauseAt(Date.now() + 60000);
  const h = secret === null ? '' : `&h=${secret}`;
  const url = `${host.origin}/session.html#k=${host.key}&s=${sid}&id=${ID}${h}`;
  let page = await context.newPage();
  const errors = [];
  if (popup) {
    await page.goto(`${host.origin}/fonts/LICENSE.txt`);
    const opened = context.waitForEvent('page');
    await page.evaluate((u) => void window.open(u, '', 'popup'), url);
    page = await opened;
    page.on('pageerror', (e) => errors.push(e.message));
    await page.waitForLoadState();
  } else {
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url);
  }
  return {
    page,
    errors,
    secret,
    sid,
    calls: (name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n), name),
    overlay: () => page.evaluate(() => document.getElementById('o-title').textContent + ' / ' + document.getElementById('o-detail').textContent),
    close: () => context.close(),
  };
}

test('the window starts only with a record that opens under the secret of its address', { skip }, async () => {
  const w = await openWindow({ sid: 'abc123' });
  try {
    await w.page.waitForFunction(() => window.__takes.length === 1);
    // The secret left the address at once; the rest stays.
    const params = new URLSearchParams(new URL(w.page.url()).hash.slice(1));
    assert.deepEqual([...params.keys()], ['k', 's', 'id']);
    assert.equal(params.get('s'), 'abc123');
    // Its one request proves the secret for its own session id, and nothing else.
    const proof = await w.page.evaluate(async ([secret, other]) => {
      const [m] = window.__takes;
      return {
        type: m.type,
        sid: m.sid,
        own: await HandOff.open(secret, 'take', m.sid, m),
        otherSid: await HandOff.open(secret, 'take', 'zzz', m),
        otherSecret: await HandOff.open(other, 'take', m.sid, m),
        asRecord: await HandOff.open(secret, 'record', m.sid, m),
      };
    }, [w.secret, newSecret()]);
    assert.deepEqual(proof, { type: 'take', sid: 'abc123', own: 'abc123', otherSid: null, otherSecret: null, asRecord: null });
    assert.equal(await w.overlay(), 'Conectando… / Procurando o computador remoto.');
    assert.deepEqual(await w.calls('veskStart'), [], 'no start before the record');

    // Answers that do not open under the secret for this session pass by; the right one starts.
    await w.page.evaluate(
      async ([record, other]) => {
        await window.__answer({ ...record, code: 'other secret' }, { secret: other, sid: 'abc123' });
        await window.__answer({ ...record, code: 'other session' }, { sid: 'zzz' });
        await window.__answer({ ...record, code: 'tampered' }, { sid: 'abc123', tamper: true });
        window.__say({ type: 'record', sid: 'abc123', iv: 'x', data: 'not ours' });
        await window.__answer(record, { sid: 'abc123' });
      },
      [RECORD, newSecret()],
    );
    await w.page.waitForFunction(() => window.__calls.some((c) => c[0] === 'veskStart'));
    assert.deepEqual(await w.calls('veskStart'), [['veskStart', RECORD]]);
    assert.equal(await w.page.title(), 'Talvora Remote · 123 456 789 012');
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('without an answer the window says there is no record once its wait is over, not before', { skip }, async () => {
  const cases = [
    // A secret in the address: the window asks, nothing answers (the console gone, the record
    // taken or expired), and the wait decides.
    { name: 'no answer', secret: newSecret(), waits: true },
    // No secret (a reload, an address typed or copied): no record can come, so no waiting.
    { name: 'no secret', secret: null, waits: false },
    { name: 'not a secret', secret: 'short', waits: false },
  ];
  for (const c of cases) {
    const w = await openWindow({ secret: c.secret });
    try {
      if (c.waits) {
        await w.page.waitForFunction(() => window.__takes.length === 1);
        await w.page.clock.runFor(9999);
        assert.equal(await w.overlay(), 'Conectando… / Procurando o computador remoto.', c.name);
        await w.page.clock.runFor(1);
      }
      await w.page.waitForFunction(() => document.getElementById('o-title').textContent === 'Não foi possível conectar');
      assert.equal(await w.page.textContent('#o-detail'), NO_RECORD, c.name);
      assert.deepEqual(await w.calls('veskStart'), [], c.name);
      if (!c.waits) assert.deepEqual(await w.page.evaluate(() => window.__takes), [], c.name + ': nothing asked');
      assert.deepEqual(w.errors, [], c.name);
    } finally {
      await w.close();
    }
  }
});

test("the console's word to end closes the window of that computer alone", { skip }, async () => {
  const w = await openWindow({ popup: true });
  try {
    await w.page.waitForFunction(() => window.__takes.length === 1);
    await w.page.evaluate((r) => window.__answer(r, { sid: 'x' }), RECORD);
    await w.page.waitForFunction(() => window.__calls.some((c) => c[0] === 'veskStart'));
    // A listener made after the window's own hears every message after the window did.
    await w.page.evaluate(() => {
      window.__witness = [];
      new BroadcastChannel('talvora-sessions').onmessage = (ev) => window.__witness.push(ev.data);
    });
    for (const m of [{ type: 'end', id: '999999999999' }, { type: 'end' }, { type: 'end', id: '' }, { type: 'ended', id: ID }]) {
      await w.page.evaluate((msg) => window.__say(msg), m);
    }
    await w.page.waitForFunction(() => window.__witness.length === 4);
    assert.deepEqual(await w.calls('veskStop'), [], 'other computers and other words leave it alone');
    const closed = w.page.waitForEvent('close');
    await w.page.evaluate((id) => window.__say({ type: 'end', id }), ID);
    await closed;
  } finally {
    await w.close();
  }
});
