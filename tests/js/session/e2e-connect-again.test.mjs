// Connecting again to a computer whose session window is live, many times in a row, through
// the real executable and the development cloud: the console asks what to do with the open
// window, and on Connect again that very window reaches the new session and shows it live,
// every time; no round opens another window, leaves a blank one or one that starts nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, connect, waitLive } from '../lib/stack.mjs';

const skip = missing;
const ROUNDS = 20;
let stack;

before(async () => {
  if (skip) return;
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

const params = (p) => new URLSearchParams(new URL(p.url()).hash.slice(1));

// The open windows of the context other than the console.
const sessionWindows = () => stack.context.pages().filter((p) => p !== stack.console && !p.isClosed());

// Connects again from the connect view. When the console asks what to do with the open
// window, the answer is Connect again.
async function connectAgain(id) {
  const page = stack.console;
  const { password } = await stack.cloud.control({ cmd: 'password', machine: id });
  await page.click('.nav-item[data-view="connect"]');
  await page.fill('#c-id', id);
  await page.fill('#c-pw', password);
  // Either the console asks first, or it goes ahead and opens a window.
  const opened = stack.context.waitForEvent('page').then(() => 'opened', () => null);
  const asked = page.waitForFunction(() => document.getElementById('open-dialog')?.open === true).then(() => 'asked', () => null);
  await page.press('#c-pw', 'Enter');
  if ((await Promise.race([opened, asked])) === 'asked') await page.click('#open-again');
}

// Resolves once exactly one window is open and it shows a session other than those in
// `seen`, live; gives that window and its session id.
async function reachedNewSession(seen, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const open = sessionWindows();
    if (open.length === 1) {
      const [win] = open;
      const sid = params(win).get('s');
      const live = sid && !seen.has(sid) && (await win.evaluate(() => document.getElementById('overlay')?.hidden === true).catch(() => false));
      if (live) return { win, sid };
    }
    if (Date.now() > end) {
      const state = await Promise.all(
        open.map(async (p) => ({
          url: p.url(),
          overlay: await p.evaluate(() => document.getElementById('o-title')?.textContent ?? '(no session page)').catch((e) => e.message),
        })),
      );
      throw new Error('no window reached the new session: ' + JSON.stringify(state));
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

test(`connecting again while the session is live reaches the new session, ${ROUNDS} times in a row`, { skip }, async () => {
  const id = stack.cloud.computer.id;
  const win = await connect(stack);
  await waitLive(win);
  const seen = new Set([params(win).get('s')]);
  let opened = 0;
  stack.context.on('page', () => opened++);
  try {
    for (let round = 1; round <= ROUNDS; round++) {
      await connectAgain(id);
      const next = await reachedNewSession(seen).catch((e) => {
        throw new Error(`round ${round}: ${e.message}`);
      });
      seen.add(next.sid);
      assert.equal(next.win, win, `round ${round}: the same window`);
      assert.equal(params(next.win).get('id'), id, `round ${round}`);
      // The computer runs the new session alone: the one before it ended.
      await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 1);
    }
    assert.equal(opened, 0, 'no other window was opened');
    assert.deepEqual(stack.problems, []);
  } finally {
    for (const p of sessionWindows()) await p.close();
    await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);
  }
});

test("the window names the machine in its head and title when the connect came from the list, and shows the ID alone from the connect form", { skip }, async () => {
  const { id, name } = stack.cloud.computer;
  assert.ok(name, 'the demo computer has a name');
  const page = stack.console;
  const grouped = id.replace(/(\d{3})(?=\d)/g, '$1 ');
  const shown = (win) =>
    win.evaluate(() => ({ title: document.title, head: document.getElementById('t-name').textContent }));
  const { password } = await stack.cloud.control({ cmd: 'password', machine: id });
  await page.click('.nav-item[data-view="machines"]');
  await page.locator('#list .row-m', { hasText: name }).locator('button').click();
  await page.waitForFunction(() => document.getElementById('pw-dialog').open);
  await page.keyboard.type(password);
  const [listed] = await Promise.all([stack.context.waitForEvent('page'), page.keyboard.press('Enter')]);
  try {
    await waitLive(listed);
    assert.deepEqual(await shown(listed), { title: `${name} — ${grouped}`, head: name });
  } finally {
    await listed.close({ runBeforeUnload: true });
  }
  await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);
  // Once that window has said it goes, the connect form opens a window of its own.
  await page.waitForFunction(() => !document.querySelector('#list .open-mark:not([hidden])'));
  const typed = await connect(stack);
  try {
    await waitLive(typed);
    assert.deepEqual(await shown(typed), { title: `Talvora Remote · ${grouped}`, head: `Computador ${id.slice(-4)}` });
  } finally {
    await typed.close({ runBeforeUnload: true });
  }
  await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);
  assert.deepEqual(stack.problems, []);
});
