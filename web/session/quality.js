// The session engine's view of the connection's quality: about once a second while a session
// is open it posts a `stats` event with
//   rtt     the shortest time, over the last 3 s, from an image's acknowledgement leaving the
//           page to the next image arriving whole (ms; null before any). The computer sends
//           one image at a time and the next only at the acknowledgement, so while the screen
//           changes this is one round trip through the relay plus the computer's capture and
//           encoding and the image's own transfer: an upper bound of the line's round trip,
//           near it for small images. Video frames travel several at a time: a computer keeps
//           at most 4 unacknowledged, so a frame left it only after the acknowledgement of the
//           frame 4 before it had reached it, and that acknowledgement is where its time
//           starts (the next frame after an acknowledgement may have left before it). On a
//           still screen the computer waits for a change before it sends, which would count
//           as line time; so it is measured only while the screen changes (at least 5 images
//           or frames in those 3 s), and otherwise the last value stays.
//   rate    bytes of screen messages (images, video) that arrived per second, as sealed
//   images  screen messages that arrived per second
//
// A unit of the engine: session.js wires it up with the engine's shared helpers, keeps its
// part of a session as `quality` (fresh), feeds it (acked, arrived) and starts and ends it.
'use strict';

(function (units) {
  const PERIOD = 1000;
  const RTT_WINDOW = 3000;
  const RTT_SAMPLES = 5;
  // The most video frames a computer keeps unacknowledged.
  const IN_FLIGHT = 4;

  units.quality = function (engine) {
    const { now, post } = engine;

    function fresh() {
      // seqAcks: the last video frames' acknowledgements, {seq, at}, in the order they left.
      return { ackAt: -1, seqAcks: [], samples: [], bytes: 0, images: 0, from: 0, rtt: null, timer: null };
    }

    // An acknowledgement leaves now: of the image shown (or refused), or of the video frame
    // `seq`.
    function acked(s, seq) {
      const q = s.quality;
      if (typeof seq !== 'number') {
        q.ackAt = now();
        return;
      }
      q.seqAcks.push({ seq, at: now() });
      if (q.seqAcks.length > 2 * IN_FLIGHT) q.seqAcks.shift();
    }

    // A screen message of `bytes` arrived at `at` (now() time of its arrival at the socket):
    // an image, or the video frame `seq`.
    function arrived(s, at, bytes, seq) {
      const q = s.quality;
      q.bytes += bytes;
      q.images++;
      if (typeof seq !== 'number') {
        if (q.ackAt >= 0 && at >= q.ackAt) q.samples.push({ at, ms: at - q.ackAt });
        q.ackAt = -1;
        return;
      }
      const before = (seq - IN_FLIGHT) >>> 0;
      const n = q.seqAcks.findIndex((a) => a.seq === before);
      if (n < 0) return;
      const from = q.seqAcks[n].at;
      q.seqAcks.splice(0, n + 1);
      if (at >= from) q.samples.push({ at, ms: at - from });
    }

    function tick(s) {
      const q = s.quality;
      const t = now();
      while (q.samples.length && q.samples[0].at < t - RTT_WINDOW) q.samples.shift();
      if (q.samples.length >= RTT_SAMPLES) q.rtt = Math.round(Math.min(...q.samples.map((x) => x.ms)));
      const span = Math.max(1, t - q.from);
      post({
        type: 'stats',
        rtt: q.rtt,
        rate: Math.round((q.bytes * 1000) / span),
        images: Math.round((q.images * 1000) / span),
      });
      q.bytes = 0;
      q.images = 0;
      q.from = t;
      schedule(s);
    }

    function schedule(s) {
      s.quality.timer = engine.after(PERIOD, () => {
        if (engine.session() === s) tick(s);
      });
    }

    // From the session's opening to its end.
    function start(s) {
      s.quality.from = now();
      schedule(s);
    }

    function end(s) {
      engine.cancel(s.quality.timer);
      s.quality.timer = null;
    }

    return { fresh, acked, arrived, start, end };
  };
})(window.VeskUnits || (window.VeskUnits = {}));
