// Session window benchmark against a computer that sends what it likes: what the page pays for
// large chat messages and for screen images far larger than the screen the computer announced.
//
//   chat:  1000 chat messages of 64 KiB from the simulated computer; the renderer's memory
//          (resident size of Chromium's renderer processes, and the page's JavaScript heap) before
//          and after, and the main thread's task time per message (DevTools Performance metrics).
//   image: a 1920 x 1080 computer that sends a JPEG of 16384 x 16384 pixels at every ack; the
//          main thread's task time per image received (acknowledged), and the typing delay:
//          from a character typed in the session window until the computer has it.
//   decode: images of 7680 x 4320 (the largest screen a simulated computer announces) from a
//          computer with that screen, so that the page shows them: how the acknowledgements
//          pace images that cost that much to decode.
//
// Each figure is the median of the rounds; the load average is printed at the start and the end
// (the machine is shared: read the figures with it).
//
//   TALVORA_BUILD_DIR=build node bench/session-hostile.mjs [chat|image|decode|all] [rounds] [seconds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { startHost } from '../tests/js/lib/host.mjs';
import { launchBare, bareSession } from './lib/bare-chromium.mjs';
import { processParents, descendsFrom } from './lib/cpu.mjs';

const MODE = process.argv[2] || 'all';
const ROUNDS = Number(process.argv[3]) || 3;
const SECONDS = Number(process.argv[4]) || 10;
const CHAT_COUNT = 1000;
const CHAT_SIZE = 64 * 1024;
const HUGE = 16384;
// The largest screen a simulated computer may announce, for images that are costly and shown.
const LARGE = [7680, 4320];

const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
console.log(`load average at start: ${load()} (${os.cpus().length} cores)`);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resident memory (bytes) of the browser's renderer processes, the console's and every
// session window's together.
function rendererRss(browserPid) {
  const parent = processParents();
  let total = 0;
  for (const pid of parent.keys()) {
    if (!descendsFrom(parent, pid, browserPid)) continue;
    try {
      if (!/--type=renderer/.test(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))) continue;
      const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (rss) total += Number(rss[1]) * 1024;
    } catch {
      // gone
    }
  }
  return total;
}

// The page's main-thread task time (ms) and JavaScript heap (bytes), from DevTools.
async function metrics(browser, win) {
  const { metrics: list } = await browser.send('Performance.getMetrics', {}, win.sessionId);
  const get = (n) => (list.find((m) => m.name === n) || {}).value || 0;
  return { taskMs: get('TaskDuration') * 1000, heap: get('JSHeapUsedSize') };
}

// A JPEG of width x height pixels with some texture, made once by Chromium's own encoder.
async function makeJpeg(browser, width, height) {
  const file = path.join(os.tmpdir(), `talvora-bench-${width}x${height}.jpg`);
  if (fs.existsSync(file)) return fs.readFileSync(file);
  const page = await browser.open('about:blank');
  const b64 = await page.evaluate(async (w, h) => {
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext('2d');
    g.fillStyle = '#3060a0';
    g.fillRect(0, 0, w, h);
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let i = 0; i < 1500; i++) {
      g.fillStyle = `hsl(${Math.floor(rnd() * 360)} 60% 50%)`;
      g.fillRect(rnd() * w, rnd() * h, rnd() * 900, rnd() * 900);
    }
    const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.4 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }, width, height);
  const bytes = Buffer.from(b64, 'base64');
  fs.writeFileSync(file, bytes);
  return bytes;
}

const cloud = await startDevcloud({ args: ['--fps', '1000'], tls: false });
let host = await startHost({ args: ['-relay', cloud.relay] });
let browser = await launchBare();
try {
  const results = { chat: [], image: [], decode: [] };
  const huge = MODE === 'image' || MODE === 'all' ? await makeJpeg(browser, HUGE, HUGE) : null;
  if (huge) console.log(`the ${HUGE} x ${HUGE} JPEG: ${(huge.length / MiB).toFixed(2)} MiB`);
  const large = MODE === 'decode' || MODE === 'all' ? await makeJpeg(browser, ...LARGE) : null;
  if (large) console.log(`the ${LARGE.join(' x ')} JPEG: ${(large.length / MiB).toFixed(2)} MiB`);
  const machine = async (id, name, size = [1920, 1080]) =>
    (
      await cloud.control({
        cmd: 'addMachine',
        computer: { id, name, platform: 'windows', monitors: [size], org: cloud.computer.org },
      })
    ).computer;
  const chatComputer = await machine('246813579000', 'CHAT');
  const imageComputer = await machine('135792468000', 'HUGE');
  // A computer whose screen is as large as the images: they are shown, and what they cost the
  // page is paced by the acknowledgements alone.
  const decodeComputer = await machine('135792468001', 'SCREEN', LARGE);

  // Each round in a console and a browser of their own: the renderer starts from nothing, the
  // chat panel empty.
  const fresh = async () => {
    await browser.close();
    await host.stop();
    host = await startHost({ args: ['-relay', cloud.relay] });
    browser = await launchBare();
  };
  for (let round = 0; round < ROUNDS; round++) {
    if (MODE === 'chat' || MODE === 'all') {
      await fresh();
      const computer = chatComputer;
      const { win } = await bareSession(cloud, host, browser, { id: computer.id });
      // Counted, not kept: the benchmark's own copies of the messages would weigh as much.
      await win.evaluate(() => {
        window.__events = { push() {} };
        window.__chats = 0;
        const ui = window.onVeskEvent;
        window.onVeskEvent = (m) => {
          if (m.type === 'chat') window.__chats++;
          ui(m);
        };
      });
      await browser.send('Performance.enable', {}, win.sessionId);
      await sleep(500);
      const rss0 = rendererRss(browser.pid);
      const m0 = await metrics(browser, win);
      const text = 'Olá, técnico! '.repeat(Math.ceil(CHAT_SIZE / 14)).slice(0, CHAT_SIZE);
      for (let i = 0; i < CHAT_COUNT; i++) await cloud.control({ cmd: 'chat', machine: computer.id, text: i + ' ' + text });
      await win.waitFor((n) => window.__chats >= n, 600000, CHAT_COUNT);
      // Let the page finish drawing what it was handed.
      await win.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const m1 = await metrics(browser, win);
      const rss1 = rendererRss(browser.pid);
      const r = { rss0: rss0 / MiB, rss1: rss1 / MiB, heap0: m0.heap / MiB, heap1: m1.heap / MiB, perMessage: (m1.taskMs - m0.taskMs) / CHAT_COUNT };
      results.chat.push(r);
      process.stderr.write(
        `chat round ${round + 1}: renderer ${r.rss0.toFixed(0)} -> ${r.rss1.toFixed(0)} MiB, heap ${r.heap0.toFixed(0)} -> ${r.heap1.toFixed(0)} MiB, ${r.perMessage.toFixed(2)} ms per message\n`,
      );
      await win.evaluate(() => window.veskStop());
    }

    for (const kind of MODE === 'chat' ? [] : MODE === 'all' ? ['image', 'decode'] : [MODE]) {
      await fresh();
      const computer = kind === 'decode' ? decodeComputer : imageComputer;
      const { win } = await bareSession(cloud, host, browser, { id: computer.id });
      await win.evaluate(() => {
        window.__events = { push() {} };
      });
      await browser.send('Performance.enable', {}, win.sessionId);
      await sleep(500);
      const acks = async () => (await cloud.control({ cmd: 'received', machine: computer.id, since: 1e9 })).acks;
      await cloud.control({ cmd: 'image', machine: computer.id, jpeg: (kind === 'decode' ? large : huge).toString('base64') });
      await sleep(300);
      const a0 = await acks();
      const m0 = await metrics(browser, win);
      const t0 = Date.now();
      // Typing while the images arrive: one character at a time, each until the computer has it.
      let since = (await cloud.control({ cmd: 'received', machine: computer.id })).next;
      const delays = [];
      while (Date.now() - t0 < SECONDS * 1000) {
        const start = performance.now();
        await win.evaluate(() => {
          const kbd = document.getElementById('kbd');
          kbd.value = 'x';
          kbd.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'x' }));
        });
        for (;;) {
          const r = await cloud.control({ cmd: 'received', machine: computer.id, since });
          since = r.next;
          if (r.items.some((it) => it.msg?.action === 'text')) break;
          await sleep(1);
        }
        delays.push(performance.now() - start);
        await sleep(50);
      }
      const a1 = await acks();
      const m1 = await metrics(browser, win);
      const images = a1 - a0;
      await cloud.control({ cmd: 'image', machine: computer.id, jpeg: '' });
      const shown = await win.evaluate(() => document.getElementById('screen').naturalWidth);
      const r = { images, perImage: (m1.taskMs - m0.taskMs) / Math.max(1, images), typing: median(delays), typingMax: Math.max(...delays), shownWidth: shown };
      results[kind].push(r);
      process.stderr.write(
        `${kind} round ${round + 1}: ${images} images acknowledged in ${SECONDS} s, ${r.perImage.toFixed(1)} ms of main thread per image, ` +
          `typing delay median ${r.typing.toFixed(1)} ms (max ${r.typingMax.toFixed(0)} ms, ${delays.length} characters), screen shows ${shown} px wide\n`,
      );
      await win.evaluate(() => window.veskStop());
    }
  }

  console.log(`load average at end: ${load()}`);
  const m = (list, k) => median(list.map((r) => r[k]));
  if (results.chat.length) {
    const c = results.chat;
    console.log(
      `chat, ${CHAT_COUNT} messages of ${CHAT_SIZE / 1024} KiB, medians of ${c.length} rounds: renderer ${m(c, 'rss0').toFixed(0)} -> ${m(c, 'rss1').toFixed(0)} MiB, ` +
        `JS heap ${m(c, 'heap0').toFixed(0)} -> ${m(c, 'heap1').toFixed(0)} MiB, main thread ${m(c, 'perMessage').toFixed(2)} ms per message`,
    );
  }
  for (const [k, image, screen] of [['image', `${HUGE} x ${HUGE}`, '1920 x 1080'], ['decode', LARGE.join(' x '), LARGE.join(' x ')]]) {
    const c = results[k];
    if (!c.length) continue;
    console.log(
      `images of ${image} on a ${screen} screen, ${SECONDS} s, medians of ${c.length} rounds: ${m(c, 'images')} acknowledged, ` +
        `main thread ${m(c, 'perImage').toFixed(1)} ms per image, typing delay ${m(c, 'typing').toFixed(1)} ms (worst ${m(c, 'typingMax').toFixed(0)} ms)`,
    );
  }
} finally {
  await browser.close();
  await host.stop();
  await cloud.stop();
}
