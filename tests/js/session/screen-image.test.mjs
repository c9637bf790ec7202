// The screen image's size as its JPEG header announces it (session/jpeg.js), read on a table
// of headers, and the channel worker handing that size on with the image it decrypted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const source = (f) => fs.readFileSync(fileURLToPath(new URL('../../../web/session/' + f, import.meta.url)), 'utf8');
const JPEG_JS = source('jpeg.js');
const WORKER_JS = source('channel-worker.js');

function loadReader() {
  const ctx = vm.createContext({});
  vm.runInContext(JPEG_JS, ctx, { filename: 'jpeg.js' });
  return ctx.VeskJpeg;
}

// Header pieces.
const SOI = [0xff, 0xd8];
const EOI = [0xff, 0xd9];
const segment = (marker, body) => [0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body];
const frame = (marker, width, height) => segment(marker, [8, height >> 8, height & 0xff, width >> 8, width & 0xff, 1, 1, 0x11, 0]);
const JFIF = segment(0xe0, [0x4a, 0x46, 0x49, 0x46, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
const DQT = segment(0xdb, [0, ...new Array(64).fill(1)]);
const DHT = segment(0xc4, [0, ...new Array(16).fill(0)]);
const SOS = segment(0xda, [1, 1, 0, 0, 63, 0]);
const filler = (n) => new Array(n).fill(0xab);

test('the size is read from the frame header, past every other segment, in a bounded walk', () => {
  const { size, HEADER_SCAN } = loadReader();
  // APP1 segments (at most 64 KiB each) of `total` bytes in all.
  const pad = (total) => {
    const out = [];
    while (total > 0) {
      const take = total <= 65537 ? total : Math.min(65537, total - 4);
      out.push(...segment(0xe1, filler(take - 4)));
      total -= take;
    }
    return out;
  };
  const cases = [
    ['baseline SOF0 after JFIF and tables', [...SOI, ...JFIF, ...DQT, ...frame(0xc0, 1920, 1080), ...DHT, ...SOS, 1, 2, 3, ...EOI], [1920, 1080]],
    ['progressive SOF2', [...SOI, ...JFIF, ...frame(0xc2, 16384, 16384), ...SOS, ...EOI], [16384, 16384]],
    ['extended SOF1, largest size', [...SOI, ...frame(0xc1, 65535, 65535)], [65535, 65535]],
    ['arithmetic SOF9 and lossless SOF15', [...SOI, ...frame(0xc9, 3, 2)], [3, 2]],
    ['SOF15', [...SOI, ...frame(0xcf, 7, 5)], [7, 5]],
    ['Huffman tables (C4), JPG (C8) and DAC (CC) are no frame headers', [...SOI, ...DHT, ...segment(0xc8, [1, 2]), ...segment(0xcc, [0, 0x10]), ...frame(0xc0, 640, 480)], [640, 480]],
    ['APP segments, a comment and a restart interval before it', [...SOI, ...JFIF, ...pad(5000), ...segment(0xe2, filler(60000)), ...segment(0xfe, [0x68, 0x69]), ...segment(0xdd, [0, 4]), ...frame(0xc0, 800, 600)], [800, 600]],
    ['fill bytes before markers', [...SOI, 0xff, 0xff, 0xff, ...JFIF, 0xff, 0xff, ...frame(0xc2, 1280, 720)], [1280, 720]],
    ['a frame header just inside the scanned bytes', [...SOI, ...pad(HEADER_SCAN - 2 - 9), ...frame(0xc0, 10, 10)], [10, 10]],
    ['a frame header beyond the scanned bytes', [...SOI, ...pad(HEADER_SCAN - 2 - 8), ...frame(0xc0, 10, 10)], null],
    ['truncated inside the frame header', [...SOI, ...JFIF, ...frame(0xc0, 1920, 1080).slice(0, 8)], null],
    ['truncated inside a segment before it', [...SOI, ...JFIF.slice(0, 10)], null],
    ['a segment length past the end', [...SOI, 0xff, 0xe1, 0x40, 0x00, 1, 2, 3], null],
    ['only the start of image', [...SOI], null],
    ['fill bytes up to the end', [...SOI, 0xff, 0xff, 0xff], null],
    ['empty', [], null],
    ['garbage', [0x13, 0x37, 0xde, 0xad, 0xbe, 0xef, 0xff, 0xc0, 0, 17, 8, 0x40, 0, 0x40, 0], null],
    ['a PNG', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13], null],
    ['no marker where a segment must start', [...SOI, ...JFIF, 0x00, ...frame(0xc0, 1920, 1080)], null],
    ['the scan before any frame header', [...SOI, ...DQT, ...SOS, ...frame(0xc0, 4, 4)], null],
    ['the end of image before any frame header', [...SOI, ...EOI, ...frame(0xc0, 4, 4)], null],
    ['a stuffed zero as marker', [...SOI, 0xff, 0x00, ...frame(0xc0, 4, 4)], null],
    ['a segment length below 2', [...SOI, 0xff, 0xe0, 0x00, 0x01, ...frame(0xc0, 4, 4)], null],
    ['a frame header too short for its sizes', [...SOI, 0xff, 0xc0, 0x00, 0x05, 8, 0, 4, 0, 4], null],
    ['a height left to a later DNL segment', [...SOI, ...frame(0xc0, 1920, 0)], null],
    ['a width of 0', [...SOI, ...frame(0xc0, 0, 1080)], null],
  ];
  for (const [what, bytes, expected] of cases) {
    const got = size(new Uint8Array(bytes));
    assert.deepEqual(got && [got.width, got.height], expected, what);
  }
  // An ArrayBuffer is read as well as a view of one.
  assert.deepEqual({ ...size(new Uint8Array([...SOI, ...frame(0xc0, 5, 6)]).buffer) }, { width: 5, height: 6 });
});

// The worker in a vm context of its own, with the reader it loads next to it.
async function startWorker({ reader = true } = {}) {
  const replies = [];
  const ctx = vm.createContext({ crypto: webcrypto, Blob, Uint8Array, Map });
  ctx.self = ctx;
  ctx.postMessage = (m) => replies.push(m);
  ctx.importScripts = (name) => {
    if (name !== 'jpeg.js' || !reader) throw new Error('NetworkError: ' + name);
    vm.runInContext(JPEG_JS, ctx, { filename: name });
  };
  vm.runInContext(WORKER_JS, ctx, { filename: 'channel-worker.js' });
  const key = await webcrypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
  await ctx.onmessage({ data: { key, blobTypes: new Map([[2, 'image/jpeg'], [5, 'text/plain']]) } });
  let id = 0;
  return {
    replies,
    // Seals [kind, ...payload] and has the worker open it; yields its reply.
    async open(kind, payload) {
      const iv = webcrypto.getRandomValues(new Uint8Array(12));
      const additionalData = new Uint8Array([1, 2]);
      const sealed = await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData }, key, new Uint8Array([kind, ...payload]));
      const m = { id: ++id, iv, additionalData, buffer: sealed, offset: 0, length: sealed.byteLength, lent: false };
      await ctx.onmessage({ data: m });
      return replies.find((r) => r.id === m.id);
    },
  };
}

test('the channel worker sends a JPEG Blob with the size its header announces', async () => {
  const w = await startWorker();
  const huge = [...SOI, ...JFIF, ...frame(0xc2, 16384, 16384), ...SOS, ...filler(40000), ...EOI];
  const cases = [
    [2, huge, { width: 16384, height: 16384 }],
    [2, [...SOI, ...frame(0xc0, 1920, 1080), ...EOI], { width: 1920, height: 1080 }],
    [2, [1, 2, 3, 4], null],
  ];
  for (const [kind, payload, expected] of cases) {
    const r = await w.open(kind, payload);
    assert.equal(r.kind, kind);
    assert.equal(r.blob.type, 'image/jpeg');
    assert.deepEqual(Buffer.from(await r.blob.arrayBuffer()), Buffer.from(payload), 'the image itself');
    assert.deepEqual(r.size && { ...r.size }, expected);
  }
  // A Blob of another type carries no size; bytes come back as they are.
  const text = await w.open(5, [0x68, 0x69]);
  assert.ok(text.blob && !('size' in text), 'no size for another type');
  const raw = await w.open(1, [...SOI, ...frame(0xc0, 2, 2)]);
  assert.ok(raw.result && !('size' in raw) && !raw.blob, 'bytes for a kind without a Blob type');

  // A worker that cannot load the reader leaves the size to the page.
  const bare = await startWorker({ reader: false });
  const r = await bare.open(2, huge);
  assert.ok(r.blob && !('size' in r));
});
