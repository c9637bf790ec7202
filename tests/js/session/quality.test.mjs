// The connection's quality that the engine reports once a second (session/quality.js) while
// the screen comes as video, in the fake page of the harness with its fake clock: WebCodecs'
// decoder is a stand-in that gives every frame out as a picture at once, and the test says
// when the video element presents it (and so when its acknowledgement leaves).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, KIND } from './harness.mjs';

function decodingAtOnce() {
  // Pictures of the size the frames' headers announce.
  class VideoFrame {
    constructor(timestamp) {
      this.timestamp = timestamp;
      Object.assign(this, { displayWidth: 1920, displayHeight: 1080, codedWidth: 1920, codedHeight: 1080 });
    }
    close() {}
  }
  class VideoDecoder {
    static async isConfigSupported(config) {
      return { supported: true, config };
    }
    constructor({ output }) {
      this.output = output;
      this.state = 'unconfigured';
    }
    configure() {
      this.state = 'configured';
    }
    decode(chunk) {
      queueMicrotask(() => this.output(new VideoFrame(chunk.timestamp)));
    }
    close() {
      this.state = 'closed';
    }
  }
  class EncodedVideoChunk {
    constructor({ type, timestamp }) {
      Object.assign(this, { type, timestamp });
    }
  }
  class MediaStreamTrackGenerator {
    constructor() {
      this.writable = { getWriter: () => ({ write: () => Promise.resolve(), releaseLock() {} }) };
    }
  }
  class MediaStream {}
  return { VideoDecoder, EncodedVideoChunk, MediaStreamTrackGenerator, MediaStream };
}

function vframe(seq, key = false) {
  const head = Buffer.alloc(9);
  head[0] = key ? 1 : 0;
  head.writeUInt32BE(seq, 1);
  head.writeUInt16BE(1920, 5);
  head.writeUInt16BE(1080, 7);
  return Buffer.concat([head, Buffer.alloc(2000 + seq, 0xaa)]);
}

test('with video: frames and their bytes count, and the round trip runs from the acknowledgement four frames back', async () => {
  const { page, remote } = await openSession({
    screen: { caps: ['video'], codecs: ['vp9'] },
    frame: false,
    globals: decodingAtOnce(),
  });
  await remote.drain();
  await remote.json({ type: 'video', codec: 'vp9' });
  const stats = () => page.events.filter((e) => e.type === 'stats');
  const acks = () => remote.messages().filter((m) => m.type === 'ack').map((m) => m.seq);
  // From the start of a counting period.
  page.clock.tick(1000);
  assert.equal(stats().length, 1);

  // Frames arrive at these times (ms into the period); each is presented, and acknowledged,
  // 5 ms after it arrived. The computer keeps up to four frames unacknowledged, so a frame
  // left it only after the acknowledgement of the frame four before it reached it: from that
  // acknowledgement to the frame, 110, 115, 120, 125, 130 and 125 ms. The next frame after an
  // acknowledgement came as soon as 15 ms after it, sent before that acknowledgement arrived.
  const arrivals = [0, 30, 55, 95, 115, 150, 180, 225, 250, 280];
  let bytes = 0;
  let at = 0;
  for (const [seq, t] of arrivals.entries()) {
    page.clock.tick(t - at);
    const sealed = remote.agent.seal(KIND.VIDEO, vframe(seq, seq === 0));
    bytes += sealed.length;
    page.ws.serverBinary(sealed);
    await remote.drain();
    page.clock.tick(5);
    page.video.present(seq / 1000);
    await remote.drain();
    at = t + 5;
  }
  assert.deepEqual(acks(), arrivals.map((_, seq) => seq), 'each presented frame acknowledged');
  page.clock.tick(1000 - at);
  assert.deepEqual(stats().at(-1), { type: 'stats', rtt: 110, rate: bytes, images: 10 });

  // Still: nothing arrives, the round trip stays.
  page.clock.tick(1000);
  assert.deepEqual(stats().at(-1), { type: 'stats', rtt: 110, rate: 0, images: 0 });
});
