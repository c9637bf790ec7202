// End to end, the real executable, the development cloud and Chromium: the console while the
// cloud cannot be reached and once it can again (a gate in front of the cloud refuses every
// connection, then lets them through), and a sign-in that the cloud revoked, found by the
// list and by the Control view, said on the sign-in page with the e-mail kept.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { startHost, HOST_EXE } from '../lib/host.mjs';
import { startDevcloud, DEVCLOUD_EXE } from '../lib/devcloud.mjs';
import { newBrowser, openConsole, signInWith, waitForList } from '../lib/console-page.mjs';
import { listStatus } from '../lib/list-status.mjs';

const missing = [HOST_EXE, DEVCLOUD_EXE].filter((f) => !fs.existsSync(f));
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

// A TCP gate to `port`: while shut, its port refuses connections and those open are cut.
async function startGate(port) {
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream).pipe(client);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const own = server.address().port;
  return {
    port: own,
    async shut() {
      const closed = new Promise((r) => server.close(r));
      for (const s of sockets) s.destroy();
      await closed;
    },
    async open() {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(own, '127.0.0.1', resolve);
      });
    },
    close: () => new Promise((r) => (server.listening ? server.close(r) : r())),
  };
}

let cloud;
let gate;
let browser;
test.before(async () => {
  if (skip) return;
  cloud = await startDevcloud();
  gate = await startGate(Number(new URL(cloud.api).port));
  browser = await newBrowser({ trust: cloud.spki });
});
test.after(async () => {
  await browser?.close();
  await gate?.close();
  await cloud?.stop();
});

// The console, through the gate, signed in; the page clock paused.
async function withConsole(locale, fn) {
  const relay = `wss://localhost:${gate.port}/remote`;
  const host = await startHost({ args: ['-relay', relay], trust: cloud.ca });
  const c = await openConsole(browser, host, { locale, clock: true });
  try {
    await signIn(c.page);
    await fn(c.page, host);
    assert.deepEqual(c.problems, []);
  } finally {
    await c.close();
    await host.stop();
  }
}

// The sign-in's second step, the set-up skipped where the account may or the code of the
// moment given, up to the list.
async function secondStep(page) {
  await page.waitForSelector('#code', { state: 'visible' });
  if (await page.isVisible('#skip-setup')) await page.click('#skip-setup');
  else {
    await page.fill('#code', (await cloud.control({ cmd: 'totp', email: cloud.account.email })).code);
    await page.press('#code', 'Enter');
  }
  await waitForList(page);
}

async function signIn(page) {
  await signInWith(page, cloud.account.email, cloud.account.password);
  await secondStep(page);
}

// Revokes the console's sign-in at the cloud, as a sign-out elsewhere or an administrator
// would: the token the local host holds stops being valid.
async function revoke(host) {
  const res = await fetch(host.origin + '/local/session', { method: 'POST', headers: { 'X-Local-Key': host.key } });
  const { token } = await res.json();
  const out = await cloud.fetch(cloud.api + '/api/auth/logout', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + token },
  });
  assert.ok(out.status < 300, 'revoked');
  const me = await cloud.fetch(cloud.api + '/api/me', { headers: { Authorization: 'Bearer ' + token } });
  assert.equal(me.status, 401);
}

const status = (page) => listStatus(page);

test('the cloud unreachable and back: the dot, the rows, the since-when line, the recovery', { skip }, async () => {
  await withConsole('en', async (page) => {
    const rows = (await status(page)).rows;
    assert.ok(rows > 0);
    assert.deepEqual(await status(page), { down: false, line: null, stale: false, rows });
    await gate.shut();
    try {
      await page.clock.runFor(15000);
      await page.waitForSelector('#net-status:not([hidden])');
      const at = await page.evaluate(() => new Intl.DateTimeFormat('en', { timeStyle: 'short' }).format(new Date()));
      assert.deepEqual(await status(page), { down: true, line: 'No connection to the cloud since ' + at, stale: true, rows });
      // Going to Control and back does not lose it; no raw browser text shows anywhere.
      await page.click('.nav-item[data-view="connect"]');
      await page.click('.nav-item[data-view="machines"]');
      assert.doesNotMatch(await page.textContent('body'), /Failed to fetch|Sem conexão/);
    } finally {
      await gate.open();
    }
    await page.clock.runFor(30000);
    await page.waitForSelector('#net-status[hidden]', { state: 'attached' });
    assert.deepEqual(await status(page), { down: false, line: null, stale: false, rows });
  });
});

test('a revoked sign-in: the list finds it, and so does the Control view at its next connect', { skip }, async () => {
  const reason = 'Su sesión expiró o fue cerrada por el servidor. Vuelva a entrar.';
  await withConsole('es', async (page, host) => {
    await revoke(host);
    await page.click('#refresh');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(await page.textContent('#login-error'), reason);
    assert.equal(await page.inputValue('#email'), cloud.account.email);

    await page.fill('#password', cloud.account.password);
    await page.press('#password', 'Enter');
    await secondStep(page);

    await page.click('.nav-item[data-view="connect"]');
    await revoke(host);
    const { password } = await cloud.control({ cmd: 'password' });
    await page.fill('#c-id', cloud.computer.id);
    await page.fill('#c-pw', password);
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.press('#c-pw', 'Enter')]);
    if (!popup.isClosed()) await popup.waitForEvent('close', { timeout: 10000 });
    assert.ok(popup.isClosed(), 'no window that would only say the sign-in expired');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(await page.textContent('#login-error'), reason);
    assert.equal(await page.inputValue('#email'), cloud.account.email);
  });
});
