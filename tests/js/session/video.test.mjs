// The screen as video in the engine (session/video.js with session.js), in the fake page of
// the harness with its fake clock: WebCodecs' VideoDecoder and the track generator that feeds
// the video element are small stand-ins of this file, so the test decides what the decoder
// gives out or fails on, and when the element presents a picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, KIND, jpeg } from './harness.mjs';

const VP9 = 'vp09.00.10.08';

// WebCodecs and the track generator, as far as the engine uses them. `supported` holds the
// codec strings isConfigSupported accepts; `throws` the ones it throws on.
function webCodecs({ supported = [VP9, 'vp8'], throws = [] } = {}) {
  const w = { decoders: [], asked: [], pictures: [], written: [] };
  class VideoDecoder {
    static async isConfigSupported(config) {
      w.asked.push({ ...config });
      if (throws.includes(config.codec)) throw new TypeError('bad codec');
      return { supported: supported.includes(config.codec), config };
    }
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      this.state = 'unconfigured';
      this.chunks = [];
      w.decoders.push(this);
    }
    configure(config) {
      this.config = { ...config };
      this.state = 'configured';
    }
    decode(chunk) {
      if (this.state !== 'configured') throw new DOMException('not configured', 'InvalidStateError');
      this.chunks.push(chunk);
    }
    get decodeQueueSize() {
      return this.chunks.length;
    }
    close() {
      this.state = 'closed';
    }
    // The test's side: the oldest chunk comes out as a picture (of the size the bitstream
    // codes: the screen's unless told), or the decoder fails.
    emit(size) {
      const chunk = this.chunks.shift();
      const picture = new VideoFrame(chunk.timestamp, size);
      this.output(picture);
      return picture;
    }
    fail() {
      this.state = 'closed';
      this.error(new DOMException('decoding failed', 'EncodingError'));
    }
  }
  class VideoFrame {
    constructor(timestamp, { width = 1920, height = 1080, codedWidth = width, codedHeight = height } = {}) {
      this.timestamp = timestamp;
      Object.assign(this, { displayWidth: width, displayHeight: height, codedWidth, codedHeight });
      this.closed = false;
      w.pictures.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  class EncodedVideoChunk {
    constructor({ type, timestamp, data }) {
      Object.assign(this, { type, timestamp, data: Buffer.from(data) });
    }
  }
  class MediaStreamTrackGenerator {
    constructor({ kind }) {
      this.kind = kind;
      this.writable = {
        getWriter: () => ({
          write: (picture) => {
            // A track that has ended refuses the picture and leaves it open.
            if (w.failWrites) return Promise.reject(new TypeError('track ended'));
            w.written.push(picture);
            picture.close();
            return Promise.resolve();
          },
          releaseLock() {},
        }),
      };
    }
  }
  class MediaStream {
    constructor(tracks) {
      this.tracks = tracks;
    }
  }
  w.failWrites = false;
  w.globals = { VideoDecoder, EncodedVideoChunk, MediaStreamTrackGenerator, MediaStream };
  w.decoder = () => w.decoders.at(-1);
  return w;
}

// A VIDEO message: flags, sequence number, width, height, then the frame's bytes.
function vframe(seq, { key = false, width = 1920, height = 1080, body = [0xaa, seq & 0xff] } = {}) {
  const head = Buffer.alloc(9);
  head[0] = key ? 1 : 0;
  head.writeUInt32BE(seq >>> 0, 1);
  head.writeUInt16BE(width, 5);
  head.writeUInt16BE(height, 7);
  return Buffer.concat([head, Buffer.from(body)]);
}

const OFFER = { caps: ['file', 'chat', 'video'], codecs: ['vp9', 'vp8'] };

// A session whose computer offers video (`screen`), on a page with the stand-ins.
async function videoSession({ screen = OFFER, codecs = {}, frame = false } = {}) {
  const w = webCodecs(codecs);
  const { page, remote } = await openSession({ screen, frame, globals: w.globals });
  await remote.drain();
  const sent = (type) => remote.messages().filter((m) => m.type === type);
  const videoMsgs = () => sent('video');
  const acks = () => sent('ack').map((m) => ('seq' in m ? m.seq : 'plain'));
  const keys = () => videoMsgs().filter((m) => m.action === 'key').length;
  return { page, remote, w, sent, videoMsgs, acks, keys };
}

// Video switched on with `codec`.
async function switched(codec = 'vp9', options) {
  const t = await videoSession(options);
  await t.remote.json({ type: 'video', codec });
  return t;
}

test('the offered codecs are checked once and the decodable ones asked for in the computer\'s order', async () => {
  const cases = [
    ['both decodable', OFFER, {}, ['vp9', 'vp8']],
    ['the computer prefers vp8', { ...OFFER, codecs: ['vp8', 'vp9'] }, {}, ['vp8', 'vp9']],
    ['only vp8 decodable', OFFER, { supported: ['vp8'] }, ['vp8']],
    ['a check that throws counts as not decodable', OFFER, { throws: [VP9] }, ['vp8']],
    ['names the page does not know are left out', { ...OFFER, codecs: ['h264', 'vp8', 'av1'] }, {}, ['vp8']],
    ['nothing decodable', OFFER, { supported: [] }, null],
    ['no "video" capability', { caps: ['file'], codecs: ['vp9'] }, {}, null],
    ['codecs not a list', { ...OFFER, codecs: 'vp9' }, {}, null],
    ['more than 8 codecs', { ...OFFER, codecs: ['vp9', 'vp8', 'a', 'b', 'c', 'd', 'e', 'f', 'g'] }, {}, null],
    ['a name longer than 16', { ...OFFER, codecs: ['vp9', 'x'.repeat(17)] }, {}, null],
    ['a name that is no text', { ...OFFER, codecs: ['vp9', 7] }, {}, null],
    ['caps not a list', { caps: 'video', codecs: ['vp9'] }, {}, null],
  ];
  for (const [what, screen, codecs, expected] of cases) {
    const { remote, w, videoMsgs } = await videoSession({ screen, codecs });
    // A second screen (a new size, say) asks nothing more.
    await remote.json({ type: 'screen', width: 1280, height: 720, ...screen });
    assert.deepEqual(videoMsgs(), expected ? [{ type: 'video', action: 'start', codecs: expected }] : [], what);
    for (const c of w.asked) {
      assert.equal(c.hardwareAcceleration, 'no-preference', what);
      assert.ok([VP9, 'vp8'].includes(c.codec), what);
    }
    if (expected) assert.equal(w.asked.length, screen.codecs.filter((c) => c === 'vp9' || c === 'vp8').length, what + ': each checked once');
  }
});

test('without WebCodecs the page never asks for video and shows JPEG as before', async () => {
  const { page, remote } = await openSession({ screen: OFFER, frame: false });
  await remote.json({ type: 'screen', width: 1920, height: 1080, ...OFFER });
  await remote.deliver(KIND.FRAME, jpeg());
  page.img.fire('load');
  await remote.drain();
  await new Promise((r) => setImmediate(r));
  await remote.drain();
  assert.ok(page.img.classList.contains('visible'));
  assert.ok(!page.video.classList.contains('visible'));
  // An unasked video answer and VIDEO message change nothing: acknowledged, not shown.
  await remote.json({ type: 'video', codec: 'vp9' });
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  const msgs = remote.messages();
  assert.deepEqual(msgs.filter((m) => m.type === 'video'), []);
  assert.deepEqual(msgs.filter((m) => m.type === 'ack'), [{ type: 'ack' }, { type: 'ack', seq: 0 }]);
  assert.ok(page.img.classList.contains('visible'));
  assert.ok(!page.types().includes('screenCodec'));
});

test('the screen switches to video and back to JPEG at the computer\'s word', async () => {
  const { page, remote, w, acks } = await switched('vp9');
  const d = w.decoder();
  assert.deepEqual(d.config, { codec: VP9, hardwareAcceleration: 'no-preference', optimizeForLatency: true });
  assert.deepEqual(page.events.filter((e) => e.type === 'screenCodec'), [{ type: 'screenCodec', codec: 'vp9' }]);

  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  assert.equal(d.chunks[0].type, 'key');
  assert.deepEqual([...d.chunks[0].data], [0xaa, 0], 'the frame without its header');
  d.emit();
  assert.ok(page.video.classList.contains('visible') && !page.img.classList.contains('visible'), 'video shown');
  assert.deepEqual(acks(), [], 'not acknowledged before it is presented');
  page.video.present(0);
  await remote.drain();
  assert.deepEqual(acks(), [0]);
  assert.ok(page.types().includes('firstFrame'));

  // Back to JPEG: the decoder closes, the video stays until an image has loaded.
  await remote.json({ type: 'video', codec: 'jpeg' });
  assert.equal(d.state, 'closed');
  assert.deepEqual(page.events.filter((e) => e.type === 'screenCodec').map((e) => e.codec), ['vp9', 'jpeg']);
  assert.ok(page.video.classList.contains('visible'));
  await remote.deliver(KIND.FRAME, jpeg());
  page.img.fire('load');
  await remote.drain();
  assert.ok(page.img.classList.contains('visible') && !page.video.classList.contains('visible'), 'image shown');
  // A VIDEO message now is acknowledged and dropped.
  await remote.deliver(KIND.VIDEO, vframe(1));
  assert.equal(w.decoders.length, 1);
  assert.deepEqual(acks().at(-1), 1);

  // And to vp8, a codec asked for, with a decoder of its own.
  await remote.json({ type: 'video', codec: 'vp8' });
  assert.equal(w.decoders.length, 2);
  assert.equal(w.decoder().config.codec, 'vp8');
  // A codec never asked for is not taken.
  await remote.json({ type: 'video', codec: 'av1' });
  assert.equal(w.decoders.length, 2);
  assert.equal(w.decoder().state, 'configured');
});

test('a gap drops frames until a key frame, asked for once and again after a second', async () => {
  const { page, remote, w, acks, keys } = await switched('vp9');
  const d = w.decoder();
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  await remote.deliver(KIND.VIDEO, vframe(1));
  assert.equal(keys(), 0);
  await remote.deliver(KIND.VIDEO, vframe(3)); // 2 is missing
  await remote.deliver(KIND.VIDEO, vframe(4));
  assert.equal(d.chunks.length, 2, 'frames after the gap are not decoded');
  assert.equal(keys(), 1, 'asked once');
  page.clock.tick(999);
  await remote.drain();
  assert.equal(keys(), 1);
  page.clock.tick(1);
  await remote.drain();
  assert.equal(keys(), 2, 'asked again after a second without a key frame');
  await remote.deliver(KIND.VIDEO, vframe(5, { key: true }));
  await remote.deliver(KIND.VIDEO, vframe(6));
  assert.deepEqual(d.chunks.map((c) => [c.type, c.timestamp / 1000]), [['key', 0], ['delta', 1], ['key', 5], ['delta', 6]]);
  page.clock.tick(5000);
  await remote.drain();
  assert.equal(keys(), 2, 'no more asking once the key frame came');
  // The dropped frames were answered; the decoded ones wait for their pictures.
  for (let i = 0; i < 4; i++) d.emit();
  page.video.present(6);
  await remote.drain();
  assert.deepEqual(acks(), [0, 1, 3, 4, 5, 6]);

  // The first frame after the switch must be a key frame too.
  const t = await switched('vp8');
  await t.remote.deliver(KIND.VIDEO, vframe(0));
  assert.equal(t.w.decoder().chunks.length, 0);
  assert.equal(t.keys(), 1);
  assert.deepEqual(t.acks(), [0]);
});

test('decoder errors reset the decoder, and the third or a failing key frame goes back to JPEG', async () => {
  const { page, remote, w, videoMsgs, keys, acks } = await switched('vp9');
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  w.decoder().emit();
  page.video.present(0);
  await remote.deliver(KIND.VIDEO, vframe(1));
  await remote.deliver(KIND.VIDEO, vframe(2));
  // Two delta frames fail, each in a fresh decoder answered by a key frame.
  let seq = 3;
  for (let n = 1; n <= 2; n++) {
    w.decoder().fail();
    await remote.drain();
    assert.equal(w.decoders.length, 1 + n, 'a fresh decoder');
    assert.equal(w.decoder().config.codec, VP9);
    assert.equal(keys(), n, 'a key frame asked for');
    await remote.deliver(KIND.VIDEO, vframe(seq++)); // dropped: no key frame yet
    assert.equal(w.decoder().chunks.length, 0);
    await remote.deliver(KIND.VIDEO, vframe(seq++, { key: true }));
    await remote.deliver(KIND.VIDEO, vframe(seq++));
    assert.equal(w.decoder().chunks.length, 2);
    // The key frame decodes; the delta frame after it is the next to fail.
    w.decoder().emit();
    page.video.present((seq - 2) / 1000);
  }
  assert.ok(!videoMsgs().some((m) => m.action === 'stop'));
  w.decoder().fail();
  await remote.drain();
  assert.deepEqual(videoMsgs().at(-1), { type: 'video', action: 'stop' });
  assert.equal(w.decoder().state, 'closed');
  assert.equal(page.events.filter((e) => e.type === 'screenCodec').at(-1).codec, 'jpeg');
  // Every frame was answered once, in order, even those lost in the failed decoders.
  assert.deepEqual(acks(), [0, 1, 2, 3, 4, 5, 6, 7, 8]);
  // JPEG from now on: the next image is shown, video is not asked for again.
  await remote.json({ type: 'video', codec: 'jpeg' });
  await remote.deliver(KIND.FRAME, jpeg());
  page.img.fire('load');
  await remote.drain();
  assert.ok(page.img.classList.contains('visible') && !page.video.classList.contains('visible'));
  await remote.json({ type: 'video', codec: 'vp9' });
  await remote.json({ type: 'screen', width: 1920, height: 1080, ...OFFER });
  assert.equal(w.decoders.length, 3);
  assert.equal(videoMsgs().filter((m) => m.action === 'start').length, 1);

  // A key frame that does not decode gives up at once.
  const t = await switched('vp9');
  await t.remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  t.w.decoder().fail();
  await t.remote.drain();
  assert.deepEqual(t.videoMsgs().at(-1), { type: 'video', action: 'stop' });
  assert.equal(t.keys(), 0);
});

test('frames too large for the screen or the pixel budget are answered and not decoded', async () => {
  const cases = [
    ['one pixel wider than the screen', {}, { width: 1921 }],
    ['one pixel taller than the screen', {}, { height: 1081 }],
    ['no width', {}, { width: 0 }],
    ['past the pixel budget on a screen announced huge', { width: 65535, height: 65535 }, { width: 65535, height: 65535 }],
  ];
  for (const [what, size, frame] of cases) {
    const { remote, w, acks, keys } = await videoSession({ screen: { ...OFFER, ...size } });
    await remote.json({ type: 'video', codec: 'vp9' });
    await remote.deliver(KIND.VIDEO, vframe(0, { key: true, ...frame }));
    assert.equal(w.decoder().chunks.length, 0, what);
    assert.deepEqual(acks(), [0], what);
    assert.equal(keys(), 1, what + ': a gap');
  }
  // The screen's own size is fine.
  const { remote, w } = await switched('vp9');
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true, width: 1920, height: 1080 }));
  assert.equal(w.decoder().chunks.length, 1);
});

test('acknowledgements follow the frames\' order whatever settles first', async () => {
  const { page, remote, w, acks } = await switched('vp9');
  const d = w.decoder();
  for (let i = 0; i < 4; i++) await remote.deliver(KIND.VIDEO, vframe(i, { key: i === 0 }));
  for (let i = 0; i < 4; i++) d.emit();
  // The element presents picture 1: 0 was replaced, 1 painted; 2 and 3 wait.
  page.video.present(0.001);
  await remote.drain();
  assert.deepEqual(acks(), [0, 1]);
  // A frame after a gap is dropped at once but answered only after those before it.
  await remote.deliver(KIND.VIDEO, vframe(9));
  assert.deepEqual(acks(), [0, 1]);
  page.video.present(0.003);
  await remote.drain();
  assert.deepEqual(acks(), [0, 1, 2, 3, 9]);
  // A frame the decoder gives no picture for is done when a later one comes out.
  await remote.deliver(KIND.VIDEO, vframe(10, { key: true }));
  await remote.deliver(KIND.VIDEO, vframe(11));
  d.chunks.shift();
  d.emit();
  page.video.present(0.011);
  await remote.drain();
  assert.deepEqual(acks(), [0, 1, 2, 3, 9, 10, 11]);
  assert.ok(w.pictures.every((p) => p.closed), 'every picture closed');
});

test('hostile VIDEO messages: cut headers, floods and frames of an ended session', async () => {
  const { page, remote, w, acks, keys } = await switched('vp9');
  const d = w.decoder();
  // A header cut short has no sequence number: a plain acknowledgement, and a gap.
  await remote.deliver(KIND.VIDEO, Buffer.from([1, 0, 0]));
  await remote.deliver(KIND.VIDEO, Buffer.alloc(0));
  assert.deepEqual(acks(), ['plain', 'plain']);
  assert.equal(keys(), 1);
  // A flood of frames in sequence, none coming out of the decoder: it holds a few, then it is
  // reset (they count as dropped) and the rest are answered at once as a gap.
  for (let i = 0; i < 40; i++) await remote.deliver(KIND.VIDEO, vframe(i, { key: i === 0, body: new Array(1000).fill(i & 0xff) }));
  assert.ok(d.chunks.length > 0 && d.chunks.length <= 8, `frames held in the decoder: ${d.chunks.length}`);
  assert.equal(d.state, 'closed');
  assert.equal(w.decoders.length, 2);
  assert.equal(w.decoder().chunks.length, 0);
  await remote.drain();
  assert.deepEqual(acks().slice(2), Array.from({ length: 40 }, (_, i) => i));
  // Ended: pictures still coming out of the decoder are closed and nothing more is sent.
  await remote.deliver(KIND.VIDEO, vframe(40, { key: true }));
  const pending = w.decoder();
  assert.equal(pending.chunks.length, 1);
  page.ctx.veskStop();
  assert.equal(pending.state, 'closed');
  const late = pending.emit();
  assert.ok(late.closed);
  assert.ok(w.pictures.every((p) => p.closed), 'every picture closed');
});

test('a hidden page takes its pictures as painted, at once and when it goes hidden', async () => {
  const { page, remote, w, acks } = await switched('vp9');
  const d = w.decoder();
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  await remote.deliver(KIND.VIDEO, vframe(1));
  d.emit();
  await remote.drain();
  assert.deepEqual(acks(), [], 'waiting for the element');
  page.doc.visibilityState = 'hidden';
  page.doc.fire('visibilitychange');
  await remote.drain();
  assert.deepEqual(acks(), [0]);
  d.emit();
  await remote.drain();
  assert.deepEqual(acks(), [0, 1], 'hidden: acknowledged as it is handed over');
  assert.ok(page.types().includes('firstFrame'));
});

test('the pointer lands on the remote screen through the video element, fitted or at actual size', async () => {
  const { page, remote, w, sent } = await switched('vp9');
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  w.decoder().emit();
  page.video.present(0);
  await remote.drain();
  // The image keeps a rectangle of its own, which must not be used.
  page.img.rect = { left: 500, top: 500, width: 10, height: 10 };
  const cases = [
    ['fitted', { left: 0, top: 46, width: 960, height: 540 }, [480, 316], [960, 540]],
    ['fitted, bottom right corner', { left: 0, top: 46, width: 960, height: 540 }, [960, 586], [1919, 1079]],
    ['actual size, scrolled', { left: -300, top: -100, width: 1920, height: 1080 }, [100, 200], [400, 300]],
  ];
  for (const [what, rect, [clientX, clientY], expected] of cases) {
    page.ctx.veskSetFit(what.startsWith('fitted'));
    assert.equal(page.doc.body.classList.contains('actual'), !what.startsWith('fitted'));
    page.video.rect = rect;
    page.clock.tick(100);
    const ev = page.video.fire('mousedown', { clientX, clientY, button: 0 });
    assert.ok(ev.defaultPrevented, what);
    await remote.drain();
    const input = sent('input').at(-1);
    assert.deepEqual([input.action, input.x, input.y], ['down', ...expected], what);
  }
  assert.ok(page.video.fire('dragstart').defaultPrevented, 'not draggable');
});

test('a picture whose decoded size is not its header\'s is closed, answered and taken as a gap', async () => {
  const cases = [
    ['larger than the screen', { width: 3840, height: 2160 }],
    ['another size within the screen', { width: 1280, height: 720 }],
    ['its coded size past the pixel budget', { width: 1920, height: 1080, codedWidth: 65536, codedHeight: 65536 }],
  ];
  for (const [what, size] of cases) {
    const { page, remote, w, acks, keys } = await switched('vp9');
    await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
    const picture = w.decoder().emit(size);
    await remote.drain();
    assert.ok(picture.closed, what);
    assert.deepEqual(w.written, [], what + ': not shown');
    assert.ok(!page.video.classList.contains('visible'), what);
    assert.deepEqual(acks(), [0], what);
    assert.equal(keys(), 1, what + ': a gap');
  }
});

test('pictures not yet presented are answered when the screen goes back to JPEG', async () => {
  for (const how of ['the computer\'s jpeg answer', 'the page\'s own stop']) {
    const { page, remote, w, acks } = await switched('vp9');
    await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
    await remote.deliver(KIND.VIDEO, vframe(1));
    w.decoder().emit();
    w.decoder().emit();
    await remote.drain();
    assert.deepEqual(acks(), [], how + ': waiting for the element');
    if (how.startsWith('the computer')) {
      await remote.json({ type: 'video', codec: 'jpeg' });
    } else {
      // Three decoder errors: the third goes back to JPEG.
      for (let i = 0; i < 3; i++) {
        await remote.deliver(KIND.VIDEO, vframe(2 + i * 2, { key: true }));
        w.decoder().fail();
        await remote.drain();
        if (i < 2) w.decoder().chunks.length = 0;
      }
    }
    await remote.drain();
    assert.deepEqual(acks().slice(0, 2), [0, 1], how);
    // The element presents nothing more; later frames are answered at once.
    page.video.present(1);
    await remote.deliver(KIND.VIDEO, vframe(99));
    assert.equal(acks().at(-1), 99, how);
  }
});

test('a decoder that gives no pictures is reset, and a computer that never waits for acknowledgements is sent back to JPEG', async () => {
  const { remote, w, acks, keys, videoMsgs } = await switched('vp9');
  const first = w.decoder();
  // Frames in sequence that never come out: the decoder fills up; the next frame, a key frame,
  // finds it full: it is reset and a key frame asked for.
  for (let i = 0; i < 6; i++) await remote.deliver(KIND.VIDEO, vframe(i, { key: i === 0 }));
  assert.equal(first.chunks.length, 6);
  assert.deepEqual(acks(), []);
  await remote.deliver(KIND.VIDEO, vframe(6, { key: true }));
  assert.equal(first.state, 'closed');
  assert.equal(w.decoders.length, 2, 'a fresh decoder');
  assert.deepEqual(acks(), [0, 1, 2, 3, 4, 5, 6], 'the frames it held are answered');
  assert.equal(keys(), 1);
  await remote.deliver(KIND.VIDEO, vframe(7, { key: true }));
  assert.equal(w.decoder().chunks.length, 1, 'decoding again from a key frame');
  // A computer that floods frames while none is answered (pictures never presented): the
  // page keeps a bounded account and gives up on video.
  w.decoder().emit();
  let seq = 8;
  for (let i = 0; i < 200 && !videoMsgs().some((m) => m.action === 'stop'); i++) {
    await remote.deliver(KIND.VIDEO, vframe(seq, { key: true }));
    if (w.decoder() && w.decoder().chunks.length) w.decoder().emit();
    seq++;
  }
  assert.deepEqual(videoMsgs().at(-1), { type: 'video', action: 'stop' });
  assert.ok(seq - 8 < 100, `stopped after ${seq - 8} frames`);
  await remote.deliver(KIND.VIDEO, vframe(seq));
  assert.deepEqual(acks(), Array.from({ length: seq + 1 }, (_, i) => i), 'every frame answered once, in order');
});

test('a picture the track refuses is closed', async () => {
  const { remote, w } = await switched('vp9');
  w.failWrites = true;
  await remote.deliver(KIND.VIDEO, vframe(0, { key: true }));
  const picture = w.decoder().emit();
  await new Promise((r) => setImmediate(r));
  assert.ok(picture.closed);
});
