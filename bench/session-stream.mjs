// Session window benchmark on loopback: images shown per second for a 1920 x 1080 remote
// screen streamed through the development cloud's relay with acknowledgement pacing, against
// the page's own display ceiling for the same images in the same run, the CPU each image
// costs, and the time from a pointer event in the page to the input logged by the simulated
// computer.
//
// Shown means painted: an image counts when a frame of the page's rendering (an animation
// frame) finds a new image in the screen element. The ceiling shows the same JPEG images,
// taken from the stream, one after the other in the same element with no network at all:
// each one loaded, then painted, then the next. Chromium runs without a frame-rate cap
// (no vsync), so neither figure is held at the display's refresh rate. A second ceiling makes
// each image a new Blob from its bytes first, as received images must be; the CPU of a painted
// image is split by process and, for the last round, by Chromium thread.
//
//   TALVORA_BUILD_DIR=build node bench/session-stream.mjs [seconds] [rounds]
import os from 'node:os';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { startHost } from '../tests/js/lib/host.mjs';
import { launchBare, bareSession } from './lib/bare-chromium.mjs';
import { cpuSnapshot, cpuSpent, threadSnapshot, threadSpent } from './lib/cpu.mjs';

const SECONDS = Number(process.argv[2]) || 4;
const ROUNDS = Number(process.argv[3]) || 3;
const loadAtStart = os.loadavg();
console.log(`load average at start: ${loadAtStart.map((x) => x.toFixed(2)).join(' ')} (2 cores)`);
const quiet = loadAtStart[0] <= 1;
const verdict = (ok) => (!quiet ? 'not a result: the machine was loaded' : ok ? 'met' : 'NOT met');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const sum = (o, pick) => Object.entries(o).reduce((t, [k, v]) => t + (pick(k) ? v : 0), 0);

const cloud = await startDevcloud({ args: ['--fps', '1000'], tls: false });
const host = await startHost({ args: ['-relay', cloud.relay] });
const browser = await launchBare({ args: ['--disable-frame-rate-limit', '--disable-gpu-vsync'] });
try {
  const { computer } = await cloud.control({
    cmd: 'addMachine',
    computer: { id: '135792468013', name: 'BENCH', platform: 'windows', monitors: [[1920, 1080]], org: cloud.computer.org },
  });
  const { win } = await bareSession(cloud, host, browser, { id: computer.id });

  // Counts painted images: each animation frame that finds a new image source in the screen.
  await win.evaluate(() => {
    const img = document.getElementById('screen');
    window.__painted = 0;
    let last = '';
    const tick = () => {
      if (img.src !== last && img.complete) {
        last = img.src;
        window.__painted++;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // Keep the remote desktop changing, so the computer always has a new image to send when the
  // acknowledgement arrives: either it changes by itself (its animation, as a playing video
  // or a scrolling window would), which costs the page nothing but the images, or a typed
  // character every 4 ms redraws it, which adds the page's handling and sealing of 250 key
  // messages a second to the CPU each image is charged with.
  const animate = (on) => cloud.control({ cmd: 'animate', machine: computer.id, on });
  const typing = (on) =>
    win.evaluate(([on]) => {
      clearInterval(window.__typing);
      if (!on) return;
      const kbd = document.getElementById('kbd');
      window.__typing = setInterval(() => {
        kbd.value = 'x';
        kbd.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'x' }));
      }, 4);
    }, [on]);
  await typing(true);
  await new Promise((r) => setTimeout(r, 1000));

  // Some of the streamed images themselves, for the ceiling.
  // (The page's policy keeps fetch away from blob: addresses, so they are taken as made.)
  await win.evaluate(async () => {
    window.__images = [];
    const make = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      if (window.__images.length < 8 && blob.type === 'image/jpeg') window.__images.push(blob);
      if (window.__images.length >= 8) URL.createObjectURL = make;
      return make(blob);
    };
    for (let i = 0; i < 200 && window.__images.length < 8; i++) await new Promise((r) => setTimeout(r, 30));
    URL.createObjectURL = make;
    if (window.__images.length < 2) throw new Error('no images taken from the stream');
  });
  await typing(false);

  // Chromium's renderer and GPU process split by thread, for the breakdown of the last round.
  const THREAD_KINDS = ['chromium renderer', 'chromium gpu-process'];
  const threadsNow = () => THREAD_KINDS.map((k) => threadSnapshot(k));
  const threadsSince = (before, per) =>
    THREAD_KINDS.flatMap((k, i) =>
      threadSpent(before[i], threadSnapshot(k)).map((r) => ({ ...r, name: `${k.slice(9)} ${r.name}`, user: r.user / per, sys: r.sys / per })),
    );

  const relay = async (typed) => {
    const change = typed ? typing : animate;
    await change(true);
    await new Promise((r) => setTimeout(r, 300));
    const count = async () => (await cloud.control({ cmd: 'received', machine: computer.id, since: 1e9 })).acks;
    const a0 = await count();
    const p0 = await win.evaluate(() => window.__painted);
    const before = cpuSnapshot();
    const threadsBefore = threadsNow();
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const a1 = await count();
    const p1 = await win.evaluate(() => window.__painted);
    const ms = performance.now() - t0;
    const cpu = cpuSpent(before, cpuSnapshot());
    await change(false);
    const painted = p1 - p0;
    return {
      acked: ((a1 - a0) * 1000) / ms,
      painted: (painted * 1000) / ms,
      pageCpu: sum(cpu, (k) => k.startsWith('chromium')) / Math.max(1, painted),
      rendererCpu: sum(cpu, (k) => k === 'chromium renderer') / Math.max(1, painted),
      cloudCpu: sum(cpu, (k) => k === 'devcloud') / Math.max(1, a1 - a0),
      threads: threadsSince(threadsBefore, Math.max(1, painted)),
    };
  };

  // The ceiling: the same images in the same element, each loaded and then painted before the
  // next, with the session's stream paused (no typing: the remote screen stays still). The
  // images are blobs the page already holds; with fromBytes each is first made into a new Blob
  // from its bytes, as a stream of received images must (the browser process then receives
  // every image's bytes). The goal is judged against the first, the higher one.
  const ceiling = async (fromBytes) => {
    await new Promise((r) => setTimeout(r, 300));
    const before = cpuSnapshot();
    const threadsBefore = threadsNow();
    const r = await win.evaluate(async ([seconds, fromBytes]) => {
      if (!window.__bytes) window.__bytes = await Promise.all(window.__images.map((b) => b.arrayBuffer()));
      // A copy of the screen element in its place (the engine keeps its own handlers on it).
      const screen = document.getElementById('screen');
      const img = screen.cloneNode();
      img.removeAttribute('id');
      // The copy loses the screen's own style rules with its id: it is given the size the screen
      // is shown at, so each image is scaled to the window as the screen's are, and takes the
      // screen's place.
      const shown = screen.getBoundingClientRect();
      img.style.cssText = `display: block; width: ${shown.width}px; height: ${shown.height}px; object-fit: contain`;
      screen.after(img);
      screen.style.display = 'none';
      const t0 = performance.now();
      let n = 0;
      while (performance.now() - t0 < seconds * 1000) {
        const url = URL.createObjectURL(
          fromBytes ? new Blob([window.__bytes[n % window.__bytes.length]], { type: 'image/jpeg' }) : window.__images[n % window.__images.length],
        );
        await new Promise((resolve) => {
          img.onload = resolve;
          img.onerror = resolve;
          img.src = url;
        });
        await new Promise((resolve) => requestAnimationFrame(() => resolve()));
        URL.revokeObjectURL(url);
        n++;
      }
      const ms = performance.now() - t0;
      img.remove();
      screen.style.display = '';
      return { painted: (n * 1000) / ms, n };
    }, [SECONDS, fromBytes]);
    const cpu = cpuSpent(before, cpuSnapshot());
    return { ...r, pageCpu: sum(cpu, (k) => k.startsWith('chromium')) / Math.max(1, r.n), threads: threadsSince(threadsBefore, Math.max(1, r.n)) };
  };

  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) {
    const c = await ceiling(false);
    const b = await ceiling(true);
    const s = await relay(false);
    const t = await relay(true);
    rounds.push({
      ...s,
      typedPainted: t.painted,
      typedCpu: t.pageCpu,
      ceiling: c.painted,
      ceilingCpu: c.pageCpu,
      ceilingThreads: c.threads,
      ratio: s.painted / c.painted,
      cpuRatio: s.pageCpu / c.pageCpu,
      bytesCeiling: b.painted,
      bytesCeilingCpu: b.pageCpu,
      bytesRatio: s.painted / b.painted,
    });
    process.stderr.write(`round ${i + 1}/${ROUNDS}: relay ${s.painted.toFixed(1)}/s painted, ceiling ${c.painted.toFixed(1)}/s\n`);
  }

  // Pointer latency: a move dispatched in the page, until the simulated computer has logged it,
  // net of the probe's own bookkeeping (one page call and one control call finding nothing).
  const rect = await win.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top };
  });
  let since = (await cloud.control({ cmd: 'received', machine: computer.id })).next;
  const lat = [];
  const probe = [];
  for (let i = 0; i < 60; i++) {
    const start = performance.now();
    await win.evaluate(
      (x, y) =>
        document.getElementById('screen').dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true })),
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
    await new Promise((r) => setTimeout(r, 30)); // beyond the move interval
  }

  const m = (k) => median(rounds.map((r) => r[k]));
  const shown = m('painted');
  const ratio = m('ratio');
  const pointer = median(lat) - median(probe);
  console.log(`load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  console.log(`1920x1080 through the relay, ${ROUNDS} rounds of ${SECONDS} s, medians:`);
  console.log(`  images shown (painted) per second: ${shown.toFixed(1)}  [goal >= 60: ${verdict(shown >= 60)}]`);
  console.log(`  images acknowledged per second: ${m('acked').toFixed(1)}`);
  console.log(`  page's display ceiling, same images loaded and painted one by one: ${m('ceiling').toFixed(1)}/s`);
  console.log(`  ratio shown / ceiling: ${ratio.toFixed(2)}  [goal >= 0.9: ${verdict(ratio >= 0.9)}]`);
  console.log(
    `  the same with each image made into a new Blob from its bytes first: ${m('bytesCeiling').toFixed(1)}/s, ` +
      `ratio ${m('bytesRatio').toFixed(2)}, Chromium CPU ${m('bytesCeilingCpu').toFixed(1)} ms per image`,
  );
  console.log(
    `  CPU per image: Chromium ${m('pageCpu').toFixed(1)} ms (renderer ${m('rendererCpu').toFixed(1)} ms), ` +
      `ceiling ${m('ceilingCpu').toFixed(1)} ms, ratio ${m('cpuRatio').toFixed(2)}  [goal <= 1.3: ${verdict(m('cpuRatio') <= 1.3)}]; ` +
      `development cloud ${m('cloudCpu').toFixed(1)} ms`,
  );
  console.log(
    `  while typing 250 characters a second instead: ${m('typedPainted').toFixed(1)} images/s painted, ` +
      `Chromium ${m('typedCpu').toFixed(1)} ms per image (the keys' handling and sealing included)`,
  );
  // Where the CPU of one painted image goes, by thread, in the last round: user and system
  // time (system time is mostly the faulting-in of new memory).
  const last = rounds[rounds.length - 1];
  const row = (t) => (t ? `${(t.user + t.sys).toFixed(1)} (sys ${t.sys.toFixed(1)})` : '-');
  const names = [...new Set([...last.threads, ...last.ceilingThreads].map((t) => t.name))];
  const byName = (list) => new Map(list.map((t) => [t.name, t]));
  const relayT = byName(last.threads);
  const ceilT = byName(last.ceilingThreads);
  console.log('  CPU ms per painted image by thread, last round (relay | ceiling):');
  for (const n of names.slice(0, 12)) console.log(`    ${n.padEnd(36)} ${row(relayT.get(n)).padEnd(18)} | ${row(ceilT.get(n))}`);
  console.log(
    `pointer event to agent log, median ${median(lat).toFixed(2)} ms; probe bookkeeping ${median(probe).toFixed(2)} ms; ` +
      `net ${pointer.toFixed(2)} ms  [goal < 5 ms: ${verdict(pointer < 5)}]`,
  );
} finally {
  await browser.close();
  await host.stop();
  await cloud.stop();
}
