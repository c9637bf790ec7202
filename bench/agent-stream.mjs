// Desktop agent benchmark on loopback, on a 1920 x 1080 Xvfb display: images shown per second
// in the session window and the agent's CPU time per image while the desktop changes all the
// time (the xprobe client animating a video-like pattern at 60 frames per second, the
// baseline: no agent can show more changes than the desktop makes) and while it stands
// still; and the time from a pointer move in the page (stamped by the page when its event
// fires) to the X event at the client (stamped by the client), against the X server's own
// delivery of a pointer move that the client makes itself (the baseline).
//
// Prints the load average first and the medians of several rounds. Goals: at least 30 images
// per second while changing; at most 1 per second and near-zero CPU while still; pointer to
// X event under 10 ms. A goal is only called met when the load average was below 1.
//
//   TALVORA_BUILD_DIR=build node bench/agent-stream.mjs [seconds per round] [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStack, connect, waitLive } from '../tests/js/lib/stack.mjs';
import { missing, startXvfb, startProbe, startAgent } from '../tests/js/lib/desktop.mjs';

const SECONDS = Number(process.argv[2]) || 4;
const ROUNDS = Math.max(3, Number(process.argv[3]) || 3);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
if (missing) {
  console.error('agent-stream: ' + missing);
  process.exit(1);
}

const load = os.loadavg()[0];
console.log(`load average at start: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);

// CPU seconds (user + system) used so far by process `pid`.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // clock ticks (USER_HZ = 100 on Linux)
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-agent-bench-'));
const x = await startXvfb({ width: 1920, height: 1080 });
const probe = await startProbe(x);
const stack = await startStack();
let agent;
try {
  const { computer } = await stack.cloud.control({
    cmd: 'addMachine', computer: { id: '975318642086', name: 'BENCH-X11', agent: false, org: stack.cloud.computer.org },
  });
  agent = await startAgent(x, { relay: stack.cloud.relay, ca: stack.cloud.ca, id: computer.id, token: computer.token, password: '86420975', home,
    args: ['--permission', 'approve', '--fps', '120'] });
  const win = await connect(stack, { id: computer.id, password: '86420975' });
  await win.setViewportSize({ width: 1280, height: 820 });
  await waitLive(win, 20000);
  await win.evaluate(() => {
    window.__loads = 0;
    document.getElementById('screen').addEventListener('load', () => window.__loads++);
  });

  // Images shown and agent CPU over one round.
  const round = async () => {
    const n0 = await win.evaluate(() => window.__loads);
    const c0 = cpuSeconds(agent.child.pid);
    const t0 = performance.now();
    await sleep(SECONDS * 1000);
    const n1 = await win.evaluate(() => window.__loads);
    const c1 = cpuSeconds(agent.child.pid);
    const secs = (performance.now() - t0) / 1000;
    const images = n1 - n0;
    return { perSecond: images / secs, cpuPercent: ((c1 - c0) / secs) * 100, cpuMsPerImage: images ? ((c1 - c0) * 1000) / images : 0 };
  };
  const rounds = async (label) => {
    const rs = [];
    for (let i = 0; i < ROUNDS; i++) rs.push(await round());
    const m = { perSecond: median(rs.map((r) => r.perSecond)), cpuPercent: median(rs.map((r) => r.cpuPercent)),
      cpuMsPerImage: median(rs.map((r) => r.cpuMsPerImage)) };
    console.log(`${label}: ${m.perSecond.toFixed(1)} images/s, agent CPU ${m.cpuPercent.toFixed(1)}% ` +
      `(${m.cpuMsPerImage.toFixed(1)} ms per image)  [rounds: ${rs.map((r) => r.perSecond.toFixed(1)).join(', ')}]`);
    return m;
  };

  await probe.animate(60);
  await sleep(1000);
  const changing = await rounds('changing desktop (60 changes/s baseline)');
  await probe.animate(0);
  await sleep(1500);
  const still = await rounds('still desktop');

  // Pointer to X event: the page stamps its mousemove, the client its MotionNotify.
  await win.evaluate(() => {
    window.__moves = [];
    document.getElementById('screen').addEventListener('mousemove', () => window.__moves.push(performance.timeOrigin + performance.now()), true);
  });
  const r = await win.evaluate(() => {
    const b = document.getElementById('screen').getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height };
  });
  const lat = [];
  const base = [];
  for (let i = 0; i < 30; i++) {
    const px = Math.round(r.left + 20 + (i % 10) * 30);
    const py = Math.round(r.top + 20 + Math.floor(i / 10) * 30 + (i % 2));
    const from = probe.mark();
    await win.mouse.move(px, py);
    const motion = await probe.waitEvent((e) => e.ev === 'motion', 5000, from);
    const stamped = await win.evaluate(() => window.__moves.at(-1));
    lat.push(motion.t - stamped);
    await sleep(40); // beyond the page's 22 ms move thinning
    const warpFrom = probe.mark();
    const warped = await probe.warp(100 + i, 100);
    const self = await probe.waitEvent((e) => e.ev === 'motion', 5000, warpFrom);
    base.push(self.t - warped.t);
  }
  const pointer = median(lat);
  console.log(`pointer move to X event: ${pointer.toFixed(2)} ms median (the X server's own delivery: ${median(base).toFixed(2)} ms)`);

  const quiet = load <= 1;
  const verdict = (ok) => (!quiet ? 'not judged (load average above 1)' : ok ? 'met' : 'NOT met');
  console.log(`goal >= 30 images/s changing: ${verdict(changing.perSecond >= 30)}`);
  console.log(`goal <= 1 image/s and near-zero CPU still: ${verdict(still.perSecond <= 1.05 && still.cpuPercent < 5)}`);
  console.log(`goal pointer to X event < 10 ms: ${verdict(pointer < 10)}`);
} finally {
  await stack.stop();
  await agent?.stop();
  await probe.stop();
  await x.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
