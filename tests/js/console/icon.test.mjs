// The committed icon is 128 x 128 RGBA, transparent outside its rounded square, and
// is exactly what assets/console/draw-icon.mjs draws.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { ROOT } from '../lib/web-files.mjs';
import { drawIcon, SIZE } from '../../../assets/console/draw-icon.mjs';

// Decodes an 8-bit RGBA, non-interlaced PNG (all five row filters).
function decodePng(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let off = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off);
    const type = buf.toString('ascii', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      assert.equal(data[9], 6, 'RGBA');
      assert.equal(data[12], 0, 'not interlaced');
    }
    if (type === 'IDAT') idat.push(data);
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const pred = [0, a, b, (a + b) >> 1, paeth][f];
      out[y * stride + x] = (v + pred) & 0xff;
    }
  }
  return { width, height, pixels: out };
}

test('icon.png is our drawing, 128 x 128 with transparency', () => {
  const png = decodePng(fs.readFileSync(path.join(ROOT, 'web/icon.png')));
  assert.equal(png.width, 128);
  assert.equal(png.height, 128);
  assert.equal(SIZE, 128);
  assert.ok(png.pixels.equals(drawIcon()), 'web/icon.png is the output of assets/console/draw-icon.mjs');
  const at = (x, y) => [...png.pixels.subarray((y * 128 + x) * 4, (y * 128 + x) * 4 + 4)];
  assert.equal(at(0, 0)[3], 0, 'corner is transparent');
  assert.equal(at(127, 127)[3], 0, 'corner is transparent');
  const topLeft = at(20, 8);
  const bottomRight = at(110, 120);
  assert.equal(topLeft[3], 255);
  assert.ok(topLeft[2] > topLeft[0], 'violet at the top left');
  assert.ok(bottomRight[0] > bottomRight[2], 'pink at the bottom right');
  assert.deepEqual(at(64, 67), [255, 255, 255, 255], 'white signal dot');
});
