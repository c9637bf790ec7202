// Desktop agent benchmark on loopback, on a 1920 x 1080 Xvfb display: images shown per second
// in the session window and the agent's CPU time per image while the desktop changes all the
// time (the xprobe client animating a video-like pattern at 60 frames per second, the
// baseline: no agent can show more changes than the desktop makes) and while it stands
// still; and the time from a pointer move in the page (stamped by the page when its event
// fires) to the X event at the client (stamped by the client), against the X server's own
// delivery of a pointer move that the client makes itself (the baseline).
//
// First, through a viewer that speaks the protocol itself and acknowledges every frame at
// once: the agent's own CPU time per frame sent (utime + stime of the whole process, its
// encoder thread included, over the frames of a round) while the realistic office screen
// scrolls (60 redraws a second) and while someone types on it (a character cell every
// 100 ms), JPEG images beside VP9 video in the same run.
//
// Prints the load average first and the medians of several rounds. Goals: at least 30 images
// per second while changing; at most 1 per second and near-zero CPU while still; pointer to
// X event under 10 ms; at most 25 ms of agent CPU per video frame while scrolling at 1080p.
// A goal is only called met when the load average was below 1.
//
//   TALVORA_BUILD_DIR=build node bench/agent-stream.mjs [seconds per round] [rounds] [protocol]
// ("protocol": the protocol viewer's part alone, without the session window)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStack, connect, waitLive } from '../tests/js/lib/stack.mjs';
import { missing, startXvfb, startProbe, startAgent } from '../tests/js/lib/desktop.mjs';
import { RawViewer } from '../tests/js/lib/viewer.mjs';

const SECONDS = Number(process.argv[2]) || 4;
const ROUNDS = Math.max(3, Number(process.argv[3]) || 3);
const PROTOCOL_ONLY = process.argv[4] === 'protocol';
const VIDEO = 4; // the VIDEO channel kind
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

  // ---- the agent's CPU per frame, JPEG beside video ----
  const perFrame = {};
  let typing = null;
  const startTyping = async () => {
    await probe.scene(0);
    let i = 0;
    typing = setInterval(() => {
      const col = i++ % 150;
      probe.fill(200 + col * 9, 300 + 18 * (Math.floor(i / 150) % 10), 8, 14, '202020').catch(() => {});
    }, 100);
  };
  const stopTyping = () => {
    clearInterval(typing);
    typing = null;
  };
  for (const mode of ['jpeg', 'vp9']) {
    const v = await RawViewer.join(stack.cloud, computer.id);
    if ((await v.prove(computer.id, '86420975')).type !== 'pake_ok') throw new Error('the agent refused the viewer');
    await v.json('screen');
    let frames = 0;
    let seen = 0;
    // Every frame acknowledged as it comes, as a page that paints at once would.
    v.waiters.add(() => {
      for (; seen < v.messages.length; seen++) {
        const m = v.messages[seen];
        if (m.kind === 2) frames++;
        if (m.kind === VIDEO) {
          frames++;
          v.send({ type: 'ack', seq: m.data.readUInt32BE(1) });
        }
      }
      v.messages.length > 1000 && (v.messages.splice(0, seen), (seen = 0));
      return false;
    });
    if (mode !== 'jpeg') {
      v.send({ type: 'video', action: 'start', codecs: [mode] });
      const answer = await v.json('video');
      if (answer.codec !== mode) throw new Error(`the agent answered ${answer.codec} to ${mode}`);
    }
    for (const [activity, begin, end] of [
      ['scrolling', () => probe.scene(60), () => probe.scene(0)],
      ['typing', startTyping, stopTyping],
    ]) {
      await begin();
      await sleep(1000);
      const rs = [];
      for (let r = 0; r < ROUNDS; r++) {
        const f0 = frames;
        const c0 = cpuSeconds(agent.child.pid);
        const t0 = performance.now();
        await sleep(SECONDS * 1000);
        const n = frames - f0;
        const cpu = cpuSeconds(agent.child.pid) - c0;
        const secs = (performance.now() - t0) / 1000;
        rs.push({ fps: n / secs, ms: n ? (cpu * 1000) / n : 0 });
      }
      await end();
      const m = { fps: median(rs.map((r) => r.fps)), ms: median(rs.map((r) => r.ms)) };
      perFrame[`${mode} ${activity}`] = m;
      console.log(`${mode} while ${activity}: ${m.fps.toFixed(1)} frames/s, agent CPU ${m.ms.toFixed(1)} ms per frame ` +
        `[rounds: ${rs.map((r) => r.ms.toFixed(1)).join(', ')} ms]`);
    }
    await v.close();
  }
  console.log(`load average after the protocol viewer's part: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  const quietNow = load <= 1;
  const video = perFrame['vp9 scrolling'];
  console.log(`goal <= 25 ms agent CPU per video frame while scrolling: ${!quietNow ? 'not judged (load average above 1)' : video.ms <= 25 ? 'met' : 'NOT met'}`);
  if (!PROTOCOL_ONLY) await sessionWindow(computer);
} finally {
  await stack.stop();
  await agent?.stop();
  await probe.stop();
  await x.stop();
  fs.rmSync(home, { recursive: true, force: true });
}

// ---- the session window: images shown, and pointer to X event ----
async function sessionWindow(computer) {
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
}
