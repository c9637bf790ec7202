// What the console says of the cloud and of the local host, in Chromium against the fake local
// host: the server dot, the line saying since when, the faded list, the recovery by itself with
// its growing pauses, the local host's silence in words, and a sign-in that the cloud ended.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCloud, ACCOUNT } from '../lib/fake-host.mjs';
import { newBrowser, waitForList, withConsole, signInWith } from '../lib/console-page.mjs';
import { MACHINES } from './lib/machines.mjs';
import { listStatus } from '../lib/list-status.mjs';

let browser;
test.before(async () => {
  browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

const UNREACHABLE = () => ({ status: 502, json: { error: 'Sem conexão com o servidor.' } });

// Counts the page's calls by path as the page makes them (not as they arrive), so that a
// test can say that a timer sent a call, or did not, as soon as the clock has run; and the
// replies read, so that it can wait until the page has dealt with every one.
async function countCalls(page) {
  await page.evaluate(() => {
    window.__sent = {};
    window.__read = 0;
    window.__made = 0;
    const f = window.fetch.bind(window);
    window.fetch = (url, opts) => {
      const p = new URL(url, location.href).pathname;
      window.__sent[p] = (window.__sent[p] || 0) + 1;
      window.__made++;
      return f(url, opts).then(
        (r) => {
          const read = r.text.bind(r);
          r.text = () => read().finally(() => window.__read++);
          return r;
        },
        (e) => {
          window.__read++;
          throw e;
        },
      );
    };
  });
  return (p) => page.evaluate((q) => window.__sent[q] || 0, p);
}

// Waits until every call made has its reply read (what the page does next runs before any
// later task of the page).
const settled = (page) => page.waitForFunction(() => window.__read === window.__made);

const status = (page) => listStatus(page, { toast: true });

// The page's own time of day, as the line should give it.
const clockText = (page, lang) =>
  page.evaluate((l) => new Intl.DateTimeFormat(l, { timeStyle: 'short' }).format(new Date()), lang);

test('the cloud unreachable and back: dot, since-when line, faded rows, recovery by itself', async () => {
  const cases = [
    ['pt-BR', 'Sem conexão com a nuvem desde '],
    ['en', 'No connection to the cloud since '],
    ['es', 'Sin conexión con la nube desde las '],
  ];
  for (const [locale, since] of cases) {
    const cloud = fakeCloud();
    cloud.devices = MACHINES;
    await withConsole(browser, { signedIn: true, cloud }, { locale, clock: true }, async (page, host) => {
      await waitForList(page);
      const sent = await countCalls(page);
      assert.deepEqual(await status(page), { down: false, line: null, stale: false, rows: 7, toast: false });

      host.cloud.override['GET /api/devices'] = UNREACHABLE;
      host.cloud.override['GET /api/me'] = UNREACHABLE;
      await page.clock.runFor(15000); // the list's own reload
      await page.waitForSelector('#net-status:not([hidden])');
      await settled(page);
      const at = await clockText(page, locale);
      assert.deepEqual(await status(page), { down: true, line: since + at, stale: true, rows: 7, toast: false });
      assert.equal(await page.getAttribute('#list', 'title'), locale === 'en' ? 'The list may be out of date.' : locale === 'es' ? 'La lista puede estar desactualizada.' : 'A lista pode estar desatualizada.');

      // Tried again after 2 s, then 4 s, then 8 s: each pause twice the one before.
      const tries = [];
      for (const ms of [2000, 4000, 8000]) {
        const before = await sent('/api/devices');
        await page.clock.runFor(ms - 1);
        const early = await sent('/api/devices');
        await page.clock.runFor(1);
        tries.push([early - before, (await sent('/api/devices')) - before]);
        await settled(page);
      }
      assert.deepEqual(tries, [[0, 1], [0, 1], [0, 1]]);
      // Still the time the cloud was first missed.
      await page.clock.runFor(60000);
      assert.equal((await status(page)).line, since + at);

      delete host.cloud.override['GET /api/devices'];
      delete host.cloud.override['GET /api/me'];
      cloud.devices = MACHINES.slice(0, 2);
      await page.clock.runFor(30000);
      await page.waitForSelector('#net-status[hidden]', { state: 'attached' });
      assert.deepEqual(await status(page), { down: false, line: null, stale: false, rows: 2, toast: false });
    });
  }
});

test('the local host not answering is said in words, never the browser\'s own', async () => {
  const cases = [
    ['pt-BR', 'O console local não responde.', 'O console local não responde desde '],
    ['en', 'The local console is not responding.', 'The local console has not responded since '],
    ['es', 'La consola local no responde.', 'La consola local no responde desde las '],
  ];
  for (const [locale, words, since] of cases) {
    await withConsole(browser, {}, { locale, clock: true }, async (page) => {
      await page.waitForSelector('#view-login:not([hidden])');
      const gone = (route) => route.abort('connectionrefused');
      await page.route('**/api/**', gone);
      await page.route('**/local/**', gone);
      await signInWith(page, ACCOUNT.email, ACCOUNT.password);
      await page.waitForFunction(() => document.getElementById('login-error').textContent !== '');
      assert.equal(await page.textContent('#login-error'), words);
      assert.equal(await page.textContent('#net-status'), since + (await clockText(page, locale)));
      assert.ok(await page.evaluate(() => document.getElementById('server-line').classList.contains('down')));

      // Back: the next try (a ping) finds it, and the line goes.
      await page.unroute('**/api/**', gone);
      await page.unroute('**/local/**', gone);
      await page.clock.runFor(2000);
      await page.waitForSelector('#net-status[hidden]', { state: 'attached' });
      assert.ok(!(await page.evaluate(() => document.getElementById('server-line').classList.contains('down'))));
    });
  }
});

test('a sign-in that the cloud ended: said on the sign-in page with the e-mail kept, from the list and from Control', async () => {
  const reasons = {
    'pt-BR': 'Sua sessão expirou ou foi encerrada pelo servidor. Entre novamente.',
    en: 'Your sign-in expired or was ended by the server. Please sign in again.',
    es: 'Su sesión expiró o fue cerrada por el servidor. Vuelva a entrar.',
  };
  const cases = [
    // where the technician is, the language, what the next call is
    ['list', 'pt-BR', (page) => page.click('#refresh')],
    ['list', 'es', (page) => page.clock.runFor(15000)],
    [
      'control',
      'en',
      async (page) => {
        await page.click('.nav-item[data-view="connect"]');
        await page.fill('#c-id', '123456789012');
        await page.fill('#c-pw', '12345678');
        const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
        if (!popup.isClosed()) await popup.waitForEvent('close', { timeout: 5000 });
        assert.ok(popup.isClosed(), 'no session window is left open');
      },
    ],
  ];
  for (const [where, locale, next] of cases) {
    const cloud = fakeCloud();
    cloud.devices = MACHINES;
    await withConsole(browser, { signedIn: true, cloud }, { locale, clock: true }, async (page, host) => {
      await waitForList(page);
      cloud.tokens.clear(); // revoked at the cloud; the local host still holds it
      await next(page);
      await page.waitForSelector('#view-login:not([hidden])');
      assert.equal(await page.textContent('#login-error'), reasons[locale], where);
      assert.equal(await page.inputValue('#email'), ACCOUNT.email, `${where}: the e-mail stays`);
      assert.equal(await page.inputValue('#password'), '');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
      assert.ok(await page.isHidden('#nav'));
      assert.equal(host.callsTo('/local/session').length <= 1, true);
      // Signing in again from there works as ever.
      await page.fill('#password', ACCOUNT.password);
      await page.press('#password', 'Enter');
      await page.waitForSelector('#form-code:not([hidden])');
    });
  }
});

test('a console that starts while the cloud cannot be reached signs in by itself once it can', async () => {
  const cloud = fakeCloud();
  cloud.devices = MACHINES;
  cloud.override['GET /api/me'] = UNREACHABLE;
  await withConsole(browser, { signedIn: true, cloud }, { clock: true }, async (page) => {
    await page.waitForSelector('#net-status:not([hidden])');
    assert.ok(await page.isVisible('#view-login'));
    assert.equal(await page.textContent('#net-status'), 'Sem conexão com a nuvem desde ' + (await clockText(page, 'pt-BR')));
    assert.equal(await page.textContent('#login-error'), '', 'nothing to say on the sign-in card: the line says it');
    delete cloud.override['GET /api/me'];
    await page.clock.runFor(2000);
    await waitForList(page);
    assert.equal(await page.locator('#list .row-m').count(), 7);
    assert.ok(await page.isHidden('#net-status'));
  });
});
