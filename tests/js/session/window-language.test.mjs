// The session window in English and in Spanish through every fixed failure text that reaches
// it: the engine's (its MSG tables), the relay's and the remote computers' (read from their
// sources), as the overlay's detail of a failed or ended session, as the transfer box's line
// of a failed upload or download, and as a failed listing. The engine is a recording
// stand-in, the page is served by the real executable, the page clock is Playwright's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from '../lib/vm-page.mjs';
import { engineTexts, hostAndCloudTexts } from '../lib/shown-texts.mjs';
import { skip, startHostAndBrowser, openSessionWindow } from './window-harness.mjs';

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

startHostAndBrowser();

async function openWindow(locale) {
  const { page, context, errors } = await openSessionWindow(STAND_IN, {
    locale,
    ready: () => document.getElementById('t-name').textContent !== 'Talvora Remote',
  });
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
