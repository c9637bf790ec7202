// Files in a live session window end to end: the real executable, the development cloud's
// relay and simulated computers (with a sandbox folder of the test's own), and Chromium.
// Uploads by the send-file control and by dropping, the transfer box, the file browser and
// downloads saved through the browser, each checked byte for byte at the other end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { missing, startStack, connect, waitLive } from '../lib/stack.mjs';

const skip = missing;
const CHUNK = 256 * 1024;
const WINDOW = 4;
const MiB = 1024 * 1024;
const TEXT = {
  sentTo: 'Enviado para Downloads › Talvora Remote no computador remoto',
  savedHere: 'Salvo na pasta Downloads deste computador',
  places: 'Locais',
  emptyFolder: 'Pasta vazia',
};

let stack;
let sandbox;
let tmp;
let small; // a computer that takes uploads of at most 1 MiB
let noBrowse; // a computer that takes uploads but offers no folders or downloads

before(async () => {
  if (skip) return;
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-files-'));
  sandbox = path.join(tmp, 'sandbox');
  stack = await startStack({ cloudArgs: ['--sandbox', sandbox] });
  const org = stack.cloud.computer.org;
  small = (await stack.cloud.control({ cmd: 'addMachine', computer: { id: '135792468013', name: 'PEQUENO', org, maxUpload: MiB } })).computer;
  noBrowse = (await stack.cloud.control({ cmd: 'addMachine', computer: { id: '864209753102', name: 'ANTIGO', org, caps: ['file'] } })).computer;
});
after(async () => {
  await stack?.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const home = (id = stack.cloud.computer.id) => path.join(sandbox, id, 'C', 'Users', 'Demo');

// Bytes that differ at every offset of a piece, so a lost, repeated or reordered piece shows.
function pattern(size, seed = 1) {
  const buf = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i + 4 <= size; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    buf.writeUInt32LE(x >>> 0, i);
  }
  for (let i = size - (size % 4); i < size; i++) buf[i] = i & 0xff;
  return buf;
}

function bigFile(name, size, seed) {
  const file = path.join(tmp, name);
  if (!fs.existsSync(file)) fs.writeFileSync(file, pattern(size, seed));
  return file;
}

async function live(id = stack.cloud.computer.id) {
  const win = await connect(stack, { id });
  await win.setViewportSize({ width: 1280, height: 820 });
  await waitLive(win);
  return win;
}

async function closeWin(win, id = stack.cloud.computer.id) {
  await win.close();
  await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);
}

const eventsOf = (win, type) => win.evaluate((t) => window.__events.filter((e) => e.type === t), type);

// Waits until an event of `type` satisfies `pred`; gives every event of that type so far.
async function waitEvent(win, type, pred, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    const list = await eventsOf(win, type);
    if (list.some(pred)) return list;
    if (Date.now() > end) throw new Error(`no ${type} event as expected; got ${JSON.stringify(list.slice(-5))}`);
    await sleep(40);
  }
}

const box = (win) =>
  win.evaluate(() => {
    const el = document.getElementById('transfer');
    return {
      hidden: el.hidden,
      name: document.getElementById('tr-name').textContent,
      width: document.getElementById('tr-bar').style.width,
      info: document.getElementById('tr-info').textContent,
      err: el.classList.contains('err'),
    };
  });

// The box's list of files waiting: its head and the names, or null when it is hidden.
const queueShown = (win) =>
  win.evaluate(() => {
    const q = document.getElementById('tr-queue');
    if (!q || q.hidden) return null;
    return [document.getElementById('tr-qhead').textContent, ...[...document.querySelectorAll('#tr-qlist .tq-name')].map((n) => n.textContent)];
  });

// The files the computer stored since `since`, from its log.
async function stored(id, since) {
  const r = await stack.cloud.control({ cmd: 'received', machine: id, since });
  return r.items.filter((i) => i.file).map((i) => i.file);
}
const nextLog = async (id = stack.cloud.computer.id) => (await stack.cloud.control({ cmd: 'received', machine: id })).next;
const fileMsgs = async (id, since) =>
  (await stack.cloud.control({ cmd: 'received', machine: id, since })).items.filter((i) => i.msg?.type === 'file').map((i) => i.msg);

test('send-file control: 0 bytes, one piece, and a window plus one byte arrive byte for byte', { skip, timeout: 120000 }, async () => {
  const id = stack.cloud.computer.id;
  const win = await live();
  try {
    for (const [name, size] of [['vazio.txt', 0], ['um-pedaco.bin', CHUNK], ['cinco.bin', WINDOW * CHUNK + 1]]) {
      await win.evaluate(() => (window.__events.length = 0));
      const since = await nextLog(id);
      const buffer = pattern(size, size + 7);
      await win.setInputFiles('#file', { name, mimeType: 'application/octet-stream', buffer });
      const list = await waitEvent(win, 'file', (e) => e.state === 'done' || e.state === 'failed');
      const done = list.at(-1);
      assert.equal(done.state, 'done', JSON.stringify(done));
      const [file] = await stored(id, since);
      assert.equal(file.size, size);
      assert.equal(file.sha256, sha256(buffer), name + ' arrives byte for byte');
      assert.deepEqual(done, { type: 'file', state: 'done', name: file.stored, size, sent: size, folder: 'C:\\Users\\Demo\\Downloads\\Talvora Remote' });
      // start, one progress per acknowledged piece, done.
      const pieces = Math.ceil(size / CHUNK);
      assert.deepEqual(
        list.map((e) => [e.state, e.sent]),
        [['start', 0], ...Array.from({ length: pieces }, (_, i) => ['progress', Math.min(size, (i + 1) * CHUNK)]), ['done', size]],
      );
      assert.deepEqual(await box(win), { hidden: false, name: file.stored, width: '100%', info: TEXT.sentTo, err: false });
      assert.equal(await win.inputValue('#file'), '', 'the input is cleared for the same file again');
    }
  } finally {
    await closeWin(win);
  }
});

test('dropping three files: the computer refuses the second, the third still goes', { skip, timeout: 60000 }, async () => {
  const win = await live(small.id);
  try {
    const since = await nextLog(small.id);
    const files = [
      { name: 'um.txt', bytes: pattern(1000, 3) },
      { name: 'grande.bin', bytes: pattern(MiB + 1, 4) },
      { name: 'três.txt', bytes: pattern(2000, 5) },
    ];
    const dt = await win.evaluateHandle((list) => {
      const t = new DataTransfer();
      for (const f of list) t.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name));
      return t;
    }, files.map((f) => ({ name: f.name, b64: f.bytes.toString('base64') })));
    await win.dispatchEvent('#screen-wrap', 'dragover', { dataTransfer: dt });
    assert.equal(await win.evaluate(() => document.getElementById('screen-wrap').classList.contains('drop')), true);
    await win.dispatchEvent('#screen-wrap', 'drop', { dataTransfer: dt });
    assert.equal(await win.evaluate(() => document.getElementById('screen-wrap').classList.contains('drop')), false);
    const list = await waitEvent(win, 'file', (e) => e.name === 'três.txt' && e.state === 'done');
    assert.deepEqual(
      list.filter((e) => e.state !== 'progress').map((e) => [e.name, e.state, e.message]),
      [
        ['um.txt', 'start', undefined],
        ['um.txt', 'done', undefined],
        ['grande.bin', 'start', undefined],
        ['grande.bin', 'failed', 'Tamanho de arquivo inválido.'],
        ['três.txt', 'start', undefined],
        ['três.txt', 'done', undefined],
      ],
    );
    const got = await stored(small.id, since);
    assert.deepEqual(got.map((f) => [f.stored, f.sha256]), [
      ['um.txt', sha256(files[0].bytes)],
      ['três.txt', sha256(files[2].bytes)],
    ]);
  } finally {
    await closeWin(win, small.id);
  }
});

test('three files chosen at once wait in the box and arrive in turn, byte for byte', { skip, timeout: 120000 }, async () => {
  const id = stack.cloud.computer.id;
  const win = await live();
  try {
    await win.evaluate(() => {
      // The queue's head line, each time it changes.
      window.__heads = [];
      const q = document.getElementById('transfer');
      new MutationObserver(() => {
        const el = document.getElementById('tr-queue');
        const head = el && !el.hidden ? document.getElementById('tr-qhead').textContent : '';
        if (window.__heads.at(-1) !== head) window.__heads.push(head);
      }).observe(q, { childList: true, characterData: true, subtree: true, attributes: true });
    });
    const since = await nextLog(id);
    const files = [['primeiro.bin', 20 * MiB + 3], ['segundo.txt', 1000], ['terceiro.bin', 3 * CHUNK + 1]].map(([name, size], i) => ({
      name,
      mimeType: 'application/octet-stream',
      buffer: pattern(size, 100 + i),
    }));
    await win.setInputFiles('#file', files);
    await waitEvent(win, 'file', (e) => e.name === 'terceiro.bin' && (e.state === 'done' || e.state === 'failed'));
    const got = await stored(id, since);
    assert.deepEqual(got.map((f) => [f.stored, f.size, f.sha256]), files.map((f) => [f.name, f.buffer.length, sha256(f.buffer)]), 'in order, byte for byte');
    assert.deepEqual(
      (await eventsOf(win, 'file')).filter((e) => e.state !== 'progress').map((e) => [e.name, e.state]),
      files.flatMap((f) => [[f.name, 'start'], [f.name, 'done']]),
    );
    const heads = await win.evaluate(() => window.__heads);
    assert.ok(heads.includes('Na fila (2)') && heads.includes('Na fila (1)'), 'the box showed the queue: ' + JSON.stringify(heads));
    assert.equal(await queueShown(win), null, 'nothing waits at the end');
  } finally {
    await closeWin(win);
  }
});

test('a 200 MiB upload arrives whole while the page memory stays flat', { skip, timeout: 300000 }, async () => {
  const id = stack.cloud.computer.id;
  const size = 200 * MiB;
  const file = bigFile('grande-200.bin', size, 11);
  const expected = sha256(fs.readFileSync(file));
  const win = await live();
  try {
    const cdp = await stack.context.newCDPSession(win);
    // What the page keeps alive: the JS heap and the array buffers' memory, after a collection
    // (pieces already sent are garbage, not growth).
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const u = await cdp.send('Runtime.getHeapUsage');
      return u.usedSize + (u.backingStorageSize || 0);
    };
    const base = await heap();
    const since = await nextLog(id);
    await win.setInputFiles('#file', file);
    let peak = 0;
    let samples = 0;
    for (;;) {
      peak = Math.max(peak, await heap());
      samples++;
      const last = (await win.evaluate(() => window.__events.filter((e) => e.type === 'file').at(-1))) || {};
      if (last.state === 'done' || last.state === 'failed') {
        assert.equal(last.state, 'done', JSON.stringify(last));
        break;
      }
      await sleep(100);
    }
    const [got] = await stored(id, since);
    assert.equal(got.size, size);
    assert.equal(got.sha256, expected, 'byte for byte');
    const growth = peak - base;
    console.log(`upload of 200 MiB: page heap ${(base / MiB).toFixed(1)} MiB at rest, at most +${(growth / MiB).toFixed(1)} MiB over ${samples} samples`);
    // In flight at most a window of pieces, their sealed copies and buffers that the collector
    // has not swept yet: a bounded amount, where reading the file whole would add 200 MiB.
    assert.ok(growth < 64 * MiB, `the page grew by ${(growth / MiB).toFixed(1)} MiB during the upload`);
  } finally {
    await closeWin(win);
  }
});

test('a file that changes while it is sent fails, and the computer takes the next one', { skip, timeout: 300000 }, async () => {
  const id = stack.cloud.computer.id;
  const file = path.join(tmp, 'muda.bin');
  fs.copyFileSync(bigFile('grande-200.bin', 200 * MiB, 11), file);
  const win = await live();
  try {
    const since = await nextLog(id);
    await win.setInputFiles('#file', file);
    await waitEvent(win, 'file', (e) => e.name === 'muda.bin' && e.state === 'progress' && e.sent >= 2 * CHUNK);
    // Changed on disk after it was chosen: the browser refuses to read the rest.
    fs.truncateSync(file, CHUNK);
    const failed = (await waitEvent(win, 'file', (e) => e.name === 'muda.bin' && e.state === 'failed')).at(-1);
    assert.equal(failed.message, 'Falha ao ler o arquivo.');
    await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.some((i) => i.msg?.type === 'file' && i.msg.action === 'cancel'));
    assert.deepEqual(await stored(id, since), []);

    const next = pattern(3 * CHUNK + 5, 77);
    await win.setInputFiles('#file', { name: 'seguinte.bin', mimeType: 'application/octet-stream', buffer: next });
    const done = (await waitEvent(win, 'file', (e) => e.name !== 'muda.bin' && (e.state === 'done' || e.state === 'failed'))).at(-1);
    assert.equal(done.state, 'done', JSON.stringify(done));
    const [got] = await stored(id, since);
    assert.equal(got.sha256, sha256(next));
  } finally {
    await closeWin(win);
  }
});

// The resident memory of the browser's renderer processes (the pages and their workers).
async function rendererMemory(cdp) {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  let total = 0;
  for (const p of processInfo.filter((i) => i.type === 'renderer')) {
    const status = fs.readFileSync(`/proc/${p.id}/status`, 'utf8');
    total += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] || 0) * 1024;
  }
  return total;
}

// 1 GiB by default; TALVORA_BIG_DOWNLOAD_MIB sets another size for a run by hand (2048 for
// the 2 GiB proof).
const BIG_DOWNLOAD = (Number(process.env.TALVORA_BIG_DOWNLOAD_MIB) || 1024) * MiB;

test('a 1 GiB download streams to disk byte for byte while the page memory stays bounded', { skip, timeout: 900000 }, async () => {
  const size = BIG_DOWNLOAD;
  const docs = path.join(home(), 'Documents');
  fs.mkdirSync(docs, { recursive: true });
  const source = path.join(docs, 'giga.bin');
  // Written in slices, so that the test itself never holds the whole file.
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(source, 'w');
  for (let off = 0, seed = 1; off < size; off += 64 * MiB, seed++) {
    const slice = pattern(Math.min(64 * MiB, size - off), seed * 7919);
    hash.update(slice);
    fs.writeSync(fd, slice);
  }
  fs.closeSync(fd);
  const expected = hash.digest('hex');
  const win = await inDocuments();
  try {
    const cdp = await stack.context.newCDPSession(win);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const u = await cdp.send('Runtime.getHeapUsage');
      return u.usedSize + (u.backingStorageSize || 0);
    };
    const browserCdp = await stack.context.browser().newBrowserCDPSession();
    const base = await heap();
    const restRss = await rendererMemory(browserCdp);
    let peakRss = restRss;
    const saving = win.waitForEvent('download', { timeout: 850000 });
    saving.catch(() => {});
    const t0 = Date.now();
    await entry(win, 'giga.bin').click();
    let peak = 0;
    let samples = 0;
    for (;;) {
      peak = Math.max(peak, await heap());
      peakRss = Math.max(peakRss, await rendererMemory(browserCdp));
      samples++;
      const last = (await win.evaluate(() => window.__events.filter((e) => e.type === 'download').at(-1))) || {};
      if (last.state === 'done' || last.state === 'failed' || last.state === 'incomplete') {
        assert.deepEqual(last, { type: 'download', state: 'done', name: 'giga.bin', size });
        break;
      }
      await sleep(200);
    }
    const seconds = (Date.now() - t0) / 1000;
    const dl = await saving;
    assert.match(dl.url(), /\/session\/dl\/[0-9a-f]{32}$/, 'written to disk as it came, by the page\'s own worker');
    const saved = await dl.path();
    assert.equal(fs.statSync(saved).size, size);
    const got = crypto.createHash('sha256');
    for await (const part of fs.createReadStream(saved, { highWaterMark: 8 * MiB })) got.update(part);
    assert.equal(got.digest('hex'), expected, 'byte for byte');
    await dl.delete();
    const growth = peak - base;
    console.log(
      `download of ${size / MiB} MiB: ${(size / MiB / seconds).toFixed(1)} MB/s, page heap ${(base / MiB).toFixed(1)} MiB at rest, ` +
        `at most +${(growth / MiB).toFixed(1)} MiB over ${samples} samples; renderer processes ${(restRss / MiB).toFixed(0)} MiB ` +
        `at rest, at most ${(peakRss / MiB).toFixed(0)} MiB (load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`,
    );
    // The renderers' resident memory also holds freed pieces until their collection: it grows
    // with the collector's pace, but stays far below a copy of the file.
    assert.ok(peakRss - restRss < size / 2, `the renderers grew by ${((peakRss - restRss) / MiB).toFixed(0)} MiB`);
    // Pieces in flight and those not yet folded into a blob: a bounded amount, where holding
    // every piece would add the whole gigabyte.
    assert.ok(growth < 64 * MiB, `the page grew by ${(growth / MiB).toFixed(1)} MiB during the download`);
  } finally {
    fs.rmSync(source, { force: true });
    await closeWin(win);
  }
});

test('upload cancels, refusals, a second file and the end of the session', { skip, timeout: 120000 }, async () => {
  const id = stack.cloud.computer.id;
  const misbehave = (mode) => stack.cloud.control({ cmd: 'misbehave', mode });
  const lastFile = async (win, name) => (await waitEvent(win, 'file', (e) => e.name === name && (e.state === 'failed' || e.state === 'done'))).at(-1);
  const win = await live();
  try {
    // Cancel while the computer has not said ready: the close button cancels and hides.
    await misbehave('file-hold');
    let since = await nextLog(id);
    await win.setInputFiles('#file', { name: 'espera.bin', mimeType: 'application/octet-stream', buffer: pattern(3 * CHUNK) });
    await waitEvent(win, 'file', (e) => e.name === 'espera.bin' && e.state === 'start');
    // A second file while one runs waits in the queue; taken out, it never goes.
    await win.setInputFiles('#file', { name: 'outro.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    assert.deepEqual(await queueShown(win), ['Na fila (1)', 'outro.txt']);
    await win.click('#tr-qlist .tq-x');
    assert.equal(await queueShown(win), null);
    assert.deepEqual(await eventsOf(win, 'file').then((l) => l.filter((e) => e.name === 'outro.txt')), []);
    await win.click('#tr-x');
    assert.deepEqual(await lastFile(win, 'espera.bin'), { type: 'file', state: 'failed', name: 'espera.bin', message: 'Envio cancelado.' });
    assert.equal((await box(win)).hidden, true);
    await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.some((i) => i.msg?.type === 'file' && i.msg.action === 'cancel'));
    assert.deepEqual((await fileMsgs(id, since)).map((m) => m.action), ['begin', 'cancel'], 'nothing for the file taken out');

    // Cancel midway through a large file: the computer drops what it had.
    since = await nextLog(id);
    await win.setInputFiles('#file', bigFile('meio.bin', 200 * MiB, 21));
    await waitEvent(win, 'file', (e) => e.name === 'meio.bin' && e.state === 'progress' && e.sent >= 2 * CHUNK);
    await win.evaluate(() => veskFileCancel());
    assert.equal((await lastFile(win, 'meio.bin')).message, 'Envio cancelado.');
    await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.some((i) => i.msg?.action === 'cancel'));
    assert.deepEqual(await stored(id, since), []);
    assert.ok(!fs.existsSync(path.join(home(id), 'Downloads', 'Talvora Remote', 'meio.bin')), 'no partial file left');

    // The computer's refusal with and without a text, shown in the error style.
    for (const [mode, text] of [['file-refuse', 'O usuário recusou o arquivo.'], ['file-refuse-silent', 'O computador remoto recusou o arquivo.']]) {
      await misbehave(mode);
      await win.setInputFiles('#file', { name: mode + '.txt', mimeType: 'text/plain', buffer: Buffer.from('abc') });
      assert.equal((await lastFile(win, mode + '.txt')).message, text);
      assert.deepEqual(await box(win), { hidden: false, name: mode + '.txt', width: '0%', info: text, err: true });
    }
    // The failure stays until it is dismissed.
    await win.click('#tr-x');
    assert.equal((await box(win)).hidden, true);
  } finally {
    await closeWin(win);
  }

  // The session ends during an upload, with another file waiting.
  const win2 = await live();
  try {
    await win2.setInputFiles('#file', [bigFile('meio.bin', 200 * MiB, 21), bigFile('espera-depois.bin', 5, 22)]);
    await waitEvent(win2, 'file', (e) => e.state === 'progress');
    await stack.cloud.control({ cmd: 'end' });
    const last = await lastFile(win2, 'meio.bin');
    assert.equal(last.message, 'A sessão terminou antes do fim do envio.');
    assert.equal(last.interrupted, true);
    const b = await box(win2);
    assert.equal(b.info, `Interrompido em ${(last.sent / MiB).toFixed(last.sent <= 10 * MiB ? 1 : 0)} MB de 200 MB: a sessão terminou.`);
    assert.equal(b.err, true);
    assert.deepEqual(await queueShown(win2), ['Na fila (1)', 'espera-depois.bin'], 'the file waiting stays for a session that comes back');
  } finally {
    await closeWin(win2);
  }
});

// The file browser's state on screen.
const browser = (win) =>
  win.evaluate(() => ({
    hidden: document.getElementById('files').hidden,
    path: document.getElementById('f-path').textContent,
    up: !document.getElementById('f-up').disabled,
    entries: [...document.querySelectorAll('#f-list .fitem')].map((b) => [
      b.querySelector('.ficon').textContent,
      b.querySelector('.fname').textContent,
      b.querySelector('.fsize').textContent,
    ]),
    text: document.getElementById('f-list').textContent,
  }));

async function waitList(win, pred, what) {
  const end = Date.now() + 15000;
  for (;;) {
    const b = await browser(win);
    if (b.text !== '…' && pred(b)) return b;
    if (Date.now() > end) throw new Error('file browser: ' + what + ': ' + JSON.stringify(b));
    await sleep(30);
  }
}

const entry = (win, name) => win.locator('#f-list .fitem', { has: win.locator('.fname', { hasText: name }) }).first();

test('the file browser: places, folders, sizes, up, an empty folder, a failed listing', { skip, timeout: 60000 }, async () => {
  const docs = path.join(home(), 'Documents');
  fs.mkdirSync(path.join(docs, 'Tamanhos'), { recursive: true });
  fs.mkdirSync(path.join(docs, 'Vazia'), { recursive: true });
  fs.mkdirSync(path.join(docs, 'Some'), { recursive: true });
  for (const [name, size] of [['a.bin', 1023], ['b.bin', 1024], ['c.bin', MiB], ['d.bin', 5 * 1024 ** 3 + 1]]) {
    const f = path.join(docs, 'Tamanhos', name);
    fs.writeFileSync(f, '');
    fs.truncateSync(f, size); // sparse: the size without the bytes
  }
  const win = await live();
  try {
    await win.click('#files-btn');
    let b = await waitList(win, (x) => x.path === TEXT.places, 'places');
    assert.equal(b.hidden, false);
    assert.equal(b.up, false, 'no way up from the places');
    assert.deepEqual(b.entries.map((e) => e[1]), ['Área de trabalho', 'Documentos', 'Downloads', 'Disco local (C:)']);
    assert.ok(b.entries.every((e) => e[0] === '📁' && e[2] === ''));

    await entry(win, 'Documentos').click();
    b = await waitList(win, (x) => x.path === 'C:\\Users\\Demo\\Documents', 'documents');
    assert.equal(b.up, true);
    assert.deepEqual(b.entries.find((e) => e[1] === 'Projetos'), ['📁', 'Projetos', '']);
    const csv = fs.statSync(path.join(docs, 'planilha.csv')).size;
    assert.deepEqual(b.entries.find((e) => e[1] === 'planilha.csv'), ['📄', 'planilha.csv', `${csv} B`]);

    await entry(win, 'Tamanhos').click();
    b = await waitList(win, (x) => x.path.endsWith('Tamanhos'), 'sizes');
    assert.deepEqual(b.entries.map((e) => e[2]), ['1023 B', '1 KB', '1.0 MB', '5120.0 MB']);

    await win.click('#f-up');
    b = await waitList(win, (x) => x.path === 'C:\\Users\\Demo\\Documents', 'up');
    await entry(win, 'Vazia').click();
    b = await waitList(win, (x) => x.path.endsWith('Vazia'), 'empty');
    assert.deepEqual(b.entries, []);
    assert.equal(await win.locator('#f-list .fempty').textContent(), TEXT.emptyFolder);

    // A folder that went away: the error shows in the list, the path line stays.
    await win.click('#f-up');
    await waitList(win, (x) => x.path === 'C:\\Users\\Demo\\Documents', 'up again');
    fs.rmdirSync(path.join(docs, 'Some'));
    await entry(win, 'Some').click();
    b = await waitList(win, (x) => x.text === 'Pasta não encontrada.', 'failed listing');
    assert.equal(b.path, 'C:\\Users\\Demo\\Documents');
    assert.equal(b.up, true);
    await win.click('#f-up');
    await waitList(win, (x) => x.path === 'C:\\Users\\Demo', 'the up button still knows the parent');

    // Two listings at once are settled in the order they were asked.
    const both = await win.evaluate(() =>
      Promise.all([veskListFiles('C:\\Users\\Demo\\Desktop'), veskListFiles('')]).then((r) => r.map((l) => l.path)),
    );
    assert.deepEqual(both, ['C:\\Users\\Demo\\Desktop', '']);

    await win.click('#f-close');
    assert.equal((await browser(win)).hidden, true);
    assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd', 'the keyboard goes back to the screen');
  } finally {
    await closeWin(win);
  }

  // Without the download capability there is nothing to browse.
  const old = await live(noBrowse.id);
  try {
    assert.equal(await old.isDisabled('#files-btn'), true);
    const err = await old.evaluate(() => veskListFiles('').then(() => 'listed', (e) => e.message));
    assert.equal(err, 'O computador remoto precisa da versão nova para navegar nos arquivos.');
  } finally {
    await closeWin(old, noBrowse.id);
  }
});

// Opens the Documents folder and gives the session window.
async function inDocuments() {
  const win = await live();
  await win.click('#files-btn');
  await waitList(win, (x) => x.path === TEXT.places, 'places');
  await entry(win, 'Documentos').click();
  await waitList(win, (x) => x.path === 'C:\\Users\\Demo\\Documents', 'documents');
  return win;
}

const downloads = (win) => eventsOf(win, 'download');

test('downloads saved through the browser: 100 MiB byte for byte, 0 bytes, no name, an early end', { skip, timeout: 180000 }, async () => {
  const docs = path.join(home(), 'Documents');
  const big = pattern(100 * MiB, 31);
  fs.writeFileSync(path.join(docs, 'cem.bin'), big);
  fs.writeFileSync(path.join(docs, 'zero.txt'), '');
  const win = await inDocuments();
  try {
    assert.ok((await browser(win)).entries.some((e) => e[1] === 'cem.bin'));
    // Saves one entry; the transfer box is read once the browser has saved the file and the
    // window has reported the download's end, well within the 7 seconds it stays.
    const save = async (name) => {
      const mark = (await downloads(win)).length;
      const pending = win.waitForEvent('download', { timeout: 120000 });
      await entry(win, name).click();
      const dl = await pending;
      const file = await dl.path();
      await waitEvent(win, 'download', (e, i) => i >= mark && ['done', 'incomplete', 'failed'].includes(e.state));
      const shown = await box(win);
      return { suggested: dl.suggestedFilename(), bytes: fs.readFileSync(file), shown };
    };
    let got = await save('cem.bin');
    assert.equal(got.suggested, 'cem.bin');
    assert.equal(got.bytes.length, big.length);
    assert.equal(sha256(got.bytes), sha256(big), 'byte for byte');
    const events = await downloads(win);
    assert.deepEqual(events[0], { type: 'download', state: 'begin', name: 'cem.bin', size: big.length });
    assert.deepEqual(events.at(-1), { type: 'download', state: 'done', name: 'cem.bin', size: big.length });
    assert.equal(events.filter((e) => e.state === 'progress').length, 400);
    assert.deepEqual(got.shown, { hidden: false, name: '⬇ cem.bin', width: '100%', info: TEXT.savedHere, err: false });

    got = await save('zero.txt');
    assert.equal(got.suggested, 'zero.txt');
    assert.equal(got.bytes.length, 0);

    await stack.cloud.control({ cmd: 'misbehave', mode: 'download-noname' });
    got = await save('planilha.csv');
    // The link names it "arquivo"; Chromium may add an extension it sniffs from the bytes.
    assert.match(got.suggested, /^arquivo(\.[a-z]+)?$/, 'saved under the default name');
    assert.equal(got.bytes.toString(), fs.readFileSync(path.join(docs, 'planilha.csv'), 'utf8'));
    assert.equal(got.shown.name, '⬇ ');

    await stack.cloud.control({ cmd: 'misbehave', mode: 'download-early-end' });
    got = await save('dados.bin');
    assert.equal(got.bytes.length, CHUNK, 'what arrived before the end is saved');
    assert.deepEqual(got.bytes, fs.readFileSync(path.join(docs, 'dados.bin')).subarray(0, CHUNK));
    // ...but reported as incomplete, with both counts, in the error style.
    const whole = fs.statSync(path.join(docs, 'dados.bin')).size;
    assert.deepEqual((await downloads(win)).at(-1), { type: 'download', state: 'incomplete', name: 'dados.bin', got: CHUNK, size: whole });
    assert.equal(got.shown.err, true);
    assert.equal(got.shown.info, `Incompleto: chegaram 0.3 MB de ${(whole / MiB).toFixed(1)} MB. O que chegou foi salvo na pasta Downloads.`);
  } finally {
    await closeWin(win);
  }
});

test('download cancel, the computer error and the end of the session', { skip, timeout: 120000 }, async () => {
  const docs = path.join(home(), 'Documents');
  fs.writeFileSync(path.join(docs, 'cem.bin'), pattern(100 * MiB, 31));
  fs.writeFileSync(path.join(docs, 'some.txt'), 'x');
  const last = async (win) => (await waitEvent(win, 'download', (e) => e.state === 'failed' || e.state === 'done')).at(-1);
  const reset = (win) => win.evaluate(() => (window.__events.length = 0));
  let win = await inDocuments();
  try {
    // The browser starts its download at the computer's begin; each of these must end failed.
    const started = [];
    win.on('download', (dl) => started.push(dl));
    // The computer stops after the first window, so the cancel always meets a running download.
    await stack.cloud.control({ cmd: 'misbehave', mode: 'download-hold' });
    await entry(win, 'cem.bin').click();
    await waitEvent(win, 'download', (e) => e.state === 'progress');
    await win.click('#tr-x');
    assert.deepEqual(await last(win), { type: 'download', state: 'failed', name: 'cem.bin', message: 'Download cancelado.' });
    assert.equal((await box(win)).hidden, true);

    // The file went away after the listing: the computer's error text is shown.
    await reset(win);
    fs.unlinkSync(path.join(docs, 'some.txt'));
    await entry(win, 'some.txt').click();
    assert.deepEqual(await last(win), { type: 'download', state: 'failed', name: '', message: 'Arquivo não encontrado.' });
    assert.deepEqual(await box(win), { hidden: false, name: '⬇ ', width: '0%', info: 'Arquivo não encontrado.', err: true });

    // The session ends during a download.
    await reset(win);
    await stack.cloud.control({ cmd: 'misbehave', mode: 'download-hold' });
    await entry(win, 'cem.bin').click();
    await waitEvent(win, 'download', (e) => e.state === 'progress');
    await stack.cloud.control({ cmd: 'end' });
    const cut = await last(win);
    assert.ok(cut.got > 0, JSON.stringify(cut));
    assert.deepEqual(cut, { type: 'download', state: 'failed', name: 'cem.bin', message: 'A sessão terminou antes do fim do download.', interrupted: true, got: cut.got, size: 100 * MiB });
    // The box says how far it came.
    assert.equal((await box(win)).info, `Interrompido em ${(cut.got / MiB).toFixed(cut.got <= 10 * MiB ? 1 : 0)} MB de 100 MB: a sessão terminou.`);
    const outcomes = await Promise.all(started.map((dl) => dl.failure()));
    assert.ok(outcomes.every((f) => f !== null), 'nothing saved: ' + JSON.stringify(outcomes));
    // The panel stays open after the end; a click meets the engine's refusal.
    assert.equal((await browser(win)).hidden, false);
    await entry(win, 'Projetos').click();
    await waitList(win, (x) => x.text === 'Sessão encerrada.', 'a folder clicked after the end');
  } finally {
    await closeWin(win);
  }
});

test('an upload and a download at once take turns in the box while input still flows', { skip, timeout: 300000 }, async () => {
  const id = stack.cloud.computer.id;
  const docs = path.join(home(), 'Documents');
  const down = pattern(100 * MiB, 41);
  fs.writeFileSync(path.join(docs, 'junto.bin'), down);
  const upFile = bigFile('grande-200.bin', 200 * MiB, 11);
  const win = await inDocuments();
  try {
    await win.evaluate(() => {
      // The box's name line, each time it changes.
      window.__names = [];
      const name = document.getElementById('tr-name');
      new MutationObserver(() => {
        if (window.__names.at(-1) !== name.textContent) window.__names.push(name.textContent);
      }).observe(name, { childList: true, characterData: true, subtree: true });
    });
    // Text is typed at the download's first piece, while both transfers run.
    await win.evaluate(() => {
      const events = window.__events;
      const push = events.push.bind(events);
      events.push = (e) => {
        const n = push(e);
        if (!window.__typedAt && e.type === 'download' && e.state === 'progress') {
          const last = (t) => events.filter((x) => x.type === t).at(-1).state;
          window.__typedAt = [last('file'), last('download')];
          const kbd = document.getElementById('kbd');
          kbd.value = 'ok';
          kbd.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'ok' }));
        }
        return n;
      };
    });
    const since = await nextLog(id);
    const saving = win.waitForEvent('download', { timeout: 150000 });
    saving.catch(() => {}); // awaited below; a failure before then must not go unhandled
    await win.setInputFiles('#file', upFile);
    await waitEvent(win, 'file', (e) => e.state === 'progress');
    await entry(win, 'junto.bin').click();
    await win.waitForFunction(() => window.__typedAt, null, { timeout: 120000 });
    assert.deepEqual(await win.evaluate(() => window.__typedAt), ['progress', 'progress'], 'typed while both run');

    const dl = await saving;
    assert.equal(sha256(fs.readFileSync(await dl.path())), sha256(down));
    await waitEvent(win, 'file', (e) => e.state === 'done', 150000);
    const log = (await stack.cloud.control({ cmd: 'received', machine: id, since })).items;
    const typed = log.findIndex((i) => i.msg?.action === 'text');
    const up = log.findIndex((i) => i.file);
    // It reached the computer ahead of the rest of the upload: it did not wait for the file.
    assert.ok(typed >= 0 && typed < up, 'the text did not wait for the upload');
    assert.equal(log[up].file.sha256, sha256(fs.readFileSync(upFile)));
    const names = await win.evaluate(() => window.__names);
    const switches = names.filter((n, i) => i > 0 && n !== names[i - 1]).length;
    assert.ok(switches >= 4, `the box took turns: ${names.slice(0, 8).join(' | ')}`);
  } finally {
    await closeWin(win);
  }
});

test('downloads stream to disk from their clicks: several in a row, a posing name, a cancel in the browser', { skip, timeout: 180000 }, async () => {
  const docs = path.join(home(), 'Documents');
  const posing = 'Fatura-2024.pdf' + '\u2003'.repeat(70) + '.exe';
  const shownAs = 'Fatura-2024.pdf\u2423.exe';
  const files = [['um.bin', 3 * MiB + 5], ['dois.bin', 1], [posing, 70000], ['tres.bin', 2 * MiB]];
  for (const [name, size] of files) fs.writeFileSync(path.join(docs, name), pattern(size, size));
  // Sparse: long enough that the cancel below comes while it still flows.
  fs.closeSync(fs.openSync(path.join(docs, 'longo.bin'), 'w'));
  fs.truncateSync(path.join(docs, 'longo.bin'), 1024 * MiB);
  const win = await inDocuments();
  try {
    const origin = new URL(win.url()).origin;
    for (const [name, size] of files) {
      const mark = (await downloads(win)).length;
      const shown = name === posing ? shownAs : name;
      const pending = win.waitForEvent('download', { timeout: 60000 });
      await entry(win, shown).click();
      const dl = await pending;
      assert.match(dl.url(), new RegExp('^' + origin + '/session/dl/[0-9a-f]{32}$'), 'written by the page\'s own worker');
      const saved = fs.readFileSync(await dl.path());
      assert.equal(sha256(saved), sha256(pattern(size, size)), name + ' byte for byte');
      const ends = await waitEvent(win, 'download', (e, i) => i >= mark && ['done', 'failed', 'incomplete'].includes(e.state));
      assert.deepEqual(ends.at(-1), { type: 'download', state: 'done', name: shown, size });
      assert.equal(dl.suggestedFilename(), shown, 'saved under the name shown');
      const b = await box(win);
      assert.equal(b.name, '⬇ ' + shown);
      assert.equal(b.info, TEXT.savedHere);
    }
    // The posing name's end is its own element, which the box never cuts away.
    await entry(win, shownAs).click();
    await waitEvent(win, 'download', (e) => e.state === 'done' && e.name === shownAs);
    const end = await win.evaluate(() => {
      const el = document.querySelector('#tr-name .nend');
      const r = el.getBoundingClientRect();
      const box = document.getElementById('transfer').getBoundingClientRect();
      return { text: el.textContent, inside: r.width > 0 && r.right <= box.right && r.left >= box.left };
    });
    assert.deepEqual(end, { text: '.exe', inside: true });

    // Cancelled in the browser's own download list: the computer is told, the box says so.
    // The page hears of the cancel when it hands the browser its next piece, so the computer
    // keeps sending here (one that had stalled would leave it unheard until it sends again).
    const since = await nextLog();
    const pending = win.waitForEvent('download', { timeout: 60000 });
    const mark = (await downloads(win)).length;
    await entry(win, 'longo.bin').click();
    const dl = await pending;
    // The browser announces a download before it has made it its own, and a cancel before
    // then is lost: once the page has had 32 MiB, the browser has taken most of them.
    await waitEvent(win, 'download', (e, i) => i >= mark && e.state === 'progress' && e.got >= 32 * MiB);
    await dl.cancel();
    const failed = await waitEvent(win, 'download', (e) => e.state === 'failed');
    assert.deepEqual(failed.at(-1), { type: 'download', state: 'failed', name: 'longo.bin', message: 'Download cancelado.' });
    assert.equal(await dl.failure(), 'canceled');
    const told = await stack.cloud.waitFor({ cmd: 'received', machine: stack.cloud.computer.id, since }, (r) =>
      r.items.some((i) => i.msg?.type === 'download' && i.msg.action === 'cancel'),
    );
    assert.ok(told);
  } finally {
    await closeWin(win);
  }
});

test('listing names from the computer are drawn bounded and cannot pose', { skip, timeout: 120000 }, async () => {
  const win = await live();
  try {
    // What a computer may answer: thousands of entries with names of any length and blanks.
    await win.evaluate(() => {
      const entries = Array.from({ length: 1999 }, (_, i) => ({ name: 'n'.repeat(12000) + i + '.exe', path: 'C:\\x' + i, dir: false, size: 1 }));
      entries.unshift({ name: 'Fatura-2024.pdf' + '\u2003'.repeat(80) + '.exe', path: 'C:\\f', dir: false, size: 1 });
      window.veskListFiles = () => Promise.resolve({ path: '', entries });
    });
    await win.click('#files-btn');
    const b = await waitList(win, (x) => x.entries.length === 2000, 'the long names');
    const names = b.entries.map((e) => e[1]);
    assert.equal(names[0], 'Fatura-2024.pdf\u2423.exe');
    const longest = Math.max(...names.map((n) => [...n].length));
    assert.ok(longest <= 96, `names drawn up to ${longest} characters`);
    assert.ok(names.slice(1).every((n, i) => n.includes('…') && n.endsWith(i + '.exe')), 'cut in the middle, each its own end');
    const ends = await win.evaluate(() => [...document.querySelectorAll('#f-list .fname .nend')].slice(0, 3).map((e) => e.textContent));
    assert.deepEqual(ends, ['.exe', '.exe', '.exe'], 'the extension stands apart, never cut');
  } finally {
    await closeWin(win);
  }
});
