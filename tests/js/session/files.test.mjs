// The engine's files in a fake page against the test agent: the upload's pacing by
// acknowledged bytes, its refusals and ends, listings matched by order, downloads saved
// through a link, the drop target, and what the end of a session does to all of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { openSession, Remote, KIND, jpeg, fakeWorkers, until } from './harness.mjs';

const CHUNK = 256 * 1024;
const WINDOW = 4;
const MiB = 1024 * 1024;
const M = {
  noSession: 'Sem sessão ativa.',
  oldAgent: 'O computador remoto usa uma versão antiga do Talvora Remote, que não recebe arquivos. Atualize-o.',
  busy: 'Já há um arquivo sendo enviado.',
  cancelled: 'Envio cancelado.',
  refused: 'O computador remoto recusou o arquivo.',
  readFailed: 'Falha ao ler o arquivo.',
  noBrowse: 'O computador remoto precisa da versão nova para navegar nos arquivos.',
  downloadCancelled: 'Download cancelado.',
  uploadCut: 'A sessão terminou antes do fim do envio.',
  downloadCut: 'A sessão terminou antes do fim do download.',
  downloadTooLong: 'O computador remoto enviou mais bytes do que anunciou. O download foi interrompido.',
  sessionOver: 'Sessão encerrada.',
  noAnswer: 'O computador remoto não respondeu ao pedido de envio. Tente de novo.',
  notSaved: 'O navegador não conseguiu guardar o arquivo, que não foi salvo. Tente um arquivo menor.',
};

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

const ALL_CAPS = ['file', 'clipboard', 'download', 'monitors', 'chat'];

// A file whose bytes tell their own offset, so a reordered or repeated piece shows.
function makeFile(size, name = 'dados.bin') {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 10)) & 0xff;
  return { file: new File([bytes], name), bytes };
}

async function session(caps = ALL_CAPS) {
  const s = await openSession({ screen: { caps } });
  s.page.events.length = 0;
  return s;
}

// What the engine sealed since the session opened, without screen acks.
const pieces = (remote) => remote.sealed().filter((m) => m.kind === KIND.FILE);
const jsonOf = (remote, type) => remote.messages().filter((m) => m && m.type === type);
const fileEvents = (page) => page.events.filter((e) => e.type === 'file');
const downloadEvents = (page) => page.events.filter((e) => e.type === 'download');

test('an upload goes out in pieces paced by the acknowledged bytes, then ends on done', async () => {
  const { page, remote } = await session();
  const { file, bytes } = makeFile(WINDOW * CHUNK + 1);
  let settled = false;
  const sending = page.ctx.veskSendFile(file).then(() => (settled = true));
  await remote.drain();
  assert.deepEqual(jsonOf(remote, 'file'), [{ type: 'file', action: 'begin', name: 'dados.bin', size: WINDOW * CHUNK + 1 }]);
  assert.equal(pieces(remote).length, 0, 'nothing before ready');

  await remote.json({ type: 'file', action: 'ready' });
  await remote.drain();
  assert.equal(pieces(remote).length, 4, 'four pieces fill the window; the fifth waits');

  // An acknowledgement inside a piece opens the window by that many bytes only.
  await remote.json({ type: 'file', action: 'ack', size: 1000 });
  await remote.drain();
  assert.equal(pieces(remote).length, 5);
  const got = Buffer.concat(pieces(remote).map((p) => Buffer.from(p.data)));
  assert.deepEqual(new Uint8Array(got), bytes, 'pieces in order, byte for byte');
  assert.deepEqual(pieces(remote).map((p) => p.data.length), [CHUNK, CHUNK, CHUNK, CHUNK, 1]);
  assert.equal(jsonOf(remote, 'file').length, 1, 'no end before every byte is acknowledged');

  await remote.json({ type: 'file', action: 'ack', size: WINDOW * CHUNK + 1 });
  await remote.drain();
  assert.deepEqual(jsonOf(remote, 'file').at(-1), { type: 'file', action: 'end' });
  assert.equal(settled, false, 'the upload runs until done');
  await remote.json({ type: 'file', action: 'done', name: 'dados (1).bin', text: 'C:\\Users\\Demo\\Downloads\\Talvora Remote' });
  await sending;
  assert.deepEqual(fileEvents(page), [
    { type: 'file', state: 'start', name: 'dados.bin', size: 1048577, sent: 0 },
    { type: 'file', state: 'progress', name: 'dados.bin', size: 1048577, sent: 1000 },
    { type: 'file', state: 'progress', name: 'dados.bin', size: 1048577, sent: 1048577 },
    { type: 'file', state: 'done', name: 'dados (1).bin', size: 1048577, sent: 1048577, folder: 'C:\\Users\\Demo\\Downloads\\Talvora Remote' },
  ]);
  assert.equal(page.ctx.veskFileBegin('outro', 1), '', 'a new upload may begin after done');
});

test('a piece goes out only while less than the window is unacknowledged, whatever the acks', async () => {
  const { page, remote } = await session();
  const size = 12 * CHUNK + 5;
  const { file } = makeFile(size);
  const sending = page.ctx.veskSendFile(file);
  await remote.drain();
  await remote.json({ type: 'file', action: 'ready' });
  let acked = 0;
  let seen = 0;
  // Acknowledge in odd steps, some without a size (counted as 0 acknowledged bytes).
  const steps = [100, 300000, null, 700000, 1048576, 1500000, 2000000, 2400000, 3000000, size];
  for (const ackSize of steps) {
    await remote.drain();
    const all = pieces(remote);
    let before = 0;
    for (let i = 0; i < seen; i++) before += all[i].data.length;
    for (let i = seen; i < all.length; i++) {
      assert.ok(before - acked < WINDOW * CHUNK, `piece ${i} handed with ${before - acked} bytes unacknowledged`);
      before += all[i].data.length;
    }
    seen = all.length;
    acked = ackSize === null ? 0 : ackSize;
    await remote.json(ackSize === null ? { type: 'file', action: 'ack' } : { type: 'file', action: 'ack', size: ackSize });
  }
  await remote.drain();
  assert.equal(pieces(remote).length, 13);
  assert.deepEqual(jsonOf(remote, 'file').at(-1), { type: 'file', action: 'end' });
  await remote.json({ type: 'file', action: 'done' });
  await sending;
  const done = fileEvents(page).at(-1);
  assert.deepEqual(done, { type: 'file', state: 'done', name: 'dados.bin', size, sent: size, folder: '' });
  const progress = fileEvents(page).filter((e) => e.state === 'progress').map((e) => e.sent);
  assert.ok(progress.includes(0), 'an ack without a size reads as 0');
});

test('files of 0 bytes and of exactly one piece', async () => {
  for (const [size, count] of [[0, 0], [CHUNK, 1]]) {
    const { page, remote } = await session();
    const { file } = makeFile(size, 'f' + size);
    const sending = page.ctx.veskSendFile(file);
    await remote.drain();
    if (size === 0) {
      assert.deepEqual(jsonOf(remote, 'file').map((m) => m.action), ['begin', 'end'], 'a file of 0 bytes ends at once');
    } else {
      await remote.json({ type: 'file', action: 'ready' });
      await remote.json({ type: 'file', action: 'ack', size });
      await remote.drain();
    }
    assert.equal(pieces(remote).length, count);
    await remote.json({ type: 'file', action: 'done' });
    await sending;
    assert.deepEqual(fileEvents(page).map((e) => e.state), size ? ['start', 'progress', 'done'] : ['start', 'done']);
  }
});

test('upload refusals, cancels and failures', async (t) => {
  await t.test('refusals of veskFileBegin, first failing test deciding', async () => {
    const none = await session(['chat']);
    assert.equal(none.page.ctx.veskFileBegin('a', 1), M.oldAgent);
    const { page, remote } = await session();
    assert.equal(page.ctx.veskFileBegin('a', 10), '');
    assert.equal(page.ctx.veskFileBegin('b', 10), M.busy);
    // A file chosen meanwhile is not refused: it waits, and nothing of it goes out yet.
    const queued = page.ctx.veskSendFile(makeFile(3, 'b.txt').file);
    assert.deepEqual(page.events.at(-1), { type: 'queue', files: [{ id: page.events.at(-1).files[0].id, name: 'b.txt', size: 3 }], sending: 0 });
    await remote.drain();
    assert.equal(jsonOf(remote, 'file').length, 1, 'nothing sent for a waiting file');
    assert.equal(page.ctx.veskCancelQueued(page.events.at(-1).files[0].id), true);
    await queued;
    assert.deepEqual(page.events.at(-1), { type: 'queue', files: [], sending: 0 });
    assert.equal(fileEvents(page).length, 1, 'only the running upload posted file events');
    page.ctx.veskStop();
    assert.equal(page.ctx.veskFileBegin('c', 1), M.noSession);
    assert.equal(await page.ctx.veskFileEnd(), false, 'no upload: end resolves false');
  });

  await t.test('cancel while waiting for ready sends cancel and settles the upload', async () => {
    const { page, remote } = await session();
    const sending = page.ctx.veskSendFile(makeFile(CHUNK * 3).file);
    await remote.drain();
    page.ctx.veskFileCancel();
    await sending;
    await remote.drain();
    assert.deepEqual(jsonOf(remote, 'file').map((m) => m.action), ['begin', 'cancel']);
    assert.equal(pieces(remote).length, 0);
    assert.deepEqual(fileEvents(page).at(-1), { type: 'file', state: 'failed', name: 'dados.bin', message: M.cancelled });
    page.ctx.veskFileCancel();
    assert.equal(jsonOf(remote, 'file').length, 2, 'a second cancel does nothing');
  });

  await t.test("the agent's error, with and without a text", async () => {
    for (const [error, message] of [['Disco cheio.', 'Disco cheio.'], [undefined, M.refused], ['', M.refused]]) {
      const { page, remote } = await session();
      const sending = page.ctx.veskSendFile(makeFile(CHUNK * 6).file);
      await remote.drain();
      await remote.json({ type: 'file', action: 'ready' });
      await remote.json({ type: 'file', action: 'error', ...(error === undefined ? {} : { error }) });
      await sending;
      assert.deepEqual(fileEvents(page).at(-1), { type: 'file', state: 'failed', name: 'dados.bin', message });
      assert.equal(pieces(remote).length, 4, 'no piece after the error');
      assert.equal(jsonOf(remote, 'file').filter((m) => m.action !== 'begin').length, 0, 'abort sends nothing');
    }
  });

  await t.test('a file that cannot be read aborts with the read failure and tells the agent', async () => {
    // The file changed or went away after it was chosen: reading fails at the first piece, or
    // at a later one while earlier pieces are already with the agent.
    for (const failAt of [0, 2]) {
      const { page, remote } = await session();
      const { file } = makeFile(CHUNK * 4);
      const broken = {
        name: 'quebrado.txt',
        size: file.size,
        slice: (a, b) =>
          a / CHUNK >= failAt ? { arrayBuffer: () => Promise.reject(new Error('NotReadableError')) } : file.slice(a, b),
      };
      const sending = page.ctx.veskSendFile(broken);
      await remote.json({ type: 'file', action: 'ready' });
      await sending;
      await remote.drain();
      assert.deepEqual(fileEvents(page).at(-1), { type: 'file', state: 'failed', name: 'quebrado.txt', message: M.readFailed });
      assert.equal(pieces(remote).length, failAt);
      assert.deepEqual(jsonOf(remote, 'file').map((m) => m.action), ['begin', 'cancel'], `failing at piece ${failAt}: the agent lets go of it`);
      assert.equal(page.ctx.veskFileBegin('seguinte.txt', 1), '', 'the next file may begin');
    }
  });

  await t.test('the end of the session during an upload', async () => {
    const { page, remote } = await session();
    const sending = page.ctx.veskSendFile(makeFile(CHUNK * 8).file);
    await remote.json({ type: 'file', action: 'ready' });
    page.ctx.veskStop();
    await sending;
    assert.deepEqual(page.events.slice(-2), [
      { type: 'file', state: 'failed', name: 'dados.bin', message: M.uploadCut, interrupted: true, size: CHUNK * 8, sent: 0 },
      { type: 'stopped', message: '' },
    ]);
  });

  await t.test('file messages while no upload runs are ignored', async () => {
    const { page, remote } = await session();
    for (const action of ['ready', 'ack', 'done', 'error']) await remote.json({ type: 'file', action, size: 5 });
    assert.deepEqual(fileEvents(page), []);
  });
});

test('listings settle in request order; errors, refusals and the end of the session', async () => {
  const { page, remote } = await session();
  const outcome = (p) => p.then((value) => ({ value }), (err) => ({ error: err.message }));
  const first = outcome(page.ctx.veskListFiles(''));
  const second = outcome(page.ctx.veskListFiles('C:\\Users'));
  const third = outcome(page.ctx.veskListFiles('C:\\Nada'));
  const fourth = outcome(page.ctx.veskListFiles());
  await remote.drain();
  assert.deepEqual(jsonOf(remote, 'fs'), [
    { type: 'fs', action: 'list', text: '' },
    { type: 'fs', action: 'list', text: 'C:\\Users' },
    { type: 'fs', action: 'list', text: 'C:\\Nada' },
    { type: 'fs', action: 'list', text: '' },
  ]);
  const top = { type: 'fs', action: 'list', path: '', parent: '', entries: [] };
  await remote.json(top);
  await remote.json({ type: 'fs', action: 'list', path: 'C:\\Users', parent: 'C:\\', entries: [{ name: 'Demo', dir: true }] });
  await remote.json({ type: 'fs', action: 'error', error: 'Pasta não encontrada.' });
  await remote.json({ type: 'fs', action: 'error' });
  assert.deepEqual(JSON.parse(JSON.stringify(await first)), { value: top }, 'the reply itself');
  assert.equal((await second).value.path, 'C:\\Users');
  assert.deepEqual(await third, { error: 'Pasta não encontrada.' });
  assert.deepEqual(await fourth, { error: 'Erro' });
  await remote.json({ type: 'fs', action: 'list', path: 'x', entries: [] }); // nobody waits: ignored

  const pending = outcome(page.ctx.veskListFiles('C:\\'));
  await remote.drain();
  page.ctx.veskStop();
  assert.deepEqual(await pending, { error: M.sessionOver });
  await assert.rejects(page.ctx.veskListFiles(''), { message: M.sessionOver }, 'after the end: the session ended');

  const old = await session(['file']);
  await assert.rejects(old.page.ctx.veskListFiles(''), { message: M.noBrowse }, 'no download capability');
  await old.remote.drain();
  assert.deepEqual(jsonOf(old.remote, 'fs'), []);
});

test('a download is acknowledged piece by piece and saved whole through a link', async () => {
  const { page, remote } = await session();
  assert.equal(page.ctx.veskDownload('C:\\Users\\Demo\\x.bin'), true);
  assert.equal(page.ctx.veskDownload('C:\\other'), false, 'one download at a time');
  await remote.drain();
  assert.deepEqual(jsonOf(remote, 'download'), [{ type: 'download', action: 'get', text: 'C:\\Users\\Demo\\x.bin' }]);
  const { bytes } = makeFile(CHUNK * 2 + 10);
  await remote.json({ type: 'download', action: 'begin', name: 'x.bin', size: bytes.length });
  for (let off = 0; off < bytes.length; off += CHUNK) await remote.deliver(KIND.FILE, bytes.subarray(off, off + CHUNK));
  await remote.json({ type: 'download', action: 'end' });
  await remote.drain();
  assert.deepEqual(
    jsonOf(remote, 'download').slice(1),
    [CHUNK, CHUNK * 2, bytes.length].map((size) => ({ type: 'download', action: 'ack', size })),
  );
  assert.deepEqual(downloadEvents(page), [
    { type: 'download', state: 'begin', name: 'x.bin', size: bytes.length },
    { type: 'download', state: 'progress', name: 'x.bin', got: CHUNK, size: bytes.length },
    { type: 'download', state: 'progress', name: 'x.bin', got: CHUNK * 2, size: bytes.length },
    { type: 'download', state: 'progress', name: 'x.bin', got: bytes.length, size: bytes.length },
    { type: 'download', state: 'done', name: 'x.bin', size: bytes.length },
  ]);
  assert.equal(page.downloads.length, 1);
  const link = page.downloads[0];
  assert.equal(link.download, 'x.bin');
  assert.ok(link.attached, 'clicked while in the page');
  assert.deepEqual(page.doc.body.children, [], 'and removed after');
  const made = page.urls.made.find((u) => u.url === link.href);
  assert.equal(made.blob.type, '', 'no media type');
  assert.deepEqual(new Uint8Array(await made.blob.arrayBuffer()), bytes);
  assert.ok(!page.urls.revoked.includes(link.href));
  page.clock.tick(59999);
  assert.ok(!page.urls.revoked.includes(link.href), 'kept for a minute');
  page.clock.tick(1);
  assert.ok(page.urls.revoked.includes(link.href), 'then released');
});

test('download edge cases: no name, 0 bytes, early end, error, cancel, end of session', async (t) => {
  const start = async (begin) => {
    const s = await session();
    s.page.ctx.veskDownload('C:\\f');
    if (begin) await s.remote.json({ type: 'download', action: 'begin', ...begin });
    return s;
  };
  const blobOf = async (page) => {
    const made = page.urls.made.find((u) => u.url === page.downloads.at(-1).href);
    return new Uint8Array(await made.blob.arrayBuffer());
  };

  await t.test('0 bytes without a name: saved at once as "arquivo"', async () => {
    const { page } = await start({ size: 0 });
    assert.equal(page.downloads[0].download, 'arquivo');
    assert.deepEqual(downloadEvents(page).map((e) => e.state), ['begin', 'done']);
    assert.deepEqual(downloadEvents(page)[1], { type: 'download', state: 'done', name: '', size: 0 });
    assert.equal((await blobOf(page)).length, 0);
  });

  await t.test('an early end saves what arrived and reports it incomplete with both counts', async () => {
    const { page, remote } = await start({ name: 'curto.txt', size: 100 });
    await remote.deliver(KIND.FILE, Buffer.from('abc'));
    await remote.json({ type: 'download', action: 'end' });
    assert.deepEqual(downloadEvents(page).at(-1), { type: 'download', state: 'incomplete', name: 'curto.txt', got: 3, size: 100 });
    assert.ok(!downloadEvents(page).some((e) => e.state === 'done'), 'never reported as done');
    assert.deepEqual(await blobOf(page), new Uint8Array(Buffer.from('abc')));
  });

  await t.test('more bytes than announced fail the download, tell the agent and save nothing', async () => {
    const { page, remote } = await start({ name: 'longo.bin', size: 5 });
    await remote.deliver(KIND.FILE, Buffer.from('abc'));
    await remote.deliver(KIND.FILE, Buffer.from('def'));
    await remote.deliver(KIND.FILE, Buffer.from('ghi'));
    await remote.json({ type: 'download', action: 'end' });
    await remote.drain();
    assert.deepEqual(jsonOf(remote, 'download').map((m) => [m.action, m.size]), [['get', undefined], ['ack', 3], ['cancel', undefined]]);
    assert.deepEqual(downloadEvents(page).slice(1), [
      { type: 'download', state: 'progress', name: 'longo.bin', got: 3, size: 5 },
      { type: 'download', state: 'failed', name: 'longo.bin', message: M.downloadTooLong },
    ]);
    assert.equal(page.downloads.length, 0);
    assert.equal(page.ctx.veskDownload('C:\\g'), true, 'the record is gone');
  });

  await t.test("the agent's error carries its text unchanged", async () => {
    const { page, remote } = await start({ name: 'a.txt', size: 10 });
    await remote.json({ type: 'download', action: 'error', error: 'Arquivo não encontrado.' });
    assert.deepEqual(downloadEvents(page).at(-1), { type: 'download', state: 'failed', name: 'a.txt', message: 'Arquivo não encontrado.' });
    assert.equal(page.ctx.veskDownload('C:\\g'), true, 'the record is gone');
  });

  await t.test('cancel: pieces that follow are neither kept nor acknowledged', async () => {
    const { page, remote } = await start({ name: 'b.bin', size: 10 });
    page.ctx.veskCancelDownload();
    await remote.deliver(KIND.FILE, Buffer.from('xyz'));
    await remote.json({ type: 'download', action: 'end' });
    assert.deepEqual(jsonOf(remote, 'download').map((m) => m.action), ['get', 'cancel']);
    assert.deepEqual(downloadEvents(page).slice(1), [{ type: 'download', state: 'failed', name: 'b.bin', message: M.downloadCancelled }]);
    assert.equal(page.downloads.length, 0);
  });

  await t.test('the end of the session fails the download', async () => {
    const { page, remote } = await start({ name: 'c.bin', size: 10 });
    await remote.deliver(KIND.FILE, Buffer.from('xy'));
    page.ctx.veskStop();
    assert.deepEqual(page.events.slice(-2), [
      { type: 'download', state: 'failed', name: 'c.bin', message: M.downloadCut, interrupted: true, got: 2, size: 10 },
      { type: 'stopped', message: '' },
    ]);
    assert.equal(page.ctx.veskDownload('C:\\d'), false, 'no session');
  });
});

test('a download never takes pieces, ends or answers that belong to another', async (t) => {
  // A download of `a` is cancelled and `b` requested at once, while the agent's messages for
  // `a` are still on their way; then the agent's messages arrive in the order it sent them.
  const A = Buffer.from('AAAAAAAAAA');
  const B = Buffer.from('bbbbbb');
  const aFlight = {
    beforeBegin: [['begin', { name: 'a.bin', size: A.length }], ['piece', A.subarray(0, 4)], ['piece', A.subarray(4)], ['end']],
    afterBegin: [['piece', A.subarray(4)], ['end']],
    refused: [['error', { error: 'Arquivo não encontrado.' }]],
  };
  const cases = [
    ['cancelled after its begin, pieces and end of the first still coming', true, aFlight.afterBegin],
    ['cancelled before its begin: its begin, pieces and end still coming', false, aFlight.beforeBegin],
    ['cancelled before its begin: its refusal still coming', false, aFlight.refused],
  ];
  for (const [name, begun, flight] of cases) {
    await t.test(name, async () => {
      const { page, remote } = await session();
      page.ctx.veskDownload('C:\\a.bin');
      if (begun) {
        await remote.json({ type: 'download', action: 'begin', name: 'a.bin', size: A.length });
        await remote.deliver(KIND.FILE, A.subarray(0, 4));
      }
      page.ctx.veskCancelDownload();
      assert.equal(page.ctx.veskDownload('C:\\b.bin'), true);
      await remote.drain();
      const mark = jsonOf(remote, 'download').length;
      const before = page.events.length;
      for (const [what, arg] of flight) {
        if (what === 'piece') await remote.deliver(KIND.FILE, arg);
        else await remote.json({ type: 'download', action: what, ...arg });
      }
      await remote.json({ type: 'download', action: 'begin', name: 'b.bin', size: B.length });
      await remote.deliver(KIND.FILE, B);
      await remote.json({ type: 'download', action: 'end' });
      await remote.drain();
      assert.deepEqual(downloadEvents(page).filter((e) => page.events.indexOf(e) >= before), [
        { type: 'download', state: 'begin', name: 'b.bin', size: B.length },
        { type: 'download', state: 'progress', name: 'b.bin', got: B.length, size: B.length },
        { type: 'download', state: 'done', name: 'b.bin', size: B.length },
      ]);
      assert.deepEqual(jsonOf(remote, 'download').slice(mark), [{ type: 'download', action: 'ack', size: B.length }], 'only the second is acknowledged');
      assert.equal(page.downloads.length, 1);
      assert.equal(page.downloads[0].download, 'b.bin');
      const made = page.urls.made.find((u) => u.url === page.downloads[0].href);
      assert.deepEqual(Buffer.from(await made.blob.arrayBuffer()), B, 'the second file alone');
    });
  }

  await t.test('pieces and an end before any begin are dropped', async () => {
    const { page, remote } = await session();
    page.ctx.veskDownload('C:\\b.bin');
    await remote.deliver(KIND.FILE, Buffer.from('xx'));
    await remote.json({ type: 'download', action: 'end' });
    assert.equal(page.downloads.length, 0, 'nothing saved as "arquivo"');
    await remote.json({ type: 'download', action: 'begin', name: 'b.bin', size: B.length });
    await remote.deliver(KIND.FILE, B);
    await remote.json({ type: 'download', action: 'end' });
    assert.deepEqual(downloadEvents(page).at(-1), { type: 'download', state: 'done', name: 'b.bin', size: B.length });
    const made = page.urls.made.find((u) => u.url === page.downloads[0].href);
    assert.deepEqual(Buffer.from(await made.blob.arrayBuffer()), B);
  });
});

test('a download name loses control and bidirectional characters, and keeps its extension', async () => {
  const cases = [
    ['\u202Efdp.exe', 'fdp.exe'],
    ['relat\u202Eório\u202C.exe', 'relatório.exe'],
    ['\u2067a\u2069\u200F\u200E\u061C.bat', 'a.bat'],
    ['linha\nnova\r\t\u0000\u0007\u007F\u0085\u009F.txt', 'linhanova.txt'],
    ['árvore 日本 ملف.pdf', 'árvore 日本 ملف.pdf'],
    ['\u202E', ''],
  ];
  for (const [raw, clean] of cases) {
    const { page, remote } = await session();
    page.ctx.veskDownload('C:\\x');
    await remote.json({ type: 'download', action: 'begin', name: raw, size: 1 });
    await remote.deliver(KIND.FILE, Buffer.from('x'));
    await remote.json({ type: 'download', action: 'end' });
    assert.deepEqual(downloadEvents(page).map((e) => e.name), [clean, clean, clean], JSON.stringify(raw));
    assert.equal(page.downloads[0].download, clean || 'arquivo', JSON.stringify(raw));
  }
});

test('drop target: accepts files only in an open session, then sends them one after another', async () => {
  const { page, remote } = await session();
  const drag = (types) => ({ dataTransfer: { types, dropEffect: 'none' } });
  let ev = page.wrap.fire('dragover', drag(['text/plain']));
  assert.equal(ev.defaultPrevented, false, 'no files: not accepted');
  ev = page.wrap.fire('dragover', drag(['Files']));
  assert.equal(ev.defaultPrevented, true);
  assert.equal(ev.dataTransfer.dropEffect, 'copy');
  assert.ok(page.wrap.classList.contains('drop'));
  page.wrap.fire('dragleave');
  assert.ok(!page.wrap.classList.contains('drop'));

  // Three files; the agent refuses the second; the third still goes.
  const files = [makeFile(10, 'um.txt'), makeFile(CHUNK + 3, 'dois.bin'), makeFile(5, 'tres.txt')];
  page.wrap.fire('dragover', drag(['Files']));
  ev = page.wrap.fire('drop', { dataTransfer: { types: ['Files'], files: files.map((f) => f.file) } });
  assert.equal(ev.defaultPrevented, true);
  assert.ok(!page.wrap.classList.contains('drop'));
  const answer = async (reply) => {
    await remote.drain();
    for (const m of reply) await remote.json(m);
  };
  await answer([{ type: 'file', action: 'ready' }, { type: 'file', action: 'ack', size: 10 }]);
  await answer([{ type: 'file', action: 'done' }]);
  await answer([{ type: 'file', action: 'error', error: 'Tipo de arquivo bloqueado.' }]);
  await answer([{ type: 'file', action: 'ready' }, { type: 'file', action: 'ack', size: 5 }]);
  await answer([{ type: 'file', action: 'done' }]);
  await remote.drain();
  assert.deepEqual(
    jsonOf(remote, 'file').filter((m) => m.action === 'begin').map((m) => m.name),
    ['um.txt', 'dois.bin', 'tres.txt'],
  );
  assert.deepEqual(
    fileEvents(page).filter((e) => e.state !== 'progress').map((e) => [e.name, e.state]),
    [['um.txt', 'start'], ['um.txt', 'done'], ['dois.bin', 'start'], ['dois.bin', 'failed'], ['tres.txt', 'start'], ['tres.txt', 'done']],
  );

  // A drop while an upload runs waits in the queue, and goes once that upload has ended.
  assert.equal(page.ctx.veskFileBegin('longo.bin', 100), '');
  await remote.drain();
  const before = jsonOf(remote, 'file').length;
  page.wrap.fire('drop', { dataTransfer: { types: ['Files'], files: [makeFile(3, 'x').file] } });
  await remote.drain();
  assert.equal(jsonOf(remote, 'file').length, before, 'nothing of it goes out while another runs');
  assert.deepEqual(page.events.at(-1).files.map((f) => f.name), ['x']);
  page.ctx.veskFileCancel();
  page.clock.tick(0);
  await remote.drain();
  assert.ok(jsonOf(remote, 'file').some((m) => m.action === 'begin' && m.name === 'x'), 'the dropped file begins');
  assert.deepEqual(page.events.filter((e) => e.type === 'queue').at(-1), { type: 'queue', files: [], sending: page.events.filter((e) => e.type === 'queue').at(-1).sending });
  page.ctx.veskFileCancel();

  page.ctx.veskStop();
  ev = page.wrap.fire('dragover', drag(['Files']));
  assert.equal(ev.defaultPrevented, false, 'after the end: not accepted');
});

test('a second session on the same page starts clean', async () => {
  const { page } = await session();
  page.ctx.veskFileBegin('a', 10);
  page.ctx.veskDownload('C:\\x');
  page.ctx.veskStop();
  // The first image of the next session is reported again, and nothing of the old one remains.
  page.ctx.veskStart({ relay: 'ws://127.0.0.1:9/remote', accessKey: 'k', token: 't', id: '123456789012', code: '48213906' });
  const next = new Remote(page);
  page.ws.serverOpen();
  await next.exchange();
  next.proveOk();
  await next.json({ type: 'screen', width: 800, height: 600, caps: ['file', 'download'] });
  const mark = page.events.length;
  await next.deliver(KIND.FRAME, jpeg(800, 600));
  page.img.fire('load');
  await next.drain();
  assert.deepEqual(page.events.slice(mark).map((e) => e.type), ['firstFrame']);
  assert.equal(page.ctx.veskFileBegin('b', 1), '', 'no upload left from before');
  assert.equal(page.ctx.veskDownload('C:\\y'), true, 'no download left from before');
});

test('an acknowledgement beyond the bytes sent opens the window no further and reports no more', async () => {
  const { page, remote } = await session();
  const size = 12 * CHUNK;
  const { file } = makeFile(size);
  page.ctx.veskSendFile(file);
  await remote.drain();
  await remote.json({ type: 'file', action: 'ready' });
  await remote.drain();
  assert.equal(pieces(remote).length, WINDOW);
  // A computer that claims far more than it was sent, and then stops reading.
  await remote.json({ type: 'file', action: 'ack', size: 1e15 });
  await remote.drain();
  assert.equal(pieces(remote).length, 2 * WINDOW, 'one window more: what was sent counts as acknowledged, no more');
  assert.ok(!jsonOf(remote, 'file').some((m) => m.action === 'end'), 'the upload does not end on a claim');
  const progress = fileEvents(page).filter((e) => e.state === 'progress');
  assert.deepEqual(progress.map((e) => e.sent), [WINDOW * CHUNK], 'the bytes handed over, not the claim');
  page.ctx.veskFileCancel();
});

test('an upload name goes out well-formed, and a begin that is never answered fails', async (t) => {
  await t.test('a lone surrogate becomes U+FFFD in the begin and in the events', async () => {
    const { page, remote } = await session();
    assert.equal(page.ctx.veskFileBegin('\ud800.txt', 3), '');
    await remote.drain();
    const begin = remote.sealed().find((m) => m.json && m.json.type === 'file');
    assert.doesNotMatch(begin.text, /\\ud8/i, 'no escaped lone surrogate on the wire');
    assert.equal(begin.json.name, '\ufffd.txt');
    assert.equal(fileEvents(page)[0].name, '\ufffd.txt');
  });

  await t.test('no answer to the begin: failed with a text, and the computer is told', async () => {
    const { page, remote } = await session();
    const { file } = makeFile(10, 'sem-resposta.txt');
    const sending = page.ctx.veskSendFile(file);
    await remote.drain();
    page.clock.tick(119999);
    await remote.drain();
    assert.deepEqual(fileEvents(page).map((e) => e.state), ['start'], 'a slow computer still has time');
    page.clock.tick(1);
    await sending;
    await remote.drain();
    assert.deepEqual(fileEvents(page).at(-1), { type: 'file', state: 'failed', name: 'sem-resposta.txt', message: M.noAnswer });
    assert.deepEqual(jsonOf(remote, 'file').map((m) => m.action), ['begin', 'cancel']);
    assert.equal(page.ctx.veskFileBegin('outro', 1), '', 'the next upload may begin');
  });

  await t.test('an answered begin has no limit on how long the upload takes', async () => {
    const { page, remote } = await session();
    const { file } = makeFile(2 * WINDOW * CHUNK);
    page.ctx.veskSendFile(file);
    await remote.drain();
    await remote.json({ type: 'file', action: 'ready' });
    page.clock.tick(10 * 120000);
    await remote.drain();
    assert.deepEqual(fileEvents(page).map((e) => e.state), ['start']);
    assert.equal(pieces(remote).length, WINDOW, 'waiting for acknowledgements, not failed');
    page.ctx.veskFileCancel();
  });
});

test('download names cannot pose: blank and invisible runs show as one mark, long names keep their end', async () => {
  const MARK = '\u2423';
  const long = 'r'.repeat(12000) + '.exe';
  const cases = [
    ['Fatura-2024.pdf' + '\u2003'.repeat(80) + '.exe', `Fatura-2024.pdf${MARK}.exe`],
    ['a\u00a0\u00a0b .txt', `a${MARK}b .txt`],
    ['\u3164\u3164.exe', `${MARK}.exe`],
    ['x \u200b y.pdf', `x${MARK}y.pdf`],
    ['nota\u{E0041}\u{E0042}.txt', `nota${MARK}.txt`],
    ['\u115f\u1160\uffa0\u2800\u180e\ufeff\u2060\u2064.bat', `${MARK}.bat`],
    ['doc\u2000\u200a\u202f\u205f\u3000\u2028.cmd', `doc${MARK}.cmd`],
    ['\ufe0fdoc.pdf', `${MARK}doc.pdf`],
    ['❤\ufe0f.png', '❤\ufe0f.png'],
    ['dois  espaços.txt', 'dois  espaços.txt'],
    ['\ud800.txt', '\ufffd.txt'],
    ['\u202Efdp\u2003\u2003.exe', `fdp${MARK}.exe`],
  ];
  for (const [raw, clean] of cases) {
    const { page, remote } = await session();
    page.ctx.veskDownload('C:\\x');
    await remote.json({ type: 'download', action: 'begin', name: raw, size: 1 });
    await remote.deliver(KIND.FILE, Buffer.from('x'));
    await remote.json({ type: 'download', action: 'end' });
    assert.deepEqual(downloadEvents(page).map((e) => e.name), [clean, clean, clean], JSON.stringify(raw));
    assert.equal(page.downloads[0].download, clean, 'saved under the name shown: ' + JSON.stringify(raw));
  }
  const { page, remote } = await session();
  page.ctx.veskDownload('C:\\x');
  await remote.json({ type: 'download', action: 'begin', name: long, size: 0 });
  const shown = downloadEvents(page)[0].name;
  assert.equal([...shown].length, 200);
  assert.match(shown, /^r+…r+\.exe$/, 'cut in the middle, the extension kept');
  assert.equal(page.downloads[0].download, shown);
});

test('a download the browser cannot read back is reported failed, not saved', async () => {
  const { page, remote } = await openSession({ screen: { caps: ALL_CAPS }, blobLimit: 2 * CHUNK });
  page.events.length = 0;
  for (const [name, size] of [['cabe.bin', 2 * CHUNK], ['grande.bin', 2 * CHUNK + 1]]) {
    page.ctx.veskDownload('C:\\' + name);
    await remote.json({ type: 'download', action: 'begin', name, size });
    const { bytes } = makeFile(size);
    for (let off = 0; off < size; off += CHUNK) await remote.deliver(KIND.FILE, bytes.subarray(off, off + CHUNK));
    await remote.json({ type: 'download', action: 'end' });
    await remote.drain();
  }
  const ends = downloadEvents(page).filter((e) => e.state !== 'begin' && e.state !== 'progress');
  assert.deepEqual(ends, [
    { type: 'download', state: 'done', name: 'cabe.bin', size: 2 * CHUNK },
    { type: 'download', state: 'failed', name: 'grande.bin', message: M.notSaved },
  ]);
  assert.deepEqual(page.downloads.map((l) => l.download), ['cabe.bin'], 'no link for the blob that cannot be read');
});

// A session whose page has the download writer; `writer()` plays the writer's end of the
// latest download: what it was told, and a way to answer.
async function streamingSession() {
  const workers = fakeWorkers();
  const s = await openSession({ screen: { caps: ALL_CAPS }, workers });
  s.page.events.length = 0;
  await s.remote.drain();
  const writer = () => {
    const { id, port } = workers.expected.at(-1);
    const w = { id, port, got: [] };
    port.onmessage = (ev) => w.got.push(ev.data);
    w.seen = (type) => until(() => w.got.some((m) => m.type === type), 'the writer told ' + type);
    return w;
  };
  return { ...s, workers, writer };
}

test('with the writer a download streams to it, and acknowledgements wait while it is behind', async () => {
  const { page, remote, workers, writer } = await streamingSession();
  assert.deepEqual(workers.registered, [{ script: '/session/download-worker.js', scope: '/session/dl/' }]);
  assert.equal(page.ctx.veskDownload('C:\\grande.bin'), true);
  const w = writer();
  assert.match(w.id, /^[0-9a-f]{32}$/, 'an unguessable address');
  const frame = page.doc.body.children.at(-1);
  assert.equal(frame.tagName, 'IFRAME');
  assert.equal(frame.src, '/session/dl/' + w.id, 'asked for inside the call, before any answer');
  assert.equal(frame.hidden, true);

  const size = 40 * CHUNK;
  const { bytes } = makeFile(size);
  await remote.json({ type: 'download', action: 'begin', name: 'grande\u2003\u2003.bin', size });
  await w.seen('begin');
  assert.deepEqual(w.got[0], { type: 'begin', name: 'grande\u2423.bin', size });
  const acks = () => jsonOf(remote, 'download').filter((m) => m.action === 'ack').map((m) => m.size / CHUNK);
  for (let i = 0; i < 32; i++) await remote.deliver(KIND.FILE, bytes.subarray(i * CHUNK, (i + 1) * CHUNK));
  await remote.drain();
  // 8 MiB handed over and none of it written: the last piece waits for its acknowledgement.
  assert.deepEqual(acks(), Array.from({ length: 31 }, (_, i) => i + 1));
  w.port.postMessage({ type: 'taken', bytes: 16 * CHUNK });
  await until(() => acks().length === 32, 'the held acknowledgement');
  assert.equal(acks().at(-1), 32, 'everything received so far');
  for (let i = 32; i < 40; i++) await remote.deliver(KIND.FILE, bytes.subarray(i * CHUNK, (i + 1) * CHUNK));
  await remote.json({ type: 'download', action: 'end' });
  await w.seen('end');
  assert.equal(acks().length, 40);
  const fed = Buffer.concat(w.got.filter((m) => m.type === 'piece').map((m) => Buffer.from(m.data)));
  assert.equal(sha(fed), sha(bytes), 'byte for byte, in order');
  assert.ok(!downloadEvents(page).some((e) => e.state === 'done'), 'not done while the browser still writes');
  assert.equal(page.downloads.length, 0, 'no blob link');
  w.port.postMessage({ type: 'closed' });
  await until(() => downloadEvents(page).some((e) => e.state === 'done'), 'done');
  assert.deepEqual(downloadEvents(page).at(-1), { type: 'download', state: 'done', name: 'grande\u2423.bin', size });
  page.clock.tick(60000);
  assert.ok(!page.doc.body.children.includes(frame), 'the frame goes a minute later');
});

test('with the writer, failures and cancels on either side end the download on both', async (t) => {
  const begun = async () => {
    const s = await streamingSession();
    s.page.ctx.veskDownload('C:\\f.bin');
    const w = s.writer();
    await s.remote.json({ type: 'download', action: 'begin', name: 'f.bin', size: 10 * CHUNK });
    await s.remote.deliver(KIND.FILE, Buffer.alloc(CHUNK, 1));
    await w.seen('piece');
    return { ...s, w };
  };
  const last = (page) => downloadEvents(page).at(-1);

  await t.test('cancelled in the browser: the computer is told, the window says so', async () => {
    const { page, remote, w } = await begun();
    w.port.postMessage({ type: 'cancelled' });
    await until(() => last(page).state === 'failed', 'failed');
    await remote.drain();
    assert.deepEqual(last(page), { type: 'download', state: 'failed', name: 'f.bin', message: M.downloadCancelled });
    assert.equal(jsonOf(remote, 'download').at(-1).action, 'cancel');
    assert.equal(page.ctx.veskDownload('C:\\g'), true, 'the next download may start');
    page.ctx.veskCancelDownload();
  });

  for (const [what, act, message] of [
    ['cancelled in the window', (s) => s.page.ctx.veskCancelDownload(), M.downloadCancelled],
    ["the computer's error", (s) => s.remote.json({ type: 'download', action: 'error', error: 'Falhou.' }), 'Falhou.'],
    ['the end of the session', (s) => s.page.ctx.veskStop(), M.downloadCut],
    ['more bytes than announced', (s) => s.remote.deliver(KIND.FILE, Buffer.alloc(10 * CHUNK)), M.downloadTooLong],
  ]) {
    await t.test(what + ': the stream fails, so the browser marks the download failed', async () => {
      const s = await begun();
      await act(s);
      await s.w.seen('fail');
      const { type, state, name, message: said } = last(s.page);
      assert.deepEqual({ type, state, name, message: said }, { type: 'download', state: 'failed', name: 'f.bin', message });
      assert.ok(!s.w.got.some((m) => m.type === 'end'));
    });
  }

  await t.test('a failure before the begin fails the address', async () => {
    const s = await streamingSession();
    s.page.ctx.veskDownload('C:\\nada');
    const w = s.writer();
    await s.remote.json({ type: 'download', action: 'error', error: 'Arquivo não encontrado.' });
    await w.seen('fail');
    assert.deepEqual(w.got.map((m) => m.type), ['fail']);
  });
});

// ---- The queue of files to send ----

const queueEvents = (page) => page.events.filter((e) => e.type === 'queue');
const begins = (remote) => jsonOf(remote, 'file').filter((m) => m.action === 'begin').map((m) => m.name);
// Lets the engine's deferred steps (setTimeout 0 on the fake clock) and the seals run.
async function turn(page, remote) {
  page.clock.tick(0);
  await remote.drain();
}

// Acknowledges and completes the running upload of `size` bytes.
async function complete(page, remote, size) {
  await remote.json({ type: 'file', action: 'ready' });
  for (let got = 0; got < size; ) {
    await remote.drain();
    got = pieces(remote).reduce((n, p) => n + p.data.length, 0) - (remote.counted || 0);
    if (got <= 0 && size > 0) continue;
    await remote.json({ type: 'file', action: 'ack', size: Math.min(size, got) });
    if (got >= size) break;
  }
  await remote.drain();
  await remote.json({ type: 'file', action: 'done' });
  remote.counted = pieces(remote).reduce((n, p) => n + p.data.length, 0);
  await turn(page, remote);
}

test('files chosen while one is sent wait in a queue, go in turn, and each can be cancelled', async () => {
  const { page, remote } = await session();
  const a = makeFile(2 * CHUNK + 1, 'a.bin');
  const b = makeFile(10, 'b.txt');
  const c = makeFile(CHUNK + 7, 'c.bin');
  const d = makeFile(5, 'd.txt');
  const settled = [];
  const sending = [a, b, c, d].map((f) => page.ctx.veskSendFile(f.file).then(() => settled.push(f.file.name)));
  await remote.drain();
  assert.deepEqual(begins(remote), ['a.bin'], 'one upload at a time');
  const ids = Object.fromEntries(queueEvents(page).flatMap((e) => e.files).map((f) => [f.name, f.id]));
  assert.deepEqual(queueEvents(page).at(-1), {
    type: 'queue',
    files: [
      { id: ids['b.txt'], name: 'b.txt', size: 10 },
      { id: ids['c.bin'], name: 'c.bin', size: CHUNK + 7 },
      { id: ids['d.txt'], name: 'd.txt', size: 5 },
    ],
    sending: ids['a.bin'],
  });

  // A waiting file taken out: it never goes, its promise settles, the queue says so.
  assert.equal(page.ctx.veskCancelQueued(ids['b.txt']), true);
  assert.equal(page.ctx.veskCancelQueued(ids['b.txt']), false, 'gone already');
  await sending[1];
  assert.deepEqual(queueEvents(page).at(-1).files.map((f) => f.name), ['c.bin', 'd.txt']);

  // The running one cancelled: the next waiting one begins.
  await remote.json({ type: 'file', action: 'ready' });
  page.ctx.veskFileCancel();
  await sending[0];
  await turn(page, remote);
  assert.deepEqual(begins(remote), ['a.bin', 'c.bin']);
  assert.deepEqual(queueEvents(page).at(-1), { type: 'queue', files: [{ id: ids['d.txt'], name: 'd.txt', size: 5 }], sending: ids['c.bin'] });

  remote.counted = pieces(remote).reduce((n, p) => n + p.data.length, 0);
  await complete(page, remote, CHUNK + 7);
  await complete(page, remote, 5);
  await Promise.all(sending);
  assert.deepEqual(begins(remote), ['a.bin', 'c.bin', 'd.txt']);
  assert.deepEqual(settled, ['b.txt', 'a.bin', 'c.bin', 'd.txt']);
  const cPieces = pieces(remote).slice(-3, -1);
  assert.deepEqual(new Uint8Array(Buffer.concat(cPieces.map((p) => Buffer.from(p.data)))), c.bytes, 'c.bin byte for byte');
  assert.deepEqual(
    fileEvents(page).filter((e) => e.state !== 'progress').map((e) => [e.name, e.state]),
    [['a.bin', 'start'], ['a.bin', 'failed'], ['c.bin', 'start'], ['c.bin', 'done'], ['d.txt', 'start'], ['d.txt', 'done']],
  );
});

// Starts a second session on the page of `page`, with the given computer ID, up to its first
// screen message.
async function again(page, id) {
  page.ctx.veskStart({ relay: 'ws://127.0.0.1:9/remote', accessKey: 'k', token: 't', id, code: '48213906' });
  const next = new Remote(page, { id });
  page.ws.serverOpen();
  await next.exchange();
  next.proveOk();
  await next.json({ type: 'screen', width: 800, height: 600, caps: ['file', 'download'] });
  return next;
}

test('the end of a session interrupts the running upload; the waiting ones go when it comes back', async (t) => {
  for (const [what, id, goes] of [
    ['the same computer again', '123456789012', true],
    ['another computer', '210987654321', false],
  ]) {
    await t.test(what, async () => {
      const { page, remote } = await session();
      const big = makeFile(8 * CHUNK, 'grande.bin');
      const next = makeFile(3, 'depois.txt');
      const first = page.ctx.veskSendFile(big.file);
      const second = page.ctx.veskSendFile(next.file);
      await remote.json({ type: 'file', action: 'ready' });
      await remote.drain();
      await remote.json({ type: 'file', action: 'ack', size: CHUNK });
      page.ctx.veskStop();
      await first;
      const cut = fileEvents(page).at(-1);
      assert.deepEqual(cut, { type: 'file', state: 'failed', name: 'grande.bin', message: M.uploadCut, interrupted: true, size: 8 * CHUNK, sent: CHUNK });
      assert.deepEqual(queueEvents(page).at(-1).files.map((f) => f.name), ['depois.txt'], 'still waiting');

      const remote2 = await again(page, id);
      await turn(page, remote2);
      if (goes) {
        assert.deepEqual(begins(remote2), ['depois.txt']);
        await remote2.json({ type: 'file', action: 'ready' });
        await remote2.drain();
        await remote2.json({ type: 'file', action: 'ack', size: 3 });
        await remote2.drain();
        await remote2.json({ type: 'file', action: 'done' });
        await second;
        assert.deepEqual(Buffer.concat(pieces(remote2).map((p) => Buffer.from(p.data))), Buffer.from(next.bytes));
      } else {
        await second;
        assert.deepEqual(begins(remote2), [], 'files chosen for one computer never go to another');
        assert.deepEqual(queueEvents(page).at(-1).files, []);
      }
    });
  }
});

test('progress carries a smoothed speed and time left once there is a sensible figure', async () => {
  const { page, remote } = await session();
  const size = 10 * MiB;
  page.ctx.veskSendFile(makeFile(size).file);
  await remote.json({ type: 'file', action: 'ready' });
  // The fourth step is measured over the 600 ms since the second, at 0.5 MiB in that time.
  const keep = Math.exp(-600 / 3000);
  const slower = 2 * MiB * keep + ((0.5 * MiB * 1000) / 600) * (1 - keep);
  // [ms since the last step, bytes acknowledged, the figures expected]
  const steps = [
    [500, 1 * MiB, {}], // too early for a figure
    [500, 2 * MiB, { rate: 2 * MiB, left: 4 }],
    [100, 2.5 * MiB, { rate: 2 * MiB, left: 4 }], // too short a step to measure: same speed
    [500, 2.5 * MiB, { rate: Math.round(slower), left: Math.ceil((7.5 * MiB) / slower) }],
    [500, 1 * MiB, {}], // counted back: measured afresh
  ];
  for (const [ms, acked, figures] of steps) {
    await remote.drain();
    page.clock.tick(ms);
    await remote.json({ type: 'file', action: 'ack', size: acked });
    const last = fileEvents(page).at(-1);
    assert.deepEqual({ rate: last.rate, left: last.left }, { rate: figures.rate, left: figures.left }, `after ${acked} bytes`);
  }
  page.ctx.veskFileCancel();
});
