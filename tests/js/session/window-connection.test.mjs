// The session window's connection head in Chromium, with the page served by the real
// executable and the engine replaced by a recording stand-in: reconnecting (the card's
// Reconnect and Cancel), the quality line and its colours, and the full screen tool with the
// system keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { skip, startHostAndBrowser, openSessionWindow, liveEvents } from './window-harness.mjs';

// The engine's stand-in: every entry point records its call and answers what the test put in
// __answers.
const STAND_IN = `'use strict';
(function () {
  window.__calls = [];
  window.__answers = {};
  const names = ['veskStart', 'veskStop', 'veskReconnect', 'veskSetFit', 'veskFocus', 'veskSendCombo', 'veskSendFile',
    'veskFileCancel', 'veskDownload', 'veskCancelDownload', 'veskChat', 'veskSetClipboard', 'veskSetMonitor', 'veskListFiles'];
  for (const name of names) {
    window[name] = (...args) => {
      window.__calls.push([name, ...args]);
      return window.__answers[name];
    };
  }
  document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.vesk.postMessage({ type: 'ready' }));
})();`;

startHostAndBrowser();

// A session window with the stand-in engine and a hand-off record from a fake console.
// `init` runs in the page before its scripts.
async function openWindow({ locale = 'pt-BR', init } = {}) {
  const w = {
    ...(await openSessionWindow(STAND_IN, { locale, init, clock: false })),
    // What the card and the bar show of the connection.
    state: () =>
      w.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          overlay: !$('overlay').hidden,
          title: $('o-title').textContent,
          detail: $('o-detail').textContent,
          spin: !$('o-spin').hidden,
          buttons: ['o-reconnect', 'o-cancel', 'o-close'].filter((id) => !$(id).hidden),
          quality: $('quality').hidden ? null : [$('q-text').textContent, $('quality').dataset.level],
        };
      }),
    live: () =>
      w.events(
        { type: 'verifying' },
        { type: 'approval' },
        ...liveEvents({ file: true, clipboard: false, download: true, monitors: false, chat: true }),
      ),
  };
  return w;
}

const SUB = (n) => `Tentativa ${n}. A conexão caiu; a sessão volta assim que o computador remoto puder ser alcançado.`;

test('a drop shows the attempts with Cancel, and the session comes back through every phase', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    await w.events({ type: 'stats', rtt: 30, rate: 200000, images: 20 });
    // Panels open before the drop stay open through it.
    await w.page.click('#chat-btn');
    await w.events({ type: 'ended', message: 'A conexão foi encerrada.' }, { type: 'reconnecting', attempt: 1, delay: 1000 });
    const reconnecting = (n) => ({
      overlay: true,
      title: 'Reconectando…',
      detail: SUB(n),
      spin: true,
      buttons: ['o-cancel'],
      quality: ['Reconectando…', 'poor'],
    });
    assert.deepEqual(await w.state(), reconnecting(1));
    assert.equal(await w.page.isDisabled('#keys-btn'), true, 'the tools wait for the session');
    await w.events({ type: 'failed', message: 'Não foi possível alcançar o servidor.' }, { type: 'reconnecting', attempt: 2, delay: 2000 });
    assert.deepEqual(await w.state(), reconnecting(2));

    // The attempt that gets through: the computer may ask its person again.
    await w.events({ type: 'verifying' }, { type: 'approval' });
    const asking = await w.state();
    assert.equal(asking.title, 'Aguardando permissão');
    assert.deepEqual(asking.buttons, ['o-cancel'], 'still cancellable');
    await w.events(
      { type: 'caps', file: true, clipboard: false, download: true, monitors: false, chat: true },
      { type: 'joined' },
      { type: 'screen', width: 1280, height: 720, platform: 'windows', monitors: 1, monitor: 0 },
      { type: 'firstFrame' },
    );
    const back = await w.state();
    assert.deepEqual([back.overlay, back.buttons, back.quality], [false, [], null], 'live, the line waits for new stats');
    assert.equal(await w.page.isDisabled('#keys-btn'), false);
    assert.equal(await w.page.evaluate(() => document.getElementById('chat').hidden), false, 'the chat panel survived');
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('Reconnect is offered on an end that is not final, and only there; Cancel is final', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.events({ type: 'failed', message: 'Não foi possível alcançar o servidor.' }, { type: 'reconnectable' });
    assert.deepEqual((await w.state()).buttons, ['o-reconnect', 'o-close']);
    await w.answer('veskReconnect', true);
    await w.page.click('#o-reconnect');
    assert.equal((await w.calls('veskReconnect')).length, 1);
    await w.events({ type: 'reconnecting', attempt: 1, delay: 0 });
    assert.deepEqual((await w.state()).buttons, ['o-cancel']);

    // Cancel: the engine stops, the card shows the last end with Close alone.
    await w.page.click('#o-cancel');
    assert.equal((await w.calls('veskStop')).length, 1);
    assert.deepEqual(await w.state(), {
      overlay: true,
      title: 'Não foi possível conectar',
      detail: 'Não foi possível alcançar o servidor.',
      spin: false,
      buttons: ['o-close'],
      quality: null,
    });

    // A Cancel after several attempts shows the drop that began them.
    const d = await openWindow();
    try {
      await d.live();
      await d.events(
        { type: 'ended', message: 'A conexão foi encerrada.' },
        { type: 'reconnecting', attempt: 1, delay: 1000 },
        { type: 'failed', message: 'O computador remoto está offline.' },
        { type: 'reconnecting', attempt: 2, delay: 2000 },
      );
      await d.page.click('#o-cancel');
      const s = await d.state();
      assert.deepEqual([s.title, s.detail, s.buttons], ['Sessão encerrada', 'A conexão foi encerrada.', ['o-close']]);
    } finally {
      await d.close();
    }

    // Final ends come without the engine's offer: Close alone.
    for (const end of [
      { type: 'ended', message: 'O computador remoto encerrou o compartilhamento.' },
      { type: 'failed', message: 'Senha incorreta.' },
    ]) {
      const f = await openWindow();
      try {
        await f.live();
        await f.events(end);
        assert.deepEqual((await f.state()).buttons, ['o-close'], end.message);
      } finally {
        await f.close();
      }
    }
    // The engine refusing (nothing kept) leaves no dead button behind.
    const r = await openWindow();
    try {
      await r.events({ type: 'failed', message: 'Conexão recusada.' }, { type: 'reconnectable' });
      await r.answer('veskReconnect', false);
      await r.page.click('#o-reconnect');
      assert.deepEqual((await r.state()).buttons, ['o-close']);
    } finally {
      await r.close();
    }
  } finally {
    await w.close();
  }
});

test('the quality line: round trip, rate, images, format, and its colour by the round trip', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.events({ type: 'stats', rtt: 20, rate: 1000, images: 1 });
    assert.equal((await w.state()).quality, null, 'not before the session is live');
    await w.live();
    const cases = [
      [{ rtt: 42, rate: 1234567, images: 24 }, null, ['42 ms · 1.2 MB/s · 24 img/s · JPEG', 'good']],
      [{ rtt: 249, rate: 50000, images: 8 }, 'vp9', ['249 ms · 49 KB/s · 8 img/s · VP9', 'good']],
      [{ rtt: 250, rate: 900, images: 1 }, 'vp8', ['250 ms · 900 B/s · 1 img/s · VP8', 'fair']],
      [{ rtt: 599, rate: 0, images: 0 }, 'h264', ['599 ms · 0 B/s · 0 img/s · JPEG', 'fair']],
      [{ rtt: 600, rate: 20000, images: 3 }, 'jpeg', ['600 ms · 20 KB/s · 3 img/s · JPEG', 'poor']],
      [{ rtt: null, rate: 0, images: 0 }, null, ['— ms · 0 B/s · 0 img/s · JPEG', 'unknown']],
    ];
    for (const [stats, codec, shown] of cases) {
      if (codec) await w.events({ type: 'screenCodec', codec });
      await w.events({ type: 'stats', ...stats });
      assert.deepEqual((await w.state()).quality, shown, JSON.stringify(stats));
    }
    assert.match(await w.page.getAttribute('#quality', 'title'), /^Ida e volta/);
    await w.events({ type: 'ended', message: 'O computador remoto encerrou o compartilhamento.' });
    assert.equal((await w.state()).quality, null, 'hidden once over');
    await w.events({ type: 'someday', x: 1 });
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('full screen with the system keys locked where the browser offers it, and without', { skip }, async () => {
  // Keyboard Lock as this Chromium offers it, and a browser without it.
  const withLock = await openWindow();
  const hasLock = await withLock.page.evaluate(() => typeof navigator.keyboard?.lock === 'function');
  await withLock.close();
  const variants = [
    ['no Keyboard Lock', () => Object.defineProperty(Navigator.prototype, 'keyboard', { get: () => undefined }), false],
    ['a lock that is refused', () => {
      const kb = navigator.keyboard;
      if (kb) kb.lock = () => Promise.reject(new DOMException('no', 'NotAllowedError'));
    }, false],
  ];
  if (hasLock) variants.push(['this browser', null, true]);
  for (const [name, init, locks] of variants) {
    const w = await openWindow({ init });
    try {
      await w.page.evaluate(() => {
        window.__unlocks = 0;
        const kb = navigator.keyboard;
        if (kb?.unlock) {
          const unlock = kb.unlock.bind(kb);
          kb.unlock = () => (window.__unlocks++, unlock());
        }
      });
      await w.live();
      const view = () =>
        w.page.evaluate(() => ({
          full: !!document.fullscreenElement,
          button: document.getElementById('fullscreen').textContent,
          hint: document.getElementById('fs-hint').hidden ? null : document.getElementById('fs-hint').textContent,
        }));
      assert.deepEqual(await view(), { full: false, button: 'Tela cheia', hint: null }, name);
      await w.page.click('#fullscreen');
      await w.page.waitForFunction(() => !document.getElementById('fs-hint').hidden);
      assert.deepEqual(
        await view(),
        {
          full: true,
          button: 'Sair da tela cheia',
          hint: locks
            ? 'Mantenha Esc pressionado para sair da tela cheia'
            : 'Esc sai da tela cheia. As teclas do sistema (Alt+Tab, tecla Windows) continuam neste computador.',
        },
        name,
      );
      assert.ok((await w.calls('veskFocus')).length > 0, name + ': the keyboard goes back to the remote screen');
      await w.page.click('#fullscreen');
      await w.page.waitForFunction(() => document.getElementById('fs-hint').hidden);
      assert.deepEqual(await view(), { full: false, button: 'Tela cheia', hint: null }, name);
      if (locks) assert.equal(await w.page.evaluate(() => window.__unlocks), 1, name + ': unlocked on the way out');
      assert.deepEqual(w.errors, [], name);
    } finally {
      await w.close();
    }
  }
});

test('the new texts in English and Spanish', { skip }, async () => {
  for (const [locale, expect] of [
    ['en', ['Reconnecting…', 'Attempt 3.', 'Reconnect', 'Full screen']],
    ['es', ['Reconectando…', 'Intento 3.', 'Reconectar', 'Pantalla completa']],
  ]) {
    const w = await openWindow({ locale });
    try {
      await w.events({ type: 'failed', message: 'x' }, { type: 'reconnecting', attempt: 3, delay: 4000 });
      const s = await w.state();
      const got = [s.title, s.detail.split(' ')[0] + ' ' + s.detail.split(' ')[1], await w.page.textContent('#o-reconnect'), await w.page.textContent('#fullscreen')];
      assert.deepEqual(got, expect, locale);
    } finally {
      await w.close();
    }
  }
});
