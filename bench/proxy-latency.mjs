#!/usr/bin/env node
// Latency the account API proxy adds to a GET: the same small reply fetched straight from
// an upstream server and through the console's /api/ proxy, in one run, alternating, over
// kept-alive connections. The upstream is nginx when it is installed, else a node server.
// With --tls: the sign-in round trip (POST /api/auth/login) through the proxy to a development
// cloud on HTTPS (the console verifying its certificate, reusing its connection) against the
// same through the proxy to a plain one, in one run, alternating.
//
// Usage: node bench/proxy-latency.mjs [--tls] [rounds]   (needs a built talvora-remote, and
// talvora-devcloud with --tls; honours TALVORA_BUILD_DIR like the tests)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { startHost } from '../tests/js/lib/host.mjs';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';

const TLS = process.argv.includes('--tls');
const ROUNDS = Number(process.argv.slice(2).filter((a) => a !== '--tls')[0] || 3000);
const WARMUP = 300;
const BODY = JSON.stringify([{ id: '123456789012', name: 'bench', online: true }]);

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('upstream did not start');
}

async function startNginx(dir) {
  const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
  if (!nginx) return null;
  const port = await freePort();
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}; proxy_temp_path ${dir}; fastcgi_temp_path ${dir};
  uwsgi_temp_path ${dir}; scgi_temp_path ${dir};
  server {
    listen 127.0.0.1:${port};
    keepalive_requests 1000000;
    location / { default_type application/json; return 200 '${BODY}'; }
  }
}
`);
  const child = spawn(nginx, ['-p', dir, '-c', conf, '-g', 'daemon off;'], { stdio: 'ignore' });
  await waitForPort(port);
  return { name: 'nginx', port, stop: () => child.kill('SIGTERM') };
}

async function startNodeUpstream() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': BODY.length });
    res.end(BODY);
  });
  server.keepAliveTimeout = 60000;
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { name: 'node http', port: server.address().port, stop: () => server.close() };
}

function get(agent, port, pathName, headers, { method = 'GET', body, length = BODY.length } = {}) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port, path: pathName, agent, headers, method }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => {
        if (res.statusCode !== 200 || (length !== null && n !== length)) reject(new Error(`bad reply ${res.statusCode}`));
        else resolve(Number(process.hrtime.bigint() - t0) / 1e3);
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * p)];

console.log(`load average at start: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (${os.cpus().length} cores)` +
  (os.loadavg()[0] > 1 ? ' - the machine is loaded: these figures are not a result' : ''));

// The sign-in round trip through the proxy, to a plain cloud and to one on HTTPS.
async function signInOverTls() {
  const clouds = [await startDevcloud({ tls: false }), await startDevcloud()];
  const hosts = [];
  try {
    for (const c of clouds) hosts.push(await startHost({ args: ['-relay', c.relay], trust: c.ca }));
    const calls = hosts.map((h, i) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const port = Number(new URL(h.origin).port);
      const headers = { Host: `127.0.0.1:${port}`, 'X-Local-Key': h.key, 'Content-Type': 'application/json' };
      const body = JSON.stringify({ email: clouds[i].account.email, password: clouds[i].account.password });
      return () => get(agent, port, '/api/auth/login', headers, { method: 'POST', body, length: null });
    });
    for (let i = 0; i < WARMUP; i++) for (const call of calls) await call();
    const times = [[], []];
    for (let i = 0; i < ROUNDS; i++) for (const [k, call] of calls.entries()) times[k].push(await call());
    const [plain, secure] = times.map(median);
    console.log(`${ROUNDS} sign-ins (POST /api/auth/login) through the proxy each, alternating, kept-alive connections`);
    console.log(`to http://  median ${plain.toFixed(1)} µs   p90 ${pct(times[0], 0.9).toFixed(1)} µs`);
    console.log(`to https:// median ${secure.toFixed(1)} µs   p90 ${pct(times[1], 0.9).toFixed(1)} µs`);
    console.log(`added by TLS: median ${(secure - plain).toFixed(1)} µs (goal <= 2000 µs)`);
  } finally {
    for (const h of hosts) await h.stop();
    for (const c of clouds) await c.stop();
  }
}

if (TLS) {
  await signInOverTls();
  process.exit(0);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-proxy-'));
const upstream = (await startNginx(dir)) || (await startNodeUpstream());
const host = await startHost({ args: ['-relay', `ws://127.0.0.1:${upstream.port}`] });
const hostPort = Number(new URL(host.origin).port);
try {
  const directAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const proxyAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const proxyHeaders = { Host: `127.0.0.1:${hostPort}`, 'X-Local-Key': host.key };
  const direct = () => get(directAgent, upstream.port, '/api/devices', {});
  const proxied = () => get(proxyAgent, hostPort, '/api/devices', proxyHeaders);

  for (let i = 0; i < WARMUP; i++) { await direct(); await proxied(); }
  const d = [];
  const p = [];
  for (let i = 0; i < ROUNDS; i++) {
    d.push(await direct());
    p.push(await proxied());
  }
  const md = median(d);
  const mp = median(p);
  console.log(`upstream: ${upstream.name}; ${ROUNDS} GETs each, alternating, kept-alive connections`);
  console.log(`direct   median ${md.toFixed(1)} µs   p90 ${pct(d, 0.9).toFixed(1)} µs`);
  console.log(`proxied  median ${mp.toFixed(1)} µs   p90 ${pct(p, 0.9).toFixed(1)} µs`);
  console.log(`added by the proxy: median ${(mp - md).toFixed(1)} µs (goal < 1000 µs); ratio ${(mp / md).toFixed(2)}x`);
} finally {
  await host.stop();
  upstream.stop();
  fs.rmSync(dir, { recursive: true, force: true });
  fs.rmSync(host.configDir, { recursive: true, force: true });
}
