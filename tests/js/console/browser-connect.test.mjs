// Connecting in Chromium (pop-up blocker on) against the fake local host: the
// password dialog, the connect form, the session window and the hand-off record.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCloud } from '../lib/fake-host.mjs';
import { newBrowser, waitForList, withConsole, until } from '../lib/console-page.mjs';
import { MACHINES, M } from './lib/machines.mjs';
import { watchFocus } from '../lib/focus-watch.mjs';

let browser;
test.before(async () => {
  browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

async function withList(pageOpts, fn) {
  const cloud = fakeCloud();
  cloud.devices = MACHINES;
  await withConsole(browser, { signedIn: true, cloud }, pageOpts, async (page, host, c) => {
    await waitForList(page);
    await fn(page, host, c);
  });
}

const dialogOpen = (page) => page.evaluate(() => document.getElementById('pw-dialog').open);
const toastText = (page) =>
  page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.classList.contains('show') ? t.textContent : '';
  });

async function openDialog(page, name = 'alpha') {
  await page.locator('#list .row-m', { hasText: name }).locator('button').click();
  await page.waitForFunction(() => document.getElementById('pw-dialog').open);
}

// Resolves the session id and computer ID that the session window was sent with.
async function sessionTarget(popup, host) {
  await popup.waitForURL(/\/session\.html#/, { timeout: 5000 });
  const u = new URL(popup.url());
  assert.equal(u.origin, host.origin);
  const p = new URLSearchParams(u.hash.slice(1));
  return { k: p.get('k'), s: p.get('s'), id: p.get('id'), hash: u.hash };
}

test('password dialog: digits only, 7 digits give a toast, Cancel and Esc do nothing', async () => {
  await withList({}, async (page, host) => {
    let popups = 0;
    page.context().on('page', () => popups++);
    await openDialog(page);
    assert.equal(await page.textContent('#pw-title'), 'alpha · 222 222 222 222');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw-input');
    await page.keyboard.type('12a3 4-567890');
    assert.equal(await page.inputValue('#pw-input'), '12345678', 'digits only, at most 8');

    await page.fill('#pw-input', '1234567');
    await page.click('#pw-ok');
    assert.equal(await dialogOpen(page), false);
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await toastText(page), 'A senha tem 8 números.');

    await openDialog(page);
    assert.equal(await page.inputValue('#pw-input'), '', 'field emptied on opening');
    await page.keyboard.type('12345678');
    await page.click('#pw-dialog button[value="cancel"]');
    assert.equal(await dialogOpen(page), false);

    await openDialog(page);
    await page.keyboard.type('12345678');
    await page.keyboard.press('Escape');
    assert.equal(await dialogOpen(page), false);

    await new Promise((r) => setTimeout(r, 200));
    assert.equal(popups, 0, 'no window opened');
    assert.equal(host.callsTo('/local/session').length, 0);
  });
});

test('dialog Connect opens the session window within the click and hands the record over once', async () => {
  await withList({}, async (page, host) => {
    host.delay['/local/session'] = 1500;
    await openDialog(page);
    await page.keyboard.type('87654321');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#pw-ok')]);
    // The window exists before the settings arrive: it was opened by the click itself.
    assert.equal(popup.url(), 'about:blank');
    const pending = host.callsTo('/local/session');
    assert.ok(pending.length === 0 || pending[0].answeredAt === undefined, 'opened before /local/session answered');
    assert.equal(await popup.evaluate(() => window.name), 'sessao-222222222222');
    const target = await sessionTarget(popup, host);
    assert.equal(target.k, host.key);
    assert.equal(target.id, '222222222222');
    assert.match(target.s, /^[0-9a-z]+$/);
    const call = host.callsTo('/local/session')[0];
    assert.equal(call.method, 'POST');
    assert.equal(call.key, host.key);

    const record = await page.evaluate((sid) => window.takeSession(sid), target.s);
    assert.deepEqual(record, {
      relay: host.relay,
      accessKey: host.accessKey,
      token: host.token,
      id: '222222222222',
      code: '87654321',
      name: 'alpha',
    });
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), target.s), null, 'taken once');
    assert.equal(await page.evaluate(() => window.takeSession('nope')), null);
    // The session page put the window in a browsing context group of its own: no opener to
    // reach the console through, and a fresh secret in its address for the sealed hand-off.
    assert.equal(await popup.evaluate(() => window.opener), null);
    assert.match(new URLSearchParams(target.hash.slice(1)).get('h'), /^[A-Za-z0-9_-]{43}$/);

    // After a successful connect, Esc on the dialog still does nothing.
    await popup.close();
    await openDialog(page);
    await page.keyboard.type('12345678');
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(host.callsTo('/local/session').length, 1);
  });
});

// A page of the console's origin that keeps every message of the hand-off channel it hears.
async function listener(page, host) {
  const ear = await page.context().newPage();
  await ear.goto(host.origin + '/fonts/LICENSE.txt');
  await ear.addScriptTag({ url: '/handoff.js' });
  await ear.evaluate(() => {
    window.__heard = [];
    new BroadcastChannel(HandOff.CHANNEL).onmessage = (ev) => window.__heard.push(ev.data);
  });
  return ear;
}

test('the record goes over the channel only sealed, to the secret of its window, once', async () => {
  await withList({}, async (page, host) => {
    const ear = await listener(page, host);
    // The sessions whose record left the console's table, in order (the hand-off takes a
    // record through the published takeSession).
    await page.evaluate(() => {
      const take = window.takeSession;
      window.__takes = [];
      window.takeSession = (sid) => {
        const r = take(sid);
        if (r) window.__takes.push(sid);
        return r;
      };
    });
    const takes = () => page.evaluate(() => window.__takes);
    await page.click('.nav-item[data-view="connect"]');
    const open = async (id, code) => {
      await page.fill('#c-id', id);
      await page.fill('#c-pw', code);
      const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
      const target = await sessionTarget(popup, host);
      await popup.addScriptTag({ url: '/handoff.js' });
      return { popup, ...target, h: new URLSearchParams(target.hash.slice(1)).get('h') };
    };
    // The window's side: `take` requests posted in this order on one channel of window `w`
    // (so the console handles them in this order), each for session `sid` sealed under
    // `secret` as the request of session `sealedFor` (by default those of `w`), or a request
    // this window posted before, again (`replay`: its index in the window's __sent); one
    // right request of `w` when none is given. Resolves to the index of the first.
    const ask = (w, ...requests) =>
      w.popup.evaluate(async (list) => {
        window.__sent ||= [];
        const ch = new BroadcastChannel(HandOff.CHANNEL);
        const out = [];
        for (const { secret, sid, sealedFor = sid, replay } of list) {
          if (replay !== undefined) out.push(window.__sent[replay]);
          else out.push({ type: 'take', sid, ...(await HandOff.seal(secret, 'take', sealedFor, sealedFor)) });
        }
        for (const m of out) ch.postMessage(m);
        return window.__sent.push(...out) - out.length;
      }, (requests.length ? requests : [{}]).map((r) => ({ secret: w.h, sid: w.s, ...r })));
    const records = () => ear.evaluate(() => window.__heard.filter((m) => m.type === 'record'));
    const recordFor = (sid) => async () => (await records()).find((m) => m.sid === sid);
    const one = await open('111111111111', '12345678');
    const two = await open('222222222222', '87654321');
    const three = await open('333333333333', '11223344');
    // Another secret, the right secret for the other session, the other session's own request
    // or a request sealed for another session take nothing. Behind them on the same channel
    // comes the right request of a third window: once its answer is out, the console has
    // worked through the wrong ones, and neither its table nor the channel shows that they
    // took anything.
    await ask(
      one,
      { secret: two.h },
      { sid: two.s },
      { secret: two.h, sealedFor: two.s },
      { sealedFor: two.s },
      { secret: three.h, sid: three.s },
    );
    await until(recordFor(three.s), 5000, 'the answer behind the wrong requests');
    assert.deepEqual(await takes(), [three.s], 'no wrong request took a record');
    assert.deepEqual((await records()).map((m) => m.sid), [three.s], 'nor got an answer');
    // The right request still gets the record.
    const request = await ask(one);
    const answer = await until(recordFor(one.s), 5000, 'the answer');
    assert.deepEqual(await takes(), [three.s, one.s]);
    const opened = await one.popup.evaluate(
      ([h, sid, m]) => Promise.all([HandOff.open(h, 'record', sid, m), HandOff.open(h.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')), 'record', sid, m)]),
      [one.h, one.s, answer],
    );
    assert.deepEqual(opened, [
      { relay: host.relay, accessKey: host.accessKey, token: host.token, id: '111111111111', code: '12345678' },
      null,
    ]);
    const bytes = Buffer.from(Object.values(answer.data)).toString('latin1');
    assert.ok(!bytes.includes('12345678') && !bytes.includes(host.token), 'nothing in the clear');
    // Taken once: the same request again, or a fresh one, gets nothing; the other session's
    // record was never touched and comes to a request under its own secret, sent behind them.
    await ask(one, { replay: request }, {}, { secret: two.h, sid: two.s });
    await until(recordFor(two.s), 5000, 'the second answer');
    assert.deepEqual((await records()).map((m) => m.sid), [three.s, one.s, two.s]);
    assert.deepEqual(await takes(), [three.s, one.s, two.s]);
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), one.s), null);
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), two.s), null);
    // Nothing of the hand-off went into the origin's storage.
    const stored = await page.evaluate(async () => ({
      local: localStorage.length,
      session: sessionStorage.length,
      cookie: document.cookie,
      databases: (await indexedDB.databases()).length,
    }));
    assert.deepEqual(stored, { local: 0, session: 0, cookie: '', databases: 0 });
  });
});

test('Enter in the password field connects', async () => {
  await withList({}, async (page, host) => {
    await openDialog(page, 'beta');
    await page.keyboard.type('11223344');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.keyboard.press('Enter')]);
    const target = await sessionTarget(popup, host);
    assert.equal(target.id, '777777777777');
    const record = await page.evaluate((sid) => window.takeSession(sid), target.s);
    assert.equal(record.code, '11223344');
  });
});

test('connect form: formatting, errors, success keeps the ID and empties the password', async () => {
  await withList({ locale: 'en' }, async (page, host) => {
    await page.click('.nav-item[data-view="connect"]');
    await page.click('#c-id');
    await page.keyboard.type('12345678901234');
    assert.equal(await page.inputValue('#c-id'), '123 456 789 012');
    await page.fill('#c-id', '');
    await page.keyboard.type('1234x5678901');
    assert.equal(await page.inputValue('#c-id'), '123 456 789 01');
    await page.click('#c-pw');
    await page.keyboard.type('12ab345678901');
    assert.equal(await page.inputValue('#c-pw'), '12345678');

    await page.press('#c-pw', 'Enter');
    assert.equal(await page.textContent('#connect-error'), 'The ID has 12 digits.');
    await page.click('#c-id');
    await page.keyboard.press('End');
    await page.keyboard.type('2');
    await page.fill('#c-pw', '1234567');
    await page.press('#c-pw', 'Enter');
    assert.equal(await page.textContent('#connect-error'), 'The password has 8 digits.');
    assert.equal(host.callsTo('/local/session').length, 0);

    await page.fill('#c-pw', '');
    await page.keyboard.type('24681357');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
    const target = await sessionTarget(popup, host);
    assert.equal(target.id, '123456789012');
    await until(async () => (await page.inputValue('#c-pw')) === '', 2000, 'password emptied');
    assert.equal(await page.inputValue('#c-id'), '123 456 789 012');
    assert.equal(await page.textContent('#connect-error'), '');
    const record = await page.evaluate((sid) => window.takeSession(sid), target.s);
    assert.equal(record.id, '123456789012');
    assert.equal(record.code, '24681357');
  });
});

test('empty connect fields are refused by the browser', async () => {
  await withList({}, async (page, host) => {
    await page.click('.nav-item[data-view="connect"]');
    await page.press('#c-id', 'Enter');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.textContent('#connect-error'), '');
    assert.equal(host.callsTo('/local/session').length, 0);
  });
});

test('a failing /local/session closes the new window and shows the message', async () => {
  await withList({}, async (page, host) => {
    host.token = ''; // signed out behind the page's back: /local/session answers 401
    await page.click('.nav-item[data-view="connect"]');
    await page.fill('#c-id', '123456789012');
    await page.fill('#c-pw', '12345678');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
    if (!popup.isClosed()) await popup.waitForEvent('close', { timeout: 5000 });
    assert.ok(popup.isClosed());
    // A sign-in that is gone is said on the sign-in page, not in a passing toast.
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(await page.textContent('#login-error'), 'Sua sessão expirou ou foi encerrada pelo servidor. Entre novamente.');
    assert.equal(await toastText(page), '');
    assert.equal(await page.inputValue('#c-pw'), '12345678', 'password kept after a failure');
  });
});

test('with pop-ups blocked no /local/session call is made', async () => {
  await withList({ locale: 'es' }, async (page, host) => {
    let popups = 0;
    page.context().on('page', () => popups++);
    // Chromium under automation lets every window.open through, so the page gets what a
    // blocking browser gives it: no window.
    await page.evaluate(() => {
      window.open = () => null;
    });
    await page.click('.nav-item[data-view="connect"]');
    await page.fill('#c-id', '123456789012');
    await page.fill('#c-pw', '12345678');
    await page.press('#c-pw', 'Enter');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await toastText(page), 'Permita ventanas emergentes para esta app.');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(host.callsTo('/local/session').length, 0);
    assert.equal(popups, 0);
    assert.equal(await page.inputValue('#c-pw'), '12345678', 'password kept');
  });
});

test('the hand-off record is kept 60 s at most', async () => {
  await withList({ clock: true }, async (page, host) => {
    await page.click('.nav-item[data-view="connect"]');
    const open = async (id) => {
      await page.fill('#c-id', id);
      await page.fill('#c-pw', '12345678');
      const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
      return sessionTarget(popup, host);
    };
    const first = await open('111111111111');
    await page.clock.runFor(59000);
    const early = await page.evaluate((sid) => window.takeSession(sid), first.s);
    assert.equal(early.id, '111111111111', 'still there after 59 s');
    const second = await open('222222222222');
    assert.notEqual(first.s, second.s);
    await page.clock.runFor(60000);
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), second.s), null, 'gone after 60 s');
  });
});

// The windows of the console's context that show a session of computer `id` (stand-in or
// real session page), by the ID in their address.
const windowsOf = (page, id) =>
  page
    .context()
    .pages()
    .filter((p) => !p.isClosed() && new URLSearchParams(new URL(p.url()).hash.slice(1)).get('id') === id);

// Connects from the connect view; gives the window that opened, or null when the console
// asked about the computer's open window instead (its prompt is then open).
async function connectForm(page, id, code) {
  await page.click('.nav-item[data-view="connect"]');
  await page.fill('#c-id', id);
  await page.fill('#c-pw', code);
  const opened = page.waitForEvent('popup').then((p) => p, () => null);
  const asked = page.waitForFunction(() => document.getElementById('open-dialog').open).then(() => null, () => null);
  await page.press('#c-pw', 'Enter');
  return Promise.race([opened, asked]);
}

const promptOpen = (page) => page.evaluate(() => document.getElementById('open-dialog').open);
const sid = (win) => new URLSearchParams(new URL(win.url()).hash.slice(1)).get('s');
// Resolves once the real session page in `win` holds a record of a session not in `seen`
// (its title is set from the record); gives that session's id.
async function tookNew(win, seen, title) {
  return until(
    async () => {
      const s = sid(win);
      const t = await win.evaluate(() => document.title).catch(() => '');
      return s && !seen.has(s) && t === title && s;
    },
    5000,
    'a new session in the window',
  );
}

test('connecting again to the same computer asks first; Connect again runs the new session in its open window, every time', async () => {
  await withList({}, async (page, host) => {
    const id = '123456789012';
    const title = 'Talvora Remote · 123 456 789 012';
    // The real session page: it takes its record and hears the console on the channel.
    host.sessionStub = false;
    const win = await connectForm(page, id, '12345678');
    const seen = new Set([await tookNew(win, new Set(), title)]);
    let popups = 0;
    page.context().on('page', () => popups++);
    for (const code of ['23456789', '34567890', '45678901']) {
      assert.equal(await connectForm(page, id, code), null, 'no window opened: the console asks');
      assert.equal(await page.textContent('#open-title'), 'Computador 9012 · 123 456 789 012');
      await page.click('#open-again');
      const s = await tookNew(win, seen, title);
      seen.add(s);
      // The window took its new record: the console holds it no more, and it was this code.
      assert.equal(await page.evaluate((x) => window.takeSession(x), s), null);
      await until(async () => (await page.inputValue('#c-pw')) === '', 2000, 'password emptied');
      assert.deepEqual(windowsOf(page, id), [win], 'exactly one window for the computer');
      const others = page.context().pages().filter((p) => p !== page && !p.isClosed());
      assert.deepEqual(others, [win], 'and no other window, blank or not');
    }
    assert.equal(popups, 0);
    assert.equal(host.callsTo('/local/session').length, 4);
  });
});

test('a window from before the console was reloaded is marked again, and Connect again ends it for a new window', async () => {
  const cloud = fakeCloud();
  cloud.devices = MACHINES;
  await withConsole(browser, { signedIn: true, cloud }, {}, async (page, host) => {
    host.sessionStub = false;
    await waitForList(page);
    await openDialog(page, 'alpha');
    await page.keyboard.type('12345678');
    const [first] = await Promise.all([page.waitForEvent('popup'), page.keyboard.press('Enter')]);
    await tookNew(first, new Set(), 'alpha — 222 222 222 222');
    // A console page of its own now: it never gave that window its secret.
    await page.reload();
    await waitForList(page);
    const mark = page.locator('#list .row-m', { hasText: 'alpha' }).locator('.open-mark');
    await mark.waitFor({ state: 'visible' });
    await page.locator('#list .row-m', { hasText: 'alpha' }).locator('button').click();
    await page.waitForFunction(() => document.getElementById('open-dialog').open);
    await page.click('#open-again');
    await page.waitForFunction(() => document.getElementById('pw-dialog').open);
    await page.keyboard.type('87654321');
    const closed = first.waitForEvent('close');
    const [next] = await Promise.all([page.context().waitForEvent('page'), page.keyboard.press('Enter')]);
    await closed;
    await tookNew(next, new Set([sid(first)]), 'alpha — 222 222 222 222');
    assert.deepEqual(windowsOf(page, '222222222222'), [next]);
  });
});

// Counts, in the console, the /local/session answers that the page has worked through (a task
// after the answer's text was read, so every step that followed it has run).
async function countSettings(page) {
  await page.evaluate(() => {
    const fetch0 = window.fetch;
    window.__settingsDone = 0;
    window.fetch = async (...args) => {
      const res = await fetch0(...args);
      if (new URL(res.url).pathname === '/local/session') {
        const text0 = res.text.bind(res);
        res.text = async () => {
          const body = await text0();
          setTimeout(() => window.__settingsDone++, 0);
          return body;
        };
      }
      return res;
    };
  });
  return (n) => page.waitForFunction((m) => window.__settingsDone >= m, n);
}

test('a second connect while the first waits for its settings keeps one window, at the second session', async () => {
  await withList({}, async (page, host) => {
    const settled = await countSettings(page);
    // Each answer waits until the test lets it go, the first one first.
    const held = [];
    host.hold['/local/session'] = () => new Promise((r) => held.push(r));
    await page.click('.nav-item[data-view="connect"]');
    await page.fill('#c-id', '123456789012');
    await page.fill('#c-pw', '12345678');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
    const sessionPages = [];
    popup.on('framenavigated', (f) => f === popup.mainFrame() && f.url().includes('/session.html#') && sessionPages.push(f.url()));
    await until(() => held.length === 1, 5000, 'the first request held');
    let popups = 0;
    page.context().on('page', () => popups++);
    await page.fill('#c-pw', '87654321');
    await page.press('#c-pw', 'Enter');
    await until(() => held.length === 2, 5000, 'the second request held');
    held[0]();
    await settled(1);
    held[1]();
    await settled(2);
    const target = await sessionTarget(popup, host);
    await popup.waitForLoadState();
    assert.equal(popups, 0, 'the blank window was found by its name and reused');
    assert.ok(!popup.isClosed());
    assert.equal(new URL(popup.url()).hash, target.hash);
    assert.deepEqual(sessionPages, [popup.url()], 'sent to a session once');
    assert.equal(await toastText(page), '');
    const record = await page.evaluate((sid) => window.takeSession(sid), target.s);
    assert.equal(record?.code, '87654321', 'the second session');
  });
});

test('connecting again to one computer leaves the window of another alone', async () => {
  await withList({}, async (page, host) => {
    host.sessionStub = false;
    const a = await connectForm(page, '111111111111', '12345678');
    const b = await connectForm(page, '222222222222', '12345678');
    const aSid = await tookNew(a, new Set(), 'Talvora Remote · 111 111 111 111');
    const bSid = await tookNew(b, new Set(), 'Talvora Remote · 222 222 222 222');
    const loads = [];
    a.on('load', () => loads.push('a'));
    assert.equal(await connectForm(page, '222222222222', '87654321'), null);
    await page.click('#open-again');
    await tookNew(b, new Set([bSid]), 'Talvora Remote · 222 222 222 222');
    assert.ok(!a.isClosed(), 'the other computer keeps its window');
    assert.equal(sid(a), aSid, 'and its session');
    assert.deepEqual(loads, []);
    assert.deepEqual(windowsOf(page, '111111111111'), [a]);
    assert.deepEqual(windowsOf(page, '222222222222'), [b]);
  });
});

// Connects to the listed machine `name` with `code`; gives its new session window.
async function connectListed(page, name, code = '12345678') {
  await openDialog(page, name);
  await page.keyboard.type(code);
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.keyboard.press('Enter')]);
  return popup;
}

const rowOf = (page, name) => page.locator('#list .row-m', { hasText: name });
// The names of the rows whose open-window mark is on (drawn, whichever view shows).
const marked = (page) =>
  page.$$eval('#list .row-m', (rows) =>
    rows.filter((r) => r.querySelector('.open-mark')?.hidden === false).map((r) => r.querySelector('.name').textContent),
  );

// Keeps, in the console page, every word of the windows it hears ('here' and 'focused').
async function witness(page) {
  await page.evaluate(() => {
    window.__words = [];
    new BroadcastChannel(HandOff.CHANNEL).onmessage = (ev) => window.__words.push(ev.data);
  });
  return (type) => page.evaluate((t) => window.__words.filter((m) => m.type === t).length, type);
}

test('the list marks the machines whose session window is open, until the window closes or stops answering', async () => {
  await withList({ clock: true }, async (page, host) => {
    host.sessionStub = false;
    const heres = await witness(page);
    assert.deepEqual(await marked(page), []);
    const alpha = await connectListed(page, 'alpha');
    await tookNew(alpha, new Set(), 'alpha — 222 222 222 222');
    await until(async () => (await marked(page)).length === 1, 5000, 'the mark');
    assert.deepEqual(await marked(page), ['alpha']);
    assert.ok(await rowOf(page, 'alpha').locator('.open-mark').isVisible());
    // A mark and a label that a screen reader reads with the row (the glyph is hidden).
    const aria = await rowOf(page, 'alpha').ariaSnapshot();
    assert.match(aria, /Sessão aberta/);
    assert.doesNotMatch(aria, /◉/);
    const beta = await connectListed(page, 'beta');
    await tookNew(beta, new Set(), 'beta — 777 777 777 777');
    await until(async () => (await marked(page)).length === 2, 5000, 'the second mark');
    // Redrawn rows (a reload of the list, a search) carry the marks.
    await page.click('#refresh');
    await page.fill('#search', 'a');
    assert.deepEqual((await marked(page)).sort(), ['alpha', 'beta']);
    await page.fill('#search', '');

    // Windows that answer every asking stay marked.
    for (let round = 0; round < 4; round++) {
      const n = await heres('here');
      await page.clock.runFor(2000);
      await until(async () => (await heres('here')) >= n + 2, 5000, 'both answers');
    }
    assert.deepEqual((await marked(page)).sort(), ['alpha', 'beta']);

    // Closed, a window says so and its mark goes at once.
    await beta.close({ runBeforeUnload: true });
    await until(async () => (await marked(page)).length === 1, 5000, 'the mark gone');
    assert.deepEqual(await marked(page), ['alpha']);

    // A window that crashed says nothing: one asking without an answer keeps its mark, the
    // second takes it away.
    const cdp = await page.context().newCDPSession(alpha);
    const crashed = alpha.waitForEvent('crash');
    cdp.send('Page.crash').catch(() => {});
    await crashed;
    // (Its dead tab goes too, as the clock cannot run in it; no page code runs there.)
    await alpha.close();
    await page.clock.runFor(2000);
    assert.deepEqual(await marked(page), ['alpha']);
    await page.clock.runFor(2000);
    assert.deepEqual(await marked(page), []);
  });
});

test("the open window's prompt: Switch to it brings the window forward, or says what the browser did; Cancel and Esc do nothing", async () => {
  await withList({}, async (page, host) => {
    host.sessionStub = false;
    // In the session windows: how often window.focus() was called, and a browser that may
    // keep the window where it is (window.__refuse).
    await page.context().addInitScript(watchFocus, '/session.html');
    const words = await witness(page);
    const win = await connectListed(page, 'alpha');
    await tookNew(win, new Set(), 'alpha — 222 222 222 222');
    await until(async () => (await marked(page)).length === 1, 5000, 'the mark');
    const sessionCalls = () => host.callsTo('/local/session').length;
    const focusCalls = () => win.evaluate(() => window.__focusCalls);
    const ask = async () => {
      await rowOf(page, 'alpha').locator('button').click();
      await page.waitForFunction(() => document.getElementById('open-dialog').open);
    };

    await ask();
    assert.equal(await dialogOpen(page), false, 'no password asked yet');
    assert.equal(await page.textContent('#open-title'), 'alpha · 222 222 222 222');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'open-switch', 'the choice that ends nothing first');
    await page.keyboard.press('Escape');
    assert.equal(await promptOpen(page), false);
    await ask();
    await page.click('#open-dialog button[value="cancel"]');
    assert.equal(await promptOpen(page), false);
    // A double-click on the row asks as well.
    await rowOf(page, 'alpha').locator('.info').dblclick();
    await page.waitForFunction(() => document.getElementById('open-dialog').open);
    await page.keyboard.press('Escape');

    // Switch to it: the window is asked and comes forward; nothing else happens.
    await ask();
    await page.keyboard.press('Enter');
    await until(async () => (await words('focused')) === 1, 5000, 'the window answered');
    assert.equal(await focusCalls(), 1);
    assert.equal(await toastText(page), '');
    assert.equal(sessionCalls(), 1, 'no new session');
    assert.equal(page.context().pages().length, 2, 'no window opened');

    // A browser that does not raise the window: the technician is told where it is.
    await win.evaluate(() => {
      window.__refuse = true;
    });
    await ask();
    await page.click('#open-switch');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await toastText(page), 'O navegador não trouxe a janela para a frente. Procure-a na barra de tarefas.');
    assert.equal(await focusCalls(), 2);

    // A window that crashed while the prompt was open does not answer: the switch says so.
    await ask();
    const cdp = await page.context().newCDPSession(win);
    const crashed = win.waitForEvent('crash');
    cdp.send('Page.crash').catch(() => {});
    await crashed;
    await page.click('#open-switch');
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('A janela da sessão não respondeu'));
    assert.deepEqual(await marked(page), []);
    // And the next Connect asks for the password at once, for a window of its own.
    const next = await connectListed(page, 'alpha', '87654321');
    await tookNew(next, new Set(), 'alpha — 222 222 222 222');
    assert.equal(sessionCalls(), 2);
  });
});

test('a window that closed or crashed since the last asking is not asked about: Connect goes ahead', async () => {
  await withList({}, async (page, host) => {
    host.sessionStub = false;
    const win = await connectListed(page, 'alpha');
    await tookNew(win, new Set(), 'alpha — 222 222 222 222');
    await until(async () => (await marked(page)).length === 1, 5000, 'the mark');
    const cdp = await page.context().newCDPSession(win);
    const crashed = win.waitForEvent('crash');
    cdp.send('Page.crash').catch(() => {});
    await crashed;
    // Still marked (no asking since), but it does not answer the console's check.
    assert.deepEqual(await marked(page), ['alpha']);
    await rowOf(page, 'alpha').locator('button').click();
    await page.waitForFunction(() => document.getElementById('pw-dialog').open);
    assert.equal(await promptOpen(page), false);
    assert.deepEqual(await marked(page), []);
    await page.keyboard.press('Escape');
    // The same from the connect form: the window opens at once.
    const next = await connectForm(page, '222222222222', '12345678');
    assert.ok(next, 'a window of its own');
  });
});

test('the record carries the listed machine its name, bounded and as text, into the window; a typed ID carries none', async () => {
  const hostile = '<img src=x>' + 'Ñ'.repeat(100);
  const cloud = fakeCloud();
  cloud.devices = [M('222222222222', 'PC-RECEPCAO', true), M('333333333333', hostile, true), M('444444444444', '   ', true)];
  await withConsole(browser, { signedIn: true, cloud }, {}, async (page, host) => {
    host.sessionStub = false;
    await waitForList(page);
    const cases = [
      { how: 'list', row: 'PC-RECEPCAO', id: '222222222222', name: 'PC-RECEPCAO', title: 'PC-RECEPCAO — 222 222 222 222' },
      { how: 'list', row: 'Ñ', id: '333333333333', name: hostile.slice(0, 63) + '…', title: hostile.slice(0, 63) + '… — 333 333 333 333' },
      { how: 'list', row: '444 444 444 444', id: '444444444444', name: undefined, head: 'Computador 4444', title: 'Talvora Remote · 444 444 444 444' },
      // The same computer by its ID: no name comes with it, whatever the list holds.
      { how: 'form', id: '222222222222', name: undefined, head: 'Computador 2222', title: 'Talvora Remote · 222 222 222 222' },
    ];
    for (const c of cases) {
      await page.evaluate(() => {
        const take = window.takeSession;
        window.takeSession = (sid) => {
          const r = take(sid);
          if (r) window.__taken = { ...r };
          return r;
        };
      });
      let win;
      if (c.how === 'list') {
        await page.click('.nav-item[data-view="machines"]');
        await waitForList(page);
        win = await connectListed(page, c.row);
      } else {
        win = await connectForm(page, c.id, '12345678');
      }
      const what = `${c.how} ${c.id}`;
      assert.ok(win, what + ': a window of its own');
      await tookNew(win, new Set(), c.title);
      const taken = await page.evaluate(() => window.__taken);
      assert.equal(taken.name, c.name, what);
      assert.equal(Object.hasOwn(taken, 'name'), c.name !== undefined, what + ': a name only when there is one');
      const head = await win.evaluate(() => {
        const el = document.getElementById('t-name');
        return { text: el.textContent, elements: el.children.length };
      });
      assert.deepEqual(head, { text: c.head ?? c.name, elements: 0 }, what);
      await win.close({ runBeforeUnload: true });
      await until(async () => (await marked(page)).length === 0, 5000, 'the window gone');
    }
  });
});
