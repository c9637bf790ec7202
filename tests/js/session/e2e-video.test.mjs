// The screen as video end to end over an emulated mobile line (90 ms round trip, 4 Mbit/s from
// the computer): the session window against the development cloud's simulated computer with
// its realistic 1920 x 1080 screen. The window paints video pictures while the screen moves,
// answers a corrupt frame with a key request and gets its picture back, and once the screen is
// still ends sharp: the still video picture is compared, pixel by pixel, with the sharp JPEG
// image (quality 85 and more) that a second window, one that never asks for video, is sent
// of the same still screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, relayThrough, connect, waitLive } from '../lib/stack.mjs';
import { startLink } from '../../../bench/lib/link.mjs';
import { watchScreen, videoStats } from '../../../bench/lib/screen-watch.mjs';

const skip = missing;
let stack;
let link;
const ID = '246813579090';

before(async () => {
  if (skip) return;
  stack = await startStack({
    relayFor: relayThrough(async (target) => (link = await startLink({ target, profile: 'mobile' }))),
  });
  // Every session window notes whether the engine was offered video (it checks the codecs at
  // the first screen message, before any picture); a window opened while the origin's
  // storage holds __noVideo has no WebCodecs at all, as an older browser. (A session window
  // has no opener to ask: it runs in a process of its own.)
  await stack.context.addInitScript(() => {
    if (location.pathname !== '/session.html') return;
    if (localStorage.getItem('__noVideo')) {
      delete window.VideoDecoder;
      return;
    }
    window.__offered = false;
    if (typeof VideoDecoder === 'function') {
      const check = VideoDecoder.isConfigSupported.bind(VideoDecoder);
      VideoDecoder.isConfigSupported = (c) => {
        window.__offered = true;
        return check(c);
      };
      const Base = VideoDecoder;
      window.__decoders = 0;
      window.VideoDecoder = class extends Base {
        constructor(init) {
          super(init);
          window.__decoders++;
        }
      };
    }
  });
  await stack.cloud.control({
    cmd: 'addMachine',
    computer: { id: ID, name: 'OFFICE', monitors: [[1920, 1080]], desktop: 'realistic', org: stack.cloud.computer.org },
  });
});
after(async () => {
  await stack?.stop();
  await link?.stop();
});

// The painted screen's pixels (the element that shows it), as RGBA bytes.
const pixels = (win) =>
  win.evaluate(async () => {
    const video = document.getElementById('screen-video');
    const img = document.getElementById('screen');
    const el = video.classList.contains('visible') ? video : img;
    const [w, h] = el === video ? [video.videoWidth, video.videoHeight] : [img.naturalWidth, img.naturalHeight];
    const c = new OffscreenCanvas(w, h);
    const g = c.getContext('2d');
    g.drawImage(el, 0, 0);
    const d = g.getImageData(0, 0, w, h).data;
    let s = '';
    for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000));
    return { w, h, rgba: btoa(s) };
  });

const luma = (rgba) => {
  const out = new Float64Array(rgba.length / 4);
  for (let i = 0; i < out.length; i++) out[i] = 0.299 * rgba[4 * i] + 0.587 * rgba[4 * i + 1] + 0.114 * rgba[4 * i + 2];
  return out;
};
// Peak signal-to-noise ratio of the luma planes, and the ratio of their edge energy (sum of
// absolute horizontal and vertical differences): a blurred picture loses edge energy.
function compare(a, b, w, h) {
  const ya = luma(a);
  const yb = luma(b);
  let se = 0;
  let ea = 0;
  let eb = 0;
  for (let y = 0; y < h - 1; y++)
    for (let x = 0; x < w - 1; x++) {
      const i = y * w + x;
      se += (ya[i] - yb[i]) ** 2;
      ea += Math.abs(ya[i] - ya[i + 1]) + Math.abs(ya[i] - ya[i + w]);
      eb += Math.abs(yb[i] - yb[i + 1]) + Math.abs(yb[i] - yb[i + w]);
    }
  const mse = se / ((w - 1) * (h - 1));
  return { psnr: mse === 0 ? Infinity : 10 * Math.log10((255 * 255) / mse), edges: ea / eb };
}

test('video over a mobile line: pictures while the screen moves, a corrupt frame recovered, a sharp still screen', { skip, timeout: 180000 }, async (t) => {
  const { cloud } = stack;
  const win = await connect(stack, { id: ID });
  try {
    await waitLive(win, 30000);
    if (!(await win.evaluate(() => window.__offered))) {
      t.skip('the simulated computer does not offer video');
      return;
    }
    await win.waitForFunction(() => window.__events.some((e) => e.type === 'screenCodec' && e.codec !== 'jpeg'), null, { timeout: 30000 });
    await watchScreen(win);
    await cloud.control({ cmd: 'animate', machine: ID, on: true });
    await win.waitForFunction(() => window.__watch.painted.filter((p) => p.codec !== 'jpeg').length >= 15, null, { timeout: 60000 });
    const moving = await videoStats(win);
    assert.notEqual(moving.codec, 'jpeg');
    assert.ok(moving.medianBytes > 0, JSON.stringify(moving));

    // A corrupt frame: the page's decoder fails, the page asks for a key frame, a fresh
    // decoder shows pictures again.
    const log0 = (await cloud.control({ cmd: 'received', machine: ID, since: 0 })).next;
    const decoders = await win.evaluate(() => window.__decoders);
    await cloud.control({ cmd: 'misbehave', machine: ID, mode: 'video-corrupt' });
    await cloud.waitFor({ cmd: 'received', machine: ID, since: log0 }, (r) => r.items.some((i) => i.msg?.type === 'video' && i.msg.action === 'key'), 60000);
    await win.waitForFunction((n) => window.__decoders > n, decoders, { timeout: 60000 });
    const after = (await videoStats(win)).painted;
    await win.waitForFunction((n) => window.__watch.painted.length >= n + 3, after, { timeout: 60000 });
    assert.notEqual((await videoStats(win)).codec, 'jpeg', 'one corrupt frame does not give up on video');

    // Still: the refinement of the still screen sent (a frame of an unchanged screen: the
    // last frame of the moving one is already on its way or painted) and every frame
    // acknowledged, the refinement too. (Every frame acknowledged alone is not enough: it also
    // holds while the last frame of the moving screen is still being encoded.)
    const stillFrom = (await cloud.control({ cmd: 'images', machine: ID })).next;
    await cloud.control({ cmd: 'animate', machine: ID, on: false });
    await cloud.waitFor({ cmd: 'images', machine: ID, since: stillFrom }, (r) => r.items.some((i) => !i.changed), 60000);
    await cloud.waitFor({ cmd: 'received', machine: ID, since: 1e9 }, (r) => r.acks === r.frames, 60000);
    // The clock on the screen changes once a second: both pictures are taken right after a
    // repaint of it.
    const still = await pixels(win);
    // One window a computer: the video window goes before the JPEG one opens (with it open,
    // Connect would offer to switch to it).
    await win.close();

    // The same still screen as JPEG, in a window without WebCodecs.
    await stack.console.evaluate(() => localStorage.setItem('__noVideo', '1'));
    const jpegWin = await connect(stack, { id: ID });
    try {
      await waitLive(jpegWin, 30000);
      await watchScreen(jpegWin);
      await jpegWin.waitForFunction(() => window.__watch.painted.some((p) => p.q !== null && p.q >= 85), null, { timeout: 60000 });
      const sharp = await pixels(jpegWin);
      assert.deepEqual([still.w, still.h], [sharp.w, sharp.h]);
      const r = compare(Buffer.from(still.rgba, 'base64'), Buffer.from(sharp.rgba, 'base64'), still.w, still.h);
      // Measured on this screen over the mobile line: a refined still picture is 37-38 dB from
      // the sharp image with 0.93 of its edges; without the refinement (the last frame of the
      // moving screen left as it is) 35.4 dB and 0.90, which must not pass.
      assert.ok(r.psnr >= 36, `the still video picture against the sharp image: ${JSON.stringify(r)}`);
      assert.ok(r.edges >= 0.92, `edges kept: ${JSON.stringify(r)}`);
    } finally {
      await jpegWin.close();
      await stack.console.evaluate(() => localStorage.removeItem('__noVideo'));
    }
  } finally {
    if (!win.isClosed()) await win.close();
  }
});
