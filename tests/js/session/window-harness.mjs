// What the session window's tests in Chromium share: the real executable serving the pages and
// one browser for a file's tests, and a window opened with a stand-in for the engine and a
// hand-off record answered by a fake console played in the window's own page.
import { before, after } from 'node:test';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { startHost, HOST_EXE } from '../lib/host.mjs';
import { launchBrowser } from '../lib/chromium.mjs';

export const skip = !fs.existsSync(HOST_EXE) && `executable not built (${HOST_EXE})`;
export const ID = '123456789012';

// Set by startHostAndBrowser's hook before the first test of the file.
export let host;
export let browser;

// Starts the executable and the browser before the file's tests and stops them after.
export function startHostAndBrowser() {
  before(async () => {
    if (skip) return;
    host = await startHost();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });
}

// Opens a session window whose engine is the script `standIn`. The console's side of the
// hand-off is played in the window's own page: a channel of its own answers the window's
// request with the record sealed under the secret of the address. `permissions` are granted to
// the origin, `init` runs in the page before its scripts, `ready` (run in the page) says the
// window is up; with `clock` the page's time then moves only when the test says so.
export async function openSessionWindow(
  standIn,
  { locale = 'pt-BR', permissions = [], init, clock = true, ready = () => window.__calls.some((c) => c[0] === 'veskStart') } = {},
) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale });
  if (permissions.length) await context.grantPermissions(permissions, { origin: host.origin });
  await context.route('**/session/session.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: standIn }),
  );
  await context.addInitScript((id) => {
    const secret = new URLSearchParams(location.hash.slice(1)).get('h');
    const channel = new BroadcastChannel('talvora-sessions');
    channel.onmessage = async (ev) => {
      if (ev.data?.type !== 'take') return;
      const record = { relay: 'ws://127.0.0.1:9/remote', accessKey: 'k', token: 't', id, code: '12345678' };
      channel.postMessage({ type: 'record', sid: ev.data.sid, ...(await HandOff.seal(secret, 'record', ev.data.sid, record)) });
    };
  }, ID);
  // A stand-in that leaves the clipboard out: the window's calls of its entry points do nothing.
  await context.addInitScript(() => {
    window.veskSyncClipboard = () => {};
    window.veskPasteKey = () => {};
  });
  if (init) await context.addInitScript(init);
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${host.origin}/session.html#k=${host.key}&s=x&id=${ID}&h=${crypto.randomBytes(32).toString('base64url')}`);
  await page.waitForFunction(ready);
  if (clock) await page.clock.pauseAt(Date.now() + 60000);
  const event = (m) => page.evaluate((ev) => window.onVeskEvent(ev), m);
  return {
    page,
    context,
    errors,
    event,
    events: async (...list) => {
      for (const m of list) await event(m);
    },
    // The recorded calls of one entry point, or all of them.
    calls: (name) => page.evaluate((n) => window.__calls.filter((c) => !n || c[0] === n), name),
    clearCalls: () => page.evaluate(() => (window.__calls.length = 0)),
    answer: (name, value) => page.evaluate(([n, v]) => (window.__answers[n] = v), [name, value]),
    text: (sel) => page.locator(sel).textContent(),
    hidden: (sel) => page.evaluate((s) => document.querySelector(s).hidden, sel),
    close: () => context.close(),
  };
}

// The engine's events from a joined session to its first picture, with the capabilities `caps`.
export const liveEvents = (caps) => [
  { type: 'caps', ...caps },
  { type: 'joined' },
  { type: 'screen', width: 1280, height: 720, platform: 'windows', monitors: 1, monitor: 0 },
  { type: 'firstFrame' },
];
