// The session window on loopback: painted frames per second of a realistic 1920 x 1080 office
// screen streamed through the development cloud's relay, and the CPU each painted frame costs,
// for the JPEG baseline (the computer set to codec "jpeg": whole images at a quality adapted to
// the line, one in flight) beside video (the computer offering it, the page asking for it), in
// the same run, as medians of rounds; then the time from a pointer event in the page to the
// input logged by the simulated computer.
//
// The computer is the development cloud's simulated computer, or with --agent the desktop agent
// under Xvfb with the xprobe client drawing the same scene. Two kinds of change: the scene
// moving (the document scrolls, a dialog travels over it) and typing (characters through the
// page's keyboard, 30 a second, the scene otherwise still). Painted means painted: a frame
// counts when a frame of the page's rendering finds it on the screen (bench/lib/screen-watch).
// Chromium runs at its display rate (60 Hz), as a technician's browser does; with --no-vsync
// without a frame-rate cap (then a shown video element keeps the compositor drawing without
// end, which costs video CPU that no display would). The computers' own cap is --fps for both.
//
// CPU per painted frame: Chromium's processes (renderer, GPU process, browser, network) and the
// computer's process (the agent's, or the development cloud's, which also runs the relay); for
// the last round split by thread. For JPEG, the page's display ceiling for the same images
// (loaded and painted one after the other with no network) says whether the page held it back.
//
// Goals: video at least 1.5 x JPEG's painted frames per second while scrolling, Chromium's CPU
// per painted frame at most 0.8 x JPEG's; with --agent the agent's CPU per frame while scrolling
// at most 25 ms; pointer event to the computer's log under 5 ms.
//
//   TALVORA_BUILD_DIR=build node bench/session-stream.mjs [seconds] [rounds]
//       [--agent] [--seconds S] [--rounds N] [--fps N] [--type-rate N] [--no-vsync] [--json FILE]
import fs from 'node:fs';
import { threadSnapshot, threadSpent } from './lib/cpu.mjs';
import { displayCeiling } from './lib/screen-watch.mjs';
import {
  GOALS, AGENT_CPU_GOAL, MODES, options, loadNow, verdict, median, medians, fmt, ratio, sleep,
  startComputers, openSession, shownCodec, waitVideo, typing, typingChangesScreen, streamRound,
} from './lib/stream-bench.mjs';

// The old positional form (seconds, rounds) still works.
const opt = options({ agent: false, seconds: 4, rounds: 3, fps: 120, typeRate: 30, noVsync: false, json: '' });
if (Number(opt._[0])) opt.seconds = Number(opt._[0]);
if (Number(opt._[1])) opt.rounds = Number(opt._[1]);
const ROUNDS = Math.max(3, opt.rounds);
const g = GOALS.loopback;

const loadStart = loadNow();
console.log(`load average at start: ${loadStart.text}`);
if (!loadStart.quiet) console.log('the machine is loaded (load average above 1): the figures below are not results');
console.log(
  `computer: ${opt.agent ? 'desktop agent under Xvfb (xprobe scene)' : "development cloud's simulated computer"}, ` +
    `1920x1080 realistic screen on loopback, at most ${opt.fps} frames/s; Chromium ${opt.noVsync ? 'without a frame-rate cap' : 'at its display rate'}; ` +
    `${ROUNDS} rounds of ${opt.seconds} s`,
);

const computers = await startComputers({ agent: opt.agent, fps: opt.fps });
const THREAD_KINDS = ['chromium renderer', 'chromium gpu-process', opt.agent ? 'agent' : 'devcloud'];
const threadsNow = () => THREAD_KINDS.map((k) => threadSnapshot(k));
const threadsSince = (before, per) =>
  THREAD_KINDS.flatMap((k, i) =>
    threadSpent(before[i], threadSnapshot(k)).map((r) => ({ ...r, name: `${k.replace('chromium ', '')} ${r.name}`, user: r.user / per, sys: r.sys / per })),
  );

const out = {};
let pointer = null;
try {
  for (const mode of MODES) {
    const computer = await computers.computerFor(mode);
    const s = await openSession(computers, computer, 'loopback', { chromiumArgs: opt.noVsync ? ['--disable-frame-rate-limit', '--disable-gpu-vsync'] : [] });
    const { win } = s;
    const r = { scroll: [], type: [], ceiling: [] };
    try {
      r.codec = mode === 'video' ? await waitVideo(win) : await shownCodec(win);
      await computer.change(false);
      await sleep(1000);
      r.typingShows = await typingChangesScreen(win, 1500, opt.typeRate);
      for (let i = 0; i < ROUNDS; i++) {
        await computer.change(true);
        await sleep(800);
        const t0 = threadsNow();
        const sc = await streamRound({ win, link: null, computer, seconds: opt.seconds });
        sc.threads = threadsSince(t0, Math.max(1, sc.frames));
        r.scroll.push(sc);
        await computer.change(false);
        if (mode === 'jpeg') r.ceiling.push(await displayCeiling(win, 1500));
        await typing(win, true, opt.typeRate);
        await sleep(800);
        r.type.push(await streamRound({ win, link: null, computer, seconds: opt.seconds }));
        await typing(win, false);
        process.stderr.write(`${mode} round ${i + 1}/${ROUNDS}: ${sc.perSecond.toFixed(1)} frames/s painted while scrolling\n`);
      }
      r.codecEnd = await shownCodec(win);

      // Pointer latency, once (the input path is the same for both modes): a move dispatched
      // in the page until the simulated computer has logged it, net of the probe's own
      // bookkeeping (one page call and one control call finding nothing).
      if (mode === 'jpeg' && !opt.agent) pointer = await pointerLatency(computers.cloud, computer, win);
    } finally {
      await s.close();
      await computer.stop();
    }
    out[mode] = r;
  }
} finally {
  await computers.stop();
}

const loadEnd = loadNow();
const quiet = loadStart.quiet && loadEnd.quiet;
const j = out.jpeg;
const v = out.video;
const js = medians(j.scroll);
const vs = medians(v.scroll);
const jt = medians(j.type);
const vt = medians(v.type);
const videoShown = v.codec !== 'jpeg';
const judge = (ok) => (videoShown ? verdict(quiet, ok) : 'not measured: the page did not show video');
console.log(`load average at end: ${loadEnd.text}${quiet ? '' : ': not a result'}`);
console.log(`video: the page showed ${v.codec}${v.codecEnd !== v.codec ? `, then ${v.codecEnd}` : ''}; the baseline showed ${j.codec}`);
if (j.codec !== 'jpeg') console.log('  (the baseline computer offered video although set to codec "jpeg": the JPEG column is not JPEG)');
const col = (a, b, r, goal) => `${String(a).padEnd(14)} ${String(b).padEnd(14)} ${String(r).padEnd(9)} ${goal || ''}`;
const row = (label, a, b, d, goal) => console.log(`${label.padEnd(44)} ${col(fmt(a, d), fmt(b, d), fmt(ratio(b, a), 2), goal)}`);
console.log(`${''.padEnd(44)} ${col('JPEG', 'video', 'video/JPEG', 'goal')}`);
const psRatio = ratio(vs.perSecond, js.perSecond);
row('painted frames/s, scrolling', js.perSecond, vs.perSecond, 1, `>= ${g.perSecondRatio} x JPEG's: ${judge(psRatio !== null && psRatio >= g.perSecondRatio)}`);
if (!opt.agent) row('  frames/s sent by the computer, scrolling', js.sentPerSecond, vs.sentPerSecond, 1);
row(`painted frames/s, typing ${opt.typeRate} keys/s`, jt.perSecond, vt.perSecond, 1);
if (j.typingShows === false || v.typingShows === false)
  console.log('  (typing changed nothing on the shown screen: the scene draws no typed text, so the typing figures count repeats)');
const cpuRatio = ratio(vs.chromiumMs, js.chromiumMs);
row('Chromium CPU ms per painted frame, scrolling', js.chromiumMs, vs.chromiumMs, 1, `<= ${g.cpuRatio} x JPEG's: ${judge(cpuRatio !== null && cpuRatio <= g.cpuRatio)}`);
row('  of it the renderer', js.rendererMs, vs.rendererMs, 1);
row('  of it the GPU process', js.gpuMs, vs.gpuMs, 1);
row('Chromium CPU ms per painted frame, typing', jt.chromiumMs, vt.chromiumMs, 1);
const who = opt.agent ? 'agent' : 'development cloud';
row(`${who} CPU ms per frame, scrolling`, js.computerMs, vs.computerMs, 1,
  opt.agent ? `<= ${AGENT_CPU_GOAL}: ${judge(vs.computerMs !== null && vs.computerMs <= AGENT_CPU_GOAL)}` : '');
row(`${who} CPU ms per frame, typing`, jt.computerMs, vt.computerMs, 1);
row('KB per frame, scrolling', js.bytes && js.bytes / 1024, vs.bytes && vs.bytes / 1024, 1);
row('KB per frame, typing', jt.bytes && jt.bytes / 1024, vt.bytes && vt.bytes / 1024, 1);
row('Mbit/s of frames, scrolling', js.bytesPerSecond && (js.bytesPerSecond * 8) / 1e6, vs.bytesPerSecond && (vs.bytesPerSecond * 8) / 1e6, 1);
row('JPEG quality, scrolling', js.q, null, 0);
const ceiling = median(j.ceiling);
console.log(`JPEG's display ceiling (the same images loaded and painted one by one): ${fmt(ceiling, 1)}/s, ` +
  `JPEG painted ${fmt(ratio(js.perSecond, ceiling), 2)} of it`);
if (!(psRatio >= g.perSecondRatio) || !(cpuRatio <= g.cpuRatio))
  for (const [label, m] of [['JPEG', js], ['video', vs]])
    console.log(`  where a frame's time goes, ${label}: measured ${fmt(m.perSecond && 1000 / m.perSecond, 1)} ms per frame; ` +
      `the computer's CPU ${fmt(m.computerMs, 1)} ms; Chromium's ${fmt(m.chromiumMs, 1)} ms (renderer ${fmt(m.rendererMs, 1)}, GPU process ${fmt(m.gpuMs, 1)})`);

// Where the CPU of one painted frame goes, by thread, in the last round while scrolling: user
// and system time (system time is mostly the faulting-in of new memory).
const lastJ = j.scroll[j.scroll.length - 1].threads;
const lastV = v.scroll[v.scroll.length - 1].threads;
const cell = (t) => (t ? `${(t.user + t.sys).toFixed(1)} (sys ${t.sys.toFixed(1)})` : '-');
const byName = (list) => new Map(list.map((t) => [t.name, t]));
const tj = byName(lastJ);
const tv = byName(lastV);
const names = [...new Set([...lastJ, ...lastV].sort((a, b) => b.user + b.sys - (a.user + a.sys)).map((t) => t.name))];
console.log('CPU ms per painted frame by thread, last scrolling round (JPEG | video):');
for (const n of names.slice(0, 16)) console.log(`  ${n.padEnd(40)} ${cell(tj.get(n)).padEnd(18)} | ${cell(tv.get(n))}`);
if (pointer)
  console.log(
    `pointer event to the computer's log, median ${pointer.median.toFixed(2)} ms; probe bookkeeping ${pointer.probe.toFixed(2)} ms; ` +
      `net ${pointer.net.toFixed(2)} ms  [goal < 5 ms: ${verdict(quiet, pointer.net < 5)}]`,
  );
if (opt.json) {
  const strip = (r) => ({ ...r, scroll: r.scroll.map(({ cpu, ...x }) => x), type: r.type.map(({ cpu, ...x }) => x) });
  fs.writeFileSync(opt.json, JSON.stringify({ loadStart: loadStart.values, loadEnd: loadEnd.values, agent: opt.agent, jpeg: strip(j), video: strip(v), pointer }, null, 1));
}

async function pointerLatency(cloud, computer, win) {
  const rect = await win.evaluate(() => {
    const r = window.__sample.shown().getBoundingClientRect();
    return { left: r.left, top: r.top };
  });
  let since = (await cloud.control({ cmd: 'received', machine: computer.id })).next;
  const lat = [];
  const probe = [];
  for (let i = 0; i < 60; i++) {
    const start = performance.now();
    await win.evaluate(
      (x, y) => window.__sample.shown().dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true })),
      rect.left + 10 + (i % 50) * 5,
      rect.top + 20,
    );
    for (;;) {
      const r = await cloud.control({ cmd: 'received', machine: computer.id, since });
      if (r.items.some((it) => it.msg?.action === 'move')) {
        since = r.next;
        break;
      }
    }
    lat.push(performance.now() - start);
    const p0 = performance.now();
    await win.evaluate(() => 0);
    await cloud.control({ cmd: 'received', machine: computer.id, since });
    probe.push(performance.now() - p0);
    await sleep(30); // beyond the move interval
  }
  return { median: median(lat), probe: median(probe), net: median(lat) - median(probe) };
}
