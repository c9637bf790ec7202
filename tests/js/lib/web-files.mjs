// Where the files of the served tree are on disk for the fake host: web/ itself, plus the
// files that the build generates (qrcode.js, the font and its licence). The generated ones
// are taken from a build folder when there is one, else made once into a temporary folder
// from the same installed packages that assets/console.cmake uses.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const WEB = path.join(ROOT, 'web');

const QRCODE = path.join(ROOT, 'node_modules/qrcode-generator/dist/qrcode.js');
const INTER_TTF = '/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf';
const INTER_COPYRIGHT = '/usr/share/doc/fonts-inter-variable/copyright';
const CACHE = path.join(os.tmpdir(), 'talvora-console-vendor');

function buildDirs() {
  const dirs = [];
  if (process.env.TALVORA_BUILD_DIR) dirs.push(process.env.TALVORA_BUILD_DIR);
  dirs.push(path.join(ROOT, 'build'), path.join(ROOT, 'build-console'));
  return dirs.map((d) => path.join(d, 'web-gen'));
}

function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// Makes fonts/Inter.woff2 and fonts/LICENSE.txt in the cache folder when no build has them.
export function ensureVendorFiles() {
  const fonts = path.join(CACHE, 'fonts');
  fs.mkdirSync(fonts, { recursive: true });
  if (!isFile(path.join(fonts, 'Inter.woff2')) && isFile(INTER_TTF)) {
    const work = fs.mkdtempSync(path.join(CACHE, 'font-'));
    fs.copyFileSync(INTER_TTF, path.join(work, 'Inter.ttf'));
    execFileSync('woff2_compress', [path.join(work, 'Inter.ttf')], { stdio: 'ignore' });
    fs.renameSync(path.join(work, 'Inter.woff2'), path.join(fonts, 'Inter.woff2'));
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (!isFile(path.join(fonts, 'LICENSE.txt')) && isFile(INTER_COPYRIGHT)) {
    execFileSync(process.execPath, [
      path.join(ROOT, 'assets/console/font-license.mjs'),
      INTER_COPYRIGHT,
      path.join(fonts, 'LICENSE.txt'),
    ]);
  }
}

// The file on disk for a served name ("app.js", "fonts/Inter.woff2"), or null.
export function servedFile(name) {
  const clean = path.posix.normalize(name);
  if (clean.startsWith('..')) return null;
  const own = path.join(WEB, clean);
  if (isFile(own)) return own;
  if (clean === 'qrcode.js' && isFile(QRCODE)) return QRCODE;
  for (const dir of [...buildDirs(), CACHE]) {
    const f = path.join(dir, clean);
    if (isFile(f)) return f;
  }
  return null;
}
