// What the console hands to the programs it starts, and what it asks at start-up: a
// browser started by the launcher gets no descriptor of the console's, so once the console
// has ended its port refuses at once; -no-browser sends no update request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startHost, ON_WINDOWS } from '../lib/host.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function request(origin, { method = 'GET', path: p = '/', headers = {} } = {}) {
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method, path: p, headers, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

// A folder for PATH holding a stand-in browser: it records its process id, then becomes
// `sleep` (same process, same descriptors) and lives on after the console.
function standInBrowser() {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-browser-'));
  const record = path.join(bin, 'started');
  fs.writeFileSync(path.join(bin, 'chromium'), `#!/bin/sh\necho $$ >> "${record}"\nexec /bin/sleep 60\n`, { mode: 0o755 });
  return { bin, record };
}

// Descriptor flags of another process, from /proc (octal, as the kernel prints them).
function closeOnExec(pid, fd) {
  const info = fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
  const flags = parseInt(/^flags:\s+([0-7]+)/m.exec(info)[1], 8);
  return (flags & 0o2000000) !== 0;
}

// Descriptors are read from /proc and the stand-in browser is a shell script: POSIX only.
const posixOnly = ON_WINDOWS && 'descriptors and the stand-in browser are POSIX things';

test('a browser the launcher started holds only its standard streams, and the old port refuses once the console ended', { skip: posixOnly }, async (t) => {
  const { bin, record } = standInBrowser();
  const host = await startHost({ noBrowser: false, env: { PATH: bin } });
  let browserPid = 0;
  t.after(async () => {
    await host.stop();
    if (browserPid) try { process.kill(browserPid, 'SIGKILL'); } catch { /* already gone */ }
    fs.rmSync(bin, { recursive: true, force: true });
  });
  // The window's page keeps a connection open, as a browser would.
  const port = Number(new URL(host.origin).port);
  const page = net.connect(port, '127.0.0.1');
  await new Promise((resolve) => page.on('connect', resolve));

  browserPid = Number(await until(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').trim(), 5000, 'the browser'));
  await until(() => fs.readFileSync(`/proc/${browserPid}/comm`, 'utf8').trim() === 'sleep', 5000, 'the browser to run');
  const fds = fs.readdirSync(`/proc/${browserPid}/fd`).map(Number).sort((a, b) => a - b);
  assert.deepEqual(fds, [0, 1, 2]);

  // Meanwhile every descriptor the console opened itself is marked close-on-exec (those
  // it inherited from whoever started it, as this test runner's own, are not its own).
  const link = (pid, fd) => fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
  const passedOn = new Set(
    fs.readdirSync(`/proc/${process.pid}/fd`).filter((fd) => {
      try { return !closeOnExec(process.pid, fd); } catch { return false; }
    }).map((fd) => link(process.pid, fd)),
  );
  let own = 0;
  for (const fd of fs.readdirSync(`/proc/${host.child.pid}/fd`).map(Number)) {
    if (fd <= 2 || passedOn.has(link(host.child.pid, fd))) continue;
    own++;
    assert.ok(closeOnExec(host.child.pid, fd), `descriptor ${fd} (${link(host.child.pid, fd)}) of the console`);
  }
  assert.ok(own >= 2, 'the listener and the page\'s connection at least');

  page.destroy();
  assert.equal(await request(host.origin, { method: 'POST', path: '/local/exit', headers: { 'X-Local-Key': host.key } }), 204);
  assert.equal(await host.exited, 0);
  process.kill(browserPid, 0); // still running

  const t0 = Date.now();
  const outcome = await new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.setTimeout(3000, () => { s.destroy(); resolve('no answer'); });
    s.on('connect', () => { s.destroy(); resolve('accepted'); });
    s.on('error', (e) => resolve(e.code));
  });
  assert.equal(outcome, 'ECONNREFUSED');
  assert.ok(Date.now() - t0 < 1000, `refused after ${Date.now() - t0} ms`);
});

test('the update offer asks the download site at start-up; -no-browser asks nothing', async (t) => {
  // The manifest request goes through an HTTPS proxy named by the environment: a stand-in
  // that records the request and hangs up, so the offer fails at once and start-up goes on.
  const seen = [];
  const proxy = net.createServer((s) => {
    s.once('data', (d) => {
      seen.push(String(d).split('\r\n')[0]);
      s.destroy();
    });
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bin-'));
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  const env = { PATH: bin, https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl, no_proxy: '', NO_PROXY: '' };
  t.after(() => {
    proxy.close();
    fs.rmSync(bin, { recursive: true, force: true });
  });

  // The request would come before the listener opens, so before the URL is logged.
  const quiet = await startHost({ env });
  await quiet.stop();
  assert.deepEqual(seen, [], '-no-browser sends no manifest request');

  const offered = await startHost({ noBrowser: false, env });
  await offered.stop();
  assert.equal(seen.length, 1, 'one manifest request without -no-browser');
  assert.match(seen[0], /^CONNECT \S+:443 HTTP\/1\.[01]$/);
});
