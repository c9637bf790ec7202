// Sessions that survive a drop, end to end: the console's window reaches the development
// cloud's relay through a line the test can cut (tests/js/lib/cutter.mjs). A cut mid-session
// and an outage of the line bring the window back by itself with its panels as they were; a
// Cancel and the ends a person or the computer chose are final. Also the quality line of a
// live session and the full screen tool with the system keys.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, relayThrough, connect, waitTitle, waitLive, overlay, events } from '../lib/stack.mjs';
import { startCutter } from '../lib/cutter.mjs';
import { SHOWN, waitScreen } from '../lib/screen.mjs';

const skip = missing;
let stack;
let line;

before(async () => {
  if (skip) return;
  stack = await startStack({
    relayFor: relayThrough(async (target) => (line = await startCutter(target))),
  });
});
after(async () => {
  await stack?.stop();
  await line?.stop();
});

const RECONNECTING = 'Reconectando…';
const buttons = (win) =>
  win.evaluate(() => ['o-reconnect', 'o-cancel', 'o-close'].filter((id) => !document.getElementById(id).hidden));
const agentIdle = () => stack.cloud.waitFor({ cmd: 'received' }, (r) => r.sessions === 0);
const engineEvents = (win, type) => win.evaluate((t) => window.__events.filter((e) => e.type === t), type);

async function liveWindow() {
  const win = await connect(stack);
  await waitLive(win, 20000);
  return win;
}

test('a cut connection comes back by itself, panels and chat as they were', { skip, timeout: 120000 }, async () => {
  const win = await liveWindow();
  try {
    await win.click('#chat-btn');
    await win.fill('#c-input', 'antes da queda');
    await win.press('#c-input', 'Enter');
    await win.waitForSelector('#c-list .cmsg.mine');
    const before = (await stack.cloud.control({ cmd: 'received' })).next;

    line.cut();
    await waitTitle(win, RECONNECTING);
    assert.deepEqual(await buttons(win), ['o-cancel']);
    await waitLive(win, 30000);

    const ends = (await win.evaluate(() => window.__events)).filter((e) => ['ended', 'failed', 'reconnecting'].includes(e.type));
    assert.deepEqual(ends.slice(0, 2), [
      { type: 'ended', message: 'A conexão foi encerrada.' },
      { type: 'reconnecting', attempt: 1, delay: 1000 },
    ]);
    assert.equal((await events(win)).filter((t) => t === 'joined').length, 2, 'a second session opened');
    assert.equal(await win.evaluate(() => document.getElementById('chat').hidden), false, 'the chat panel stayed open');
    assert.deepEqual(await win.$$eval('#c-list .cmsg', (l) => l.map((e) => e.textContent)), ['antes da queda']);
    // The new session carries chat both ways.
    await stack.cloud.control({ cmd: 'chat', text: 'de volta' });
    await win.waitForFunction(() => [...document.querySelectorAll('#c-list .cmsg')].some((e) => e.textContent === 'de volta'));
    await win.fill('#c-input', 'depois');
    await win.press('#c-input', 'Enter');
    await stack.cloud.waitFor({ cmd: 'received', since: before }, (r) => r.items.some((i) => i.msg?.type === 'chat' && i.msg.text === 'depois'));

    // The quality line of the live session, which shows its screen as video.
    await waitScreen(win, { video: true });
    await win.waitForFunction(() => !document.getElementById('quality').hidden, null, { timeout: 10000 });
    const quality = () => win.evaluate(() => [document.getElementById('q-text').textContent, document.getElementById('quality').dataset.level]);
    let q = await quality();
    assert.match(q[0], /^(\d+|—) ms · \d+(\.\d)? (B|KB|MB)\/s · \d+ img\/s · VP9$/, q[0]);
    assert.ok(['good', 'fair', 'poor', 'unknown'].includes(q[1]), q[1]);
    // While the screen changes (the pointer moves over it, and the computer draws it), the
    // line gives the round trip.
    await win.evaluate((shown) => {
      const el = document.querySelector(shown);
      const r = el.getBoundingClientRect();
      let i = 0;
      window.__moving = setInterval(() => {
        const x = r.left + ((i++ * 7) % Math.floor(r.width));
        el.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: r.top + r.height / 2, bubbles: true }));
      }, 30);
    }, SHOWN);
    await win.waitForFunction(() => /^\d+ ms/.test(document.getElementById('q-text').textContent), null, { timeout: 20000 });
    await win.evaluate(() => clearInterval(window.__moving));
    q = await quality();
    assert.match(q[0], /^\d+ ms · \d+(\.\d)? (B|KB|MB)\/s · \d+ img\/s · VP9$/, q[0]);
    assert.ok(['good', 'fair', 'poor'].includes(q[1]), q[1]);
    assert.deepEqual(stack.problems, []);
  } finally {
    await win.close();
    await agentIdle();
  }
});

test('an outage of 10 s: attempts fail while the line is down, the session is back after', { skip, timeout: 120000 }, async () => {
  const win = await liveWindow();
  try {
    line.down();
    const downAt = Date.now();
    await waitTitle(win, RECONNECTING);
    // Two attempts have failed against the dead line (after 1 s and 3 s).
    await win.waitForFunction(() => window.__events.filter((e) => e.type === 'reconnecting').length >= 3, null, { timeout: 20000 });
    const left = 10000 - (Date.now() - downAt);
    if (left > 0) await new Promise((r) => setTimeout(r, left)); // the outage itself
    line.up();
    await waitLive(win, 40000);
    const failed = await engineEvents(win, 'failed');
    assert.ok(failed.length >= 2 && failed.every((e) => e.message === 'Não foi possível alcançar o servidor.'), JSON.stringify(failed));
    const attempts = (await engineEvents(win, 'reconnecting')).map((e) => [e.attempt, e.delay]);
    assert.deepEqual(attempts.slice(0, 3), [[1, 1000], [2, 2000], [3, 4000]]);
  } finally {
    line.up();
    await win.close();
    await agentIdle();
  }
});

test('Cancel stops the attempts and forgets the record; final ends offer no Reconnect', { skip, timeout: 120000 }, async () => {
  {
    const win = await liveWindow();
    try {
      line.down();
      await waitTitle(win, RECONNECTING);
      await win.click('#o-cancel');
      assert.deepEqual(await overlay(win), {
        hidden: false,
        title: 'Sessão encerrada',
        detail: 'A conexão foi encerrada.',
        spin: false,
        close: true,
      });
      assert.deepEqual(await buttons(win), ['o-close']);
      assert.equal(await win.evaluate(() => window.veskReconnect()), false, 'nothing left to start again from');
    } finally {
      line.up();
      await win.close();
      await agentIdle();
    }
  }
  // The computer stops sharing.
  {
    const win = await liveWindow();
    try {
      await stack.cloud.control({ cmd: 'end' });
      await waitTitle(win, 'Sessão encerrada');
      assert.deepEqual(await buttons(win), ['o-close']);
      assert.equal(await win.evaluate(() => window.veskReconnect()), false);
      assert.deepEqual(await engineEvents(win, 'reconnecting'), []);
    } finally {
      await win.close();
      await agentIdle();
    }
  }
  // A wrong password.
  {
    const win = await connect(stack, { password: '00000000' });
    try {
      await waitTitle(win, 'Não foi possível conectar');
      assert.equal((await overlay(win)).detail, 'Senha incorreta.');
      assert.deepEqual(await buttons(win), ['o-close']);
    } finally {
      await win.close();
      await agentIdle();
    }
  }
  // Unreachable before the session ever opened: offered, and Reconnect gets through.
  {
    line.down();
    const win = await connect(stack);
    try {
      await waitTitle(win, 'Não foi possível conectar');
      assert.deepEqual(await buttons(win), ['o-reconnect', 'o-close']);
      line.up();
      await win.click('#o-reconnect');
      await waitLive(win, 20000);
    } finally {
      line.up();
      await win.close();
      await agentIdle();
    }
  }
});

test('full screen with the system keys: Alt+Tab reaches the remote computer through the sink', { skip, timeout: 60000 }, async () => {
  const win = await liveWindow();
  try {
    await win.bringToFront();
    await win.click('#fullscreen');
    await win.waitForFunction(() => !!document.fullscreenElement && !document.getElementById('fs-hint').hidden);
    const hint = await win.textContent('#fs-hint');
    assert.ok(
      ['Mantenha Esc pressionado para sair da tela cheia', 'Esc sai da tela cheia. As teclas do sistema (Alt+Tab, tecla Windows) continuam neste computador.'].includes(hint),
      hint,
    );
    assert.equal(await win.evaluate(() => document.activeElement.id), 'kbd', 'the keyboard sink has the keys');
    const since = (await stack.cloud.control({ cmd: 'received' })).next;
    await win.keyboard.press('Alt+Tab');
    const keys = await stack.cloud.waitFor({ cmd: 'received', since }, (r) => r.items.filter((i) => i.msg?.type === 'input').length >= 4);
    assert.deepEqual(
      keys.items.filter((i) => i.msg?.type === 'input').map((i) => `${i.msg.action} ${i.msg.key}`),
      ['keydown AltLeft', 'keydown Tab', 'keyup Tab', 'keyup AltLeft'],
    );
    await win.click('#fullscreen');
    await win.waitForFunction(() => !document.fullscreenElement && document.getElementById('fs-hint').hidden);
    assert.equal(await win.textContent('#fullscreen'), 'Tela cheia');
  } finally {
    await win.close();
    await agentIdle();
  }
});
