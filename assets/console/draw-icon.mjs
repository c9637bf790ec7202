// Draws the application icon: a 128 x 128 PNG with transparency, a rounded square
// with a violet-to-pink gradient holding the white outline of a monitor with a wireless-signal
// mark. Shapes are signed distance functions sampled 4 x 4 per pixel, so the edges are
// anti-aliased; the output is the same on every run.
//
//   node assets/console/draw-icon.mjs [out.png]     (default: web/icon.png)
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

export const SIZE = 128;
const SUB = 4;
const VIOLET = [0x7a, 0x5c, 0xff];
const PINK = [0xff, 0x4f, 0xa3];

// Distance to a rounded box centred at (cx, cy) with half sizes hw, hh and corner radius r.
function roundedBox(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - r;
}

// Distance to an arc of radius r around (cx, cy), stroke half width w, opening upwards by
// `spread` radians on each side of straight up; round caps.
function arc(x, y, cx, cy, r, w, spread) {
  const dx = x - cx;
  const dy = y - cy;
  const angle = Math.atan2(dx, -dy); // 0 straight up, positive to the right
  if (Math.abs(angle) <= spread) return Math.abs(Math.hypot(dx, dy) - r) - w;
  const side = angle > 0 ? 1 : -1;
  const ex = cx + side * r * Math.sin(spread);
  const ey = cy - r * Math.cos(spread);
  return Math.hypot(x - ex, y - ey) - w;
}

function tile(x, y) {
  return roundedBox(x, y, 64, 64, 64, 64, 28);
}

function mark(x, y) {
  // Monitor: a screen outline, a neck and a foot.
  const outer = roundedBox(x, y, 64, 56, 39, 29, 10);
  const screen = Math.max(outer, -roundedBox(x, y, 64, 56, 32, 22, 5));
  const neck = roundedBox(x, y, 64, 91, 5, 7, 1);
  const foot = roundedBox(x, y, 64, 99, 21, 4, 4);
  // Wireless signal inside the screen: a dot and two arcs above it.
  const dot = Math.hypot(x - 64, y - 67) - 4.5;
  const inner = arc(x, y, 64, 67, 11.5, 2.6, 0.8);
  const outerArc = arc(x, y, 64, 67, 21, 2.6, 0.8);
  return Math.min(screen, neck, foot, dot, inner, outerArc);
}

// RGBA pixels, row by row.
export function drawIcon() {
  const px = Buffer.alloc(SIZE * SIZE * 4);
  for (let py = 0; py < SIZE; py++) {
    for (let pxl = 0; pxl < SIZE; pxl++) {
      let tileCover = 0;
      let markCover = 0;
      for (let sy = 0; sy < SUB; sy++) {
        for (let sx = 0; sx < SUB; sx++) {
          const x = pxl + (sx + 0.5) / SUB;
          const y = py + (sy + 0.5) / SUB;
          if (tile(x, y) <= 0) {
            tileCover++;
            if (mark(x, y) <= 0) markCover++;
          }
        }
      }
      const o = (py * SIZE + pxl) * 4;
      if (tileCover === 0) continue;
      const t = Math.min(1, Math.max(0, (pxl + py) / (2 * (SIZE - 1))));
      const white = markCover / tileCover;
      for (let c = 0; c < 3; c++) {
        const g = VIOLET[c] + (PINK[c] - VIOLET[c]) * t;
        px[o + c] = Math.round(g + (255 - g) * white);
      }
      px[o + 3] = Math.round((255 * tileCover) / (SUB * SUB));
    }
  }
  return px;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit RGBA PNG with filter type 0 on every row.
export function encodePng(rgba, width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const out = process.argv[2] || path.resolve(here, '../../web/icon.png');
  fs.writeFileSync(out, encodePng(drawIcon(), SIZE, SIZE));
}
