// Starts the development cloud (account API, relay and simulated remote computers) for a
// test and talks to its control interface.
//
//   import { startDevcloud } from './lib/devcloud.mjs';
//   const cloud = await startDevcloud({ args: ['--permission', 'ask'] });
//   cloud.relay        // "wss://localhost:PORT/remote" (pass to the console with -relay)
//   cloud.api          // "https://localhost:PORT/remote"
//   cloud.ca           // the file of the cloud's throwaway authority (TLS only)
//   cloud.caPem        // its text, for node's own clients ({ ca: cloud.caPem })
//   cloud.spki         // base64 SHA-256 of the served certificate's key, for Chromium
//   cloud.accessKey    // relay access key the cloud expects
//   cloud.account      // { email, password, org, secret, canSkipSetup, invite }
//   cloud.computer     // { id, name, password, online, ... } the online demo computer
//   cloud.info         // the whole start line (also `accounts` and `machines`)
//   await cloud.fetch(url, { method, headers, body })  // -> { status, text }, trusting the CA
//   await cloud.control({ cmd: 'received' })          // -> reply object; rejects when !ok
//   await cloud.waitFor({ cmd: 'received' }, (r) => r.items.length > 0)   // polls control
//   await cloud.stop()
//
// Options: `args` (extra command-line options), `config` (an object written to a temporary
// JSON file and passed with --config), `exe` (another binary), `env`, `tls` (default true:
// HTTPS and WSS with an authority made at start, as a real deployment is reached; false for
// plain HTTP and WebSocket on 127.0.0.1).
// The control commands are listed in devcloud/README.md.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(here, '../../..');
export const DEVCLOUD_EXE = path.join(process.env.TALVORA_BUILD_DIR || path.join(ROOT, 'build'),
  'devcloud', 'talvora-devcloud');

export async function startDevcloud({ args = [], config, exe = DEVCLOUD_EXE, env = {}, tls = true } = {}) {
  const extra = [...(tls ? ['--tls'] : []), ...args];
  let tmp;
  if (config) {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-devcloud-cfg-'));
    const file = path.join(tmp, 'config.json');
    fs.writeFileSync(file, JSON.stringify(config));
    extra.push('--config', file);
  }
  const child = spawn(exe, ['--listen', '127.0.0.1:0', '--control', ...extra], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  let seq = 0;
  let onStart;
  let timer;
  const started = new Promise((resolve, reject) => {
    onStart = resolve;
    timer = setTimeout(() => reject(new Error('devcloud did not start:\n' + log)), 15000);
    exited.then((code) => reject(new Error(`devcloud exited with ${code}:\n${log}`)));
  });
  lines.on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (onStart) {
      const f = onStart;
      onStart = null;
      f(msg);
      return;
    }
    const w = waiting.get(msg.seq);
    if (!w) return;
    waiting.delete(msg.seq);
    if (msg.ok) w.resolve(msg);
    else w.reject(new Error(`devcloud ${w.cmd}: ${msg.error}`));
  });
  exited.then(() => {
    for (const w of waiting.values()) w.reject(new Error('devcloud exited:\n' + log));
    waiting.clear();
  });
  let info;
  try {
    info = await started;
  } catch (err) {
    if (child.exitCode === null) child.kill('SIGKILL');
    throw err;
  } finally {
    clearTimeout(timer);
  }

  function control(cmd) {
    const n = ++seq;
    return new Promise((resolve, reject) => {
      if (child.exitCode !== null) return reject(new Error('devcloud has exited'));
      waiting.set(n, { resolve, reject, cmd: cmd.cmd });
      child.stdin.write(JSON.stringify({ ...cmd, seq: n }) + '\n');
    });
  }

  async function waitFor(cmd, pred, timeout = 10000) {
    const until = Date.now() + timeout;
    let last;
    for (;;) {
      last = await control(cmd);
      if (pred(last)) return last;
      if (Date.now() > until) throw new Error(`devcloud: condition not met; last reply ${JSON.stringify(last)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  const caPem = info.tls?.ca ? fs.readFileSync(info.tls.ca, 'utf8') : undefined;

  // One HTTP(S) call to the cloud, trusting its own authority (node's fetch takes no CA).
  function fetchCloud(url, { method = 'GET', headers = {}, body } = {}) {
    const u = new URL(url);
    const mod = u.protocol === 'https:' ? https : http;
    return new Promise((resolve, reject) => {
      const req = mod.request(u, { method, headers, ca: caPem }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve({ status: res.statusCode, text, json: () => JSON.parse(text) }));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  return {
    info,
    fetch: fetchCloud,
    relay: info.relay,
    api: info.api,
    ca: info.tls?.ca,
    caPem,
    spki: info.tls?.spki,
    accessKey: info.accessKey,
    account: info.account,
    computer: info.computer,
    child,
    exited,
    log: () => log,
    control,
    waitFor,
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
      return exited;
    },
  };
}
