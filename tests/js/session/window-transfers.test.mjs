// The session window's transfer box in Chromium, with the page served by the real executable
// and the engine replaced by a recording stand-in: the queue of files waiting, the speed and
// time left, a refusal that stays in sight, and a transfer cut by the end of the session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { skip, startHostAndBrowser, openSessionWindow, liveEvents } from './window-harness.mjs';

const MB = 1048576;

// Every entry point records its call; none does anything.
const STAND_IN = `'use strict';
(function () {
  window.__calls = [];
  const names = ['veskStart', 'veskStop', 'veskSetFit', 'veskFocus', 'veskSendCombo', 'veskSendFile', 'veskFileCancel',
    'veskCancelQueued', 'veskDownload', 'veskCancelDownload', 'veskChat', 'veskSetClipboard', 'veskSetMonitor'];
  for (const name of names) {
    window[name] = (...args) => {
      window.__calls.push([name, ...args.map((a) => (a instanceof File ? 'file:' + a.name : a))]);
      return name === 'veskDownload' ? true : undefined;
    };
  }
  window.veskListFiles = () => new Promise(() => {});
  document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.vesk.postMessage({ type: 'ready' }));
})();`;

startHostAndBrowser();

async function openWindow(locale = 'pt-BR') {
  const w = {
    ...(await openSessionWindow(STAND_IN, { locale })),
    box: () =>
      w.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        return {
          hidden: $('transfer').hidden,
          name: $('tr-name').textContent,
          width: $('tr-bar').style.width,
          info: $('tr-info').textContent,
          err: $('transfer').classList.contains('err'),
          note: $('tr-note') && !$('tr-note').hidden ? $('tr-note-text').textContent : null,
          queue: $('tr-queue') && !$('tr-queue').hidden
            ? [$('tr-qhead').textContent, ...[...$('tr-qlist').children].map((r) => r.querySelector('.tq-name')?.textContent ?? r.textContent)]
            : null,
        };
      }),
    live: () => w.events(...liveEvents({ file: true, clipboard: true, download: true, monitors: true, chat: true })),
  };
  return w;
}

test('speed and time left: units, precision, and no figure until the engine gives one', { skip }, async () => {
  const w = await openWindow();
  try {
    const progress = (extra) => ({ type: 'file', state: 'progress', name: 'a.bin', size: 200 * MB, sent: 50 * MB, ...extra });
    const cases = [
      [{}, '50 MB de 200 MB'],
      [{ rate: 0, left: 10 }, '50 MB de 200 MB'],
      [{ rate: 512, left: 59 }, '50 MB de 200 MB · 512 B/s · faltam 59 s'],
      [{ rate: 1023 * 1024, left: 60 }, '50 MB de 200 MB · 1023 KB/s · faltam 1 min 00 s'],
      [{ rate: MB, left: 599 }, '50 MB de 200 MB · 1.0 MB/s · faltam 9 min 59 s'],
      [{ rate: 9.96 * MB, left: 600 }, '50 MB de 200 MB · 10.0 MB/s · faltam 10 min'],
      [{ rate: 10 * MB, left: 3599 }, '50 MB de 200 MB · 10 MB/s · faltam 60 min'],
      [{ rate: 123.4 * MB, left: 3600 }, '50 MB de 200 MB · 123 MB/s · faltam 1 h 00 min'],
      [{ rate: 2000, left: 7 * 3600 + 5 * 60 }, '50 MB de 200 MB · 2 KB/s · faltam 7 h 05 min'],
      [{ rate: 20, left: 500 * 3600 }, '50 MB de 200 MB · 20 B/s · faltam > 99 h'],
      [{ rate: 4 * MB, left: 0 }, '50 MB de 200 MB · 4.0 MB/s'],
    ];
    for (const [extra, info] of cases) {
      await w.events(progress(extra));
      assert.equal((await w.box()).info, info, JSON.stringify(extra));
    }
    // Downloads carry the same figures.
    await w.events({ type: 'download', state: 'progress', name: 'b.zip', got: 3 * MB, size: 4 * MB, rate: 1.5 * MB, left: 1 });
    assert.equal((await w.box()).info, '3.0 MB de 4.0 MB · 1.5 MB/s · faltam 1 s');
  } finally {
    await w.close();
  }
  for (const [locale, info] of [['en-US', '50 MB of 200 MB · 2.5 MB/s · 3 min 20 s left'], ['es-ES', '50 MB de 200 MB · 2.5 MB/s · quedan 3 min 20 s']]) {
    const v = await openWindow(locale);
    try {
      await v.events({ type: 'file', state: 'progress', name: 'a.bin', size: 200 * MB, sent: 50 * MB, rate: 2.5 * MB, left: 200 });
      assert.equal((await v.box()).info, info, locale);
    } finally {
      await v.close();
    }
  }
});

test('the send-file control takes several files; the box lists those waiting, bounded, each cancellable', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    assert.equal(await page.evaluate(() => document.getElementById('file').multiple), true);
    await page.setInputFiles('#file', ['um.txt', 'dois.txt', 'três.txt'].map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(name) })));
    assert.deepEqual(await w.calls('veskSendFile'), [['veskSendFile', 'file:um.txt'], ['veskSendFile', 'file:dois.txt'], ['veskSendFile', 'file:três.txt']]);
    assert.equal(await page.inputValue('#file'), '');

    const files = Array.from({ length: 7 }, (_, i) => ({ id: i + 2, name: i === 1 ? '<b>negrito</b>.txt' : `f${i}.bin`, size: 1000 * (i + 1) }));
    await w.events({ type: 'queue', files, sending: 1 }, { type: 'file', state: 'start', name: 'zero.bin', size: 10 * MB, sent: 0 });
    const b = await w.box();
    assert.deepEqual(b.queue, ['Na fila (7)', 'f0.bin', '<b>negrito</b>.txt', 'f2.bin', 'f3.bin', 'f4.bin', 'e mais 2']);
    assert.equal(await page.locator('#tr-qlist b').count(), 0, 'names are text');
    await w.clearCalls();
    await page.locator('#tr-qlist .tq-x').nth(1).click();
    assert.deepEqual(await w.calls(), [['veskCancelQueued', 3]]);
    // The queue's own event redraws it; an empty queue hides the list.
    await w.events({ type: 'queue', files: files.filter((f) => f.id !== 3), sending: 1 });
    assert.equal((await w.box()).queue[0], 'Na fila (6)');
    await w.events({ type: 'queue', files: [], sending: 8 });
    assert.equal((await w.box()).queue, null);
    // Files still waiting keep the box up after a done; it goes 7 s after the last one.
    await w.events({ type: 'queue', files: files.slice(0, 1), sending: 7 }, { type: 'file', state: 'done', name: 'f5.bin', size: 1, sent: 1 });
    await page.clock.runFor(8000);
    assert.equal((await w.box()).hidden, false, 'a file still waits');
    await w.events({ type: 'queue', files: [], sending: 2 }, { type: 'file', state: 'done', name: 'f0.bin', size: 1, sent: 1 });
    await page.clock.runFor(7000);
    assert.equal((await w.box()).hidden, true);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('a refusal or failure stays in sight until dismissed or a later transfer begins', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    const running = (sent) => ({ type: 'file', state: 'progress', name: 'grande.bin', size: 200 * MB, sent });
    await w.events({ type: 'queue', files: [{ id: 2, name: 'pequeno.txt', size: 3 }], sending: 1 }, running(10 * MB));
    await w.events({ type: 'download', state: 'failed', name: 'c.zip', message: 'Arquivo não encontrado.' });
    assert.equal((await w.box()).info, 'Arquivo não encontrado.');
    // The running upload's next progress line takes the box's own lines, not the failure.
    await w.events(running(11 * MB));
    let b = await w.box();
    assert.equal(b.info, '11 MB de 200 MB');
    assert.equal(b.note, '⬇ c.zip: Arquivo não encontrado.');
    await page.clock.runFor(60000);
    await w.events(running(12 * MB));
    assert.equal((await w.box()).note, '⬇ c.zip: Arquivo não encontrado.', 'still there a minute later');

    // Dismissing it stops nothing.
    await w.clearCalls();
    await page.click('#tr-note-x');
    b = await w.box();
    assert.equal(b.note, null);
    assert.equal(b.hidden, false);
    assert.deepEqual(await w.calls(), []);

    // A refusal of the computer, then a file that was already waiting begins: it stays. One
    // asked for after it begins: it goes.
    await w.events({ type: 'file', state: 'failed', name: 'grande.bin', message: 'Disco cheio.' });
    await w.events({ type: 'queue', files: [], sending: 2 }, { type: 'file', state: 'start', name: 'pequeno.txt', size: 3, sent: 0 });
    assert.equal((await w.box()).note, 'grande.bin: Disco cheio.');
    await w.events({ type: 'queue', files: [{ id: 3, name: 'novo.txt', size: 1 }], sending: 2 });
    await w.events({ type: 'file', state: 'done', name: 'pequeno.txt', size: 3, sent: 3 });
    await page.clock.runFor(60000);
    assert.equal((await w.box()).hidden, false, 'no hide while a failure is in sight');
    await w.events({ type: 'queue', files: [], sending: 3 }, { type: 'file', state: 'start', name: 'novo.txt', size: 1, sent: 0 });
    assert.equal((await w.box()).note, null);

    // The close button on a failure only closes: the upload that runs meanwhile goes on.
    await w.events({ type: 'file', state: 'failed', name: 'outro.txt', message: 'Já há um arquivo sendo enviado.' });
    await w.clearCalls();
    await page.click('#tr-x');
    assert.deepEqual(await w.calls(), []);
    assert.equal((await w.box()).hidden, true);
  } finally {
    await w.close();
  }
});

test('a transfer cut by the end of the session says so, with how far it came, and stays', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    const cases = [
      [
        { type: 'file', state: 'failed', name: 'grande.bin', message: 'A sessão terminou antes do fim do envio.', interrupted: true, size: 200 * MB, sent: 37.5 * MB },
        { name: 'grande.bin', width: '19%', info: 'Interrompido em 38 MB de 200 MB: a sessão terminou.', err: true },
      ],
      [
        { type: 'download', state: 'failed', name: 'c.zip', message: 'A sessão terminou antes do fim do download.', interrupted: true, got: 3 * MB, size: 4 * MB },
        { name: '⬇ c.zip', width: '75%', info: 'Interrompido em 3.0 MB de 4.0 MB: a sessão terminou.', err: true },
      ],
    ];
    for (const [event, expected] of cases) {
      await w.events({ type: 'queue', files: [{ id: 9, name: 'depois.txt', size: 5 }], sending: 0 }, event, { type: 'ended', message: 'A conexão foi encerrada.' });
      await page.clock.runFor(60000);
      const { name, width, info, err, hidden, queue } = await w.box();
      assert.deepEqual({ name, width, info, err }, expected);
      assert.equal(hidden, false, 'still in sight a minute later');
      assert.deepEqual(queue, ['Na fila (1)', 'depois.txt'], 'the files waiting stay listed');
    }
  } finally {
    await w.close();
  }
});
