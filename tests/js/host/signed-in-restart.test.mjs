// Sign-in through the real proxy against the development cloud, kept across a restart by the
// protected credential file, and forgotten at sign-out. Runs against whichever executable
// lib/host.mjs starts (the Linux build, or the Windows build under Wine with DPAPI).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HOST_EXE, ON_WINDOWS, startHost, wineCredentialFile } from '../lib/host.mjs';
import { startDevcloud, DEVCLOUD_EXE } from '../lib/devcloud.mjs';

const missing = [HOST_EXE, DEVCLOUD_EXE].filter((f) => !fs.existsSync(f));
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

const ACCOUNT = { email: 'tecnico@vale.test', password: 'senha-do-teste', org: 'Suporte Vale Ltda.', enrolled: true };

async function call(h, method, p, body) {
  const res = await fetch(h.origin + p, {
    method,
    headers: { 'X-Local-Key': h.key, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, text, json: () => JSON.parse(text) };
}

async function exit(h) {
  assert.equal((await call(h, 'POST', '/local/exit')).status, 204);
  assert.equal(await h.exited, 0);
}

test('a sign-in survives a restart through the protected credential file; sign-out removes it', { skip }, async (t) => {
  const cloud = await startDevcloud({ config: { accounts: [ACCOUNT], machines: [] } });
  t.after(() => cloud.stop());
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-signin-'));
  const file = ON_WINDOWS ? wineCredentialFile() : path.join(home, '.config', 'Talvora Remote', 'tecnico.bin');
  fs.rmSync(file, { force: true });
  t.after(() => fs.rmSync(file, { force: true }));
  const start = () => startHost({ args: ['-relay', cloud.relay], configDir: home, trust: cloud.ca });

  let h = await start();
  assert.equal((await call(h, 'GET', '/local/config')).json().signedIn, false);
  const step = (await call(h, 'POST', '/api/auth/login', { email: ACCOUNT.email, password: ACCOUNT.password })).json();
  assert.equal(step.setup, false);
  const { code } = await cloud.control({ cmd: 'totp', email: ACCOUNT.email });
  const verified = await call(h, 'POST', '/api/auth/verify', { ticket: step.ticket, code, skipSetup: false });
  assert.equal(verified.status, 200);
  assert.deepEqual(verified.json(), { email: ACCOUNT.email, org: ACCOUNT.org });
  const session = (await call(h, 'POST', '/local/session')).json();
  assert.ok(session.token);
  const blob = fs.readFileSync(file);
  assert.ok(blob.length > 0);
  assert.ok(!blob.includes(Buffer.from(session.token)), 'the token is not stored in the clear');
  await exit(h);

  // A new run is signed in from the file alone.
  h = await start();
  assert.equal((await call(h, 'GET', '/local/config')).json().signedIn, true);
  assert.equal((await call(h, 'POST', '/local/session')).json().token, session.token);
  const me = await call(h, 'GET', '/api/me');
  assert.equal(me.status, 200);
  assert.equal(me.json().email, ACCOUNT.email);

  await call(h, 'POST', '/api/auth/logout');
  assert.ok(!fs.existsSync(file));
  await exit(h);
  h = await start();
  assert.equal((await call(h, 'GET', '/local/config')).json().signedIn, false);
  await exit(h);
});
