// Connecting in Chromium (pop-up blocker on) against the fake local host: the
// password dialog, the connect form, the session window and the hand-off record.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCloud } from './lib/fake-host.mjs';
import { newBrowser, waitForList, withConsole, until } from './lib/browser.mjs';
import { MACHINES } from './lib/machines.mjs';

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
    });
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), target.s), null, 'taken once');
    assert.equal(await page.evaluate(() => window.takeSession('nope')), null);
    // The session window reaches the record through its opener, as the real one does.
    assert.equal(await popup.evaluate(() => typeof window.opener.takeSession), 'function');

    // After a successful connect, Esc on the dialog still does nothing.
    await popup.close();
    await openDialog(page);
    await page.keyboard.type('12345678');
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(host.callsTo('/local/session').length, 1);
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
    assert.equal(await popup.evaluate(() => window.name), 'sessao-123456789012');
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
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await toastText(page), 'Entre com sua conta.');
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

test('connecting again to the same computer reuses its window', async () => {
  await withList({}, async (page, host) => {
    await page.click('.nav-item[data-view="connect"]');
    await page.fill('#c-id', '123456789012');
    await page.fill('#c-pw', '12345678');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
    const first = await sessionTarget(popup, host);
    await page.fill('#c-pw', '87654321');
    const pages = page.context().pages().length;
    await page.press('#c-pw', 'Enter');
    await until(async () => {
      const u = await popup.evaluate(() => location.href).catch(() => '');
      return u.includes('/session.html#') && !u.includes('s=' + first.s);
    }, 5000, 'the same window sent to the new session');
    assert.equal(host.callsTo('/local/session').length, 2);
    assert.equal(page.context().pages().length, pages, 'no new window');
  });
});
