// What the console page keeps of its secrets, in Chromium against the fake local host: the
// authenticator key and its QR drawing go once the code is confirmed and on sign-out, the
// session password leaves its field when the dialog closes, and no form is ever submitted
// by the browser itself (into the address) when the script did not load.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startFakeHost, ACCOUNT } from '../lib/fake-host.mjs';
import { newBrowser, withConsole as withBrowserConsole, signInWith, waitForList, until } from '../lib/console-page.mjs';
import { MACHINES } from './lib/machines.mjs';

let browser;
test.before(async () => {
  browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

const withConsole = (hostOpts, pageOpts, fn) => withBrowserConsole(browser, hostOpts, pageOpts, fn);

// Whether the enrolment key, in any form, is anywhere in the page.
const keyInPage = (page) =>
  page.evaluate((secret) => {
    const html = document.documentElement.outerHTML.replace(/\s+/g, '');
    return html.includes(secret) || document.querySelector('#qr svg') !== null;
  }, ACCOUNT.secret);

async function showEnrolment(page, host) {
  host.cloud.enrolled = false;
  await signInWith(page, ACCOUNT.email, ACCOUNT.password);
  await page.waitForSelector('#setup:not([hidden]) #qr svg');
  assert.equal(await keyInPage(page), true, 'the key and the QR code are shown');
}

test('a confirmed code clears the enrolment key and its QR drawing', async () => {
  await withConsole({}, {}, async (page, host) => {
    await showEnrolment(page, host);
    await page.fill('#code', ACCOUNT.code);
    await page.press('#code', 'Enter');
    await waitForList(page);
    assert.equal(await page.textContent('#secret'), '');
    assert.equal(await page.innerHTML('#qr'), '');
    assert.equal(await keyInPage(page), false);
  });
});

test('signing out clears an enrolment left in the page', async () => {
  await withConsole({}, {}, async (page, host) => {
    // The code form is left with Back: the key stays in the hidden form until the
    // account is signed out (here the host signs in by other means meanwhile).
    await showEnrolment(page, host);
    await page.click('#code-back');
    assert.equal(await keyInPage(page), true);
    host.cloud.signIn(host);
    await page.$eval('#logout', (b) => b.click());
    // The page clears the key before it asks the host to sign out, so the call is awaited.
    await page.waitForFunction(() => document.getElementById('secret').textContent === '');
    assert.equal(await keyInPage(page), false);
    await until(() => host.callsTo('/api/auth/logout').length === 1, 3000, 'sign-out call');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(host.callsTo('/api/auth/logout').length, 1);
  });
});

test('the session password leaves its field however the dialog closes', async () => {
  await withConsole({ signedIn: true }, {}, async (page, host) => {
    host.cloud.devices = MACHINES;
    await page.click('#refresh');
    await waitForList(page);
    const open = async () => {
      await page.locator('#list .row-m', { hasText: 'alpha' }).locator('button').click();
      await page.waitForFunction(() => document.getElementById('pw-dialog').open);
      await page.keyboard.type('87654321');
      assert.equal(await page.inputValue('#pw-input'), '87654321');
    };
    const closes = [
      ['Connect', () => Promise.all([page.waitForEvent('popup'), page.click('#pw-ok')])],
      ['Cancel', () => page.click('#pw-dialog button[value="cancel"]')],
      ['Esc', () => page.keyboard.press('Escape')],
    ];
    // The dialog's close event comes in a task of its own after the dialog has closed; a
    // listener added now runs after the page's own, so its count says the page has had it.
    await page.evaluate(() => {
      window.__closes = 0;
      document.getElementById('pw-dialog').addEventListener('close', () => window.__closes++);
    });
    for (const [how, close] of closes) {
      await open();
      const seen = await page.evaluate(() => window.__closes);
      await close();
      await page.waitForFunction((n) => window.__closes > n, seen);
      assert.equal(await page.inputValue('#pw-input'), '', how);
    }
    assert.equal(host.callsTo('/local/session').length, 1, 'Connect still connects');
  });
});

test('without the script no form submits itself, so nothing typed reaches the address', async () => {
  const host = await startFakeHost();
  const context = await browser.newContext({ locale: 'pt-BR' });
  try {
    await context.route('**/app.js', (r) => r.abort());
    const page = await context.newPage();
    const documents = [];
    page.on('request', (r) => {
      if (r.resourceType() === 'document') documents.push(r.url());
    });
    await page.goto(host.url);
    await page.fill('#email', ACCOUNT.email);
    await page.fill('#password', ACCOUNT.password);
    await page.press('#password', 'Enter');
    await page.$eval('#form-connect', (f) => {
      f.hidden = false;
      f.closest('section').hidden = false;
    });
    await page.fill('#c-id', '123456789012');
    await page.fill('#c-pw', '12345678');
    await page.press('#c-pw', 'Enter');
    await page.$eval('#code', (e) => (e.value = '123456'));
    await page.$eval('#form-code', (f) => f.requestSubmit());
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(page.url(), host.url);
    assert.equal(documents.length, 1, `no navigation after the first load: ${documents}`);
  } finally {
    await context.close();
    await host.close();
  }
});
