// What a viewer's flood costs the person at the desktop agent, on loopback with Xvfb and the
// development cloud's relay; the viewer speaks the protocol itself (tests/js/lib/viewer.mjs).
//
// - chat: 3000 chat messages sent at once; a notify-send of our own on PATH notes its start
//   and end and sleeps 0.2 s. Reported: notify-send processes started, the most alive at once,
//   terminal lines the agent printed for them, and the time until the last one is shown.
// - clipboard: a 20 MiB clipboard text set by the viewer, read by an X program (xclip -o):
//   the bytes it gets (the whole text, or none) and the time from sending to reading it.
//
// Prints the load average first and the medians of several rounds.
//
//   TALVORA_BUILD_DIR=build node bench/agent-person.mjs [rounds]
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { missing, startXvfb, startAgent } from '../tests/js/lib/desktop.mjs';
import { RawViewer } from '../tests/js/lib/viewer.mjs';

const ROUNDS = Math.max(3, Number(process.argv[2]) || 5);
const MESSAGES = 3000;
const CLIPBOARD_BYTES = 20 << 20;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
if (missing) {
  console.error('agent-person: ' + missing);
  process.exit(1);
}
console.log(`load average at start: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);

const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-notify-'));
const logFile = path.join(bin, 'log');
fs.writeFileSync(path.join(bin, 'notify-send'), `#!/bin/sh
echo "start $$" >> "${logFile}"
sleep 0.2
echo "end $$" >> "${logFile}"
`, { mode: 0o755 });
const events = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').trim().split('\n').filter(Boolean) : []);

function readClipboard(x) {
  return new Promise((resolve) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: x.env, timeout: 60000, encoding: 'buffer', maxBuffer: 64 << 20 },
      (err, out) => resolve(err ? Buffer.alloc(0) : out));
  });
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-home-'));
const x = await startXvfb({ width: 800, height: 600 });
const cloud = await startDevcloud();
let agent;
try {
  const { computer } = await cloud.control({
    cmd: 'addMachine', computer: { id: '975318642087', name: 'BENCH-PESSOA', agent: false, org: cloud.computer.org },
  });
  agent = await startAgent({ ...x, env: { ...x.env, PATH: `${bin}:${process.env.PATH}` } }, { relay: cloud.relay, ca: cloud.ca, id: computer.id,
    token: computer.token, password: '86420976', home, args: ['--permission', 'approve'] });
  const v = await RawViewer.join(cloud, computer.id);
  if ((await v.prove(computer.id, '86420976')).type !== 'pake_ok') throw new Error('the proof failed');
  await v.json('screen');

  const chat = [];
  for (let r = 0; r < ROUNDS; r++) {
    fs.rmSync(logFile, { force: true });
    const from = agent.lines.length;
    const started = Date.now();
    for (let i = 0; i < MESSAGES; i++) v.send({ type: 'chat', text: `round ${r} message ${i}` });
    const last = `Technician: round ${r} message ${MESSAGES - 1}`;
    await agent.waitLine((l) => l === last, 120000, from);
    const shownAfter = Date.now() - started;
    // Settled: every notify-send has ended and none has started for longer than the agent
    // holds back a coalesced one.
    let seen = -1;
    let quietSince = Date.now();
    for (;;) {
      const e = events();
      if (e.length !== seen) {
        seen = e.length;
        quietSince = Date.now();
      }
      const starts = e.filter((l) => l.startsWith('start')).length;
      if (starts * 2 === e.length && Date.now() - quietSince > 6000) break;
      await sleep(100);
    }
    const e = events();
    let alive = 0;
    let most = 0;
    for (const l of e) most = Math.max(most, (alive += l.startsWith('start') ? 1 : -1));
    const lines = agent.lines.slice(from).length;
    chat.push({ starts: e.length / 2, most, lines, shownAfter });
    console.log(`chat round ${r + 1}: ${e.length / 2} notify-send started, at most ${most} alive at once, ` +
      `${lines} terminal lines, last shown after ${shownAfter} ms`);
  }

  const clip = [];
  const block = 'Linha de texto, olá € 😀 '.repeat(1000);
  for (let r = 0; r < ROUNDS; r++) {
    const text = Array.from({ length: Math.ceil(CLIPBOARD_BYTES / Buffer.byteLength(block)) }, (_, i) => `${r} ${block}${i}\n`).join('');
    const want = Buffer.from(text, 'utf8');
    v.send({ type: 'clipboard', text: `short ${r}` });
    while ((await readClipboard(x)).toString() !== `short ${r}`) await sleep(50);
    const started = Date.now();
    v.send({ type: 'clipboard', text });
    // Read until the short text is gone: then the agent serves the large one (whole or not).
    let got;
    do {
      got = await readClipboard(x);
    } while (got.toString() === `short ${r}` && Date.now() - started < 60000);
    const ms = Date.now() - started;
    clip.push({ bytes: got.length, whole: got.equals(want), ms });
    console.log(`clipboard round ${r + 1}: ${want.length} bytes sent, xclip -o got ${got.length} ` +
      `(${got.equals(want) ? 'whole' : 'not the text'}) after ${ms} ms`);
  }
  await v.close();

  console.log(`load average at end: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  console.log(`median of ${ROUNDS} rounds, ${MESSAGES} chat messages: ${median(chat.map((c) => c.starts))} notify-send started, ` +
    `${median(chat.map((c) => c.most))} at most alive at once, ${median(chat.map((c) => c.lines))} terminal lines, ` +
    `last shown after ${median(chat.map((c) => c.shownAfter))} ms`);
  console.log(`median of ${ROUNDS} rounds, ${CLIPBOARD_BYTES} byte clipboard text: xclip -o got ${median(clip.map((c) => c.bytes))} bytes ` +
    `(${clip.filter((c) => c.whole).length} of ${ROUNDS} whole) after ${median(clip.map((c) => c.ms))} ms`);
} finally {
  await agent?.stop();
  await cloud.stop();
  await x.stop();
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(bin, { recursive: true, force: true });
}
