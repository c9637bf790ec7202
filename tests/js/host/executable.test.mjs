// The console executable as a whole: start-up, options, exit statuses, lifetime and the
// loopback web front over real HTTP.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HOST_EXE, FASTCLOCK_EXE, ON_WINDOWS, ROOT, START_TIMEOUT, spawnHost, startHost, winePath } from '../lib/host.mjs';

const LOG_PREFIX = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

// Runs the executable to its end and collects what it printed.
function run(args, { env = {}, exe = HOST_EXE, timeout = START_TIMEOUT } = {}) {
  return new Promise((resolve, reject) => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-run-'));
    const child = spawnHost(exe, args, {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`still running after ${timeout} ms:\n${stderr}`));
    }, timeout);
    // 'close' rather than 'exit': it comes after the output streams have been read to the end.
    child.on('close', (code) => {
      clearTimeout(timer);
      fs.rmSync(home, { recursive: true, force: true });
      resolve({ code, stdout, stderr });
    });
  });
}

// One HTTP request with full control over the headers (Host included).
function request(origin, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: u.hostname.replace(/^\[|\]$/g, ''), port: u.port, method, path: p, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      },
    );
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

const EDGE_WINDOWS_PATH = 'C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe';

// Installs the Edge stand-in (TALVORA_RECORD_ARGS_EXE) where a 64-bit Windows keeps Edge.
function windowsEdgeStandIn() {
  const prefix = process.env.WINEPREFIX || path.join(os.homedir(), '.wine');
  const dir = path.join(prefix, 'drive_c', 'Program Files (x86)', 'Microsoft', 'Edge', 'Application');
  fs.mkdirSync(dir, { recursive: true });
  const edge = path.join(dir, 'msedge.exe');
  fs.copyFileSync(process.env.TALVORA_RECORD_ARGS_EXE, edge);
  return edge;
}

const ping = (h, key = h.key) => request(h.origin, { method: 'POST', path: '/local/ping', headers: { 'X-Local-Key': key } });

test('option errors end with status 2, the parser line and the usage', async () => {
  const cases = [
    [['-verbose'], 'flag provided but not defined: -verbose'],
    [['-relay'], 'flag needs an argument: -relay'],
    [['-no-browser=maybe'], 'invalid boolean value "maybe" for -no-browser: parse error'],
  ];
  await Promise.all(
    cases.map(async ([args, line]) => {
      const r = await run(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.equal(r.stderr.split('\n')[0], line);
      assert.match(r.stderr, /-relay string\n\s+servidor wss:\/\//);
    }),
  );
  for (const flag of ['-h', '--help']) {
    const r = await run([flag]);
    assert.equal(r.code, 0);
    for (const text of ['servidor wss://', 'endereço local', 'não abrir a janela (testes)', 'mostrar o endereço da janela (testes)'])
      assert.ok(r.stderr.includes(text), text);
  }
});

test('relay URLs that are neither secure nor local are refused with status 1', async () => {
  for (const relay of [
    'ws://localhost:8080',
    'http://relay.example',
    'WSS://relay.example/remote',
    'ws://127.0.0.1/x',
    // A user part makes the host evil.example for the account proxy's HTTP client.
    'ws://127.0.0.1:1@evil.example',
    'wss://user@relay.example/remote',
  ]) {
    const r = await run(['-no-browser', '-relay', relay]);
    assert.equal(r.code, 1, relay);
    assert.match(r.stderr, LOG_PREFIX);
    assert.equal(r.stderr.replace(LOG_PREFIX, ''), 'use wss://\n');
  }
  const r = await run(['-no-browser', '-listen', '127.0.0.1:99999']);
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:99999: /);
});

test('start-up logs the window URL, trims the relay and draws a fresh key each time', async (t) => {
  const a = await startHost({ args: ['-relay', 'ws://127.0.0.1:8080///'] });
  const b = await startHost();
  t.after(() => Promise.all([a.stop(), b.stop()]));
  assert.match(a.log(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d JANELA http:\/\/127\.0\.0\.1:\d+\/#k=[0-9a-f]{48}\n$/);
  assert.notEqual(a.key, b.key);
  assert.ok(!b.log().includes(a.key));

  const config = await request(a.origin, { path: '/local/config', headers: { 'X-Local-Key': a.key } });
  assert.equal(config.status, 200);
  assert.equal(config.body, '{"relay":"ws://127.0.0.1:8080","signedIn":false,"version":"0.8.5"}\n');
  // A window of another run carries a key this one refuses.
  assert.equal((await ping(b, a.key)).status, 403);
  assert.equal((await request(b.origin, { method: 'POST', path: '/local/session', headers: { 'X-Local-Key': b.key } })).status, 401);
});

test('the guards and routes over real HTTP', async (t) => {
  const h = await startHost();
  t.after(() => h.stop());
  const port = new URL(h.origin).port;
  const key = { 'X-Local-Key': h.key };
  const cases = [
    // [request, status, body (or null), extra header checks]
    [{ headers: { Host: `LOCALHOST:${port}` } }, 403, 'Acesso local apenas\n'],
    [{ headers: { Host: `[::1]:${port}` } }, 403, 'Acesso local apenas\n'],
    [{ headers: { Host: '127.0.0.1' } }, 403, 'Acesso local apenas\n'],
    [{ headers: { Host: `evil.example:${port}` }, path: '/local/config' }, 403, 'Acesso local apenas\n'],
    [{ headers: { Host: `localhost:${port}` } }, 200, null, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }],
    [{ path: '/index.html' }, 200, null, { 'content-type': 'text/html; charset=utf-8' }],
    [{ path: '/fonts/' }, 404, '404 page not found\n'],
    [{ path: '/session' }, 404, '404 page not found\n'],
    [{ path: '/local/session' }, 404, '404 page not found\n'],
    [{ path: '/a/../index.html' }, 301, '', { location: '/index.html' }],
    [{ path: '/api', method: 'POST', headers: key }, 301, '', { location: '/api/' }],
    [{ path: '/local/session', method: 'PUT' }, 405, 'Method Not Allowed\n', { allow: 'GET, HEAD, POST' }],
    [{ path: '/index.html', method: 'POST' }, 405, 'Method Not Allowed\n', { allow: 'GET, HEAD' }],
    [{ path: '/local/config', headers: { 'X-Local-Key': h.key.slice(0, -1) + (h.key.endsWith('0') ? '1' : '0') } }, 403, 'Acesso negado\n'],
    [{ path: '/local/config', headers: { 'X-Local-Key': h.key + '0' } }, 403, 'Acesso negado\n'],
    [{ path: '/local/config', headers: { 'X-Local-Key': '' } }, 403, 'Acesso negado\n'],
    [{ path: '/local/config' }, 403, 'Acesso negado\n'],
    [{ path: '/local/config', method: 'HEAD', headers: key }, 200, ''],
    [{ path: '/local/session', method: 'POST', headers: key }, 401, 'Entre com sua conta.\n'],
    [{ path: '/local/ping', method: 'POST', headers: key }, 204, ''],
    [{ path: '/api/me', headers: key }, 502, null],
  ];
  for (const [req, status, body, extra = {}] of cases) {
    const label = `${req.method || 'GET'} ${req.path || '/'} ${JSON.stringify(req.headers || {})}`;
    const res = await request(h.origin, req);
    assert.equal(res.status, status, label);
    if (body !== null) assert.equal(res.body, body, label);
    for (const [name, value] of Object.entries(extra)) assert.equal(res.headers[name], value, label);
    if (status !== 403 || body === 'Acesso negado\n') {
      assert.equal(res.headers['x-content-type-options'], 'nosniff', label);
      assert.match(res.headers['content-security-policy'] || '', /^default-src 'self'; connect-src 'self' ws: wss:;/, label);
    }
  }
});

test('every file of the served tree comes back byte for byte', async (t) => {
  const h = await startHost();
  t.after(() => h.stop());
  const web = path.join(ROOT, 'web');
  const files = fs.readdirSync(web, { recursive: true }).filter((f) => fs.statSync(path.join(web, f)).isFile());
  assert.ok(files.length > 5);
  for (const f of files) {
    const url = '/' + f.split(path.sep).join('/');
    const res = await fetch(h.origin + url);
    assert.equal(res.status, 200, url);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(fs.readFileSync(path.join(web, f))), url);
  }
  // Built from packages: the typeface's type is the system's, or the fallback where it knows none.
  const font = await fetch(h.origin + '/fonts/Inter.woff2');
  assert.equal(font.status, 200);
  assert.match(font.headers.get('content-type'), /^(font\/woff2|application\/font-woff2|application\/octet-stream)$/);
  assert.equal(Buffer.from(await font.arrayBuffer()).subarray(0, 4).toString('latin1'), 'wOF2');
});

test('two exit requests both answer 204 and the process ends once, with status 0', async () => {
  const h = await startHost();
  const exit = () => request(h.origin, { method: 'POST', path: '/local/exit', headers: { 'X-Local-Key': h.key } });
  const replies = await Promise.allSettled([exit(), exit()]);
  assert.ok(replies.some((r) => r.status === 'fulfilled' && r.value.status === 204));
  for (const r of replies) if (r.status === 'fulfilled') assert.equal(r.value.status, 204);
  assert.equal(await h.exited, 0);
  assert.equal(h.log().split('\n').filter(Boolean).length, 1, 'nothing logged but the URL');
});

test('idleness ends the host unless -no-browser; pings keep it alive, static files do not', async (t) => {
  // No browser may really open: the launcher only finds a stand-in that records its call.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bin-'));
  const record = path.join(bin, 'opened');
  let env;
  let opened;
  if (ON_WINDOWS) {
    // Edge in its usual place in the Wine prefix: a program that records its arguments.
    const edge = windowsEdgeStandIn();
    t.after(() => {
      // Wine can leave a stand-in hanging when its parent ended while starting it; it would
      // hold the host's output pipe open.
      for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        let cmd, environ;
        try {
          cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
          environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
        } catch {
          continue;
        }
        if (cmd.startsWith(EDGE_WINDOWS_PATH) && environ.includes(`WINEPREFIX=${process.env.WINEPREFIX}`))
          try { process.kill(Number(pid), 'SIGKILL'); } catch {}
      }
      fs.rmSync(edge, { force: true });
    });
    env = { TALVORA_RECORD_ARGS: winePath(record) };
    opened = (h) => `--app=${h.url}\t--window-size=1060,700\t--no-first-run`;
  } else {
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> "${record}"\n`, { mode: 0o755 });
    env = { PATH: bin };
    opened = (h) => h.url;
  }

  const timers = [];
  const hosts = [];
  t.after(() => {
    timers.forEach(clearInterval);
    return Promise.all(hosts.map((h) => h.stop()));
  });
  const start = async (opts) => {
    const h = await startHost({ exe: FASTCLOCK_EXE, env, ...opts });
    hosts.push(h);
    return h;
  };
  const idle = await start({ noBrowser: false });
  const started = Date.now();
  // Static files do not count as activity.
  timers.push(setInterval(() => request(idle.origin).catch(() => {}), 50));
  const busy = await start({ noBrowser: false });
  // Pinged from the moment it is up: a start may take longer than the idle bound.
  ping(busy).catch(() => {});
  const pinging = setInterval(() => ping(busy).catch(() => {}), 100);
  timers.push(pinging);
  const never = await start();

  assert.equal(await idle.exited, 0);
  const lived = Date.now() - started;
  assert.ok(lived >= 400 && lived < 3000, `ended after ${lived} ms`);

  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(busy.child.exitCode, null, 'pings keep the host alive');
  clearInterval(pinging);
  assert.equal(await busy.exited, 0);

  // Each host ran the window opener once, with its own window URL; -no-browser opened nothing.
  const lines = fs.readFileSync(record, 'utf8').trim().split('\n').sort();
  if (ON_WINDOWS && !lines.includes(opened(idle))) {
    // Under Wine a process start can outlast the fast clock's idle bound (400 ms), so the idle
    // host may end while its launch, due at 300 ms, is still under way.
    assert.deepEqual(lines, [opened(busy)]);
  } else {
    assert.deepEqual(lines, [opened(idle), opened(busy)].sort());
  }

  assert.equal(never.child.exitCode, null, '-no-browser never ends by idleness');
  assert.equal((await ping(never)).status, 204);
});

test('a listener the host guard cannot match still starts, and refuses its own window', async (t) => {
  const h = await startHost({ args: ['-listen', '[::1]:0'] }).catch((e) => ({ skip: e }));
  if (h.skip) return t.skip('no IPv6 loopback here');
  t.after(() => h.stop());
  assert.match(h.url, /^http:\/\/\[::1\]:\d+\/#k=/);
  const res = await request(h.origin);
  assert.equal(res.status, 403);
  assert.equal(res.body, 'Acesso local apenas\n');
});

test('a client sending half a request line is cut after about 5 s while pings go on', async (t) => {
  const h = await startHost();
  t.after(() => h.stop());
  const port = Number(new URL(h.origin).port);
  const slow = net.connect(port, '127.0.0.1');
  const t0 = Date.now();
  const closed = new Promise((resolve) => {
    let data = '';
    slow.on('data', (d) => (data += d));
    slow.on('close', () => resolve({ after: Date.now() - t0, data }));
  });
  slow.write('GET /index.ht');
  const pings = [];
  for (let i = 0; i < 10; i++) {
    const p0 = Date.now();
    assert.equal((await ping(h)).status, 204);
    pings.push(Date.now() - p0);
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(Math.max(...pings) < 500, `pings took ${pings}`);
  const { after, data } = await closed;
  assert.equal(data, '');
  assert.ok(after > 4500 && after < 7000, `cut after ${after} ms`);

  const parallel = await Promise.all(Array.from({ length: 200 }, () => ping(h)));
  assert.ok(parallel.every((r) => r.status === 204));
});
