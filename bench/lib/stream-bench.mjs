// What the screen benchmarks share: a computer of each kind streaming the realistic 1920 x 1080
// office screen (the development cloud's simulated computer, or the desktop agent under Xvfb
// with the xprobe client drawing the same scene), in two modes measured in the same run: the
// JPEG baseline (the computer set to codec "jpeg": whole images, quality adapted to the line)
// and video (the computer offering it, the page asking for it); a session window over an
// emulated line or plain loopback; and the figures of one round taken from inside the page and
// from /proc.
//
// Figures are medians of rounds; video is judged as a ratio against the JPEG baseline measured
// in the same run; a run that starts or ends with the load average above 1 is labelled "not a
// result".
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../../tests/js/lib/devcloud.mjs';
import { startHost } from '../../tests/js/lib/host.mjs';
import { missing as desktopMissing, startXvfb, startProbe, startAgent } from '../../tests/js/lib/desktop.mjs';
import { launchBare, bareSession } from './bare-chromium.mjs';
import { startLink, PROFILES } from './link.mjs';
import { cpuSnapshot, cpuSpent } from './cpu.mjs';
import { watchScreen, paintedCount, paintedSince } from './screen-watch.mjs';

export const WIDTH = 1920;
export const HEIGHT = 1080;
export const MODES = ['jpeg', 'video'];

// The goals, per line: painted frames per second while the document scrolls (on loopback as a
// ratio to JPEG's, with Chromium's CPU per painted frame as a ratio too), click to photon and
// the time until a still screen is sharp, in ms. A 1 ms lan line is judged as loopback.
export const GOALS = {
  loopback: { perSecondRatio: 1.5, cpuRatio: 0.8, click: 50, sharp: 500 },
  lan: { perSecondRatio: 1.5, cpuRatio: 0.8, click: 50, sharp: 500 },
  broadband: { perSecond: 25, click: 100, sharp: 1000 },
  mobile: { perSecond: 15, click: 180, sharp: 2000 },
};
// The desktop agent's own CPU per frame while scrolling, ms.
export const AGENT_CPU_GOAL = 25;

// The line profiles: loopback is no emulated line at all.
export const lineOf = (name) => (name === 'loopback' ? { rttMs: 0, downMbit: null, upMbit: null } : PROFILES[name]);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const median = (xs) => {
  const s = xs.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};
export const fmt = (v, d = 0, unit = '') => (v === null || v === undefined || Number.isNaN(v) ? '-' : v.toFixed(d) + unit);
export const ratio = (a, b) => (a === null || b === null || a === undefined || b === undefined || !b ? null : a / b);

// Command-line options: --name value (a boolean default: --name alone), with defaults; the
// other arguments in `_`.
export function options(defaults, argv = process.argv.slice(2)) {
  const out = { ...defaults, _: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith('--')) {
      out._.push(a);
      continue;
    }
    const key = a.slice(2).replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!(key in defaults)) throw new Error(`unknown option ${a}`);
    if (typeof defaults[key] === 'boolean') out[key] = true;
    else {
      const v = argv[++i];
      if (v === undefined) throw new Error(`${a} takes a value`);
      out[key] = typeof defaults[key] === 'number' ? Number(v) : v;
      if (typeof defaults[key] === 'number' && !Number.isFinite(out[key])) throw new Error(`${a} takes a number`);
    }
  }
  return out;
}

// The load average, for the start and the end of a run: `quiet` only below 1.
export function loadNow() {
  const l = os.loadavg();
  return { values: l, quiet: l[0] <= 1, text: `${l.map((x) => x.toFixed(2)).join(' ')} (${os.cpus().length} cores)` };
}

// A verdict for a goal: never "met" on a loaded machine.
export const verdict = (quiet, ok) => (!quiet ? 'not a result: the machine was loaded' : ok === null ? 'not measured' : ok ? 'met' : 'NOT met');

// The development cloud (realistic screens for its simulated computers) and, with `agent`, an
// Xvfb display with the xprobe client showing the realistic scene. `computerFor(mode)` adds a
// computer of the run's kind for one mode: { id, password, pid, kind, change(on), stop() }.
// `fps` caps both computers' frames per second alike; the agent's scene moves at that rate.
export async function startComputers({ agent = false, fps = 60 }) {
  if (agent && desktopMissing) throw new Error(desktopMissing);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-screen-'));
  const sandbox = path.join(tmp, 'sandbox');
  // Plain WebSocket: the figures are about the screen and the line; TLS's own cost is measured
  // by the file and relay benchmarks.
  const cloud = await startDevcloud({ args: ['--sandbox', sandbox, '--desktop', 'realistic'], tls: false });
  let x = null;
  let probe = null;
  if (agent) {
    x = await startXvfb({ width: WIDTH, height: HEIGHT });
    probe = await startProbe(x);
    await probe.scene(0);
  }
  let machines = 0;
  const computerFor = async (mode) => {
    const id = String(246813579000 + ++machines);
    if (!agent) {
      const { computer } = await cloud.control({
        cmd: 'addMachine',
        computer: {
          id, name: 'BENCH', monitors: [[WIDTH, HEIGHT]], desktop: 'realistic', fps, org: cloud.computer.org,
          ...(mode === 'jpeg' ? { codec: 'jpeg' } : {}),
        },
      });
      return {
        id: computer.id,
        kind: 'devcloud',
        change: (on) => cloud.control({ cmd: 'animate', machine: computer.id, on }),
        // Frames (images or video) the computer has sent so far.
        sent: async () => (await cloud.control({ cmd: 'images', machine: computer.id, since: 1e12 })).next,
        stop: async () => {},
      };
    }
    const { computer } = await cloud.control({ cmd: 'addMachine', computer: { id, name: 'BENCH-X11', agent: false, org: cloud.computer.org } });
    const home = fs.mkdtempSync(path.join(tmp, 'home-'));
    const a = await startAgent(x, {
      relay: cloud.relay, id: computer.id, token: computer.token, password: '86420975', home,
      args: ['--permission', 'approve', '--fps', String(fps), ...(mode === 'jpeg' ? ['--codec', 'jpeg'] : [])],
    });
    return {
      id: computer.id,
      password: '86420975',
      kind: 'agent',
      agent: a,
      change: (on) => probe.scene(on ? fps : 0),
      stop: () => a.stop(),
    };
  };
  return {
    cloud, x, probe, tmp, sandbox, computerFor,
    async stop() {
      await cloud.stop();
      await probe?.stop();
      await x?.stop();
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// A session window on `computer` over the line `profile` (loopback: straight to the relay):
// { browser, win, link, host, codec, close() }. `mode` says what the page should end up
// showing; `codec` is what it does show after the first seconds (the page tells the window
// with a screenCodec event; none means JPEG).
export async function openSession(computers, computer, profile, { chromiumArgs = [] } = {}) {
  const { cloud } = computers;
  const relayUrl = new URL(cloud.relay);
  const link = profile === 'loopback' ? null : await startLink({ target: { host: '127.0.0.1', port: relayUrl.port }, profile });
  const relay = link ? `ws://127.0.0.1:${link.port}${relayUrl.pathname}` : cloud.relay;
  const host = await startHost({ args: ['-relay', relay] });
  const browser = await launchBare({ args: chromiumArgs });
  const close = async () => {
    await browser.close();
    await host.stop();
    await link?.stop();
  };
  try {
    const { win } = await bareSession(cloud, host, browser, { id: computer.id, password: computer.password });
    await watchScreen(win);
    await installSampler(win);
    return { browser, win, link, host, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// The codec the page shows the screen with now: JPEG unless the screen's video element is
// shown, then the codec of the last screenCodec event (on loopback the page may switch before
// the window's events are recorded: then just "video").
export const shownCodec = (win) =>
  win.evaluate(() => {
    const v = document.getElementById('screen-video');
    if (!v || !v.classList.contains('visible')) return 'jpeg';
    const ev = (window.__events || []).filter((m) => m && m.type === 'screenCodec' && m.codec !== 'jpeg');
    return ev.length ? String(ev[ev.length - 1].codec) : 'video';
  });

// Waits up to `ms` for the page to show video (any codec but jpeg): the codec shown.
export async function waitVideo(win, ms = 6000) {
  const end = Date.now() + ms;
  for (;;) {
    const c = await shownCodec(win);
    if (c !== 'jpeg' || Date.now() > end) return c;
    await sleep(100);
  }
}

// Typing in the page: `perSecond` characters a second through the page's keyboard field, as
// the person's typing reaches it (an input event per character, Enter every 40).
export const typing = (win, on, perSecond = 30) =>
  win.evaluate(
    (on, perSecond) => {
      clearInterval(window.__typing);
      if (!on) return;
      const kbd = document.getElementById('kbd');
      let n = 0;
      window.__typing = setInterval(() => {
        n++;
        const data = n % 40 === 0 ? '\n' : String.fromCharCode(97 + (n % 26));
        kbd.value = data;
        kbd.dispatchEvent(new InputEvent('input', { inputType: n % 40 === 0 ? 'insertLineBreak' : 'insertText', data }));
      }, 1000 / perSecond);
    },
    on,
    perSecond,
  );

// One round of `seconds` while the screen changes: painted frames per second (and, from the
// simulated computer, the frames it sent per second), the median bytes
// per painted frame (as the page received them), bytes per second carried by the line from the
// computer (the line's count; on loopback the frames' own bytes), and CPU per painted frame of
// Chromium's processes (renderer, GPU, browser...) and of the computer (the agent's process,
// or the development cloud's, which also runs the relay).
export async function streamRound({ win, link, computer, seconds }) {
  const from = await paintedCount(win);
  const sent0 = computer.sent ? await computer.sent() : null;
  const cpu0 = cpuSnapshot();
  const line0 = link ? link.stats().down : 0;
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const painted = await paintedSince(win, from);
  const ms = performance.now() - t0;
  const cpu = cpuSpent(cpu0, cpuSnapshot());
  const lineBytes = link ? link.stats().down - line0 : null;
  const sent = sent0 !== null ? (await computer.sent()) - sent0 : null;
  const n = painted.length;
  const byKind = (test) => Object.entries(cpu).reduce((t, [k, v]) => t + (test(k) ? v : 0), 0);
  const frameBytes = painted.map((p) => p.bytes).filter((b) => b > 0);
  return {
    frames: n,
    perSecond: (n * 1000) / ms,
    sentPerSecond: sent !== null ? (sent * 1000) / ms : null,
    bytes: median(frameBytes),
    bytesPerSecond: lineBytes !== null ? (lineBytes * 1000) / ms : (frameBytes.reduce((a, b) => a + b, 0) * 1000) / ms,
    q: median(painted.map((p) => p.q)),
    chromiumMs: n ? byKind((k) => k.startsWith('chromium')) / n : null,
    rendererMs: n ? byKind((k) => k === 'chromium renderer') / n : null,
    gpuMs: n ? byKind((k) => k === 'chromium gpu-process') / n : null,
    computerMs: n ? byKind((k) => k === computer.kind) / n : null,
    cpu,
  };
}

// Medians of rounds, field by field.
export function medians(rounds) {
  const out = {};
  for (const k of Object.keys(rounds[0] || {})) if (typeof rounds[0][k] === 'number' || rounds[0][k] === null) out[k] = median(rounds.map((r) => r[k]));
  return out;
}

// Whether typing changes what the page shows: a reduced copy of the whole shown screen before
// and after `ms` of typing (the realistic scene has to draw what is typed for the typing
// figures to mean anything).
export async function typingChangesScreen(win, ms = 1500, perSecond = 30) {
  const before = await win.evaluate(() => window.__sample.overview());
  await typing(win, true, perSecond);
  await sleep(ms);
  await typing(win, false);
  await sleep(300);
  const after = await win.evaluate(() => window.__sample.overview());
  if (!before || !after) return null;
  let diff = 0;
  for (let i = 0; i < before.length; i++) if (before[i] !== after[i]) diff++;
  return diff > 0;
}

// The part of the screen whose pixels judge sharpness: 12 px text of the document (left half
// of the realistic screen), which scrolls while the scene moves.
export const TEXT_REGION = { x: 64, y: 140, w: 400, h: 300 };
// The document's whole view, for the detail of a settled picture (the dialog covers a part of
// it wherever it stopped, a smaller part than of the text region).
export const DOCUMENT_REGION = { x: 48, y: 104, w: 950, h: 912 };

// Installs, in the session window, a sampler of the element that shows the screen (the image,
// or whatever element the page shows video in): armed, it keeps a copy of the text region's
// pixels each time they change, with the time of the animation frame that found the change.
async function installSampler(win, region = TEXT_REGION, doc = DOCUMENT_REGION) {
  await win.evaluate((r, doc) => {
    const S = (window.__sample = { armed: false, samples: [], last: null });
    const c = new OffscreenCanvas(r.w, r.h);
    const ctx = c.getContext('2d', { willReadFrequently: true });
    const small = new OffscreenCanvas(192, 108);
    const sctx = small.getContext('2d', { willReadFrequently: true });
    // The element that shows the screen now: the first image, video or canvas of the screen
    // area that takes room on the page.
    S.shown = () => {
      const wrap = document.getElementById('screen-wrap');
      for (const el of wrap ? wrap.querySelectorAll('img, video, canvas') : []) {
        const b = el.getBoundingClientRect();
        const st = getComputedStyle(el);
        if (b.width > 0 && b.height > 0 && st.display !== 'none' && st.visibility !== 'hidden' && !el.hidden) return el;
      }
      return null;
    };
    const draw = (target, sx, sy, sw, sh, dw, dh) => {
      const el = S.shown();
      if (!el) return false;
      try {
        target.clearRect(0, 0, dw, dh);
        target.drawImage(el, sx, sy, sw, sh, 0, 0, dw, dh);
        return true;
      } catch {
        return false;
      }
    };
    S.grab = () => (draw(ctx, r.x, r.y, r.w, r.h, r.w, r.h) ? ctx.getImageData(0, 0, r.w, r.h).data : null);
    // The whole screen reduced to 192 x 108 (for "did anything change").
    S.overview = () => (draw(sctx, 0, 0, 1920, 1080, 192, 108) ? Array.from(sctx.getImageData(0, 0, 192, 108).data) : null);
    const same = (a, b) => {
      const x = new Uint32Array(a.buffer);
      const y = new Uint32Array(b.buffer);
      for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
      return true;
    };
    const tick = () => {
      if (S.armed) {
        const d = S.grab();
        if (d && (!S.last || !same(d, S.last))) {
          S.last = d;
          S.samples.push({ t: performance.now(), d });
          // A still screen changes a few times; a screen still moving keeps the latest.
          if (S.samples.length > 60) S.samples.shift();
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    // Mean absolute difference of two samples (levels of 255, over R, G and B); the detail
    // (mean absolute horizontal step of the luma) of the document's view as shown now.
    S.diff = (a, b) => {
      let s = 0;
      for (let i = 0; i < a.length; i += 4) s += Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
      return s / ((a.length / 4) * 3);
    };
    const dc = new OffscreenCanvas(doc.w, doc.h);
    const dctx = dc.getContext('2d', { willReadFrequently: true });
    S.detail = () => {
      if (!draw(dctx, doc.x, doc.y, doc.w, doc.h, doc.w, doc.h)) return null;
      const a = dctx.getImageData(0, 0, doc.w, doc.h).data;
      let s = 0;
      let n = 0;
      const luma = (i) => 0.299 * a[i] + 0.587 * a[i + 1] + 0.114 * a[i + 2];
      for (let y = 0; y < doc.h; y++)
        for (let x = 1; x < doc.w; x++) {
          const i = (y * doc.w + x) * 4;
          s += Math.abs(luma(i) - luma(i - 4));
          n++;
        }
      return s / n;
    };
  }, region, doc);
}

// Sharpness of a still screen, judged from the painted pixels alike for JPEG and video: the
// text region is sampled from the moment the scene is told to stop until nothing new has been
// painted there for `settleMs` (or `timeoutMs` has passed); the settled picture is the last
// sample, and the screen counts as sharp from the first sample after which every sample is
// within SHARP_DIFF levels of it. Returns { ms, samples, detail, settled } with `ms` from the
// stop to that paint (null: it never settled), `detail` the settled picture's detail over the
// document's whole view (mean absolute horizontal step of the luma: blur lowers it).
export const SHARP_DIFF = 1;
export async function stillSharp(win, stop, { settleMs = 1500, timeoutMs = 6000 } = {}) {
  const t0 = await win.evaluate(() => {
    const S = window.__sample;
    S.samples = [];
    S.last = null;
    S.armed = true;
    return performance.now();
  });
  await stop();
  const end = Date.now() + timeoutMs;
  let settled = false;
  for (;;) {
    await sleep(100);
    const quietFor = await win.evaluate(() => {
      const s = window.__sample.samples;
      return s.length ? performance.now() - s[s.length - 1].t : null;
    });
    if (quietFor !== null && quietFor >= settleMs) {
      settled = true;
      break;
    }
    if (Date.now() > end) break;
  }
  return win.evaluate(
    (t0, settled, limit) => {
      const S = window.__sample;
      S.armed = false;
      const s = S.samples;
      if (!s.length) return { ms: null, samples: 0, detail: null, settled };
      const last = s[s.length - 1].d;
      let first = s.length - 1;
      while (first > 0 && S.diff(s[first - 1].d, last) <= limit) first--;
      const out = { ms: settled ? Math.max(0, s[first].t - t0) : null, samples: s.length, detail: S.detail(), settled };
      S.samples = [];
      S.last = null;
      return out;
    },
    t0,
    settled,
    SHARP_DIFF,
  );
}
