// The console page served by the real executable (its guards, content policy, static files
// and account proxy), with the tests' account API as its cloud: start-up, the served vendor
// files, sign-in with enrolment, the list, connecting with the real /local/session, a 401 on
// the list and sign-out.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startHost, HOST_EXE } from '../lib/host.mjs';
import { startCloudServer } from '../lib/cloud-server.mjs';
import { ACCOUNT, otpauthUri } from '../lib/fake-host.mjs';
import { newBrowser, openConsole, signInWith, waitForList, texts } from '../lib/console-page.mjs';
import { MACHINES } from './lib/machines.mjs';
import { svgModules, expectedModules } from '../lib/qr.mjs';

const built = fs.existsSync(HOST_EXE);
const skip = built ? false : `executable not built (${HOST_EXE})`;

let browser;
test.before(async () => {
  if (built) browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

async function withHost(fn) {
  const upstream = await startCloudServer();
  const host = await startHost({ args: ['-relay', upstream.relay] });
  try {
    await fn(host, upstream);
  } finally {
    await host.stop();
    await upstream.close();
  }
}

test('served files: vendor script, font, licence, icon, content policy', { skip }, async () => {
  await withHost(async (host) => {
    const get = (p) => fetch(host.origin + p);
    const qr = await get('/qrcode.js');
    assert.equal(qr.status, 200);
    assert.equal(qr.headers.get('content-type'), 'text/javascript; charset=utf-8');
    assert.match(await qr.text(), /var qrcode = function/);
    const font = await get('/fonts/Inter.woff2');
    assert.equal(font.status, 200);
    const bytes = Buffer.from(await font.arrayBuffer());
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2');
    const lic = await get('/fonts/LICENSE.txt');
    assert.equal(lic.headers.get('content-type'), 'text/plain; charset=utf-8');
    const licText = await lic.text();
    assert.match(licText, /SIL OPEN FONT LICENSE Version 1\.1/);
    assert.match(licText, /Copyright .*Inter Project Authors/);
    const icon = await get('/icon.png');
    assert.equal(icon.headers.get('content-type'), 'image/png');
    const page = await get('/');
    assert.match(page.headers.get('content-security-policy'), /script-src 'self'/);
    assert.match(await page.text(), /<title>Talvora Remote Técnico<\/title>/);
  });
});

test('start-up: language, server line, font and icon; no policy violations', { skip }, async () => {
  await withHost(async (host, upstream) => {
    const c = await openConsole(browser, host, { locale: 'en-GB' });
    const { page } = c;
    await page.waitForFunction(() => document.getElementById('server').textContent !== '—');
    assert.equal(await page.textContent('#server'), `127.0.0.1:${upstream.port}`);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#login-btn'), 'Sign in');
    const assets = await page.evaluate(async () => {
      await document.fonts.ready;
      await document.fonts.load('14px Inter');
      const img = document.querySelector('.brand img');
      return {
        font: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded'),
        icon: img.naturalWidth,
        usedFont: getComputedStyle(document.body).fontFamily,
      };
    });
    assert.deepEqual(assets, { font: true, icon: 128, usedFont: assets.usedFont });
    assert.match(assets.usedFont, /^Inter,/);
    assert.deepEqual(c.problems, []);
    await c.close();
  });
});

test('without #k= the real key guard refuses: "Acesso negado" on sign-in', { skip }, async () => {
  await withHost(async (host, upstream) => {
    const c = await openConsole(browser, host, { withKey: false });
    assert.equal(await c.page.textContent('#server'), '—');
    await signInWith(c.page, ACCOUNT.email, ACCOUNT.password);
    await c.page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await c.page.textContent('#login-error'), 'Acesso negado');
    assert.equal(upstream.calls.length, 0, 'nothing reached the cloud');
    await c.close();
  });
});

test('sign-in with enrolment, the list, connect, sign-out through the real proxy', { skip }, async () => {
  await withHost(async (host, upstream) => {
    upstream.cloud.enrolled = false;
    upstream.cloud.devices = MACHINES;
    const c = await openConsole(browser, host);
    const { page } = c;
    await signInWith(page, ACCOUNT.email, ACCOUNT.password);
    await page.waitForSelector('#setup:not([hidden])');
    assert.equal(await page.textContent('#secret'), 'JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP');
    assert.match(await page.innerHTML('#qr'), /^<svg /);
    assert.equal(upstream.calls.at(-1).body.email, ACCOUNT.email);

    await page.fill('#code', '999999');
    await page.press('#code', 'Enter');
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await page.textContent('#login-error'), 'Código inválido.');
    await page.fill('#code', ACCOUNT.code);
    await page.press('#code', 'Enter');
    await waitForList(page);
    assert.equal(await page.textContent('#who-email'), ACCOUNT.email);
    assert.equal(await page.textContent('#machines-sub'), `7 máquinas da ${ACCOUNT.org} · 4 online`);
    assert.deepEqual((await texts(page, '#list .row-m .name')).slice(0, 3), ['alpha', 'beta', 'Ébano']);
    const token = upstream.calls.find((x) => x.path === '/api/devices').auth.replace(/^Bearer /, '');
    assert.ok(token.length > 0, 'the proxy sends the token it kept');

    await page.fill('#search', 'sao jose');
    assert.deepEqual(await texts(page, '#list .row-m .name'), ['São José  Filial']);
    await page.fill('#search', '');

    // The real session window takes its record through its opener; note what it got.
    await page.evaluate(() => {
      const take = window.takeSession;
      window.takeSession = (sid) => {
        const r = take(sid);
        (window.__taken ||= []).push({ sid, record: r && { ...r } });
        return r;
      };
    });
    await page.locator('#list .row-m', { hasText: 'beta' }).locator('button').click();
    await page.keyboard.type('13572468');
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#pw-ok')]);
    await popup.waitForURL(/\/session\.html#/);
    const params = new URLSearchParams(new URL(popup.url()).hash.slice(1));
    assert.equal(params.get('k'), host.key);
    assert.equal(params.get('id'), '777777777777');
    await page.waitForFunction(() => window.__taken?.length > 0);
    const [taken] = await page.evaluate(() => window.__taken);
    assert.equal(taken.sid, params.get('s'));
    const record = taken.record;
    assert.equal(record.relay, upstream.relay);
    assert.match(record.accessKey, /^[0-9a-f]{64}$/);
    assert.equal(record.token, token);
    assert.equal(record.id, '777777777777');
    assert.equal(record.code, '13572468');
    assert.equal(await page.evaluate((sid) => window.takeSession(sid), params.get('s')), null, 'taken once');
    await popup.close();

    await page.click('#logout');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.ok(await page.isHidden('#nav'));
    // Signed out: the real /local/session refuses, the new window closes again.
    await page.evaluate(() => {
      document.getElementById('view-login').hidden = true;
      document.getElementById('view-connect').hidden = false;
    });
    await page.fill('#c-id', '123456789012');
    await page.fill('#c-pw', '12345678');
    const [popup2] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
    if (!popup2.isClosed()) await popup2.waitForEvent('close', { timeout: 5000 });
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.textContent('#toast'), 'Entre com sua conta.');
    assert.deepEqual(c.problems, []);
    await c.close();
  });
});

test('a 401 on the list returns to sign-in; the host forgets the token', { skip }, async () => {
  await withHost(async (host, upstream) => {
    upstream.cloud.devices = MACHINES;
    const c = await openConsole(browser, host);
    const { page } = c;
    await signInWith(page, ACCOUNT.email, ACCOUNT.password);
    await page.waitForSelector('#form-code:not([hidden])');
    await page.fill('#code', ACCOUNT.code);
    await page.press('#code', 'Enter');
    await waitForList(page);
    upstream.cloud.tokens.clear(); // the service no longer accepts the token
    await page.click('#refresh');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.ok(await page.isHidden('#who'));
    const config = await page.evaluate((key) => fetch('/local/config', { headers: { 'X-Local-Key': key } }).then((r) => r.json()), host.key);
    assert.equal(config.signedIn, false);
    await c.close();
  });
});

test('the QR code holds the otpauth URI (real host serves the QR library)', { skip }, async () => {
  await withHost(async (host, upstream) => {
    upstream.cloud.enrolled = false;
    const c = await openConsole(browser, host);
    await signInWith(c.page, ACCOUNT.email, ACCOUNT.password);
    await c.page.waitForSelector('#setup:not([hidden])');
    assert.deepEqual(svgModules(await c.page.innerHTML('#qr')), expectedModules(otpauthUri()));
    await c.close();
  });
});
