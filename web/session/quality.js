// The session engine's view of the connection's quality: about once a second while a session
// is open it posts a `stats` event with
//   rtt     the shortest time, over the last 3 s, from an image's acknowledgement leaving the
//           page to the next image arriving whole (ms; null before any). The computer sends
//           one image at a time and the next only at the acknowledgement, so while the screen
//           changes this is one round trip through the relay plus the computer's capture and
//           encoding and the image's own transfer: an upper bound of the line's round trip,
//           near it for small images. On a still screen the computer waits for a change before
//           it sends, which would count as line time; so it is measured only while the screen
//           changes (at least 5 images in those 3 s), and otherwise the last value stays.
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

  units.quality = function (engine) {
    const { now, post } = engine;

    function fresh() {
      return { ackAt: -1, samples: [], bytes: 0, images: 0, from: 0, rtt: null, timer: null };
    }

    // An acknowledgement of the image shown (or refused) leaves now.
    function acked(s) {
      s.quality.ackAt = now();
    }

    // A screen message of `bytes` arrived at `at` (now() time of its arrival at the socket).
    function arrived(s, at, bytes) {
      const q = s.quality;
      q.bytes += bytes;
      q.images++;
      if (q.ackAt >= 0 && at >= q.ackAt) q.samples.push({ at, ms: at - q.ackAt });
      q.ackAt = -1;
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
