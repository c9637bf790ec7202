// Reading the QR code that the console draws: the dark modules of the SVG that
// qrcode-generator makes with cell size 4 and margin 2, and the modules that the same
// library computes for a text, to compare the two.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const qrcode = require('qrcode-generator');

export function svgModules(svg) {
  const size = Number(/viewBox="0 0 (\d+) \1"/.exec(svg)[1]);
  const n = (size - 4) / 4;
  const grid = Array.from({ length: n }, () => Array(n).fill(false));
  for (const m of svg.matchAll(/M(\d+),(\d+)l4,0 0,4 -4,0 0,-4z/g)) {
    grid[(Number(m[2]) - 2) / 4][(Number(m[1]) - 2) / 4] = true;
  }
  return grid;
}

export function expectedModules(text) {
  const q = qrcode(0, 'M');
  q.addData(text, 'Byte');
  q.make();
  const n = q.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => q.isDark(r, c)));
}
