// Remote control over emulated lines: the session window reaches the relay through the line
// emulator (bench/lib/link.mjs) with the lan, broadband and mobile profiles, and shows a
// realistic 1920 x 1080 office screen (a document of 12 px text scrolling beside a photograph,
// a dialog moving over them) from the development cloud's simulated computer, or with
// --agent from the desktop agent under Xvfb (the xprobe client drawing the same screen).
//
// For each profile, the computer with today's fixed JPEG quality (the baseline) and the one
// that adapts its quality to the line, in the same run, as medians of several rounds:
//   - click to photon: from the pointer press in the page to the first painted image that
//     shows the marker the desktop draws where it was clicked;
//   - painted images per second while the screen changes, with the JPEG bytes and quality of
//     each image, against the page's own display ceiling for the same images;
//   - time for a still screen to become sharp (a painted image at quality >= 85) after it
//     stops changing;
//   - file upload and download throughput against the line (the simulated computer's files, or
//     with --agent the desktop agent's, in a home folder of the benchmark's own).
// Where the time goes: the line's floor for an image (round trip plus the transfer of the
// image at its size) against the measured time per image.
//
//   TALVORA_BUILD_DIR=build node bench/links-stream.mjs [--agent] [--profiles lan,broadband,mobile]
//                                                       [--seconds S] [--rounds N] [--clicks N]
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { startHost } from '../tests/js/lib/host.mjs';
import { missing as desktopMissing, startXvfb, startProbe, startAgent } from '../tests/js/lib/desktop.mjs';
import { launchBare, bareSession } from './lib/bare-chromium.mjs';
import { chooseFile, timeUpload, timeDownload } from './lib/transfers.mjs';
import { startLink, checkLink, PROFILES } from './lib/link.mjs';
import { watchScreen, paintedCount, paintedSince, clickToPhoton, waitQuality, displayCeiling } from './lib/screen-watch.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
};
const AGENT = process.argv.includes('--agent');
const PROFILE_NAMES = arg('--profiles', 'lan,broadband,mobile').split(',');
const SECONDS = Number(arg('--seconds', 3));
const ROUNDS = Math.max(3, Number(arg('--rounds', 3)));
const CLICKS = Math.max(3, Number(arg('--clicks', 7)));
const FIXED = AGENT ? 70 : 75; // today's quality of each kind of computer
const SHARP = 85;

const median = (xs) => {
  const s = xs.filter((x) => x !== null && x !== undefined && !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fmt = (v, d = 0, unit = '') => (v === null || v === undefined ? '-' : v.toFixed(d) + unit);

if (AGENT && desktopMissing) {
  console.error('links-stream: ' + desktopMissing);
  process.exit(1);
}
const loadAtStart = os.loadavg();
console.log(`load average at start: ${loadAtStart.map((x) => x.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);
const quiet = loadAtStart[0] <= 1;
if (!quiet) console.log('the machine is loaded (load average above 1): the figures below are not results');
console.log(`computer: ${AGENT ? 'desktop agent under Xvfb' : "development cloud's simulated computer"}, 1920x1080 realistic screen; baseline fixed quality ${FIXED}`);

// The line's own check first.
for (const name of PROFILE_NAMES) {
  const c = await checkLink(name);
  console.log(`${c.text}: ${c.ok ? 'within 10 %' : 'NOT within 10 % of the profile'}`);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-links-'));
const sandbox = path.join(tmp, 'sandbox');
// Plain WebSocket: these figures are about the line; TLS's own cost is measured by --tls of
// the file and relay benchmarks.
const cloud = await startDevcloud({ args: ['--sandbox', sandbox, '--desktop', 'realistic'], tls: false });
let x;
let probe;
const results = [];
try {
  if (AGENT) {
    x = await startXvfb({ width: 1920, height: 1080 });
    probe = await startProbe(x);
    await probe.scene(0);
  }

  // A computer of each kind for one mode: the simulated one is added to the cloud; the agent
  // is started on the Xvfb display with or without --quality.
  let machines = 0;
  const computerFor = async (fixed) => {
    const id = String(246813579000 + ++machines);
    if (!AGENT) {
      const { computer } = await cloud.control({
        cmd: 'addMachine',
        computer: { id, name: 'BENCH', monitors: [[1920, 1080]], desktop: 'realistic', org: cloud.computer.org, ...(fixed ? { quality: fixed } : {}) },
      });
      return {
        id: computer.id,
        change: (on) => cloud.control({ cmd: 'animate', machine: computer.id, on }),
        stop: async () => {},
      };
    }
    const { computer } = await cloud.control({ cmd: 'addMachine', computer: { id, name: 'BENCH-X11', agent: false, org: cloud.computer.org } });
    const home = fs.mkdtempSync(path.join(tmp, 'home-'));
    const agent = await startAgent(x, {
      relay: cloud.relay, id: computer.id, token: computer.token, password: '86420975', home,
      args: ['--permission', 'approve', ...(fixed ? ['--quality', String(fixed)] : [])],
    });
    return {
      id: computer.id,
      password: '86420975',
      agent,
      change: (on) => probe.scene(on ? 30 : 0),
      stop: () => agent.stop(),
    };
  };

  const measure = async (profileName, fixed) => {
    const link = await startLink({ target: { host: '127.0.0.1', port: new URL(cloud.relay).port }, profile: profileName });
    const relay = `ws://127.0.0.1:${link.port}${new URL(cloud.relay).pathname}`;
    const host = await startHost({ args: ['-relay', relay] });
    const computer = await computerFor(fixed);
    const browser = await launchBare();
    const r = { profile: profileName, mode: fixed ? `fixed ${fixed}` : 'adaptive', changing: [], ceiling: [], sharp: [], clicks: [] };
    try {
      const { win } = await bareSession(cloud, host, browser, { id: computer.id, password: computer.password });
      await watchScreen(win);
      await computer.change(false);
      await sleep(1500);

      // Painted images while the screen changes.
      await computer.change(true);
      await sleep(1500);
      for (let i = 0; i < ROUNDS; i++) {
        const from = await paintedCount(win);
        const t0 = performance.now();
        const agentCpu0 = computer.agent ? cpuSeconds(computer.agent.child.pid) : 0;
        await sleep(SECONDS * 1000);
        const ms = performance.now() - t0;
        const painted = await paintedSince(win, from);
        r.changing.push({
          perSecond: (painted.length * 1000) / ms,
          bytes: median(painted.map((p) => p.bytes)),
          q: median(painted.map((p) => p.q)),
          agentMsPerImage: computer.agent && painted.length ? ((cpuSeconds(computer.agent.child.pid) - agentCpu0) * 1000) / painted.length : null,
        });
        r.ceiling.push(await displayCeiling(win, 1500));
      }

      // A still screen becoming sharp: the time from the last change to the sharp paint.
      for (let i = 0; i < ROUNDS; i++) {
        await computer.change(true);
        await sleep(1200);
        const from = await paintedCount(win);
        const t0 = await win.evaluate(() => performance.now());
        await computer.change(false);
        const t = await waitQuality(win, from, SHARP, fixed ? 2500 : 8000);
        r.sharp.push(t === null ? null : t - t0);
      }

      // Click to photon on a still screen, at varied times after the last change.
      await computer.change(false);
      await sleep(1500);
      for (let i = 0; i < CLICKS; i++) {
        const rx = 120 + ((i * 97) % 8) * 100;
        const ry = 160 + ((i * 53) % 7) * 110;
        r.clicks.push(await clickToPhoton(browser, win, rx, ry));
        await sleep(300 + ((i * 421) % 1400));
      }
    } finally {
      await browser.close();
      await computer.stop();
      await host.stop();
      await link.stop();
    }
    return r;
  };

  // Upload and download through the line against its rate, with the simulated computer's
  // files or the desktop agent's (a home folder of its own; uploads land in its uploads folder).
  const files = async (profileName) => {
    const p = PROFILES[profileName];
    const link = await startLink({ target: { host: '127.0.0.1', port: new URL(cloud.relay).port }, profile: profileName });
    const host = await startHost({ args: ['-relay', `ws://127.0.0.1:${link.port}${new URL(cloud.relay).pathname}`] });
    const id = String(246813579500 + ++machines);
    // About four seconds of the line each way (at most 64 MiB).
    const size = (mbit) => Math.min(64 << 20, Math.round((mbit * 1e6 * 4) / 8));
    const up = path.join(tmp, `up-${profileName}.bin`);
    fs.writeFileSync(up, crypto.randomBytes(size(p.upMbit)));
    let agent = null;
    let remote;
    let password;
    let stored;
    if (AGENT) {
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

  const goals = {
    lan: { click: 50, perSecond: null, sharp: 500 },
    broadband: { click: 200, perSecond: 8, sharp: 1000 },
    mobile: { click: 400, perSecond: 4, sharp: 2000 },
  };
  const verdict = (ok) => (!quiet ? 'not judged: loaded' : ok ? 'met' : 'NOT met');

  for (const name of PROFILE_NAMES) {
    const p = PROFILES[name];
    const base = await measure(name, FIXED);
    const adapt = await measure(name, 0);
    const f = await files(name).catch((e) => ({ error: e.message }));
    const row = (r) => ({
      click: median(r.clicks),
      clickMissed: r.clicks.filter((c) => c === null).length,
      perSecond: median(r.changing.map((c) => c.perSecond)),
      bytes: median(r.changing.map((c) => c.bytes)),
      q: median(r.changing.map((c) => c.q)),
      ceiling: median(r.ceiling),
      sharp: median(r.sharp),
      sharpMissed: r.sharp.filter((s) => s === null).length,
      agentMs: median(r.changing.map((c) => c.agentMsPerImage)),
    });
    const b = row(base);
    const a = row(adapt);
    results.push({ name, b, a, f });
    const g = goals[name] || {};
    console.log(`\n== ${name}: round trip ${p.rttMs} ms, ${p.downMbit} Mbit/s from the computer, ${p.upMbit} Mbit/s to it ==`);
    console.log(`                                   baseline (fixed ${FIXED})   adaptive`);
    console.log(`click to photon, median ms         ${fmt(b.click, 0).padEnd(24)} ${fmt(a.click, 0)}` +
      `   (no marker within 8 s: ${b.clickMissed} | ${a.clickMissed})  [goal <= ${g.click}: ${verdict(a.click !== null && a.click <= g.click)}]`);
    const psGoal = g.perSecond ?? (a.ceiling ? 0.9 * a.ceiling : null);
    console.log(`painted images/s, changing         ${fmt(b.perSecond, 1).padEnd(24)} ${fmt(a.perSecond, 1)}` +
      `   (display ceiling ${fmt(b.ceiling, 1)} | ${fmt(a.ceiling, 1)})  [goal >= ${fmt(psGoal, 1)}: ${verdict(a.perSecond >= psGoal)}]`);
    console.log(`JPEG KB per image, changing        ${fmt(b.bytes && b.bytes / 1024, 0).padEnd(24)} ${fmt(a.bytes && a.bytes / 1024, 0)}`);
    console.log(`JPEG quality, changing             ${fmt(b.q, 0).padEnd(24)} ${fmt(a.q, 0)}`);
    console.log(`still screen sharp (q >= ${SHARP}), ms   ${(b.sharp === null ? 'never' : fmt(b.sharp, 0)).padEnd(24)} ${a.sharp === null ? 'never' : fmt(a.sharp, 0)}` +
      `   [goal <= ${g.sharp}: ${verdict(a.sharp !== null && a.sharp <= g.sharp)}]`);
    if (AGENT) console.log(`agent CPU ms per painted image     ${fmt(b.agentMs, 1).padEnd(24)} ${fmt(a.agentMs, 1)}`);
    // Where the time of an image goes on this line: the round trip and the transfer of its
    // bytes at the line's rate, against the measured time per painted image.
    const floor = (bytes) => (bytes ? p.rttMs + (bytes * 8) / (p.downMbit * 1e3) : null);
    console.log(`time per image: measured ${fmt(b.perSecond && 1000 / b.perSecond, 0)} | ${fmt(a.perSecond && 1000 / a.perSecond, 0)} ms; ` +
      `line floor (round trip + transfer of the median image) ${fmt(floor(b.bytes), 0)} | ${fmt(floor(a.bytes), 0)} ms`);
    if (f) {
      if (f.error) console.log(`files: failed: ${f.error}`);
      else
        console.log(`files: upload ${f.up.toFixed(2)} Mbit/s of ${p.upMbit} (${(f.up / p.upMbit).toFixed(2)}), ` +
          `download ${f.down.toFixed(2)} Mbit/s of ${p.downMbit} (${(f.down / p.downMbit).toFixed(2)})` +
          (name === 'lan' ? '' : `  [goal >= 0.85: ${verdict(f.up / p.upMbit >= 0.85 && f.down / p.downMbit >= 0.85)}]`));
    }
  }
  console.log(`\nload average at end: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await cloud.stop();
  await probe?.stop();
  await x?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}

// CPU seconds (user + system) used so far by process `pid`.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}
