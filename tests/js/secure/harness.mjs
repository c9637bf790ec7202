// Loads session/secure.js and the generated session/vendor-ristretto.js for the secure-channel
// tests: in a node `vm` context behind a small fake window, or in Chromium from a loopback
// server of the test's own.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../lib/chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const BUILD_DIR = process.env.TALVORA_BUILD_DIR || path.join(ROOT, 'build');
export const SECURE_JS = path.join(ROOT, 'web/session/secure.js');
export const WORKER_JS = path.join(ROOT, 'web/session/channel-worker.js');
export const VENDOR_JS = path.join(BUILD_DIR, 'web-gen/session/vendor-ristretto.js');
export const RFC9496 = JSON.parse(fs.readFileSync(path.join(ROOT, 'assets/ristretto/rfc9496-vectors.json'), 'utf8'));

export function vendorSource() {
  if (!fs.existsSync(VENDOR_JS)) {
    throw new Error(`${VENDOR_JS} is missing: build it first (scripts/build --target vendor_ristretto)`);
  }
  return fs.readFileSync(VENDOR_JS, 'utf8');
}

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

// A fake window holding what the two scripts use of the platform. `random` replaces
// crypto.getRandomValues and `subtle` crypto.subtle, so a test can fix the random source or
// slow down and break encryptions.
export function loadScripts({ random, subtle = webcrypto.subtle, secure = true } = {}) {
  const context = vm.createContext({
    crypto: {
      subtle,
      getRandomValues: random || ((array) => webcrypto.getRandomValues(array)),
    },
    atob,
    btoa,
    TextEncoder,
  });
  context.window = context;
  vm.runInContext(vendorSource(), context, { filename: 'vendor-ristretto.js' });
  if (secure) vm.runInContext(fs.readFileSync(SECURE_JS, 'utf8'), context, { filename: 'secure.js' });
  return context;
}

// A random source that hands out the given blocks in order to the 64-byte draws (the secret
// scalar's) and real random bytes to everything else (the curve library blinds its scalar
// multiplications with 16 random bytes of its own).
export function fixedRandom(...blocks) {
  const calls = [];
  const random = (array) => {
    if (array.length !== 64) return webcrypto.getRandomValues(array);
    const next = blocks.shift();
    if (!next) throw new Error('no fixed random block left');
    array.set(next);
    calls.push(array.length);
    return array;
  };
  random.calls = calls;
  return random;
}

// 64 random bytes whose little-endian value is the scalar s (s < 2^256).
export function scalarBlock(s) {
  const block = new Uint8Array(64);
  for (let i = 0; s > 0n; i++, s >>= 8n) block[i] = Number(s & 0xffn);
  return block;
}

// Serves `files` (url path -> [content type, body]) on 127.0.0.1 at a port of its own.
export async function serve(files) {
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': file[0], 'cache-control': 'no-store' }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const PAGE = `<!doctype html>
<meta charset="utf-8">
<title>secure channel</title>
<script src="session/vendor-ristretto.js"></script>
<script src="session/secure.js"></script>
`;

// Chromium with one page that has loaded both scripts the way the session window does;
// without `worker` the channel's worker script is missing from the server.
// `trust`: the key hash of a server certificate the browser accepts (a development cloud's).
export async function openBrowserPage({ worker = true, trust } = {}) {
  const server = await serve({
    '/': ['text/html; charset=utf-8', PAGE],
    '/session/vendor-ristretto.js': ['text/javascript; charset=utf-8', vendorSource()],
    '/session/secure.js': ['text/javascript; charset=utf-8', fs.readFileSync(SECURE_JS, 'utf8')],
    ...(worker ? { '/session/channel-worker.js': ['text/javascript; charset=utf-8', fs.readFileSync(WORKER_JS, 'utf8')] } : {}),
  });
  const browser = await launchBrowser({ trust });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  await page.goto(server.url);
  await page.waitForFunction(() => typeof window.VeskSecure === 'object');
  return {
    page,
    errors,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}
