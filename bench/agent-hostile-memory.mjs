// The desktop agent's memory against a viewer that reads nothing, on a 1920 x 1080 Xvfb
// display with the development cloud's relay on loopback: the agent's resident memory
// (VmRSS of the talvora-agent process) while the viewer
//   - sends 1 600 listing requests for a folder of 5 000 files, and
//   - acknowledges images for 30 s (one ack every 40 ms, the screen changing all the time),
// never reading a byte of what comes back (its socket is paused). Each round starts a fresh
// agent; the figure is the highest VmRSS seen, sampled every 50 ms, until it has not grown
// for 5 s after the last request (at most 120 s).
//
// Prints the load average first and the medians of the rounds.
//
//   TALVORA_BUILD_DIR=build node bench/agent-hostile-memory.mjs [rounds] [ack seconds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { missing, startXvfb, startProbe, startAgent, AGENT_EXE } from '../tests/js/lib/desktop.mjs';
import { RawViewer } from '../tests/js/lib/viewer.mjs';

const ROUNDS = Math.max(1, Number(process.argv[2]) || 3);
const ACK_SECONDS = Number(process.argv[3]) || 30;
const LISTINGS = 1600;
const FILES = 5000;
const PASSWORD = '71530864';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
if (missing) {
  console.error('agent-hostile-memory: ' + missing);
  process.exit(1);
}

const loads = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');
console.log(`agent: ${AGENT_EXE}`);
console.log(`load average at start: ${loads()} (${os.cpus().length} cores)`);

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-hostile-'));
const folder = path.join(home, 'Arquivos');
fs.mkdirSync(folder);
for (let i = 0; i < FILES; i++)
  fs.writeFileSync(path.join(folder, `documento-digitalizado-da-contabilidade-2024-numero-${String(i).padStart(5, '0')}.pdf`), '');

const x = await startXvfb({ width: 1920, height: 1080 });
const probe = await startProbe(x);
const cloud = await startDevcloud();
let nextId = 864209753100;

// One round: a fresh agent, a viewer that proves the password, sees the screen and then
// stops reading; `load(v)` sends what the viewer sends. Gives the agent's VmRSS in MiB at
// the start and at most, and whether the agent was still running at the end.
async function round(load) {
  const id = String(nextId++);
  const { computer } = await cloud.control({ cmd: 'addMachine', computer: { id, name: 'HOSTIL', agent: false, org: cloud.computer.org } });
  const agent = await startAgent(x, { relay: cloud.relay, ca: cloud.ca, id, token: computer.token, password: PASSWORD, home,
    args: ['--permission', 'approve'] });
  const pid = agent.child.pid;
  let v;
  try {
    v = await RawViewer.join(cloud, id);
    if ((await v.prove(id, PASSWORD)).type !== 'pake_ok') throw new Error('the proof failed');
    await v.json('screen');
    await v.next((m) => m.kind === 2);
    v.autoAck = false;
    await sleep(500);
    const start = rssMiB(pid);
    v.ws.pause(); // from here on nothing is read
    let peak = start, grewAt = Date.now(), loading = true;
    const sampler = setInterval(() => {
      const now = rssMiB(pid);
      if (now > peak + 0.5) grewAt = Date.now();
      peak = Math.max(peak, now);
    }, 50);
    const began = Date.now();
    await load(v);
    grewAt = Math.max(grewAt, Date.now());
    loading = false;
    while (!loading && Date.now() - grewAt < 5000 && Date.now() - began < 120000) await sleep(100);
    clearInterval(sampler);
    peak = Math.max(peak, rssMiB(pid));
    return { start, peak, alive: agent.child.exitCode === null };
  } finally {
    v?.ws.terminate();
    await agent.stop();
  }
}

const listings = (v) => {
  for (let i = 0; i < LISTINGS; i++) v.send({ type: 'fs', action: 'list', text: folder });
};
const acks = async (v) => {
  await probe.animate(60);
  const until = Date.now() + ACK_SECONDS * 1000;
  while (Date.now() < until) {
    v.send({ type: 'ack' });
    await sleep(40);
  }
  await probe.animate(0);
};

try {
  for (const [label, load] of [[`${LISTINGS} listings of ${FILES} files`, listings], [`acks for ${ACK_SECONDS} s`, acks]]) {
    const rs = [];
    for (let i = 0; i < ROUNDS; i++) rs.push(await round(load));
    console.log(`${label}: agent VmRSS ${median(rs.map((r) => r.start)).toFixed(0)} -> ${median(rs.map((r) => r.peak)).toFixed(0)} MiB median ` +
      `[peaks: ${rs.map((r) => r.peak.toFixed(0)).join(', ')}; agent alive after: ${rs.map((r) => r.alive).join(', ')}] load ${loads()}`);
  }
} finally {
  await cloud.stop();
  await probe.stop();
  await x.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(`load average at end: ${loads()}`);
