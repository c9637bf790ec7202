// The desktop agent against viewers that the page would never be: early, silent, too many or
// sending what no page sends. Xvfb and the development cloud's relay; the viewer speaks the
// protocol itself (lib/viewer.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../lib/devcloud.mjs';
import { missing, startXvfb, startProbe, startAgent } from '../lib/desktop.mjs';
import { RawViewer, KIND } from '../lib/viewer.mjs';

const skip = missing;
const PASSWORD = '52873190';
const BUSY = 'Este computador já está em uma sessão.';

let x;
let probe;
let cloud;
let home;
let nextId = 612345678900;

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-home-'));
  x = await startXvfb({ width: 800, height: 600 });
  probe = await startProbe(x);
  cloud = await startDevcloud();
});

after(async () => {
  await cloud?.stop();
  await probe?.stop();
  await x?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// A computer registered for the test and its agent on the test's display.
async function agentFor({ args = [], token, env = {} } = {}) {
  const id = String(nextId++);
  const { computer } = await cloud.control({
    cmd: 'addMachine', computer: { id, name: 'HOSTIL', agent: false, org: cloud.computer.org },
  });
  const agent = await startAgent({ ...x, env: { ...x.env, ...env } }, { relay: cloud.relay, ca: cloud.ca, id, token: token ?? computer.token, password: PASSWORD, home,
    args: ['--permission', 'approve', ...args], ready: token === undefined });
  return { id, agent };
}

test('a monitor chosen before the first image waits for it', { skip, timeout: 60000 }, async () => {
  const { id, agent } = await agentFor();
  try {
    const v = await RawViewer.join(cloud, id);
    // Sealed in the same breath as the proof: the agent reads it before any capture is done.
    assert.equal((await v.prove(id, PASSWORD, [{ type: 'monitor', monitor: 3 }, { type: 'monitor', monitor: 0 }])).type, 'pake_ok');
    const screen = await v.json('screen');
    assert.deepEqual(screen, { type: 'screen', width: 800, height: 600, platform: 'linux',
      caps: ['file', 'clipboard', 'download', 'monitors', 'chat', 'video'], monitors: 1, monitor: 0,
      codecs: ['vp9', 'vp8'] });
    await v.next((m) => m.kind === 2);
    await v.close();
    assert.equal(agent.child.exitCode, null);
  } finally {
    await agent.stop();
  }
});

// The screen as video from a real X display: asked for, VP9 frames of the screen's size, a
// key frame first and at a `key` request, acknowledged by `seq`; `stop` brings JPEG back;
// with --codec jpeg nothing of it is offered and a request changes nothing.
test('the real screen as video, and --codec jpeg offering none', { skip, timeout: 60000 }, async () => {
  const VIDEO = 4;
  const header = (m) => ({ key: (m.data[0] & 1) === 1, seq: m.data.readUInt32BE(1), width: m.data.readUInt16BE(5), height: m.data.readUInt16BE(7) });
  {
    const { id, agent } = await agentFor();
    try {
      const v = await RawViewer.join(cloud, id);
      assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
      await v.json('screen');
      const from = v.messages.length;
      v.send({ type: 'video', action: 'start', codecs: ['vp9', 'vp8'] });
      assert.equal((await v.next((m) => m.json?.type === 'video', { from })).json.codec, 'vp9');
      const first = header(await v.next((m) => m.kind === VIDEO, { from }));
      assert.deepEqual(first, { key: true, seq: 0, width: 800, height: 600 });
      v.send({ type: 'ack', seq: 0 });
      // The screen changes: a frame that is no key frame, then one at the viewer's request.
      await probe.fill(100, 100, 200, 100, 'ff0000');
      const changed = header(await v.next((m) => m.kind === VIDEO && m.data.readUInt32BE(1) === 1));
      assert.equal(changed.key, false);
      v.send({ type: 'ack', seq: 1 });
      v.send({ type: 'video', action: 'key' });
      const key = await v.next((m) => m.kind === VIDEO && (m.data[0] & 1) === 1 && m.data.readUInt32BE(1) > 1);
      v.send({ type: 'ack', seq: header(key).seq });
      const stopAt = v.messages.length;
      v.send({ type: 'video', action: 'stop' });
      assert.equal((await v.next((m) => m.json?.type === 'video', { from: stopAt })).json.codec, 'jpeg');
      await v.next((m) => m.kind === 2, { from: stopAt });
      await v.close();
      assert.equal(agent.child.exitCode, null);
    } finally {
      await agent.stop();
    }
  }
  {
    const { id, agent } = await agentFor({ args: ['--codec', 'jpeg'] });
    try {
      const v = await RawViewer.join(cloud, id);
      assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
      const screen = await v.json('screen');
      assert.equal(screen.codecs, undefined);
      assert.equal(screen.caps.includes('video'), false);
      const from = v.messages.length;
      v.send({ type: 'video', action: 'start', codecs: ['vp9', 'vp8'] });
      v.send({ type: 'fs', action: 'list', text: '' });
      await v.json('fs', { from });
      await probe.fill(300, 300, 50, 50, '00ff00');
      await v.next((m) => m.kind === 2, { from });
      assert.equal(v.messages.slice(from).some((m) => m.json?.type === 'video' || m.kind === VIDEO), false);
      await v.close();
    } finally {
      await agent.stop();
    }
  }
});

test('only a proven, let-in technician keeps a second one out', { skip, timeout: 60000 }, async () => {
  const { id, agent } = await agentFor();
  try {
    // One who never proves holds nothing.
    const silent = await RawViewer.join(cloud, id);
    await silent.text('pake');
    const first = await RawViewer.join(cloud, id);
    assert.equal((await first.prove(id, PASSWORD)).type, 'pake_ok');
    await first.json('screen');
    // A second technician while one is in session is refused, and the session goes on.
    const second = await RawViewer.join(cloud, id);
    assert.deepEqual(await second.text('denied'), { type: 'denied', error: BUSY });
    await second.closed;
    first.send({ type: 'fs', action: 'list', text: '' });
    assert.equal((await first.json('fs')).action, 'list');
    await Promise.all([first.close(), silent.close()]);
  } finally {
    await agent.stop();
  }
});

test('a viewer that never proves the password is dropped at the limit', { skip, timeout: 60000 }, async () => {
  const { id, agent } = await agentFor({ args: ['--proof-limit', '400'] });
  try {
    const silent = await RawViewer.join(cloud, id);
    await silent.text('pake');
    assert.deepEqual(await silent.text('error'), { type: 'error', error: 'Tempo esgotado.' });
    await silent.closed;
    // The computer is free for the next one.
    const v = await RawViewer.join(cloud, id);
    assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
    await v.json('screen');
    await v.close();
  } finally {
    await agent.stop();
  }
});

test('a wrong agent token ends the agent with the relay\'s text', { skip, timeout: 60000 }, async () => {
  const { agent } = await agentFor({ token: 'not-the-token' });
  assert.equal(await agent.exited, 1);
  assert.match(agent.log(), /the relay refused this computer: Agente não autorizado\. \(check --id and --token\)/);
});

test('text input: more than 16 characters at once is refused; after "stop" nothing more is typed', { skip, timeout: 90000 }, async () => {
  const { id, agent } = await agentFor();
  const v = await RawViewer.join(cloud, id);
  assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
  await v.json('screen');
  let from = probe.mark();
  v.send({ type: 'input', action: 'text', text: 'abcdefghijklmnopq' });
  v.send({ type: 'input', action: 'text', text: 'xy' });
  await probe.waitEvent((e) => e.ev === 'key' && e.text === 'y', 10000, from);
  assert.equal(probe.since(from).filter((e) => e.ev === 'key').map((e) => e.text).join(''), 'xy');

  // A flood far beyond what the display takes, then the person stops sharing.
  from = probe.mark();
  const sent = 3000;
  for (let i = 0; i < sent; i++) v.send({ type: 'input', action: 'text', text: 'a'.repeat(16) });
  await probe.waitEvent((e) => e.ev === 'key' && e.text === 'a', 20000, from);
  agent.type('stop');
  assert.equal(await agent.exited, 0);
  // The probe has reported all the agent made once a mark of our own comes back.
  await probe.warp(1, 1);
  const typed = probe.since(from).filter((e) => e.ev === 'key').length;
  assert.ok(typed < sent * 16, `${typed} keys typed of ${sent * 16} sent`);
});

// The agent's open descriptors above the standard streams: number, target and whether a
// started program would keep it (no O_CLOEXEC in its flags).
function openDescriptors(pid) {
  const dir = `/proc/${pid}/fd`;
  return fs.readdirSync(dir).map(Number).filter((fd) => fd > 2).flatMap((fd) => {
    try {
      const target = fs.readlinkSync(`${dir}/${fd}`);
      const flags = parseInt(/^flags:\s*([0-7]+)/m.exec(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1], 8);
      return [{ fd, target, inherited: (flags & 0o2000000) === 0 }];
    } catch {
      return []; // closed meanwhile
    }
  });
}

test('the technician\'s chat shows as text on the terminal; notify-send gets "--" and only the standard streams', { skip, timeout: 60000 }, async () => {
  // A notify-send of our own that writes down its arguments and open descriptors.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-notify-'));
  const script = path.join(bin, 'notify-send');
  fs.writeFileSync(script, `#!/bin/sh
printf '%s\\0' "$@" > "${bin}/args.tmp"
(for f in /proc/$$/fd/*; do printf '%s %s\\n' "\${f##*/}" "$(readlink "$f")"; done) > "${bin}/fds.tmp"
mv "${bin}/fds.tmp" "${bin}/fds"; mv "${bin}/args.tmp" "${bin}/args"
`, { mode: 0o755 });
  const { id, agent } = await agentFor({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const v = await RawViewer.join(cloud, id);
    assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
    await v.json('screen');
    // A download held by its window (never acknowledged) and an upload half received: both
    // files are open while notify-send starts.
    const held = path.join(home, 'held.bin');
    fs.writeFileSync(held, Buffer.alloc(3 * 1024 * 1024, 7));
    v.send({ type: 'download', action: 'get', text: held });
    await v.next((m) => m.json?.type === 'download' && m.json.action === 'begin');
    await v.next((m) => m.kind === KIND.FILE);
    v.send({ type: 'file', action: 'begin', name: 'half.txt', size: 10 });
    await v.next((m) => m.json?.type === 'file' && m.json.action === 'ready');
    v.sendBytes(KIND.FILE, Buffer.from('hello'));
    await v.next((m) => m.json?.type === 'file' && m.json.action === 'ack');
    const open = openDescriptors(agent.child.pid);
    const upload = path.join(home, 'Downloads', 'Talvora Remote', 'half.txt');
    assert.ok(open.some((d) => d.target === held) && open.some((d) => d.target === upload), JSON.stringify(open));
    // Every descriptor the agent opened is close-on-exec: sockets, the display's, files. (One
    // it was started with, as this test's own process has it, is not its doing.)
    const given = new Set(openDescriptors(process.pid).filter((d) => d.inherited).map((d) => `${d.fd} ${d.target}`));
    assert.deepEqual(open.filter((d) => d.inherited && !given.has(`${d.fd} ${d.target}`)), []);
    const from = agent.lines.length;
    const text = '-\x1b[2J\x1b[HStopped sharing.\nSharing again\u2028x';
    v.send({ type: 'chat', text });
    await agent.waitLine((l) => l.startsWith('Technician: '), 10000, from);
    assert.deepEqual(agent.lines.slice(from).filter((l) => l.startsWith('Technician') || l.startsWith('Stopped sharing') || l.startsWith('Sharing again')),
      ['Technician: -\\x1b[2J\\x1b[HStopped sharing.\\nSharing again\\u2028x']);
    const argsFile = path.join(bin, 'args');
    for (let i = 0; i < 200 && !fs.existsSync(argsFile); i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(fs.readFileSync(argsFile, 'utf8').split('\0').slice(0, -1), ['--', 'Talvora Remote', text]);
    const inherited = fs.readFileSync(path.join(bin, 'fds'), 'utf8').trim().split('\n')
      .map((l) => l.split(' ')).filter(([fd, target]) => Number(fd) > 2 && target !== script);
    assert.deepEqual(inherited, []);
    await v.close();
  } finally {
    await agent.stop();
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

test('listings asked by a viewer that reads nothing wait in a few and are refused beyond; each request gets its reply in turn', { skip, timeout: 120000 }, async () => {
  // Three folders whose entries tell them apart, asked in turn: each reply names the folder
  // of its own request.
  const files = 2000;
  const folders = ['norte', 'sul', 'leste'].map((tag) => {
    const folder = fs.mkdtempSync(path.join(home, `many-${tag}-`));
    for (let i = 0; i < files; i++) fs.writeFileSync(path.join(folder, `${tag}-relatorio-mensal-do-departamento-${String(i).padStart(5, '0')}.pdf`), '');
    return { tag, folder };
  });
  const { id, agent } = await agentFor();
  try {
    const v = await RawViewer.join(cloud, id);
    assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
    await v.next((m) => m.kind === KIND.FRAME);
    v.autoAck = false;
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${agent.child.pid}/status`, 'utf8'))[1]) / 1024;
    const before = rss();
    v.ws.pause();
    const requests = 300;
    for (let i = 0; i < requests; i++) v.send({ type: 'fs', action: 'list', text: folders[i % folders.length].folder });
    // A pointer move behind them: once the display has it, the agent has handled every request.
    const from = probe.mark();
    v.send({ type: 'input', action: 'move', x: 321, y: 123 });
    await probe.waitEvent((e) => e.ev === 'motion', 30000, from);
    // Today a reply of 2 000 entries is about half a MiB: 300 of them held at once would be
    // 150 MiB; what waits is the queue's mark and a listing.
    const grown = rss() - before;
    assert.ok(grown < 64, `the agent grew by ${grown.toFixed(0)} MiB`);
    let at = v.messages.length;
    v.ws.resume();
    const replies = [];
    while (replies.length < requests) {
      const m = await v.next((m) => m.json?.type === 'fs', { from: at, timeout: 20000 });
      at = v.messages.indexOf(m, at) + 1;
      replies.push(m.json);
    }
    let listings = 0;
    for (const [i, json] of replies.entries()) {
      if (json.action === 'error') assert.equal(json.error, 'O computador remoto ainda está enviando listagens anteriores. Tente de novo em instantes.');
      else {
        assert.equal(json.entries.length, files);
        const { tag } = folders[i % folders.length];
        assert.ok(json.entries.every((e) => e.name.startsWith(tag + '-')), `reply ${i} is not the listing of ${tag}: ${json.entries[0]?.name}`);
        listings++;
      }
    }
    assert.ok(listings > 0);
    await v.close();
    assert.equal(agent.child.exitCode, null);
  } finally {
    await agent.stop();
    for (const { folder } of folders) fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('every upload is answered and stored under a name that shows what it is', { skip, timeout: 60000 }, async () => {
  const { id, agent } = await agentFor();
  try {
    const v = await RawViewer.join(cloud, id);
    assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
    await v.json('screen');
    const folder = path.join(home, 'Downloads', 'Talvora Remote');
    const cases = [
      // JSON.stringify writes the lone surrogate of a Windows file name as "\ud800".
      ['\ud800.txt', '\ufffd.txt'],
      ['\u202Egnp.exe', '_gnp.exe'],
      ['Fatura-2024.pdf' + '\u2003'.repeat(80) + '.exe', 'Fatura-2024.pdf' + '_'.repeat(80) + '.exe'],
      ['x\u00A0\u3164\u200B.txt', 'x___.txt'],
    ];
    for (const [name, stored] of cases) {
      const from = v.messages.length;
      v.send({ type: 'file', action: 'begin', name, size: 2 });
      const ready = await v.next((m) => m.json?.type === 'file' && ['ready', 'error'].includes(m.json.action), { from });
      assert.equal(ready.json.action, 'ready', JSON.stringify(name));
      v.sendBytes(KIND.FILE, Buffer.from('ok'));
      v.send({ type: 'file', action: 'end' });
      const done = await v.next((m) => m.json?.type === 'file' && m.json.action === 'done', { from });
      assert.equal(done.json.name, stored);
      assert.equal(fs.readFileSync(path.join(folder, stored), 'utf8'), 'ok');
    }
    await v.close();
  } finally {
    await agent.stop();
  }
});

// The agent's limits on showing chat: lines on the terminal and notifications, in any period.
const LINES = { per: 5, periodMs: 1000 };
const NOTICES = { per: 2, periodMs: 5000 };
const within = ({ per, periodMs }, ms) => per * (Math.floor(ms / periodMs) + 1) + 1;

// A notify-send of our own that notes its start, its arguments and its end, and takes a moment.
function notifyStub() {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-notify-'));
  fs.writeFileSync(path.join(bin, 'notify-send'), `#!/bin/sh
echo "start $$" >> "${bin}/log"
printf '%s\\0' "$@" > "${bin}/args.$$"
sleep 0.2
echo "end $$" >> "${bin}/log"
`, { mode: 0o755 });
  const events = () => (fs.existsSync(path.join(bin, 'log')) ? fs.readFileSync(path.join(bin, 'log'), 'utf8').trim().split('\n') : []);
  return {
    bin,
    events,
    texts: () => fs.readdirSync(bin).filter((f) => f.startsWith('args.')).map((f) => fs.readFileSync(path.join(bin, f), 'utf8').split('\0')[2]),
    async settled(pred, what) {
      for (let i = 0; i < 600; i++) {
        if (pred()) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`${what} did not come: ${events().slice(-6)}`);
    },
  };
}

test('a flood of chat reaches the person as a few lines and notifications that count the rest', { skip, timeout: 90000 }, async () => {
  const stub = notifyStub();
  const { id, agent } = await agentFor({ env: { PATH: `${stub.bin}:${process.env.PATH}` } });
  try {
    const v = await RawViewer.join(cloud, id);
    assert.equal((await v.prove(id, PASSWORD)).type, 'pake_ok');
    await v.json('screen');
    const from = agent.lines.length;
    const started = Date.now();
    const count = 3000;
    for (let i = 0; i < count; i++) v.send({ type: 'chat', text: `message ${i}` });
    const last = `message ${count - 1}`;
    await agent.waitLine((l) => l === `Technician: ${last}`, 30000, from);
    await stub.settled(() => stub.texts().some((t) => t === last || t.startsWith(last + '\n')), 'the notification of the last message');
    const ended = (list) => list.filter((e) => e.startsWith('end')).length * 2 === list.length;
    await stub.settled(() => ended(stub.events()), 'the notifiers\' end');
    const events = stub.events();
    const elapsed = Date.now() - started;

    // The terminal: a few lines, and the rest counted, so that every message is accounted for.
    const lines = agent.lines.slice(from);
    const shown = lines.filter((l) => l.startsWith('Technician: '));
    const counted = lines.map((l) => /^… (\d+) more messages? from the technician, not shown$/.exec(l)).filter(Boolean);
    assert.ok(counted.length > 0);
    assert.equal(shown.length + counted.reduce((n, m) => n + Number(m[1]), 0), count);
    assert.ok(shown.length <= within(LINES, elapsed), `${shown.length} lines in ${elapsed} ms`);

    // The desktop: a few notifications, one at a time, the last with the count of those not shown.
    const starts = events.filter((e) => e.startsWith('start')).length;
    let alive = 0;
    let most = 0;
    for (const e of events) most = Math.max(most, (alive += e.startsWith('start') ? 1 : -1));
    assert.equal(most, 1);
    assert.ok(starts <= within(NOTICES, elapsed), `${starts} notify-send in ${elapsed} ms`);
    const texts = stub.texts();
    assert.equal(texts.length, starts);
    assert.ok(texts.includes('message 0'));
    // Each shows the latest message and counts those before it that were not shown.
    const notified = texts.map((t) => /^message (\d+)(?:\n\(… (\d+) more messages?\))?$/.exec(t));
    assert.ok(notified.every(Boolean), JSON.stringify(texts));
    assert.equal(notified.reduce((n, m) => n + 1 + Number(m[2] ?? 0), 0), count);
    assert.ok(notified.some((m) => m[2]));
    // Each one ended was reaped: the agent has no child left. A notifier has logged its end a
    // moment before its shell exits, so the list is asked until it is empty; one not reaped
    // stays in it for good.
    const children = () => fs.readdirSync(`/proc/${agent.child.pid}/task`).flatMap((t) => {
      try {
        return fs.readFileSync(`/proc/${agent.child.pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
      } catch {
        return [];
      }
    });
    await stub.settled(() => children().length === 0, `the notifiers' exit (children ${children()})`).catch(() => {});
    assert.deepEqual(children(), []);
    await v.close();
  } finally {
    await agent.stop();
    fs.rmSync(stub.bin, { recursive: true, force: true });
  }
});
