// End to end: the console page in Chromium, the real executable and the development cloud
// (account API with real TOTP, relay and simulated remote computers). Sign-in with enrolment,
// skip, invite mode, a rejected code, code-back, sign-out, the machine list, a session window
// that takes its hand-off record and shows the remote screen, and a 401 on the list.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startHost, HOST_EXE } from '../lib/host.mjs';
import { startDevcloud, DEVCLOUD_EXE } from '../lib/devcloud.mjs';
import { newBrowser, onConsole, signInWith, waitForList, texts } from '../lib/console-page.mjs';
import { svgModules, expectedModules } from '../lib/qr.mjs';

const missing = [HOST_EXE, DEVCLOUD_EXE].filter((f) => !fs.existsSync(f));
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

const ORG = 'Suporte Vale Ltda.';
const LONG = 'Estação de trabalho da recepção principal — prédio administrativo'.slice(0, 60);
const ACCOUNTS = {
  enrol: { email: 'enrol@vale.test', password: 'senha-do-teste-1', org: ORG },
  skip: { email: 'skip@vale.test', password: 'senha-do-teste-2', org: ORG, canSkipSetup: true },
  enrolled: { email: 'ok@vale.test', password: 'senha-do-teste-3', org: ORG, enrolled: true },
  invite: { email: 'novo@vale.test', invite: 'CONVITE-42', org: ORG },
};
const MACHINES = [
  { id: '100000000001', name: 'alpha', org: ORG, version: '3.2.0', password: '11112222' },
  { id: '100000000002', name: 'Ébano', org: ORG, lastBy: 'Carla Técnica', lastAccess: '2025-03-07T14:05:00Z', installed: false },
  { id: '100000000003', name: LONG, org: ORG },
  { id: '100000000004', name: '', org: ORG, agent: false, online: false },
  { id: '100000000005', name: 'São José  Filial', org: ORG, agent: false, online: false },
  { id: '100000000006', name: 'Zulu', org: ORG, agent: false, online: false },
  { id: '200000000001', name: 'other company', org: 'Outra' },
];

let browser;
let cloud;
test.before(async () => {
  if (skip) return;
  cloud = await startDevcloud({ config: { accounts: Object.values(ACCOUNTS), machines: MACHINES } });
  browser = await newBrowser({ trust: cloud.spki });
  // The simulated computers are online once their agents have joined the relay.
  await cloud.waitFor({ cmd: 'info' }, (r) => r.machines.filter((m) => m.org === ORG && m.online).length === 3);
});
test.after(async () => {
  await browser?.close();
  await cloud?.stop();
});

async function withConsole(pageOpts, fn) {
  const host = await startHost({ args: ['-relay', cloud.relay], trust: cloud.ca });
  try {
    await onConsole(browser, host, pageOpts, fn);
  } finally {
    await host.stop();
  }
}

async function totp(secret) {
  return (await cloud.control({ cmd: 'totp', secret })).code;
}

// Signs in with the enrolled account (its authenticator code from the cloud's clock).
async function signInEnrolled(page) {
  await signInWith(page, ACCOUNTS.enrolled.email, ACCOUNTS.enrolled.password);
  await page.waitForSelector('#form-code:not([hidden])');
  assert.ok(await page.isHidden('#setup'));
  await page.fill('#code', (await cloud.control({ cmd: 'totp', email: ACCOUNTS.enrolled.email })).code);
  await page.press('#code', 'Enter');
  await waitForList(page);
}

test('enrolment: QR of the service URI, key in groups of four, rejected code, code-back, confirm', { skip }, async () => {
  await withConsole({}, async (page) => {
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
    await signInWith(page, ACCOUNTS.enrol.email, ACCOUNTS.enrol.password);
    const step = await (await reply).json();
    await page.waitForSelector('#setup:not([hidden])');
    assert.match(step.uri, /^otpauth:\/\/totp\//);
    assert.deepEqual(svgModules(await page.innerHTML('#qr')), expectedModules(step.uri));
    const shown = await page.textContent('#secret');
    assert.equal(shown.replace(/ /g, ''), step.secret);
    assert.ok(shown.split(' ').every((g, i, all) => g.length === 4 || (i === all.length - 1 && g.length < 4)));
    assert.ok(await page.isHidden('#skip-setup'), 'this account may not skip');

    await page.fill('#code', '000000');
    await page.press('#code', 'Enter');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await page.textContent('#login-error'), 'Código inválido.');
    assert.ok(await page.isVisible('#form-code'));
    assert.equal(await page.inputValue('#code'), '000000');

    await page.click('#code-back');
    assert.equal(await page.inputValue('#email'), ACCOUNTS.enrol.email);
    assert.equal(await page.inputValue('#password'), '');
    await signInWith(page, ACCOUNTS.enrol.email, ACCOUNTS.enrol.password);
    await page.waitForSelector('#setup:not([hidden])');
    const secret = (await page.textContent('#secret')).replace(/ /g, '');
    await page.fill('#code', await totp(secret));
    await page.press('#code', 'Enter');
    await waitForList(page);
    assert.equal(await page.textContent('#who-email'), ACCOUNTS.enrol.email);
    assert.equal(await page.textContent('#who-org'), ORG);
  });
});

test('skipping the enrolment', { skip }, async () => {
  await withConsole({ locale: 'en-US' }, async (page) => {
    await signInWith(page, ACCOUNTS.skip.email, ACCOUNTS.skip.password);
    await page.waitForSelector('#skip-setup:not([hidden])');
    assert.equal(await page.textContent('#skip-setup'), 'Continue with email and password');
    await page.click('#skip-setup');
    await waitForList(page);
    assert.equal(await page.textContent('#who-email'), ACCOUNTS.skip.email);
  });
});

test('invite mode: back and forth keeping values, the service rule, first access', { skip }, async () => {
  await withConsole({ locale: 'es-419' }, async (page) => {
    await page.fill('#email', ACCOUNTS.invite.email);
    await page.fill('#password', 'curta');
    await page.click('#toggle-invite');
    assert.equal(await page.textContent('#pw-label'), 'Nueva contraseña (mínimo 10 caracteres)');
    await page.fill('#invite', ACCOUNTS.invite.invite);
    await page.click('#toggle-invite');
    await page.click('#toggle-invite');
    assert.equal(await page.inputValue('#email'), ACCOUNTS.invite.email);
    assert.equal(await page.inputValue('#password'), 'curta');
    assert.equal(await page.inputValue('#invite'), ACCOUNTS.invite.invite);
    await page.press('#password', 'Enter');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    // The cloud's text, in the interface's Spanish.
    assert.equal(await page.textContent('#login-error'), 'La nueva contraseña necesita al menos 10 caracteres.');
    await page.fill('#password', 'uma senha longa');
    await page.press('#password', 'Enter');
    await page.waitForSelector('#setup:not([hidden])');
    const secret = (await page.textContent('#secret')).replace(/ /g, '');
    await page.fill('#code', await totp(secret));
    await page.press('#code', 'Enter');
    await waitForList(page);
    assert.equal(await page.textContent('#login-btn'), 'Entrar');
    assert.equal(await page.textContent('#toggle-invite'), 'Primer acceso con invitación');
  });
});

test('machine list from the service: order, sub-title, search, filters, offline rows', { skip }, async () => {
  await withConsole({}, async (page) => {
    await signInEnrolled(page);
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['alpha', 'Ébano', LONG, 'Computador 0004', 'São José  Filial', 'Zulu']);
    assert.equal(await page.textContent('#machines-sub'), `6 máquinas da ${ORG} · 3 online`);
    const first = await page.$eval('#list .row-m', (r) => ({
      meta: r.querySelector('.meta').textContent,
      when: r.querySelector('.when').textContent,
    }));
    assert.equal(first.meta, '100 000 000 001 · v3.2.0 instalada');
    assert.equal(first.when, '', 'never accessed: the zero date-time');
    const ebano = await page.locator('#list .row-m', { hasText: 'Ébano' }).locator('.when').textContent();
    assert.notEqual(ebano, '');
    await page.fill('#search', '  sao   JOSE ');
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['São José  Filial']);
    assert.equal(await page.textContent('#list-foot'), '1 / 6');
    await page.fill('#search', '100 000 000 002');
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['Ébano']);
    await page.fill('#search', 'computador 0004');
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['Computador 0004']);
    await page.fill('#search', 'carla');
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['Ébano']);
    await page.fill('#search', '');
    await page.click('#filter [data-f="offline"]');
    assert.equal(await page.textContent('#list-foot'), '3 / 6');
    const offline = page.locator('#list .row-m', { hasText: 'Zulu' });
    assert.equal(await offline.locator('button').isDisabled(), true);
    await offline.dblclick();
    assert.equal(await page.evaluate(() => document.getElementById('pw-dialog').open), false);
    await page.click('#filter [data-f="online"]');
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['alpha', 'Ébano', LONG]);
  });
});

test('connect: the session window takes its record once and shows the remote screen', { skip }, async () => {
  await withConsole({}, async (page, host) => {
    await signInEnrolled(page);
    await page.locator('#list .row-m', { hasText: 'alpha' }).dblclick();
    await page.keyboard.type('1111222');
    await page.click('#pw-ok');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.textContent('#toast'), 'A senha tem 8 números.');

    await page.locator('#list .row-m', { hasText: 'alpha' }).locator('button').click();
    await page.keyboard.type('11112222');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.keyboard.press('Enter')]);
    await popup.waitForURL(/\/session\.html#/);
    const params = new URLSearchParams(new URL(popup.url()).hash.slice(1));
    assert.equal(params.get('k'), host.key);
    assert.equal(params.get('id'), '100000000001');
    assert.equal(await popup.evaluate(() => window.opener), null, 'a browsing context group of its own');
    // The session window takes the record and reaches the remote computer through the relay.
    await popup.waitForFunction(() => (document.getElementById('screen').getAttribute('src') || '').startsWith('blob:'), null, {
      timeout: 20000,
    });
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), params.get('s')), null, 'already taken');
    await popup.close();
  });
});

test('a 401 on the list returns to sign-in; sign-out', { skip }, async () => {
  await withConsole({}, async (page, host) => {
    await signInEnrolled(page);
    // The token ends at the service (signed out elsewhere): the next load gets 401.
    const { token } = await page.evaluate((key) =>
      fetch('/local/session', { method: 'POST', headers: { 'X-Local-Key': key } }).then((r) => r.json()), host.key);
    const r = await cloud.fetch(cloud.api + '/api/auth/logout', { method: 'POST', headers: { Authorization: 'Bearer ' + token } });
    assert.equal(r.status, 200);
    await page.click('#refresh');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.ok(await page.isHidden('#nav'));

    await signInEnrolled(page);
    await page.click('#logout');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.ok(await page.isHidden('#who'));
    const config = await page.evaluate((key) => fetch('/local/config', { headers: { 'X-Local-Key': key } }).then((x) => x.json()), host.key);
    assert.equal(config.signedIn, false);
  });
});
