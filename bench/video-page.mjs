// The session page's own cost of the screen, JPEG against video: the page's scripts in
// Chromium on a socket stand-in, fed as fast as it acknowledges (one JPEG image in flight,
// up to four video frames) with 1920 x 1080 pictures of an office-like screen (text lines and
// a window that moves) encoded beforehand in the page (JPEG at quality 75 by the canvas, VP9
// and VP8 by WebCodecs' VideoEncoder) and sealed here. Prints, per codec, the median over
// rounds of pictures painted per second and Chromium's CPU (all its processes) per painted
// picture, and their ratios to JPEG. Loopback only: no line, no relay, no computer.
//
//   node bench/video-page.mjs [--rounds 3] [--frames 90]
import { launchBrowser } from '../tests/js/lib/chromium.mjs';
import { Agent } from '../tests/js/lib/secure-agent.mjs';
import { openSessionPage } from '../tests/js/lib/session-page.mjs';
import { cpuSnapshot, cpuSpent, loadAverage } from './lib/cpu.mjs';
import { watchScreen, videoStats } from './lib/screen-watch.mjs';

const arg = (name, dflt) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const ROUNDS = arg('rounds', 3);
const FRAMES = arg('frames', 90);
const W = 1920;
const H = 1080;
const ID = '123456789012';
const PASSWORD = '48213906';
const CODECS = { jpeg: null, vp9: 'vp09.00.10.08', vp8: 'vp8' };

// Once __feed holds sealed messages, __pump() delivers them keeping `limit` unacknowledged:
// every sealed message the engine sends while fed is an ack.
function feeder() {
  window.__fed = { on: false, next: 0, acked: 0, limit: 1, t0: 0, t1: 0 };
  window.__pump = () => {
    const f = window.__fed;
    while (f.on && f.next < window.__feed.length && f.next - f.acked < f.limit) window.__ws.onmessage({ data: window.__feed[f.next++] });
  };
  window.__take = (d) => {
    const f = window.__fed;
    if (!f.on || typeof d === 'string') return false;
    f.acked++;
    if (f.acked === window.__feed.length) f.t1 = performance.now();
    setTimeout(window.__pump, 0);
    return true;
  };
}

const openPage = (browser) => openSessionPage(browser, { id: ID, password: PASSWORD, init: feeder });

// Opens the session as the computer; yields the agent, whose seals the page then opens.
async function session(page, codec) {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const text = (o) => page.evaluate((t) => window.__ws.onmessage({ data: t }), JSON.stringify(o));
  const deliver = (kind, bytes) =>
    page.evaluate((b) => {
      const raw = atob(b);
      const u8 = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) u8[i] = raw.charCodeAt(i);
      window.__ws.onmessage({ data: u8.buffer });
    }, Buffer.from(agent.seal(kind, Buffer.from(bytes))).toString('base64'));
  await page.waitForFunction(() => window.__sent.some((m) => m.text && JSON.parse(m.text).type === 'join'));
  await text({ type: 'joined' });
  await text({ type: 'pake', ...agent.hello() });
  await page.waitForFunction(() => window.__sent.some((m) => m.text && JSON.parse(m.text).type === 'pake'));
  const reply = await page.evaluate(() => window.__sent.map((m) => m.text && JSON.parse(m.text)).find((m) => m && m.type === 'pake'));
  await text({ type: 'pake_ok', confirm: agent.accept(reply.pub, reply.confirm).confirm });
  const video = codec !== 'jpeg';
  await deliver(1, JSON.stringify({ type: 'screen', width: W, height: H, caps: video ? ['video'] : [], codecs: video ? [codec] : undefined }));
  if (video) {
    await page.waitForFunction(() => window.__sent.some((m) => m.bin));
    await deliver(1, JSON.stringify({ type: 'video', codec }));
    await page.waitForFunction((c) => window.__events.some((e) => e.type === 'screenCodec' && e.codec === c), codec);
  }
  return agent;
}

// The pictures, encoded in the page: [{ key, data (base64) }].
const encode = (page, codec, n) =>
  page.evaluate(
    async ([codec, n, W, H]) => {
      const canvas = new OffscreenCanvas(W, H);
      const g = canvas.getContext('2d');
      const draw = (i) => {
        g.fillStyle = '#f3f3f3';
        g.fillRect(0, 0, W, H);
        g.fillStyle = '#1f1f1f';
        g.font = '15px sans-serif';
        for (let y = 30; y < H; y += 22) g.fillText('Relatório trimestral — vendas, custos e margem por região ' + ((y * 7) % 97), 20, y);
        g.fillStyle = '#ffffff';
        g.fillRect(200 + ((i * 13) % 900), 150 + ((i * 7) % 400), 700, 450);
        g.strokeStyle = '#3050a0';
        g.strokeRect(200 + ((i * 13) % 900), 150 + ((i * 7) % 400), 700, 450);
        g.fillStyle = '#202020';
        for (let k = 0; k < 18; k++) g.fillText('Linha ' + k + ' da janela, quadro ' + i, 220 + ((i * 13) % 900), 180 + ((i * 7) % 400) + 24 * k);
      };
      const b64 = (b) => {
        let s = '';
        for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
        return btoa(s);
      };
      const out = [];
      if (codec === null) {
        for (let i = 0; i < n; i++) {
          draw(i);
          const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.75 });
          out.push({ key: true, data: b64(new Uint8Array(await blob.arrayBuffer())) });
        }
        return out;
      }
      const enc = new VideoEncoder({
        output: (c) => {
          const b = new Uint8Array(c.byteLength);
          c.copyTo(b);
          out.push({ key: c.type === 'key', data: b64(b) });
        },
        error: (e) => {
          throw e;
        },
      });
      enc.configure({ codec, width: W, height: H, bitrate: 4_000_000, latencyMode: 'realtime', framerate: 30 });
      for (let i = 0; i < n; i++) {
        draw(i);
        const f = new VideoFrame(canvas, { timestamp: i * 33333 });
        enc.encode(f, { keyFrame: i === 0 });
        f.close();
        await new Promise((r) => setTimeout(r, 0));
      }
      await enc.flush();
      enc.close();
      return out;
    },
    [codec, n, W, H],
  );

async function round(browser, name) {
  const { context, page } = await openPage(browser);
  try {
    const agent = await session(page, name);
    const pictures = await encode(page, CODECS[name], FRAMES);
    const sealed = pictures.map((p, seq) => {
      const bytes = Buffer.from(p.data, 'base64');
      if (name === 'jpeg') return Buffer.from(agent.seal(2, bytes)).toString('base64');
      const head = Buffer.alloc(9);
      head[0] = p.key ? 1 : 0;
      head.writeUInt32BE(seq, 1);
      head.writeUInt16BE(W, 5);
      head.writeUInt16BE(H, 7);
      return Buffer.from(agent.seal(4, Buffer.concat([head, bytes]))).toString('base64');
    });
    const bytes = pictures.reduce((a, p) => a + Buffer.from(p.data, 'base64').length, 0) / pictures.length;
    await page.evaluate((list) => {
      window.__feed = list.map((b) => {
        const raw = atob(b);
        const u8 = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) u8[i] = raw.charCodeAt(i);
        return u8.buffer;
      });
    }, sealed);
    await watchScreen(page);
    const from = await page.evaluate(() => window.__watch.painted.length);
    const cpu0 = cpuSnapshot();
    await page.evaluate((limit) => {
      Object.assign(window.__fed, { on: true, limit, t0: performance.now() });
      window.__pump();
    }, name === 'jpeg' ? 1 : 4);
    await page.waitForFunction(() => window.__fed.t1 > 0, null, { timeout: 300000, polling: 250 });
    const cpu = cpuSpent(cpu0, cpuSnapshot());
    const { t0, t1 } = await page.evaluate(() => window.__fed);
    const stats = await videoStats(page, from);
    let chromium = 0;
    for (const [kind, ms] of Object.entries(cpu)) if (kind.startsWith('chromium')) chromium += ms;
    return { fps: (stats.painted * 1000) / (t1 - t0), cpuPerFrame: chromium / stats.painted, painted: stats.painted, bytes };
  } finally {
    await context.close();
  }
}

const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];

const browser = await launchBrowser();
try {
  console.log(`load average before: ${JSON.stringify(loadAverage())}`);
  const results = {};
  for (let r = 0; r < ROUNDS; r++)
    for (const name of Object.keys(CODECS)) (results[name] ||= []).push(await round(browser, name));
  console.log(`load average after: ${JSON.stringify(loadAverage())}`);
  const base = { fps: median(results.jpeg.map((x) => x.fps)), cpu: median(results.jpeg.map((x) => x.cpuPerFrame)) };
  for (const [name, rs] of Object.entries(results)) {
    const fps = median(rs.map((x) => x.fps));
    const cpu = median(rs.map((x) => x.cpuPerFrame));
    console.log(
      `${name.padEnd(4)} painted/s ${fps.toFixed(1)} (x${(fps / base.fps).toFixed(2)})  Chromium CPU/picture ${cpu.toFixed(1)} ms (x${(cpu / base.cpu).toFixed(2)})  ` +
        `bytes/picture ${Math.round(median(rs.map((x) => x.bytes)))}  painted ${rs.map((x) => x.painted).join(',')}`,
    );
  }
} finally {
  await browser.close();
}
