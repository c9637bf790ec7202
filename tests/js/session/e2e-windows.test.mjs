// Session windows side by side, through the real executable and the development cloud: each
// runs in a renderer process of its own, so one that crashes takes neither the console nor
// another session with it; connecting again from a console reloaded since a window opened
// ends that window and brings up one new live one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, connect, waitLive, received } from '../lib/stack.mjs';
import { SHOWN, waitScreen } from '../lib/screen.mjs';

const skip = missing;
let stack;
let second; // a second simulated computer, for a session beside the first

before(async () => {
  if (skip) return;
  stack = await startStack();
  second = (
    await stack.cloud.control({
      cmd: 'addMachine',
      computer: { id: '314159265358', name: 'SEGUNDO', org: stack.cloud.computer.org },
    })
  ).computer;
});
after(async () => {
  await stack?.stop();
});

const idle = (id) => stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 0);

// The windows of the context that show a session of computer `id`.
const windowsOf = (id) =>
  stack.context.pages().filter((p) => !p.isClosed() && new URLSearchParams(new URL(p.url()).hash.slice(1)).get('id') === id);

test('a session window whose renderer crashes leaves the console and the other session running', { skip }, async () => {
  const a = await connect(stack);
  const b = await connect(stack, { id: second.id });
  try {
    await Promise.all([waitLive(a), waitLive(b)]);
    await Promise.all([waitScreen(a, { video: true }), waitScreen(b, { video: true })]);
    const crashed = [];
    for (const [name, page] of [['console', stack.console], ['a', a], ['b', b]]) page.on('crash', () => crashed.push(name));

    const cdp = await stack.context.newCDPSession(a);
    const gone = a.waitForEvent('crash');
    // The renderer goes down before it can answer.
    cdp.send('Page.crash').catch(() => {});
    await gone;
    assert.deepEqual(crashed, ['a']);

    // The console answers: a click reloads the machine list from the account API.
    const reloaded = stack.console.waitForResponse((r) => new URL(r.url()).pathname === '/api/devices');
    await stack.console.click('.nav-item[data-view="machines"]');
    await stack.console.click('#refresh');
    assert.equal((await reloaded).status(), 200);
    await stack.console.waitForSelector('#list .row-m');

    // The other session still sends input, and gets the images that show it (it
    // acknowledges new ones).
    const before = await received(stack.cloud, 0, second.id);
    await b.bringToFront();
    await b.click(SHOWN);
    await b.keyboard.type('ok');
    await stack.cloud.waitFor({ cmd: 'received', machine: second.id, since: before.next }, (r) =>
      r.items.some((i) => i.msg?.type === 'input'),
    );
    await stack.cloud.waitFor({ cmd: 'received', machine: second.id }, (r) => r.acks > before.acks);
    assert.equal(await b.evaluate(() => document.getElementById('overlay').hidden), true, 'still live');
    assert.deepEqual(crashed, ['a']);
  } finally {
    if (!a.isClosed()) await a.close();
    await b.close();
    await idle(stack.cloud.computer.id);
    await idle(second.id);
  }
});

// Connecting again from a console page reloaded since the window opened (it cannot speak to
// that window sealed): the console asks, and Connect again ends that window and brings up one
// new live one.
test('connecting again from a reloaded console: that window closes, one new window goes live', { skip }, async () => {
  const id = stack.cloud.computer.id;
  const page = stack.console;
  // No window of an earlier test is still taken for open (a crashed one drops out once it
  // has let the console's askings pass unanswered).
  await page.waitForFunction(() => !document.querySelector('#list .open-mark:not([hidden])'));
  let win = await connect(stack);
  try {
    await waitLive(win);
    const sids = new Set([new URLSearchParams(new URL(win.url()).hash.slice(1)).get('s')]);
    for (let round = 0; round < 3; round++) {
      await page.reload();
      // The window says it is open to the new console page, which marks it in the list and
      // asks what to do with it.
      await page.waitForSelector('#list .row-m .open-mark:not([hidden])');
      const { password } = await stack.cloud.control({ cmd: 'password', machine: id });
      await page.click('.nav-item[data-view="connect"]');
      await page.fill('#c-id', id);
      await page.fill('#c-pw', password);
      await page.press('#c-pw', 'Enter');
      await page.waitForFunction(() => document.getElementById('open-dialog').open);
      const closed = win.waitForEvent('close');
      const opened = stack.context.waitForEvent('page');
      await page.click('#open-again');
      const next = await opened;
      await closed;
      await waitLive(next);
      const sid = new URLSearchParams(new URL(next.url()).hash.slice(1)).get('s');
      assert.ok(!sids.has(sid), 'a new session');
      sids.add(sid);
      assert.deepEqual(windowsOf(id), [next], 'exactly one window for the computer');
      const others = stack.context.pages().filter((p) => p !== stack.console && !p.isClosed());
      assert.deepEqual(others, [next], 'and no other window, blank or not');
      // The old session ended at the computer; the new one runs.
      await stack.cloud.waitFor({ cmd: 'received', machine: id }, (r) => r.sessions === 1);
      win = next;
    }
    assert.deepEqual(stack.problems, []);
  } finally {
    await win.close();
    await idle(id);
  }
});
