// The session window in English and in Spanish through every fixed failure text that reaches
// it: the engine's (its MSG tables), the relay's and the remote computers' (read from their
// sources), as the overlay's detail of a failed or ended session, as the transfer box's line
// of a failed upload or download, and as a failed listing. The engine is a recording
// stand-in, the page is served by the real executable, the page clock is Playwright's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { startHost, HOST_EXE } from '../lib/host.mjs';
import { launchBrowser } from '../lib/chromium.mjs';
import { loadScripts } from '../console/lib/vm-page.mjs';
import { engineTexts, hostAndCloudTexts } from '../console/lib/shown-texts.mjs';

const skip = !fs.existsSync(HOST_EXE) && `executable not built (${HOST_EXE})`;
const ID = '123456789012';

// The engine's stand-in: the entry points record nothing and answer nothing; listings wait
// until the test settles them.
const STAND_IN = `'use strict';
(function () {
  window.__listings = [];
  for (const name of ['veskStart', 'veskStop', 'veskSetFit', 'veskFocus', 'veskSendCombo', 'veskSendFile',
    'veskFileCancel', 'veskDownload', 'veskCancelDownload', 'veskChat', 'veskSetClipboard', 'veskSetMonitor']) {
    window[name] = () => undefined;
  }
  window.veskListFiles = (path) => new Promise((resolve, reject) => window.__listings.push({ path, resolve, reject }));
  document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.vesk.postMessage({ type: 'ready' }));
})();`;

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

async function openWindow(locale) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale });
  await context.route('**/session/session.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: STAND_IN }),
  );
  await context.addInitScript((id) => {
    const secret = new URLSearchParams(location.hash.slice(1)).get('h');
    const channel = new BroadcastChannel('talvora-sessions');
    channel.onmessage = async (ev) => {
      if (ev.data?.type !== 'take') return;
      const record = { relay: 'ws://127.0.0.1:9/remote', accessKey: 'k', token: 't', id, code: '12345678' };
      channel.postMessage({ type: 'record', sid: ev.data.sid, ...(await HandOff.seal(secret, 'record', ev.data.sid, record)) });
    };
  }, ID);
  await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${host.origin}/session.html#k=${host.key}&s=x&id=${ID}&h=${crypto.randomBytes(32).toString('base64url')}`);
  await page.waitForFunction(() => document.getElementById('t-name').textContent !== 'Talvora Remote');
  await page.clock.pauseAt(Date.now() + 60000);
  return { page, context, errors };
}

// Every text the window may show from elsewhere, once each.
function windowTexts() {
  const seen = new Map();
  const fromCloud = hostAndCloudTexts().filter((t) => !t.where.startsWith('host/') && !/directory\.cpp/.test(t.where));
  for (const t of [...engineTexts(), ...fromCloud]) if (!seen.has(t.text)) seen.set(t.text, t.where);
  return [...seen.keys()];
}

for (const locale of ['en', 'es']) {
  test(`a ${locale} window shows every failure text in ${locale}`, { skip }, async () => {
    const { ctx } = loadScripts(['i18n.js', 'session-i18n.js'], { language: locale });
    const want = (m) => ctx.shown(m);
    const texts = windowTexts();
    assert.ok(texts.length > 40, 'the sources gave their texts');
    const { page, context, errors } = await openWindow(locale);
    try {
      const shownBy = (event) =>
        page.evaluate((ev) => {
          window.onVeskEvent(ev);
          const get = (id) => document.getElementById(id).textContent;
          return { detail: get('o-detail'), transfer: get('tr-info') };
        }, event);
      const wrong = [];
      for (const message of texts) {
        const expected = want(message);
        // A text the same in both languages ("Error" for "Erro" is not) says nothing here.
        if (expected === message) wrong.push(`no translation: ${message}`);
        const cases = [
          [{ type: 'failed', message }, 'detail'],
          [{ type: 'file', state: 'failed', name: 'a.txt', message }, 'transfer'],
          [{ type: 'download', state: 'failed', name: 'b.txt', message }, 'transfer'],
        ];
        for (const [event, where] of cases) {
          const got = (await shownBy(event))[where];
          if (got !== expected) wrong.push(`${event.type}: ${JSON.stringify(got)} for ${JSON.stringify(message)}`);
        }
      }
      assert.deepEqual(wrong, []);

      // An ended session (the window's ended phase has its own turn).
      const fresh = await openWindow(locale);
      try {
        for (const message of ['O computador remoto encerrou o compartilhamento.', 'A conexão foi encerrada.']) {
          await fresh.page.evaluate((m) => window.onVeskEvent({ type: 'ended', message: m }), message);
          assert.equal(await fresh.page.textContent('#o-detail'), want(message));
        }
        assert.equal(await fresh.page.textContent('#o-title'), locale === 'en' ? 'Session ended' : 'Sesión terminada');
      } finally {
        await fresh.context.close();
      }

      // A failed listing, and a text from a cloud of somebody else's, which is shown as it came.
      await page.evaluate(() =>
        window.onVeskEvent({ type: 'caps', file: true, clipboard: true, download: true, monitors: true, chat: true }),
      );
      await page.evaluate(() => {
        window.onVeskEvent({ type: 'joined' });
        window.onVeskEvent({ type: 'firstFrame' });
      });
      await page.click('#files-btn');
      await page.waitForFunction(() => window.__listings.length === 1);
      await page.evaluate(() => window.__listings[0].reject(new Error('Não foi possível ler a pasta: Permission denied.')));
      await page.waitForFunction(() => document.getElementById('f-list').textContent !== '…');
      assert.equal(await page.textContent('#f-list'), want('Não foi possível ler a pasta: Permission denied.'));
      assert.notEqual(await page.textContent('#f-list'), 'Não foi possível ler a pasta: Permission denied.');
      await page.evaluate(() => window.onVeskEvent({ type: 'failed', message: 'Fora do ar para manutenção.' }));
      assert.equal(await page.textContent('#o-detail'), 'Fora do ar para manutenção.');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}
