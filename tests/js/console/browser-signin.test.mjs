// Sign-in in Chromium against the fake local host: sign-in, enrolment with its QR code, skip,
// invite mode, rejected codes, code-back and sign-out.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeHost, ACCOUNT, otpauthUri } from '../lib/fake-host.mjs';
import { newBrowser, withConsole as withBrowserConsole, signInWith, waitForList } from '../lib/console-page.mjs';
import { svgModules, expectedModules } from '../lib/qr.mjs';

let browser;
test.before(async () => {
  browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

const withConsole = (hostOpts, pageOpts, fn) => withBrowserConsole(browser, hostOpts, pageOpts, fn);

const last = (host, p) => host.callsTo(p).at(-1);

// Reads the QR box as a picture with zbarimg when the machine has it (zbar-tools).
function zbarDecode(png) {
  try {
    execFileSync('zbarimg', ['--version'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qr-')), 'qr.png');
  fs.writeFileSync(file, png);
  return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
}

test('sign-in with enrolment: QR of the otpauth URI, key in groups of four, confirm', async (t) => {
  await withConsole({}, {}, async (page, host) => {
    host.cloud.enrolled = false;
    await signInWith(page, `  ${ACCOUNT.email} `, ACCOUNT.password);
    await page.waitForSelector('#form-code:not([hidden])');
    assert.deepEqual(last(host, '/api/auth/login').body, { email: ACCOUNT.email, password: ACCOUNT.password });
    assert.ok(await page.isHidden('#form-login'));
    assert.ok(await page.isHidden('#toggle-invite'));
    assert.ok(await page.isVisible('#setup'));
    assert.ok(await page.isHidden('#skip-setup'));
    assert.equal(await page.inputValue('#password'), '', 'password cleared');
    assert.equal(await page.inputValue('#email'), ACCOUNT.email, 'e-mail stays');
    assert.equal(await page.textContent('#secret'), 'JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code');

    const svg = await page.innerHTML('#qr');
    assert.match(svg, /^<svg /);
    assert.doesNotMatch(svg.slice(0, svg.indexOf('>')), /width=|height=/, 'scalable: no fixed size');
    const uri = otpauthUri();
    assert.deepEqual(svgModules(svg), expectedModules(uri), 'the SVG draws the QR code of the otpauth URI');
    const box = await page.$eval('#qr svg', (e) => {
      const r = e.getBoundingClientRect();
      return [r.width, r.height];
    });
    assert.deepEqual(box, [190, 190], 'the drawing fills the 190 px box');
    const decoded = zbarDecode(await page.locator('#qr').screenshot());
    if (decoded === null) t.diagnostic('zbarimg not installed: QR checked against the library only');
    else assert.equal(decoded, uri, 'a QR reader reads the otpauth URI');

    // Set directly: the field's maxlength keeps typing from adding the spaces.
    await page.$eval('#code', (e, v) => (e.value = v), ` ${ACCOUNT.code} `);
    await page.press('#code', 'Enter');
    await waitForList(page);
    const verify = last(host, '/api/auth/verify').body;
    assert.equal(verify.code, ACCOUNT.code, 'code trimmed');
    assert.equal(verify.skipSetup, false);
    assert.equal(typeof verify.ticket, 'string');
    assert.equal(await page.textContent('#who-email'), ACCOUNT.email);
    assert.equal(await page.textContent('#who-org'), ACCOUNT.org);
    assert.ok(await page.isVisible('#nav'));
    assert.ok(await page.isVisible('#who'));
    assert.ok(await page.isHidden('#view-login'));
    // The card is back to the credentials in sign-in mode for the next time.
    assert.ok(await page.isHidden('#form-code'));
    assert.ok(await page.evaluate(() => !document.getElementById('form-login').hidden));
  });
});

test('skipping the enrolment sends an empty code and skipSetup true', async () => {
  await withConsole({}, {}, async (page, host) => {
    host.cloud.enrolled = false;
    host.cloud.canSkipSetup = true;
    await signInWith(page, ACCOUNT.email, ACCOUNT.password);
    await page.waitForSelector('#skip-setup:not([hidden])');
    await page.click('#skip-setup');
    await waitForList(page);
    const verify = last(host, '/api/auth/verify').body;
    assert.equal(verify.code, '');
    assert.equal(verify.skipSetup, true);
  });
});

test('without enrolment the code form shows no QR and no skip', async () => {
  await withConsole({}, {}, async (page, host) => {
    host.cloud.canSkipSetup = true; // ignored: no enrolment
    await signInWith(page, ACCOUNT.email, ACCOUNT.password);
    await page.waitForSelector('#form-code:not([hidden])');
    assert.ok(await page.isHidden('#setup'));
    assert.ok(await page.isHidden('#skip-setup'));
    await page.click('#form-code button[type="submit"]:not(#skip-setup)');
    assert.equal(host.callsTo('/api/auth/verify').length, 0, 'the browser refuses an empty code');
  });
});

test('sign-in step edge cases', async () => {
  const steps = [
    // [step, setup shown, skip shown, secret text]
    [{ ticket: 't', setup: true, uri: otpauthUri(), secret: '', canSkipSetup: true }, false, false, ''],
    [{ ticket: 't', setup: false, uri: otpauthUri(), secret: 'ABCDEFGH', canSkipSetup: true }, true, true, 'ABCD EFGH'],
    [{ ticket: 't', setup: true, uri: otpauthUri(), secret: 'ABCDEFGH', canSkipSetup: 'true' }, true, false, 'ABCD EFGH'],
    [{ ticket: 't', setup: true, uri: '', secret: 'A'.repeat(30), canSkipSetup: false }, true, false, 'AAAA AAAA AAAA AAAA AAAA AAAA AAAA AA'],
    [{ ticket: 't', setup: true, uri: 'x'.repeat(3000), secret: 'ABCDE', canSkipSetup: false }, true, false, 'ABCD E'],
  ];
  await withConsole({}, {}, async (page, host) => {
    for (const [step, setup, skip, secret] of steps) {
      host.cloud.override['POST /api/auth/login'] = () => ({ status: 200, json: step });
      await signInWith(page, ACCOUNT.email, 'pw');
      await page.waitForSelector('#form-code:not([hidden])');
      assert.equal(await page.isVisible('#setup'), setup, JSON.stringify(step).slice(0, 80));
      assert.equal(await page.isVisible('#skip-setup'), skip);
      if (setup) {
        assert.equal(await page.textContent('#secret'), secret);
        const qr = await page.innerHTML('#qr');
        assert.equal(qr !== '', step.uri !== '' && step.uri.length < 1000, 'QR drawn only for a URI that fits');
      }
      await page.click('#code-back');
    }
  });
});

test('invite mode switches back and forth keeping the typed values', async () => {
  await withConsole({}, { locale: 'en-US' }, async (page, host) => {
    await signInWith(page, ACCOUNT.email, 'wrong');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    await page.fill('#password', 'typed pw');
    await page.click('#toggle-invite');
    const state = () =>
      page.evaluate(() => ({
        row: !document.getElementById('row-invite').hidden,
        required: document.getElementById('invite').required,
        label: document.getElementById('pw-label').textContent,
        auto: document.getElementById('password').getAttribute('autocomplete'),
        button: document.getElementById('login-btn').textContent,
        toggle: document.getElementById('toggle-invite').textContent,
        error: document.getElementById('login-error').textContent,
        email: document.getElementById('email').value,
        password: document.getElementById('password').value,
      }));
    assert.deepEqual(await state(), {
      row: true,
      required: true,
      label: 'New password (at least 10 characters)',
      auto: 'new-password',
      button: 'Create access',
      toggle: 'I already have an account',
      error: '',
      email: ACCOUNT.email,
      password: 'typed pw',
    });
    await page.fill('#invite', ' CONVITE-1 ');
    await page.click('#toggle-invite');
    assert.deepEqual(await state(), {
      row: false,
      required: false,
      label: 'Password',
      auto: 'current-password',
      button: 'Sign in',
      toggle: 'First access with invite',
      error: '',
      email: ACCOUNT.email,
      password: 'typed pw',
    });
    await page.click('#toggle-invite');
    assert.equal(await page.inputValue('#invite'), ' CONVITE-1 ', 'invite code kept');

    // Invite mode sends auth/invite with the trimmed code; the cloud enforces the length.
    await page.press('#password', 'Enter');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.deepEqual(last(host, '/api/auth/invite').body, { email: ACCOUNT.email, password: 'typed pw', code: 'CONVITE-1' });
    assert.equal(await page.textContent('#login-error'), 'A senha precisa de 10 caracteres.');
    assert.equal((await state()).button, 'Create access', 'the mode is left unchanged');
    await page.fill('#password', 'a long new password');
    await page.press('#password', 'Enter');
    await page.waitForSelector('#form-code:not([hidden])');
    await page.fill('#code', ACCOUNT.code);
    await page.press('#code', 'Enter');
    await waitForList(page);
    assert.equal(await page.textContent('#login-btn'), 'Sign in', 'back to sign-in mode after a confirmed code');
    assert.ok(await page.isHidden('#row-invite'));
  });
});

test('an empty invite code is refused by the browser', async () => {
  await withConsole({}, {}, async (page, host) => {
    await page.click('#toggle-invite');
    await signInWith(page, ACCOUNT.email, 'a long new password');
    await page.waitForTimeout(100);
    assert.equal(host.callsTo('/api/auth/invite').length, 0);
  });
});

test('a rejected code keeps the form; code-back returns to the credentials', async () => {
  await withConsole({}, {}, async (page, host) => {
    await signInWith(page, ACCOUNT.email, ACCOUNT.password);
    await page.waitForSelector('#form-code:not([hidden])');
    await page.fill('#code', '000000');
    await page.press('#code', 'Enter');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await page.textContent('#login-error'), 'Código inválido.');
    assert.ok(await page.isVisible('#form-code'));
    assert.equal(await page.inputValue('#code'), '000000');
    assert.equal(host.token, '');

    await page.click('#code-back');
    assert.ok(await page.isVisible('#form-login'));
    assert.ok(await page.isVisible('#toggle-invite'));
    assert.ok(await page.isHidden('#form-code'));
    assert.equal(await page.inputValue('#email'), ACCOUNT.email);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.textContent('#login-error'), 'Código inválido.', 'error line left as it is');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  });
});

test('sign-out returns to the sign-in view', async () => {
  await withConsole({ signedIn: true }, {}, async (page, host) => {
    await waitForList(page);
    assert.ok(host.token !== '');
    await page.click('#logout');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(host.callsTo('/api/auth/logout').length, 1);
    assert.equal(host.callsTo('/api/auth/logout')[0].raw, '', 'no body');
    assert.equal(host.token, '');
    assert.ok(await page.isHidden('#nav'));
    assert.ok(await page.isHidden('#who'));
    assert.ok(await page.isHidden('#view-machines'));
  });
});

test('sign-out while the cloud cannot be reached still ends on the sign-in view', async () => {
  await withConsole({ signedIn: true }, {}, async (page, host) => {
    await waitForList(page);
    const down = () => ({ status: 502, json: { error: 'Sem conexão com o servidor.' } });
    host.cloud.override['POST /api/auth/logout'] = down;
    host.cloud.override['GET /api/me'] = down;
    await page.click('#logout');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.ok(await page.isHidden('#nav'));
    assert.equal(await page.textContent('#login-error'), '', 'the failure of me is not shown');
  });
});
