// The session window's side of the hand-off, in Chromium with the page served by the real
// executable and the engine replaced by a recording stand-in: the window asks for its record
// on the channel, sealed under the secret of its address, starts only with a record that
// opens under that secret, says there is none after a bounded wait, and ends when the console
// connects again to its computer. The console's side is played in the window's own page (a
// channel of its own hears the window's request); the page clock is Playwright's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { watchFocus } from '../lib/focus-watch.mjs';
import { skip, ID, host, browser, startHostAndBrowser } from './window-harness.mjs';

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

startHostAndBrowser();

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

// The window with its record in hand (sealed for session `sid` under its secret), and a
// listener of the console's side that keeps what the window says after that.
async function holding(w, record = RECORD) {
  await w.page.waitForFunction(() => window.__takes.length === 1);
  await w.page.evaluate(([r, sid]) => window.__answer(r, { sid }), [record, w.sid]);
  await w.page.waitForFunction(() => window.__calls.some((c) => c[0] === 'veskStart'));
}

// Says `m` on the channel and resolves to what was said after it, up to and including the
// first message that passes `until` (the window's answer, or a witness's own word behind it).
async function sayAndHear(w, m, until) {
  return w.page.evaluate(
    ([msg, test]) =>
      new Promise((resolve) => {
        const heard = [];
        const ch = new BroadcastChannel('talvora-sessions');
        const done = new Function('m', 'return ' + test);
        ch.onmessage = (ev) => {
          heard.push(ev.data);
          if (done(ev.data)) {
            ch.close();
            resolve(heard);
          }
        };
        window.__say(msg);
      }),
    [m, until],
  );
}

test('a window with a record says it is open, answers the asking and says when it goes; one without stays silent', { skip }, async () => {
  const w = await openWindow({ popup: true, sid: 'w1' });
  try {
    // Waiting for its record it is not one of the open session windows: a witness's own
    // word behind the asking comes back with nothing before it.
    await w.page.waitForFunction(() => window.__takes.length === 1);
    const before = await sayAndHear(w, { type: 'who' }, "m.type === 'who'");
    assert.deepEqual(before, [{ type: 'who' }], 'the asking alone');
    // With the record it says so at once, and answers each asking; a session id and the
    // computer ID, nothing more.
    await w.page.evaluate(() => {
      window.__here = new Promise((resolve) => {
        const ch = new BroadcastChannel('talvora-sessions');
        ch.onmessage = (ev) => ev.data.type === 'here' && resolve(ev.data);
      });
    });
    await holding(w);
    assert.deepEqual(await w.page.evaluate(() => window.__here), { type: 'here', id: ID, sid: 'w1' });
    const answers = await sayAndHear(w, { type: 'who' }, "m.type === 'here'");
    assert.deepEqual(answers, [{ type: 'who' }, { type: 'here', id: ID, sid: 'w1' }]);
    // Closed as a person closes it (the page's unload steps run), it says it goes; the word
    // is heard by another page of the origin.
    const ear = await w.page.context().newPage();
    await ear.goto(`${host.origin}/fonts/LICENSE.txt`);
    await ear.evaluate(() => {
      window.__gone = new Promise((resolve) => {
        const ch = new BroadcastChannel('talvora-sessions');
        ch.onmessage = (ev) => ev.data.type === 'gone' && resolve(ev.data);
      });
    });
    await w.page.close({ runBeforeUnload: true });
    assert.deepEqual(await ear.evaluate(() => window.__gone), { type: 'gone', id: ID, sid: 'w1' });
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('asked to come forward, the window focuses itself and says whether it got the focus', { skip }, async () => {
  const w = await openWindow({ popup: true, sid: 'w2' });
  try {
    await holding(w);
    await w.page.evaluate(watchFocus);
    // Another window's request is not for this one.
    const other = await sayAndHear(w, { type: 'focus', sid: 'other' }, "m.type === 'focus'");
    assert.deepEqual(other, [{ type: 'focus', sid: 'other' }]);
    await w.page.evaluate(() => window.__say({ type: 'who' }));
    assert.equal(await w.page.evaluate(() => window.__focusCalls), 0);

    const got = await sayAndHear(w, { type: 'focus', sid: 'w2' }, "m.type === 'focused'");
    assert.deepEqual(got.at(-1), { type: 'focused', sid: 'w2', focused: true });
    assert.equal(await w.page.evaluate(() => window.__focusCalls), 1);

    // A browser that keeps the window where it is: the focus never comes, and once the wait
    // is over the answer says so.
    await w.page.evaluate(() => {
      window.__refuse = true;
    });
    const refused = sayAndHear(w, { type: 'focus', sid: 'w2' }, "m.type === 'focused'");
    await w.page.waitForFunction(() => window.__focusCalls === 2);
    await w.page.clock.runFor(999);
    await w.page.clock.runFor(1);
    assert.deepEqual((await refused).at(-1), { type: 'focused', sid: 'w2', focused: false });
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('a new session comes to the window only sealed under its secret; the window then loads anew at its address', { skip }, async () => {
  const w = await openWindow({ popup: true, sid: 'w3' });
  try {
    await holding(w);
    const next = { sid: 'w4', secret: newSecret() };
    // Sealed under another secret, for another window, changed, as another word, not ours,
    // or with a secret that is none: nothing moves. Each names a session of its own, so a
    // window that followed one would be seen asking for it.
    const wrong = await w.page.evaluate(
      async ([secret, other]) => {
        const fresh = () => btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32)))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
        const seal = async (s, sid, value, { tamper = false, what = 'again' } = {}) => {
          const m = await HandOff.seal(s, what, sid, value);
          if (tamper) m.data[0] ^= 1;
          return { type: 'again', sid: 'w3', ...m };
        };
        return [
          await seal(other, 'w3', { sid: 'bad1', secret: fresh() }),
          await seal(secret, 'zzz', { sid: 'bad2', secret: fresh() }),
          await seal(secret, 'w3', { sid: 'bad3', secret: fresh() }, { tamper: true }),
          await seal(secret, 'w3', { sid: 'bad4', secret: fresh() }, { what: 'record' }),
          { type: 'again', sid: 'w3', iv: 'x', data: 'not ours' },
          await seal(secret, 'w3', { sid: 'bad5', secret: 'short' }),
          await seal(secret, 'w3', { sid: 'BAD 6', secret: fresh() }),
        ];
      },
      [w.secret, newSecret()],
    );
    for (const m of wrong) await w.page.evaluate((msg) => window.__say(msg), m);
    await w.page.evaluate(() => window.__say({ type: 'who' }));
    // The window answered the asking behind them as the same session, and stopped nothing.
    const still = await sayAndHear(w, { type: 'who' }, "m.type === 'here'");
    assert.deepEqual(still.at(-1), { type: 'here', id: ID, sid: 'w3' });
    assert.deepEqual(await w.calls('veskStop'), []);

    // The right one: the window says it is on its way, ends the session and loads anew.
    const right = await w.page.evaluate(
      async ([secret, value]) => ({ type: 'again', sid: 'w3', ...(await HandOff.seal(secret, 'again', 'w3', value)) }),
      [w.secret, next],
    );
    const loaded = w.page.waitForEvent('load');
    const moving = sayAndHear(w, right, "m.type === 'moving'");
    assert.deepEqual((await moving).at(-1), { type: 'moving', sid: 'w3' });
    await loaded;
    // The new page asks for the new session's record under the new secret, and its address
    // keeps the rest and loses the secret again.
    await w.page.waitForFunction(() => window.__takes.length === 1);
    const ask = await w.page.evaluate(async (secret) => {
      const [m] = window.__takes;
      return { sid: m.sid, own: await HandOff.open(secret, 'take', m.sid, m) };
    }, next.secret);
    assert.deepEqual(ask, { sid: 'w4', own: 'w4' }, 'the right one alone was followed');
    const params = new URLSearchParams(new URL(w.page.url()).hash.slice(1));
    assert.deepEqual([...params], [['k', host.key], ['s', 'w4'], ['id', ID]]);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test("the window's head and title show the machine's name from the record, bounded and as text; without one the ID", { skip }, async () => {
  const cases = [
    { name: 'PC-RECEPCAO', head: 'PC-RECEPCAO', title: 'PC-RECEPCAO — 123 456 789 012' },
    { name: undefined, head: 'Computador 9012', title: 'Talvora Remote · 123 456 789 012' },
    { name: '   ', head: 'Computador 9012', title: 'Talvora Remote · 123 456 789 012' },
    { name: 42, head: '42', title: '42 — 123 456 789 012' },
    { name: '<img src=x>\u202e\u0007Caixa', head: '<img src=x>Caixa', title: '<img src=x>Caixa — 123 456 789 012' },
  ];
  const long = 'N'.repeat(300);
  cases.push({ name: long, long: true });
  for (const c of cases) {
    const w = await openWindow({ sid: 'n1' });
    try {
      await holding(w, { ...RECORD, name: c.name });
      const shown = await w.page.evaluate(() => ({
        head: document.getElementById('t-name').textContent,
        title: document.title,
        elements: document.getElementById('t-name').children.length,
      }));
      assert.equal(shown.elements, 0, `${c.name}: text alone`);
      if (c.long) {
        assert.ok([...shown.head].length <= 64 && shown.head.startsWith('NNN'), 'bounded: ' + shown.head.length);
        assert.equal(shown.title, shown.head + ' — 123 456 789 012');
      } else {
        assert.deepEqual({ head: shown.head, title: shown.title }, { head: c.head, title: c.title }, String(c.name));
      }
      assert.deepEqual(w.errors, []);
    } finally {
      await w.close();
    }
  }
});
