// Language and shell in Chromium against the fake local host: language choice, the local key,
// the call function's error messages, the server line, the timers and the keyboard.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startFakeHost, ACCOUNT } from '../lib/fake-host.mjs';
import { newBrowser, withConsole as withBrowserConsole, openConsole, signInWith, waitForList, until } from '../lib/console-page.mjs';

let browser;
test.before(async () => {
  browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

const withConsole = (hostOpts, pageOpts, fn) => withBrowserConsole(browser, hostOpts, pageOpts, fn);

test('language choice and the root language attribute', async () => {
  const cases = [
    ['fr-FR', 'pt-BR', 'Entrar', 'Primeiro acesso com convite'],
    [null, 'pt-BR', 'Entrar', 'Primeiro acesso com convite'],
    ['pt-PT', 'pt-BR', 'Entrar', 'Primeiro acesso com convite'],
    ['es-419', 'es', 'Entrar', 'Primer acceso con invitación'],
    ['en-GB', 'en', 'Sign in', 'First access with invite'],
    ['en-US', 'en', 'Sign in', 'First access with invite'],
  ];
  const host = await startFakeHost();
  try {
    for (const [locale, lang, button, toggle] of cases) {
      const c = await openConsole(browser, host, { locale });
      const got = await c.page.evaluate(() => ({
        attr: document.documentElement.getAttribute('lang'),
        lang: LANG,
        navigator: navigator.language,
        button: document.getElementById('login-btn').textContent,
        toggle: document.getElementById('toggle-invite').textContent,
        placeholder: document.getElementById('search').placeholder,
        title: document.title,
      }));
      assert.equal(got.attr, lang, `lang attribute for ${locale}`);
      assert.equal(got.lang, lang);
      assert.equal(got.button, button);
      assert.equal(got.toggle, toggle);
      assert.equal(got.title, 'Talvora Remote Técnico');
      if (locale === null) assert.equal(got.navigator, undefined);
      assert.deepEqual(c.problems, []);
      await c.close();
    }
  } finally {
    await host.close();
  }
});

test('placeholders follow the language (data-tp)', async () => {
  await withConsole({}, { locale: 'en-US' }, async (page) => {
    assert.equal(await page.getAttribute('#search', 'placeholder'), 'Search by name, ID or technician');
    assert.equal(await page.getAttribute('#c-id', 'placeholder'), '000 000 000 000');
  });
});

test('without #k= every local call is refused and sign-in shows "Acesso negado"', async () => {
  await withConsole({}, { withKey: false }, async (page, host) => {
    assert.equal(await page.textContent('#server'), '—');
    assert.ok(await page.isVisible('#view-login'));
    assert.ok(await page.isHidden('#nav'));
    assert.ok(await page.isHidden('#who'));
    await signInWith(page, ACCOUNT.email, ACCOUNT.password);
    await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
    assert.equal(await page.textContent('#login-error'), 'Acesso negado');
    const login = host.callsTo('/api/auth/login');
    assert.equal(login.length, 1);
    assert.equal(login[0].key, '', 'X-Local-Key is sent, empty');
  });
});

test('server line shows the relay host; every call carries the key and the JSON type', async () => {
  await withConsole({ relay: 'wss://relay.talvora.test:8443/remote' }, {}, async (page, host) => {
    await page.waitForFunction(() => document.getElementById('server').textContent !== '—');
    assert.equal(await page.textContent('#server'), 'relay.talvora.test:8443');
    const [config, me] = host.calls;
    assert.equal(config.path, '/local/config');
    assert.equal(me.path, '/api/me');
    for (const c of host.calls) {
      assert.equal(c.key, host.key);
      assert.equal(c.contentType, 'application/json');
    }
    assert.equal(me.raw, '', 'no body on GET me');
  });
});

test('a failed /local/config leaves the dash', async () => {
  const host = await startFakeHost({ relay: 'not a relay url' });
  const c = await openConsole(browser, host);
  try {
    assert.equal(await c.page.textContent('#server'), '—');
  } finally {
    await c.close();
    await host.close();
  }
});

test('error messages of local calls: JSON error, plain text trimmed, empty body', async () => {
  await withConsole({}, { locale: 'en' }, async (page, host) => {
    const replies = [
      [{ status: 401, json: { error: 'E-mail ou senha inválidos.' } }, 'E-mail ou senha inválidos.'],
      [{ status: 403, text: '  Acesso negado\n' }, 'Access denied'], // the local host's text, in English
      [{ status: 500, text: '' }, 'No connection to the server.'],
      [{ status: 502, text: '{"error":""}' }, '{"error":""}'],
    ];
    for (const [reply, message] of replies) {
      host.cloud.override['POST /api/auth/login'] = () => reply;
      await page.evaluate(() => (document.getElementById('login-error').textContent = '…'));
      await signInWith(page, ACCOUNT.email, 'x');
      await page.waitForFunction(() => !['…', ''].includes(document.getElementById('login-error').textContent));
      assert.equal(await page.textContent('#login-error'), message);
    }
  });
});

test('keep-alive ping every 30 s, the first 30 s after load; failures ignored', async () => {
  await withConsole({}, { clock: true }, async (page, host) => {
    await page.clock.runFor(29000);
    assert.equal(host.callsTo('/local/ping').length, 0);
    await page.clock.runFor(1000);
    await until(() => host.callsTo('/local/ping').length === 1, 3000, 'first ping');
    const ping = host.callsTo('/local/ping')[0];
    assert.equal(ping.method, 'POST');
    assert.equal(ping.key, host.key);
    host.key = 'other'; // the next ping is refused; the page goes on
    await page.clock.runFor(30000);
    await until(() => host.callsTo('/local/ping').length === 2, 3000, 'second ping');
    await page.clock.runFor(30000);
    await until(() => host.callsTo('/local/ping').length === 3, 3000, 'third ping');
  });
});

test('list reload every 15 s only while the machines view is shown', async () => {
  await withConsole({ signedIn: true }, { clock: true }, async (page, host) => {
    await waitForList(page);
    const n = () => host.callsTo('/api/devices').length;
    assert.equal(n(), 1);
    await page.clock.runFor(15000);
    await until(() => n() === 2, 3000, 'timer reload');
    await page.click('.nav-item[data-view="connect"]');
    assert.ok(await page.isVisible('#view-connect'));
    await page.clock.runFor(45000);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(n(), 2, 'no reload while the connect view is shown');
    await page.click('.nav-item[data-view="machines"]');
    await until(() => n() === 3, 3000, 'reload on switching back');
    assert.deepEqual(
      await page.$$eval('.nav-item', (els) => els.map((e) => e.classList.contains('active'))),
      [true, false],
    );
    await page.click('#refresh');
    await until(() => n() === 4, 3000, 'refresh button');
  });
});

test('toast shows for 3.5 s from its latest start', async () => {
  await withConsole({ signedIn: true }, { clock: true }, async (page, host) => {
    await waitForList(page);
    host.cloud.override['GET /api/devices'] = () => ({ status: 500, json: { error: 'Falha um' } });
    await page.click('#refresh');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.textContent('#toast'), 'Falha um');
    await page.clock.runFor(2000);
    host.cloud.override['GET /api/devices'] = () => ({ status: 500, json: { error: 'Falha dois' } });
    await page.click('#refresh');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Falha dois');
    await page.clock.runFor(3000); // 5 s after the first, 3 s after the second
    assert.ok(await page.evaluate(() => document.getElementById('toast').classList.contains('show')));
    await page.clock.runFor(600);
    assert.ok(!(await page.evaluate(() => document.getElementById('toast').classList.contains('show'))));
  });
});

test('keyboard: labels tied to fields, Enter submits, a visible focus ring', async () => {
  await withConsole({}, {}, async (page, host) => {
    const labelled = await page.evaluate(() =>
      ['email', 'invite', 'password', 'code', 'c-id', 'c-pw', 'pw-input'].map((id) => [
        id,
        document.getElementById(id).labels.length,
      ]),
    );
    for (const [id, n] of labelled) assert.equal(n, 1, `label of ${id}`);
    const form = page.locator('#form-login');
    await form.getByLabel('E-mail').fill(ACCOUNT.email);
    await form.getByLabel('Senha').fill(ACCOUNT.password);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#form-code:not([hidden])');
    assert.equal(host.callsTo('/api/auth/login').length, 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
    await page.keyboard.press('Tab'); // to the confirm button
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { tag: document.activeElement.tagName, style: s.outlineStyle, width: s.outlineWidth };
    });
    assert.equal(ring.tag, 'BUTTON');
    assert.equal(ring.style, 'solid');
    assert.equal(ring.width, '2px');
  });
});

test('the session keys are not ours: the page loads without session-i18n.js', async () => {
  await withConsole({}, {}, async (page) => {
    const scripts = await page.$$eval('script', (els) => els.map((e) => [e.getAttribute('src'), e.textContent.trim()]));
    assert.deepEqual(scripts, [
      ['/i18n.js', ''],
      ['/qrcode.js', ''],
      ['/handoff.js', ''],
      ['/app.js', ''],
    ]);
    const inline = await page.evaluate(() =>
      [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
    );
    assert.deepEqual(inline, [], 'no handler attributes');
    assert.equal(await page.evaluate(() => typeof qrcode), 'function', 'QR library loaded');
  });
});
