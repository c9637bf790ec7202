// The remote screen over lines: the session window reaches the relay through the line
// emulator (bench/lib/link.mjs: lan, broadband, mobile) or straight over loopback, and shows a
// realistic 1920 x 1080 office screen (a document of 12 px text scrolling beside a photograph,
// a dialog moving over them) from the development cloud's simulated computer, or with --agent
// from the desktop agent under Xvfb (the xprobe client drawing the same screen).
//
// For each line, in the same run and as medians of rounds, the JPEG baseline (the computer set
// to codec "jpeg": whole images, their quality adapted to the line) beside video (the computer
// offering it, the page asking for it):
//   - painted frames per second while the scene moves (the document scrolling, the dialog
//     travelling) and while the page types into the remote screen;
//   - click to photon: from the pointer press in the page to the first painted frame that
//     shows the marker the desktop draws where it was clicked;
//   - the time until a still screen is sharp, judged from the painted pixels alike for both: the
//     text area of the document, sampled from the element that shows the screen, is sharp once
//     it stays within 1 level (mean absolute difference over R, G and B) of the picture the
//     computer settles on; the settled picture's detail (mean luma step over the document's
//     view) is printed against JPEG's: a still screen that settles below 0.9 x JPEG's detail
//     is not sharp, however soon it settles;
//   - bytes per frame and the line's use (bytes a second from the computer over the line's rate);
//   - the computer's CPU per painted frame (the agent's process, or the development cloud's,
//     which also runs the relay) and Chromium's (all its processes);
//   - file upload and download throughput against the line.
// Where a goal is missed: the line's floor for a frame (round trip plus the transfer of the
// median frame), the computer's CPU per frame (mostly its encode) and Chromium's, against the
// measured time per frame.
//
//   TALVORA_BUILD_DIR=build node bench/links-stream.mjs [--agent] [--profiles loopback,broadband,mobile]
//       [--seconds S] [--rounds N] [--clicks N] [--fps N] [--type-rate N] [--no-files] [--json FILE]
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startHost } from '../tests/js/lib/host.mjs';
import { startAgent } from '../tests/js/lib/desktop.mjs';
import { launchBare, bareSession } from './lib/bare-chromium.mjs';
import { chooseFile, timeUpload, timeDownload } from './lib/transfers.mjs';
import { startLink, checkLink, PROFILES } from './lib/link.mjs';
import { clickToPhoton } from './lib/screen-watch.mjs';
import {
  GOALS, AGENT_CPU_GOAL, MODES, SHARP_DIFF, lineOf, options, loadNow, verdict, median, medians, fmt, ratio, sleep,
  startComputers, openSession, shownCodec, waitVideo, typing, typingChangesScreen, streamRound, stillSharp,
} from './lib/stream-bench.mjs';

const opt = options({
  agent: false, profiles: 'loopback,broadband,mobile', seconds: 3, rounds: 3, clicks: 7, fps: 60, typeRate: 30, noFiles: false, json: '',
});
const ROUNDS = Math.max(3, opt.rounds);
const CLICKS = Math.max(3, opt.clicks);
const PROFILE_NAMES = opt.profiles.split(',').filter(Boolean);
for (const name of PROFILE_NAMES) if (name !== 'loopback' && !PROFILES[name]) throw new Error(`unknown line ${name}`);

const loadStart = loadNow();
console.log(`load average at start: ${loadStart.text}`);
if (!loadStart.quiet) console.log('the machine is loaded (load average above 1): the figures below are not results');
console.log(
  `computer: ${opt.agent ? 'desktop agent under Xvfb (xprobe scene)' : "development cloud's simulated computer"}, ` +
    `1920x1080 realistic screen, at most ${opt.fps} frames/s; JPEG baseline: codec "jpeg", adaptive quality; ` +
    `${ROUNDS} rounds of ${opt.seconds} s, ${CLICKS} clicks`,
);

for (const name of PROFILE_NAMES) {
  if (name === 'loopback') continue;
  const c = await checkLink(name);
  console.log(`${c.text}: ${c.ok ? 'within 10 %' : 'NOT within 10 % of the profile'}`);
}

const computers = await startComputers({ agent: opt.agent, fps: opt.fps });
const results = [];
try {
  // One mode on one line: a computer of its own, a session window, then the rounds.
  const measure = async (profile, mode) => {
    const computer = await computers.computerFor(mode);
    const s = await openSession(computers, computer, profile);
    const { win, browser, link } = s;
    const r = { mode, scroll: [], type: [], sharp: [], clicks: [] };
    try {
      r.codec = mode === 'video' ? await waitVideo(win) : await shownCodec(win);
      await computer.change(false);
      await sleep(1000);

      // The scene moving: the document scrolls, the dialog travels.
      await computer.change(true);
      await sleep(1500);
      for (let i = 0; i < ROUNDS; i++) r.scroll.push(await streamRound({ win, link, computer, seconds: opt.seconds }));
      await computer.change(false);
      await sleep(1500);

      // Typing: characters through the page's keyboard, the scene otherwise still.
      r.typingShows = await typingChangesScreen(win, 1500, opt.typeRate);
      await typing(win, true, opt.typeRate);
      await sleep(1000);
      for (let i = 0; i < ROUNDS; i++) r.type.push(await streamRound({ win, link, computer, seconds: opt.seconds }));
      await typing(win, false);

      // A still screen becoming sharp after the scene stops.
      const g = GOALS[profile];
      for (let i = 0; i < ROUNDS; i++) {
        await computer.change(true);
        await sleep(1200);
        r.sharp.push(await stillSharp(win, () => computer.change(false), { timeoutMs: Math.max(5000, 4 * g.sharp) }));
      }

      // Click to photon on a still screen, at varied times after the last change.
      await sleep(1000);
      for (let i = 0; i < CLICKS; i++) {
        const rx = 120 + ((i * 97) % 8) * 100;
        const ry = 160 + ((i * 53) % 7) * 110;
        r.clicks.push(await clickToPhoton(browser, win, rx, ry));
        await sleep(300 + ((i * 421) % 1400));
      }
      r.codecEnd = await shownCodec(win);
    } finally {
      await s.close();
      await computer.stop();
    }
    return r;
  };

  // Upload and download through the line against its rate, with the simulated computer's
  // files or the desktop agent's (a home folder of its own; uploads land in its uploads folder).
  let fileMachines = 0;
  const files = async (profileName) => {
    const { cloud, sandbox, tmp, x } = computers;
    const p = PROFILES[profileName];
    const link = await startLink({ target: { host: '127.0.0.1', port: new URL(cloud.relay).port }, profile: profileName });
    const host = await startHost({ args: ['-relay', `ws://127.0.0.1:${link.port}${new URL(cloud.relay).pathname}`] });
    const id = String(246813579500 + ++fileMachines);
    // About four seconds of the line each way (at most 64 MiB).
    const size = (mbit) => Math.min(64 << 20, Math.round((mbit * 1e6 * 4) / 8));
    const up = path.join(tmp, `up-${profileName}.bin`);
    fs.writeFileSync(up, crypto.randomBytes(size(p.upMbit)));
    let agent = null;
    let remote;
    let password;
    let stored;
    if (opt.agent) {
      const { computer } = await cloud.control({ cmd: 'addMachine', computer: { id, name: 'FILES-X11', agent: false, org: cloud.computer.org } });
      const home = fs.mkdtempSync(path.join(tmp, 'home-'));
      fs.mkdirSync(path.join(home, 'Documents'));
      remote = path.join(home, 'Documents', 'baixar.bin');
      fs.writeFileSync(remote, crypto.randomBytes(size(p.downMbit)));
      password = '86420975';
      agent = await startAgent(x, { relay: cloud.relay, id: computer.id, token: computer.token, password, home, args: ['--permission', 'approve'] });
      stored = path.join(home, 'Downloads', 'Talvora Remote', path.basename(up));
    } else {
      await cloud.control({ cmd: 'addMachine', computer: { id, name: 'FILES', org: cloud.computer.org } });
      const docs = path.join(sandbox, id, 'C', 'Users', 'Demo', 'Documents');
      remote = 'C:\\Users\\Demo\\Documents\\baixar.bin';
      fs.writeFileSync(path.join(docs, 'baixar.bin'), crypto.randomBytes(size(p.downMbit)));
    }
    const downloads = path.join(tmp, `downloads-${profileName}`);
    fs.mkdirSync(downloads);
    const browser = await launchBare({ downloads });
    try {
      const { win } = await bareSession(cloud, host, browser, { id, password });
      await chooseFile(win, up);
      const upMs = await timeUpload(win);
      if (stored && fs.statSync(stored).size !== size(p.upMbit)) throw new Error('the agent stored a different size');
      const downMs = await timeDownload(win, remote);
      return {
        up: (size(p.upMbit) * 8) / 1e6 / (upMs / 1000),
        down: (size(p.downMbit) * 8) / 1e6 / (downMs / 1000),
      };
    } finally {
      await browser.close();
      await agent?.stop();
      await host.stop();
      await link.stop();
    }
  };

  // The figures of a mode: medians over its rounds.
  const summary = (r) => ({
    codec: r.codec,
    codecEnd: r.codecEnd,
    typingShows: r.typingShows,
    scroll: medians(r.scroll),
    type: medians(r.type),
    click: median(r.clicks),
    clickMissed: r.clicks.filter((c) => c === null).length,
    sharp: median(r.sharp.map((s) => s.ms)),
    sharpMissed: r.sharp.filter((s) => s.ms === null).length,
    detail: median(r.sharp.map((s) => s.detail)),
  });

  for (const name of PROFILE_NAMES) {
    const line = lineOf(name);
    const g = GOALS[name];
    const raw = {};
    for (const mode of MODES) raw[mode] = await measure(name, mode);
    const f = name === 'loopback' || opt.noFiles ? null : await files(name).catch((e) => ({ error: e.message }));
    const j = summary(raw.jpeg);
    const v = summary(raw.video);
    const loadEnd = loadNow();
    const quiet = loadStart.quiet && loadEnd.quiet;
    const videoShown = v.codec !== 'jpeg';
    const judge = (ok) => (videoShown ? verdict(quiet, ok) : 'not measured: the page did not show video');
    results.push({ line: name, profile: line, jpeg: j, video: v, files: f, raw, loadEnd: loadEnd.values });

    console.log(
      `\n== ${name}: ` +
        (name === 'loopback' ? 'no emulated line' : `round trip ${line.rttMs} ms, ${line.downMbit} Mbit/s from the computer, ${line.upMbit} Mbit/s to it`) +
        ` (load average now ${loadEnd.text}) ==`,
    );
    console.log(`video: the page showed ${v.codec}${v.codecEnd !== v.codec ? `, then ${v.codecEnd}` : ''}; the baseline showed ${j.codec}`);
    if (j.codec !== 'jpeg') console.log('  (the baseline computer offered video although set to codec "jpeg": the JPEG column is not JPEG)');
    const col = (a, b, r, goal) => `${String(a).padEnd(14)} ${String(b).padEnd(14)} ${String(r).padEnd(9)} ${goal || ''}`;
    const row = (label, a, b, d, goal, unit = '') =>
      console.log(`${label.padEnd(44)} ${col(fmt(a, d, unit), fmt(b, d, unit), fmt(ratio(b, a), 2), goal)}`);
    console.log(`${''.padEnd(44)} ${col('JPEG', 'video', 'video/JPEG', 'goal')}`);
    const ps = v.scroll.perSecond;
    const psGoal = g.perSecondRatio
      ? `>= ${g.perSecondRatio} x JPEG's: ${judge(ratio(ps, j.scroll.perSecond) !== null && ratio(ps, j.scroll.perSecond) >= g.perSecondRatio)}`
      : `>= ${g.perSecond}: ${judge(ps !== null && ps >= g.perSecond)}`;
    row('painted frames/s, scrolling', j.scroll.perSecond, ps, 1, psGoal);
    if (!opt.agent) row('  frames/s sent by the computer, scrolling', j.scroll.sentPerSecond, v.scroll.sentPerSecond, 1);
    row(`painted frames/s, typing ${opt.typeRate} keys/s`, j.type.perSecond, v.type.perSecond, 1);
    if (j.typingShows === false || v.typingShows === false)
      console.log('  (typing changed nothing on the shown screen: the scene draws no typed text, so the typing figures count repeats)');
    row('click to photon, median ms', j.click, v.click, 0, `<= ${g.click}: ${judge(v.click !== null && v.click <= g.click)}`);
    if (j.clickMissed || v.clickMissed) console.log(`  (clicks whose marker was not painted within 8 s: JPEG ${j.clickMissed}, video ${v.clickMissed})`);
    // A screen that settles blurred is not sharp however soon it settles.
    const settlesSharp = v.detail !== null && j.detail !== null && v.detail >= 0.9 * j.detail;
    const sharpMet = v.sharp !== null && v.sharp <= g.sharp && v.sharpMissed === 0 && settlesSharp;
    row(`still screen sharp (within ${SHARP_DIFF} level), ms`, j.sharp, v.sharp, 0, `<= ${g.sharp}, detail >= 0.9 x JPEG's: ${judge(sharpMet)}`);
    if (j.sharpMissed || v.sharpMissed) console.log(`  (rounds where the screen never settled: JPEG ${j.sharpMissed}, video ${v.sharpMissed})`);
    row('settled document detail (mean luma step)', j.detail, v.detail, 2,
      v.detail !== null && j.detail !== null && v.detail < 0.9 * j.detail ? "video settles below 0.9 x JPEG's detail: not as sharp" : '');
    row('KB per frame, scrolling', j.scroll.bytes && j.scroll.bytes / 1024, v.scroll.bytes && v.scroll.bytes / 1024, 1);
    row('KB per frame, typing', j.type.bytes && j.type.bytes / 1024, v.type.bytes && v.type.bytes / 1024, 1);
    if (line.downMbit) {
      const use = (bps) => (bps === null ? null : (bps * 8) / (line.downMbit * 1e6));
      row('line use, scrolling (bytes/s over rate)', use(j.scroll.bytesPerSecond), use(v.scroll.bytesPerSecond), 2);
      row('line use, typing', use(j.type.bytesPerSecond), use(v.type.bytesPerSecond), 2);
    } else {
      const mbit = (bps) => (bps === null ? null : (bps * 8) / 1e6);
      row('Mbit/s of frames, scrolling', mbit(j.scroll.bytesPerSecond), mbit(v.scroll.bytesPerSecond), 1);
    }
    row('JPEG quality, scrolling', j.scroll.q, null, 0);
    const who = opt.agent ? 'agent' : 'development cloud';
    row(`${who} CPU ms per frame, scrolling`, j.scroll.computerMs, v.scroll.computerMs, 1,
      opt.agent ? `<= ${AGENT_CPU_GOAL}: ${judge(v.scroll.computerMs !== null && v.scroll.computerMs <= AGENT_CPU_GOAL)}` : '');
    row(`${who} CPU ms per frame, typing`, j.type.computerMs, v.type.computerMs, 1);
    const cpuGoal = g.cpuRatio
      ? `<= ${g.cpuRatio} x JPEG's: ${judge(ratio(v.scroll.chromiumMs, j.scroll.chromiumMs) !== null && ratio(v.scroll.chromiumMs, j.scroll.chromiumMs) <= g.cpuRatio)}`
      : '';
    row('Chromium CPU ms per painted frame, scrolling', j.scroll.chromiumMs, v.scroll.chromiumMs, 1, cpuGoal);
    row('  of it the renderer', j.scroll.rendererMs, v.scroll.rendererMs, 1);
    row('  of it the GPU process', j.scroll.gpuMs, v.scroll.gpuMs, 1);
    row('Chromium CPU ms per painted frame, typing', j.type.chromiumMs, v.type.chromiumMs, 1);

    // Where the time of a frame goes when a goal is missed.
    const missed =
      !videoShown ||
      (g.perSecond && !(ps >= g.perSecond)) ||
      (g.perSecondRatio && !(ratio(ps, j.scroll.perSecond) >= g.perSecondRatio)) ||
      !(v.click !== null && v.click <= g.click) ||
      !sharpMet;
    if (missed) {
      const floor = (bytes) => (bytes ? line.rttMs + (bytes * 8) / (line.downMbit * 1e3) : null);
      for (const [label, m] of [['JPEG', j], ['video', v]])
        console.log(
          `  where a frame's time goes, ${label}: measured ${fmt(m.scroll.perSecond && 1000 / m.scroll.perSecond, 0)} ms per frame; ` +
            (line.downMbit ? `line floor (round trip + transfer of the median frame) ${fmt(floor(m.scroll.bytes), 0)} ms; ` : 'no line; ') +
            `the computer's CPU ${fmt(m.scroll.computerMs, 1)} ms (its encode included); Chromium's ${fmt(m.scroll.chromiumMs, 1)} ms` +
            (line.downMbit ? ` (click to photon ${fmt(m.click, 0)} ms against a floor of ${fmt(floor(m.type.bytes || m.scroll.bytes), 0)} ms)` : ''),
        );
    }
    if (f) {
      if (f.error) console.log(`files: failed: ${f.error}`);
      else
        console.log(
          `files: upload ${f.up.toFixed(2)} Mbit/s of ${line.upMbit} (${(f.up / line.upMbit).toFixed(2)}), ` +
            `download ${f.down.toFixed(2)} Mbit/s of ${line.downMbit} (${(f.down / line.downMbit).toFixed(2)})` +
            (name === 'lan' ? '' : `  [goal >= 0.85: ${verdict(quiet, f.up / line.upMbit >= 0.85 && f.down / line.downMbit >= 0.85)}]`),
        );
    }
  }
} finally {
  await computers.stop();
}
const loadEnd = loadNow();
console.log(`\nload average at end: ${loadEnd.text}${loadStart.quiet && loadEnd.quiet ? '' : ': not a result'}`);
if (opt.json) {
  const strip = (r) => ({ ...r, raw: undefined });
  fs.writeFileSync(opt.json, JSON.stringify({ loadStart: loadStart.values, loadEnd: loadEnd.values, agent: opt.agent, lines: results.map(strip) }, null, 1));
}
