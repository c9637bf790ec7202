// The screen as video in Chromium with its real WebCodecs decoder: the session page's own
// scripts (the window's script stood in for) on a socket stand-in, with this test as the
// remote computer on the socket's far end; the frames are encoded in the page itself with
// WebCodecs' VideoEncoder, then sealed here and fed through the engine. Checks the picture
// the video element presents (its pixels), the acknowledgements, and the answer to a corrupt
// frame: a key frame asked for, and the picture back after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, CHROMIUM_PATH } from '../lib/chromium.mjs';
import { Agent } from '../lib/secure-agent.mjs';
import { VENDOR_JS } from '../secure/harness.mjs';
import { openSessionPage } from '../lib/session-page.mjs';
import { KIND, ID, PASSWORD } from './harness.mjs';
import { watchScreen, videoStats } from '../../../bench/lib/screen-watch.mjs';

const skip = !fs.existsSync(CHROMIUM_PATH) ? 'no Chromium' : !fs.existsSync(VENDOR_JS) ? 'vendor bundle not built' : false;
const W = 640;
const H = 360;

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const openPage = () => openSessionPage(browser, { id: ID, password: PASSWORD });

// The computer's end: the exchange, then sealed messages both ways.
class Computer {
  constructor(page) {
    this.page = page;
    this.agent = new Agent({ id: ID, password: PASSWORD });
    this.read = 0;
    this.inbox = [];
  }
  async sent() {
    const all = await this.page.evaluate(() => window.__sent);
    for (; this.read < all.length; this.read++) {
      const m = all[this.read];
      if (m.text) continue;
      const opened = this.agent.open(Buffer.from(m.bin, 'base64'));
      if (opened.kind === KIND.JSON) this.inbox.push(JSON.parse(Buffer.from(opened.data).toString('utf8')));
    }
    return this.inbox;
  }
  async waitSent(pred, what) {
    for (;;) {
      const hit = (await this.sent()).filter(pred);
      if (hit.length) return hit;
      await this.page.waitForTimeout(20).catch(() => {
        throw new Error('page gone waiting for ' + what);
      });
    }
  }
  async open() {
    await this.page.waitForFunction(() => window.__sent.some((m) => m.text && JSON.parse(m.text).type === 'join'));
    await this.page.evaluate((hello) => {
      window.__ws.serverText(JSON.stringify({ type: 'joined' }));
      window.__ws.serverText(JSON.stringify({ type: 'pake', ...hello }));
    }, this.agent.hello());
    await this.page.waitForFunction(() => window.__sent.some((m) => m.text && JSON.parse(m.text).type === 'pake'));
    const reply = await this.page.evaluate(() => window.__sent.map((m) => m.text && JSON.parse(m.text)).find((m) => m && m.type === 'pake'));
    const { confirm } = this.agent.accept(reply.pub, reply.confirm);
    await this.page.evaluate((c) => window.__ws.serverText(JSON.stringify({ type: 'pake_ok', confirm: c })), confirm);
  }
  async deliver(kind, bytes) {
    await this.page.evaluate((b) => window.__ws.serverBinary(b), Buffer.from(this.agent.seal(kind, Buffer.from(bytes))).toString('base64'));
  }
  json(obj) {
    return this.deliver(KIND.JSON, Buffer.from(JSON.stringify(obj)));
  }
  video(seq, key, data, w = W, h = H) {
    const head = Buffer.alloc(9);
    head[0] = key ? 1 : 0;
    head.writeUInt32BE(seq, 1);
    head.writeUInt16BE(w, 5);
    head.writeUInt16BE(h, 7);
    return this.deliver(4, Buffer.concat([head, data]));
  }
}

// Encodes `n` pictures in the page: a grey screen with a coloured box that moves 40 pixels a
// picture (box i at x = 40 i), the first picture a key frame, and `keys` more key frames of
// the last picture after them. Yields [{ key, data (base64) }].
const encode = (page, codec, n, keys = 0) =>
  page.evaluate(
    async ([codec, n, keys, W, H]) => {
      const chunks = [];
      const enc = new VideoEncoder({
        output: (c) => {
          const b = new Uint8Array(c.byteLength);
          c.copyTo(b);
          let s = '';
          for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
          chunks.push({ key: c.type === 'key', data: btoa(s) });
        },
        error: (e) => {
          throw e;
        },
      });
      enc.configure({ codec, width: W, height: H, bitrate: 2_000_000, latencyMode: 'realtime' });
      const canvas = new OffscreenCanvas(W, H);
      const g = canvas.getContext('2d');
      const draw = (i) => {
        g.fillStyle = '#808080';
        g.fillRect(0, 0, W, H);
        g.fillStyle = '#ff00ff';
        g.fillRect(40 * i, 100, 80, 80);
      };
      for (let i = 0; i < n + keys; i++) {
        draw(Math.min(i, n - 1));
        const f = new VideoFrame(canvas, { timestamp: i * 33333 });
        enc.encode(f, { keyFrame: i === 0 || i >= n });
        f.close();
      }
      await enc.flush();
      enc.close();
      return chunks;
    },
    [codec, n, keys, W, H],
  );

// The colour the video element shows at (x, y) of the remote screen.
const pixel = (page, x, y) =>
  page.evaluate(
    ([x, y]) => {
      const v = document.getElementById('screen-video');
      const c = new OffscreenCanvas(v.videoWidth, v.videoHeight);
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      return [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    },
    [x, y],
  );
const magenta = ([r, g, b]) => r > 200 && g < 60 && b > 200;
const grey = ([r, g, b]) => Math.abs(r - 128) < 24 && Math.abs(g - 128) < 24 && Math.abs(b - 128) < 24;

for (const [name, codec] of [['vp9', 'vp09.00.10.08'], ['vp8', 'vp8']]) {
  test(`${name} frames are decoded, presented and acknowledged; a corrupt one is answered with a key request`, { skip, timeout: 60000 }, async () => {
    const { context, page, problems } = await openPage();
    try {
      const computer = new Computer(page);
      await computer.open();
      await computer.json({ type: 'screen', width: W, height: H, caps: ['video'], codecs: [name] });
      const [start] = await computer.waitSent((m) => m.type === 'video', 'start');
      assert.deepEqual(start, { type: 'video', action: 'start', codecs: [name] });
      await computer.json({ type: 'video', codec: name });
      await page.waitForFunction((c) => window.__events.some((e) => e.type === 'screenCodec' && e.codec === c), name);
      // The benchmarks' watcher counts what the element presents.
      await watchScreen(page);

      const chunks = await encode(page, codec, 5, 1);
      assert.ok(chunks[0].key && !chunks[1].key);
      let seq = 0;
      for (const c of chunks.slice(0, 5)) await computer.video(seq++, c.key, Buffer.from(c.data, 'base64'));
      const acks = await computer.waitSent((m) => m.type === 'ack' && m.seq === 4, 'the last frame acknowledged');
      assert.equal(acks.length, 1);
      assert.deepEqual((await computer.sent()).filter((m) => m.type === 'ack').map((m) => m.seq), [0, 1, 2, 3, 4]);
      await page.waitForFunction(() => window.__events.some((e) => e.type === 'firstFrame'));
      const shown = await page.evaluate(() => ({
        video: document.getElementById('screen-video').classList.contains('visible'),
        img: document.getElementById('screen').classList.contains('visible'),
        w: document.getElementById('screen-video').videoWidth,
      }));
      assert.deepEqual(shown, { video: true, img: false, w: W });
      // The last picture: the box at 160..240, grey elsewhere.
      assert.ok(magenta(await pixel(page, 200, 140)), 'the box where the last picture has it');
      assert.ok(grey(await pixel(page, 60, 140)), 'the first box is gone');

      // A corrupt frame in sequence: the decoder fails, a key frame is asked for, frames until
      // it are dropped, and the key frame brings the picture back.
      await computer.video(seq++, false, Buffer.alloc(64, 0xff));
      await computer.waitSent((m) => m.type === 'video' && m.action === 'key', 'a key request');
      await computer.video(seq++, false, Buffer.from(chunks[2].data, 'base64'));
      const key = chunks[5];
      assert.ok(key.key);
      await computer.video(seq++, true, Buffer.from(key.data, 'base64'));
      await computer.waitSent((m) => m.type === 'ack' && m.seq === seq - 1, 'the key frame acknowledged');
      assert.deepEqual((await computer.sent()).filter((m) => m.type === 'ack').map((m) => m.seq), [0, 1, 2, 3, 4, 5, 6, 7]);
      assert.ok(magenta(await pixel(page, 200, 140)));
      const msgs = await computer.sent();
      assert.ok(!msgs.some((m) => m.type === 'video' && m.action === 'stop'), 'one error does not give up');
      const stats = await videoStats(page);
      assert.equal(stats.codec, name);
      assert.ok(stats.videoPainted >= 2 && stats.videoPainted <= 6, `pictures the watcher saw: ${JSON.stringify(stats)}`);
      assert.ok(stats.medianBytes > 0, `encoded sizes: ${JSON.stringify(stats)}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}

// A real JPEG image of the screen, made in the page: grey.
const grayJpeg = (page) =>
  page.evaluate(async ([W, H]) => {
    const c = new OffscreenCanvas(W, H);
    const g = c.getContext('2d');
    g.fillStyle = '#808080';
    g.fillRect(0, 0, W, H);
    const b = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg', quality: 0.8 })).arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(s);
  }, [W, H]);

// A computer on a fast line may keep one frame in flight: each frame then comes alone, the next
// only after its acknowledgement, so each must be acknowledged by its own presentation, the
// first of the session (after the JPEG image shown until the computer's answer) as well.
test('frames that come one at a time are each acknowledged once presented, the first one too', { skip, timeout: 20000 }, async () => {
  const { context, page, problems } = await openPage();
  try {
    // The screen fitted to a window smaller than it, as sessions mostly show it.
    await page.setViewportSize({ width: 480, height: 300 });
    const computer = new Computer(page);
    await computer.open();
    await computer.json({ type: 'screen', width: W, height: H, caps: ['video'], codecs: ['vp9'] });
    await computer.waitSent((m) => m.type === 'video', 'start');
    await computer.deliver(KIND.FRAME, Buffer.from(await grayJpeg(page), 'base64'));
    await computer.waitSent((m) => m.type === 'ack', 'the image acknowledged');
    assert.equal(await page.evaluate(() => document.getElementById('screen').classList.contains('visible')), true);
    await computer.json({ type: 'video', codec: 'vp9' });
    await page.waitForFunction(() => window.__events.some((e) => e.type === 'screenCodec' && e.codec === 'vp9'));
    const chunks = await encode(page, 'vp09.00.10.08', 3);
    for (let seq = 0; seq < 3; seq++) {
      await computer.video(seq, chunks[seq].key, Buffer.from(chunks[seq].data, 'base64'));
      await computer.waitSent((m) => m.type === 'ack' && m.seq === seq, `frame ${seq} acknowledged`);
    }
    assert.deepEqual((await computer.sent()).filter((m) => m.type === 'ack').map((m) => m.seq ?? 'plain'), ['plain', 0, 1, 2]);
    assert.ok(magenta(await pixel(page, 120, 140)), 'the last picture shown');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a vp9 frame whose header claims a smaller picture than it codes is not shown', { skip, timeout: 60000 }, async () => {
  const { context, page, problems } = await openPage();
  try {
    const computer = new Computer(page);
    await computer.open();
    await computer.json({ type: 'screen', width: W, height: H, caps: ['video'], codecs: ['vp9'] });
    await computer.waitSent((m) => m.type === 'video', 'start');
    await computer.json({ type: 'video', codec: 'vp9' });
    await page.waitForFunction(() => window.__events.some((e) => e.type === 'screenCodec' && e.codec === 'vp9'));
    const [key] = await encode(page, 'vp09.00.10.08', 1);
    assert.ok(key.key);
    // The header fits the screen; the picture the decoder gives is the whole screen's size.
    await computer.video(0, true, Buffer.from(key.data, 'base64'), W / 2, H / 2);
    await computer.waitSent((m) => m.type === 'ack' && m.seq === 0, 'the frame answered');
    const msgs = await computer.sent();
    assert.ok(msgs.some((m) => m.type === 'video' && m.action === 'key'), 'taken as a gap: a key frame asked for');
    const shown = await page.evaluate(() => ({
      video: document.getElementById('screen-video').classList.contains('visible'),
      first: window.__events.some((e) => e.type === 'firstFrame'),
    }));
    assert.deepEqual(shown, { video: false, first: false });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
