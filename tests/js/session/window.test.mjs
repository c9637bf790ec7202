// The session window's own rules in Chromium, with the page served by the real executable and
// the engine replaced by a recording stand-in: the phases, the tools by capability, the keys
// menu, the fit toggle, the monitor selector, the chat panel, the transfer box, the file
// browser and the clipboard synchronisation. The page clock is Playwright's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { skip, startHostAndBrowser, openSessionWindow, liveEvents } from './window-harness.mjs';

// The engine's stand-in: every entry point records its call and answers what the test put in
// __answers; listings wait until the test settles them. The clipboard is the engine's own unit,
// which offers text through the recorded veskSetClipboard.
const STAND_IN = `'use strict';
(function () {
  window.__calls = [];
  window.__answers = {};
  window.__listings = [];
  const names = ['veskStart', 'veskStop', 'veskSetFit', 'veskFocus', 'veskSendCombo', 'veskSendFile', 'veskFileCancel',
    'veskDownload', 'veskCancelDownload', 'veskChat', 'veskSetClipboard', 'veskSetMonitor'];
  for (const name of names) {
    window[name] = (...args) => {
      window.__calls.push([name, ...args.map((a) => (a instanceof File ? 'file:' + a.name : a))]);
      return window.__answers[name];
    };
  }
  window.veskListFiles = (path) => {
    window.__calls.push(['veskListFiles', path]);
    return new Promise((resolve, reject) => window.__listings.push({ path, resolve, reject }));
  };
  // The engine's own clipboard unit, on an engine that follows the events the window is told:
  // a session shows the screen from its first picture to its end, with the last capabilities.
  let clipboardCap = false;
  let over = false;
  let showing = null;
  const clipboard = window.VeskUnits.clipboard({
    text: (v) => (v === undefined || v === null ? '' : String(v)),
    live: (need) => (showing && (need !== 'clipboard' || clipboardCap) ? showing : null),
    after: (ms, fn) => setTimeout(fn, ms),
    cancel: (id) => clearTimeout(id),
    setClipboard: (value) => window.veskSetClipboard(value),
    readClipboard: () => navigator.clipboard.readText(),
    writeClipboard: (value) => navigator.clipboard.writeText(value),
    hasFocus: () => document.hasFocus(),
  });
  Object.assign(window, clipboard.entryPoints);
  function follow(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'caps') {
      clipboardCap = !!m.clipboard;
    } else if (m.type === 'firstFrame' && !over && !showing) {
      showing = { firstFrame: true, clipboard: clipboard.fresh() };
      clipboard.shown(showing);
    } else if (m.type === 'failed' || m.type === 'ended' || m.type === 'reconnecting') {
      if (showing) clipboard.end(showing);
      showing = null;
      over = m.type !== 'reconnecting';
    } else if (m.type === 'clipboard') {
      clipboard.received(m.text);
    }
  }
  // The window's receiver sees each event first, as it does the engine's.
  let receiver = null;
  Object.defineProperty(window, 'onVeskEvent', {
    get: () => receiver,
    set(fn) {
      receiver = (m) => {
        fn(m);
        follow(m);
      };
    },
  });
  document.addEventListener('DOMContentLoaded', () => {
    clipboard.attach(document.getElementById('kbd'));
    window.webkit.messageHandlers.vesk.postMessage({ type: 'ready' });
  });
})();`;

startHostAndBrowser();

// A session window with the stand-in engine, a hand-off record from a fake opener, and the
// page clock under the test's control.
async function openWindow({ permissions = [] } = {}) {
  const w = {
    ...(await openSessionWindow(STAND_IN, { permissions })),
    async live(caps = {}) {
      await w.events(
        { type: 'verifying' },
        { type: 'approval' },
        ...liveEvents({ file: true, clipboard: true, download: true, monitors: true, chat: true, ...caps }),
      );
    },
  };
  return w;
}

const overlayTitle = (w) => w.text('#o-title');

// Counts the page's completed clipboard reads in __reads.
const countReads = (page) =>
  page.evaluate(() => {
    window.__reads = 0;
    const read = navigator.clipboard.readText.bind(navigator.clipboard);
    navigator.clipboard.readText = () =>
      read().finally(() => {
        window.__reads++;
      });
  });

test('phases move forward only; a late image or count does not revive an ended window', { skip }, async () => {
  const w = await openWindow();
  try {
    assert.equal(await overlayTitle(w), 'Conectando…');
    await w.events({ type: 'approval' }, { type: 'verifying' });
    assert.equal(await overlayTitle(w), 'Aguardando permissão', 'verifying never follows approval');
    await w.events({ type: 'joined' }, { type: 'approval' });
    assert.equal(await overlayTitle(w), 'Conectado', 'approval never follows waiting');
    await w.events({ type: 'screen', width: 1280, height: 720, monitors: 1, monitor: 0 }, { type: 'firstFrame' }, { type: 'fps', value: 24 });
    assert.equal(await w.hidden('#overlay'), true);
    assert.equal(await w.text('#t-sub'), 'ID 123 456 789 012 · 1280 × 720 · 24 FPS');

    await w.event({ type: 'failed', message: 'A conexão foi adulterada no caminho e foi encerrada por segurança.' });
    await w.events({ type: 'ended', message: 'A conexão foi encerrada.' }, { type: 'firstFrame' }, { type: 'fps', value: 3 });
    assert.equal(await w.hidden('#overlay'), false, 'still over');
    assert.equal(await overlayTitle(w), 'Não foi possível conectar');
    assert.equal(await w.text('#o-detail'), 'A conexão foi adulterada no caminho e foi encerrada por segurança.', 'ended keeps the failure');
    assert.equal(await w.text('#t-sub'), 'ID 123 456 789 012 · 1280 × 720 · 24 FPS', 'sub-title untouched');
    assert.equal(await w.page.isDisabled('#keys-btn'), true);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }

  const e = await openWindow();
  try {
    await e.live();
    await e.event({ type: 'ended', message: 'O computador remoto encerrou o compartilhamento.' });
    await e.event({ type: 'firstFrame' });
    assert.equal(await overlayTitle(e), 'Sessão encerrada');
  } finally {
    await e.close();
  }
});

test('tools follow the capabilities in the live phase, and a later screen refreshes them', { skip }, async () => {
  const w = await openWindow();
  try {
    const state = () =>
      w.page.evaluate(() => ({
        keys: !document.getElementById('keys-btn').disabled,
        fit: !document.getElementById('fit').disabled,
        files: !document.getElementById('files-btn').disabled,
        chat: !document.getElementById('chat-btn').disabled,
        send: !document.getElementById('file').disabled && document.getElementById('file-btn').getAttribute('aria-disabled') === 'false',
      }));
    await w.event({ type: 'caps', file: true, clipboard: true, download: true, monitors: true, chat: true });
    assert.deepEqual(await state(), { keys: false, fit: false, files: false, chat: false, send: false }, 'not live yet');
    for (const [caps, expected] of [
      [{}, { files: false, chat: false, send: false }],
      [{ download: true }, { files: true, chat: false, send: false }],
      [{ chat: true }, { files: false, chat: true, send: false }],
      [{ file: true }, { files: false, chat: false, send: true }],
    ]) {
      await w.live({ file: false, clipboard: false, download: false, monitors: false, chat: false, ...caps });
      assert.deepEqual(await state(), { keys: true, fit: true, ...expected }, JSON.stringify(caps));
    }
  } finally {
    await w.close();
  }
});

test('keys menu, fit toggle and monitor selector', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    assert.equal(await w.hidden('#keys'), true);
    await page.click('#keys-btn');
    assert.equal(await w.hidden('#keys'), false);
    const labels = await page.locator('#keys button').allTextContents();
    assert.deepEqual(labels, [
      'Tecla Windows',
      'Windows + R (Executar)',
      'Windows + E (Explorador)',
      'Windows + D (Área de trabalho)',
      'Windows + L (Bloquear)',
      'Alt + Tab',
      'Alt + F4',
      'Ctrl + Shift + Esc (Gerenciador de Tarefas)',
      'Print Screen',
    ]);
    await page.click('#keys button >> nth=7');
    assert.equal(await w.hidden('#keys'), true);
    assert.deepEqual(await w.calls('veskSendCombo'), [['veskSendCombo', ['ControlLeft', 'ShiftLeft', 'Escape']]]);
    await page.click('#keys-btn');
    await page.click('#keys-btn');
    assert.equal(await w.hidden('#keys'), true, 'the button toggles');
    await page.click('#keys-btn');
    await page.mouse.click(600, 400);
    assert.equal(await w.hidden('#keys'), true, 'a click elsewhere closes it');
    assert.equal((await w.calls('veskSendCombo')).length, 1, 'without sending');

    assert.equal(await w.text('#fit'), 'Tamanho real');
    await page.click('#fit');
    assert.equal(await w.text('#fit'), 'Ajustar à janela');
    await page.click('#fit');
    assert.equal(await w.text('#fit'), 'Tamanho real');
    assert.deepEqual(await w.calls('veskSetFit'), [['veskSetFit', false], ['veskSetFit', true]]);

    assert.equal(await w.hidden('#monitor'), true, 'one monitor: no selector');
    await w.event({ type: 'screen', width: 1280, height: 720, monitors: 2, monitor: 0 });
    assert.equal(await w.hidden('#monitor'), false);
    assert.deepEqual(await page.locator('#monitor option').allTextContents(), ['Monitor 1 ★', 'Monitor 2']);
    await page.evaluate(() => (document.querySelector('#monitor option').dataset.mark = 'same'));
    await w.event({ type: 'screen', width: 1024, height: 768, monitors: 2, monitor: 1 });
    assert.equal(await page.inputValue('#monitor'), '1');
    assert.equal(await page.evaluate(() => document.querySelector('#monitor option').dataset.mark), 'same', 'options kept');
    await page.selectOption('#monitor', '0');
    assert.deepEqual(await w.calls('veskSetMonitor'), [['veskSetMonitor', '0']]);
    await w.event({ type: 'screen', width: 1024, height: 768, monitors: 1e9, monitor: 0 });
    assert.ok((await page.locator('#monitor option').count()) <= 64, 'a count from outside is bounded');
    await w.event({ type: 'ended', message: 'x' });
    assert.equal(await w.hidden('#monitor'), false, 'the selector follows screen events only');
  } finally {
    await w.close();
  }
});

test('chat panel: own and remote messages, refusals keep the input, no focus taken', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    assert.equal(await page.getAttribute('#c-input', 'placeholder'), 'A mensagem aparece no painel do computador remoto.');
    await page.focus('#kbd');
    await w.event({ type: 'chat', from: 'local', text: '<b>Olá</b>, pode ajudar?' });
    assert.equal(await w.hidden('#chat'), false, 'a remote message opens the panel');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'kbd', 'without taking the focus');

    await page.click('#chat-btn'); // closes
    assert.equal(await w.hidden('#chat'), true);
    await page.click('#chat-btn'); // opens and focuses the input
    assert.equal(await page.evaluate(() => document.activeElement.id), 'c-input');

    await w.answer('veskChat', true);
    await page.fill('#c-input', '  Claro!  ');
    await page.press('#c-input', 'Enter');
    assert.equal(await page.inputValue('#c-input'), '');
    await page.fill('#c-input', '   ');
    await page.press('#c-input', 'Enter');
    assert.equal(await page.inputValue('#c-input'), '   ', 'only spaces: kept, not sent');
    await w.answer('veskChat', false);
    await page.fill('#c-input', 'recusada');
    await page.press('#c-input', 'Enter');
    assert.equal(await page.inputValue('#c-input'), 'recusada', 'refused: kept');
    assert.deepEqual(await w.calls('veskChat'), [['veskChat', 'Claro!'], ['veskChat', 'recusada']]);
    const blocks = await page.$$eval('#c-list .cmsg', (els) => els.map((e) => [e.className, e.textContent, e.children.length]));
    assert.deepEqual(blocks, [['cmsg', '<b>Olá</b>, pode ajudar?', 0], ['cmsg mine', 'Claro!', 0]]);
    const sides = await page.$$eval('#c-list .cmsg', (els) => els.map((e) => getComputedStyle(e).alignSelf));
    assert.deepEqual(sides, ['flex-start', 'flex-end']);
    await page.click('#c-close');
    assert.equal(await w.hidden('#chat'), true);
    assert.ok((await w.calls('veskFocus')).length > 0);
  } finally {
    await w.close();
  }
});

test('transfer box: amounts, states, the 7-second hide and the close button', { skip }, async () => {
  const w = await openWindow();
  try {
    const { page } = w;
    const box = () =>
      page.evaluate(() => ({
        hidden: document.getElementById('transfer').hidden,
        name: document.getElementById('tr-name').textContent,
        width: document.getElementById('tr-bar').style.width,
        info: document.getElementById('tr-info').textContent,
        err: document.getElementById('transfer').classList.contains('err'),
      }));
    const MB = 1048576;
    const cases = [
      [{ type: 'file', state: 'start', name: 'vazio.txt', size: 0, sent: 0 }, { hidden: false, name: 'vazio.txt', width: '0%', info: '0.0 MB de 0.0 MB', err: false }],
      [{ type: 'file', state: 'progress', name: 'a.bin', size: 4 * MB, sent: MB }, { hidden: false, name: 'a.bin', width: '25%', info: '1.0 MB de 4.0 MB', err: false }],
      [{ type: 'file', state: 'progress', name: 'b.bin', size: 30 * MB, sent: 10 * MB + 1 }, { hidden: false, name: 'b.bin', width: '33%', info: '10 MB de 30 MB', err: false }],
      [{ type: 'file', state: 'done', name: 'vazio (1).txt', size: 0, sent: 0, folder: 'C:\\x' }, { hidden: false, name: 'vazio (1).txt', width: '100%', info: 'Enviado para Downloads › Talvora Remote no computador remoto', err: false }],
      [{ type: 'download', state: 'begin', name: 'c.zip', size: 2 * MB }, { hidden: false, name: '⬇ c.zip', width: '0%', info: '0.0 MB de 2.0 MB', err: false }],
      [{ type: 'download', state: 'progress', name: 'c.zip', got: MB, size: 2 * MB }, { hidden: false, name: '⬇ c.zip', width: '50%', info: '1.0 MB de 2.0 MB', err: false }],
      [{ type: 'download', state: 'done', name: 'c.zip', size: 2 * MB }, { hidden: false, name: '⬇ c.zip', width: '100%', info: 'Salvo na pasta Downloads deste computador', err: false }],
      [{ type: 'download', state: 'failed', message: 'Download cancelado.' }, { hidden: false, name: '⬇ ', width: '0%', info: 'Download cancelado.', err: true }],
      [{ type: 'file', state: 'failed', name: 'd.txt', message: '<i>recusado</i>' }, { hidden: false, name: 'd.txt', width: '0%', info: '<i>recusado</i>', err: true }],
    ];
    for (const [event, expected] of cases) {
      await w.event(event);
      assert.deepEqual(await box(), expected, JSON.stringify(event));
    }
    // A failure stays in sight; once it is dismissed the box hides 7 s after the last done.
    await page.clock.runFor(8000);
    assert.equal((await box()).hidden, false, 'a failure stays');
    await w.event({ type: 'file', state: 'progress', name: 'e.bin', size: 10, sent: 5 });
    await page.clock.runFor(5000);
    assert.equal((await box()).hidden, false);
    await w.event({ type: 'file', state: 'done', name: 'e.bin', size: 10, sent: 10 });
    await page.clock.runFor(8000);
    assert.equal((await box()).hidden, false, 'the failure is still in sight under the done');
    await page.click('#tr-note-x');
    await page.clock.runFor(6999);
    assert.equal((await box()).hidden, false);
    await page.clock.runFor(1);
    assert.equal((await box()).hidden, true, '7 s after done');

    await w.event({ type: 'file', state: 'progress', name: 'f.bin', size: 10, sent: 5 });
    await w.clearCalls();
    await page.click('#tr-x');
    assert.deepEqual(await w.calls(), [['veskFileCancel'], ['veskCancelDownload']]);
    assert.equal((await box()).hidden, true);
  } finally {
    await w.close();
  }
});

test('file browser: places, entries as text, sizes, failures and listings settling out of order', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    const settle = (i, how, value) =>
      page.evaluate(([i, how, value]) => {
        const l = window.__listings[i];
        if (how === 'resolve') l.resolve(value);
        else l.reject(new Error(value));
      }, [i, how, value]);
    const view = () =>
      page.evaluate(() => ({
        path: document.getElementById('f-path').textContent,
        up: !document.getElementById('f-up').disabled,
        list: document.getElementById('f-list').textContent,
        entries: [...document.querySelectorAll('#f-list .fitem')].map((b) => [...b.children].map((c) => c.textContent)),
      }));
    await page.click('#files-btn');
    assert.equal(await w.hidden('#files'), false);
    assert.equal((await view()).list, '…');
    await settle(0, 'resolve', {
      path: '',
      parent: '',
      entries: [
        { name: 'Documentos', path: 'C:\\Docs', dir: true, size: 0 },
        { name: '<img src=x onerror=alert(1)>', path: 'C:\\x.txt', dir: false, size: 1023 },
        { name: 'b', path: 'C:\\b', dir: false, size: 1024 },
        { name: 'c', path: 'C:\\c', dir: false, size: 1048576 },
        { name: 'd', path: 'C:\\d', dir: false, size: 5 * 1024 ** 3 },
        { name: 'e', path: 'C:\\e', dir: false },
        null,
      ],
    });
    const top = await view();
    assert.deepEqual([top.path, top.up], ['Locais', false]);
    assert.deepEqual(top.entries, [
      ['📁', 'Documentos', ''],
      ['📄', '<img src=x onerror=alert(1)>', '1023 B'],
      ['📄', 'b', '1 KB'],
      ['📄', 'c', '1.0 MB'],
      ['📄', 'd', '5120.0 MB'],
      ['📄', 'e', '0 B'],
    ]);
    await page.click('#f-list .fitem >> nth=2');
    assert.deepEqual(await w.calls('veskDownload'), [['veskDownload', 'C:\\b']]);

    await page.click('#f-list .fitem >> nth=0');
    await settle(1, 'resolve', { path: 'C:\\Docs', parent: 'C:\\', entries: [] });
    assert.deepEqual(await view(), { path: 'C:\\Docs', up: true, list: 'Pasta vazia', entries: [] });

    // A failure shows in the list and keeps the path line, the up button and the parent.
    await page.click('#f-up');
    await settle(2, 'reject', 'Pasta não encontrada.');
    assert.deepEqual(await view(), { path: 'C:\\Docs', up: true, list: 'Pasta não encontrada.', entries: [] });
    await page.click('#f-up');
    assert.deepEqual((await w.calls('veskListFiles')).at(-1), ['veskListFiles', 'C:\\']);

    // Two listings under way: each shows when it settles; the last to settle stays.
    await page.evaluate(() => document.getElementById('files-btn').click());
    await settle(4, 'resolve', { path: '', parent: '', entries: [{ name: 'quatro', path: 'q', dir: true }] });
    await settle(3, 'resolve', { path: 'C:\\', parent: '', entries: [{ name: 'três', path: 't', dir: true }] });
    assert.equal((await view()).entries[0][1], 'três');
    await page.click('#f-close');
    assert.equal(await w.hidden('#files'), true);
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('clipboard: sent once per change in the live phase with the focus, never sent back', { skip }, async () => {
  const w = await openWindow({ permissions: ['clipboard-read', 'clipboard-write'] });
  try {
    const { page } = w;
    await page.bringToFront();
    const copy = (t) => page.evaluate((text) => navigator.clipboard.writeText(text), t);
    const sent = async () => (await w.calls('veskSetClipboard')).map((c) => c[1]);
    await copy('antes');
    await page.clock.runFor(2000);
    assert.deepEqual(await sent(), [], 'nothing before the live phase');
    await w.live({ clipboard: false });
    await page.clock.runFor(2000);
    assert.deepEqual(await sent(), [], 'nothing while the remote does not offer it');
    await countReads(page);
    await w.event({ type: 'caps', file: true, clipboard: true, download: true, monitors: true, chat: true });
    await page.clock.runFor(1000);
    // The clipboard is read asynchronously after the timer fired.
    await page.waitForFunction(() => window.__reads >= 1);
    await page.clock.runFor(3000);
    assert.deepEqual(await sent(), [], 'text copied before the session went live is not pushed');
    await copy('agora');
    await page.clock.runFor(1000);
    await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'veskSetClipboard').length >= 1);
    assert.deepEqual(await sent(), ['agora']);
    await page.clock.runFor(3000);
    assert.deepEqual(await sent(), ['agora'], 'unchanged: not sent again');
    await copy('depois');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'veskSetClipboard').length === 2);
    assert.deepEqual(await sent(), ['agora', 'depois'], 'the focus triggers it too');

    await w.event({ type: 'clipboard', text: 'do remoto' });
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'do remoto');
    await page.clock.runFor(3000);
    assert.deepEqual(await sent(), ['agora', 'depois'], 'the remote text is not sent back');

    // A refused text is not offered again until the clipboard changes.
    await w.answer('veskSetClipboard', false);
    await copy('x'.repeat(300000));
    await page.clock.runFor(3000);
    // Reading a large clipboard text takes real time after the timer fired.
    await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'veskSetClipboard').length >= 3);
    assert.equal((await sent()).length, 3);

    // Inbound text is written in every phase.
    await w.event({ type: 'ended', message: 'fim' });
    await w.event({ type: 'clipboard', text: 'depois do fim' });
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'depois do fim');
  } finally {
    await w.close();
  }
});

test('remote paths display as written, cut at their start when long', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    await page.click('#files-btn');
    // Left edges of the path's characters as drawn, and the head's own edges.
    const drawn = () =>
      page.evaluate(() => {
        const head = document.getElementById('f-path');
        const walker = document.createTreeWalker(head, NodeFilter.SHOW_TEXT);
        const node = walker.nextNode();
        const xs = [];
        for (let i = 0; i < node.length; i++) {
          const r = document.createRange();
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          xs.push(r.getBoundingClientRect().left);
        }
        const box = head.getBoundingClientRect();
        return { text: head.textContent, xs, left: box.left, right: box.right };
      });
    const long = '/home/ana/' + 'Documentos/'.repeat(8) + 'fim';
    const paths = ['/home/ana/Documentos', 'C:\\', 'C:\\Users\\Ana\\Área de Trabalho', '/srv/ملفات/2024', long];
    // Each folder is opened from an entry of the one before.
    const listing = (path, i) => ({ path, parent: '', entries: i < paths.length ? [{ name: 'next', path: paths[i], dir: true }] : [] });
    await page.evaluate((l) => window.__listings[0].resolve(l), listing('', 0));
    for (const [i, path] of paths.entries()) {
      await page.click('#f-list .fitem');
      await page.evaluate(([n, l]) => window.__listings[n].resolve(l), [i + 1, listing(path, i + 1)]);
      const d = await drawn();
      assert.equal(d.text, path);
      // Characters of a left-to-right path follow each other from left to right; a run in
      // another script keeps its own order inside, but the separators stay where written.
      const order = [...path].map((c, k) => [c, d.xs[k]]).filter(([c]) => c === '/' || c === '\\' || c === ':');
      for (let k = 1; k < order.length; k++) assert.ok(order[k][1] > order[k - 1][1], `${path}: ${JSON.stringify(order)}`);
      assert.ok(d.xs[0] <= d.xs[1], `${path} starts at the left`);
      if (path === long) {
        assert.ok(d.xs[0] < d.left, 'a long path loses its start');
        assert.ok(d.xs.at(-1) < d.right && d.xs.at(-1) > d.left, 'and keeps its end in view');
      }
    }
  } finally {
    await w.close();
  }
});

test('listings and chat hold a bounded number of rows, and say how many were left out', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    await page.click('#files-btn');
    const cases = [
      // entries sent, omitted field, rows drawn, line shown
      [2500, 7, 2000, 'Itens não mostrados: 507'],
      [3, 10, 3, 'Itens não mostrados: 10'],
      [3, 'muitos', 3, null],
      [3, -5, 3, null],
      [0, 4, 0, 'Itens não mostrados: 4'],
    ];
    for (const [i, [n, omitted, rows, line]] of cases.entries()) {
      if (i > 0) await page.click('#files-btn');
      await page.evaluate(
        ([k, n, omitted]) => {
          const entries = Array.from({ length: n }, (_, j) => ({ name: 'f' + j, path: 'C:\\f' + j, dir: false, size: j }));
          window.__listings[k].resolve({ path: 'C:\\', parent: '', entries, omitted });
        },
        [i, n, omitted],
      );
      assert.equal(await page.locator('#f-list .fitem').count(), rows, JSON.stringify([n, omitted]));
      const shown = await page.locator('#f-list .fomitted').allTextContents();
      assert.deepEqual(shown, line ? [line] : [], JSON.stringify([n, omitted]));
    }

    await page.evaluate(() => {
      for (let i = 1; i <= 1005; i++) window.onVeskEvent({ type: 'chat', from: 'local', text: 'msg ' + i });
    });
    const chat = await page.$$eval('#c-list .cmsg', (els) => [els.length, els[0].textContent, els.at(-1).textContent]);
    assert.deepEqual(chat, [1000, 'msg 6', 'msg 1005'], 'the last 1000 messages');
    assert.deepEqual(w.errors, []);
  } finally {
    await w.close();
  }
});

test('downloads: a request can be cancelled before any answer; an incomplete one shows both counts', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    const box = () =>
      page.evaluate(() => ({
        hidden: document.getElementById('transfer').hidden,
        name: document.getElementById('tr-name').textContent,
        width: document.getElementById('tr-bar').style.width,
        info: document.getElementById('tr-info').textContent,
        err: document.getElementById('transfer').classList.contains('err'),
      }));
    await page.click('#files-btn');
    await page.evaluate(() =>
      window.__listings[0].resolve({ path: 'C:\\', parent: '', entries: [{ name: 'dump.dmp', path: 'C:\\dump.dmp', dir: false, size: 9 }] }),
    );
    await w.answer('veskDownload', false);
    await page.click('#f-list .fitem');
    assert.equal((await box()).hidden, true, 'a download that was not asked shows nothing');
    await w.answer('veskDownload', true);
    await page.click('#f-list .fitem');
    assert.deepEqual(await box(), { hidden: false, name: '⬇ dump.dmp', width: '0%', info: 'Aguardando o computador remoto…', err: false });
    await page.clock.runFor(60000);
    assert.equal((await box()).hidden, false, 'the request stays in view while unanswered');
    await w.clearCalls();
    await page.click('#tr-x');
    assert.deepEqual(await w.calls(), [['veskFileCancel'], ['veskCancelDownload']]);
    assert.equal((await box()).hidden, true);

    const MB = 1048576;
    const cases = [
      [{ type: 'download', state: 'incomplete', name: 'c.zip', got: 3 * MB, size: 10 * MB }, { hidden: false, name: '⬇ c.zip', width: '30%', info: 'Incompleto: chegaram 3.0 MB de 10.0 MB. O que chegou foi salvo na pasta Downloads.', err: true }],
      [{ type: 'download', state: 'incomplete', name: 'd.bin', got: 100, size: 101 }, { hidden: false, name: '⬇ d.bin', width: '99%', info: 'Incompleto: chegaram 100 B de 101 B. O que chegou foi salvo na pasta Downloads.', err: true }],
    ];
    for (const [event, expected] of cases) {
      await w.event(event);
      assert.deepEqual(await box(), expected, JSON.stringify(event));
    }
    await page.clock.runFor(7000);
    assert.equal((await box()).hidden, true, 'hidden 7 s later, as any ended transfer');
  } finally {
    await w.close();
  }
});

test('the monitor selector gives the keyboard back to the remote screen after a choice', { skip }, async () => {
  const w = await openWindow();
  try {
    await w.live();
    const { page } = w;
    await w.event({ type: 'screen', width: 1280, height: 720, monitors: 3, monitor: 0 });
    await w.clearCalls();
    await page.selectOption('#monitor', '2');
    assert.deepEqual(await w.calls(), [['veskSetMonitor', '2'], ['veskFocus']]);
  } finally {
    await w.close();
  }
});

test('clipboard: a paste shortcut sends the current text ahead of its keys; remote text waits for the focus', { skip }, async () => {
  const w = await openWindow({ permissions: ['clipboard-read', 'clipboard-write'] });
  try {
    const { page } = w;
    await page.bringToFront();
    await countReads(page);
    // What reaches the engine's keyboard sink, in order with the engine's calls.
    await page.evaluate(() => {
      const kbd = document.getElementById('kbd');
      for (const type of ['keydown', 'keyup']) kbd.addEventListener(type, (e) => window.__calls.push(['key', e.type, e.code]));
    });
    const copy = (t) => page.evaluate((text) => navigator.clipboard.writeText(text), t);
    await copy('senha de outro cliente');
    await w.answer('veskSetClipboard', true);
    await w.live();
    await page.waitForFunction(() => window.__reads >= 1);
    await page.clock.runFor(3000);
    assert.deepEqual(await w.calls('veskSetClipboard'), [], 'not pushed on its own');

    for (const [modifier, code] of [['Control', 'ControlLeft'], ['Meta', 'MetaLeft']]) {
      await w.clearCalls();
      await page.focus('#kbd');
      await page.keyboard.press(modifier + '+KeyV');
      await page.waitForFunction(() => window.__calls.filter((c) => c[0] === 'key').length >= 4);
      const calls = (await w.calls()).filter((c) => c[0] === 'key' || c[0] === 'veskSetClipboard');
      const expected = [['key', 'keydown', code], ['key', 'keydown', 'KeyV'], ['key', 'keyup', 'KeyV'], ['key', 'keyup', code]];
      // The text goes once: the first paste sends it, the second finds it there already.
      if (modifier === 'Control') expected.splice(1, 0, ['veskSetClipboard', 'senha de outro cliente']);
      assert.deepEqual(calls, expected, modifier + '+V');
    }

    // Remote text while the window has no focus: the write is refused, the text waits, and
    // the technician's older text is not pushed over it when the focus returns. Headless pages
    // all keep the focus, so the window is told it has none, and the clipboard refuses writes
    // then, as the browser does.
    await copy('antiga do técnico');
    await page.evaluate(() => {
      window.__focused = false;
      document.hasFocus = () => window.__focused;
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (t) =>
        window.__focused ? write(t) : Promise.reject(new DOMException('Document is not focused.', 'NotAllowedError'));
    });
    await w.clearCalls();
    await w.event({ type: 'clipboard', text: 'do remoto, sem foco' });
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'antiga do técnico', 'not written without the focus');
    await page.evaluate(() => {
      window.__focused = true;
      window.dispatchEvent(new Event('focus'));
    });
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'do remoto, sem foco');
    const reads = await page.evaluate(() => window.__reads);
    await page.clock.runFor(3000);
    await page.waitForFunction((n) => window.__reads > n, reads);
    assert.deepEqual(await w.calls('veskSetClipboard'), [], 'nothing sent back or over it');
  } finally {
    await w.close();
  }
});
