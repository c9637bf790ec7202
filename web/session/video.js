// The session engine's screen as video: asks a computer that offers VP9 or VP8 for its screen
// as video, decodes its VIDEO messages with WebCodecs and hands each decoded picture to a
// MediaStreamTrackGenerator that feeds the screen's <video> element, which the compositor
// draws without a copy through a canvas; the element's video-frame callbacks say when a
// picture was presented, and that is when it is acknowledged.
//
// A VIDEO message is a 9-byte header (flags with bit 0 = key frame, a 32-bit sequence number,
// the 16-bit width and height, all big-endian) and one encoded frame. Frames are decoded
// strictly in sequence: a gap, a frame too large for the screen or a picture of another size
// than its header's drops frames (acknowledged, not decoded) until a key frame comes, asked for
// once and again each second without one; a decoder error, or a decoder full of frames that gave
// no picture, resets the decoder and asks for a key frame; a third error, a key frame that does
// not decode, or too many frames unanswered, sends the computer back to JPEG for the rest of the
// session.
// Every frame is acknowledged once, painted or dropped, in the order the frames came.
//
// A unit of the engine: session.js wires it up with the engine's shared helpers and the
// screen's own (showScreen, painted, acked, IMAGE_PIXELS). The unit makes its part of a
// session's state (fresh, kept in the session as `video`) and ends it (end).
'use strict';

(function (units) {
  const KIND_VIDEO = 4;
  const HEADER = 9;
  // What the page asks WebCodecs for, by the computer's codec name.
  const CODECS = Object.freeze({ vp9: 'vp09.00.10.08', vp8: 'vp8' });
  // A computer's list of codecs is read only when it is this small.
  const OFFER_LIMIT = 8;
  const NAME_LIMIT = 16;
  // Without a key frame this long after asking for one, the page asks again.
  const KEY_RETRY = 1000;
  // Decoder errors in one session after which the page goes back to JPEG.
  const ERROR_LIMIT = 3;
  // Frames handed to the decoder and not yet out of it. A computer keeps at most a few frames
  // unacknowledged, so an honest one stays below; frames beyond are dropped as a gap, so a
  // computer flooding frames cannot make the page hold more.
  const DECODE_AHEAD = 6;
  // Frames not yet acknowledged that the page keeps track of; past this many (a computer that
  // sends on without acknowledgements), video stops.
  const ORDER_LIMIT = 64;
  // A picture's timestamp is its frame's sequence number in milliseconds: the element's
  // frame callbacks give it back (in seconds) for the picture presented.
  const TICK = 1000;

  units.video = function (engine) {
    const { post, sendJson, session } = engine;
    let el = null; // the screen's <video> element

    // Whether this page can decode and show video at all.
    const capable = () =>
      typeof VideoDecoder === 'function' &&
      typeof EncodedVideoChunk === 'function' &&
      typeof MediaStreamTrackGenerator === 'function' &&
      typeof MediaStream === 'function' &&
      !!el &&
      typeof el.requestVideoFrameCallback === 'function';

    // A session's video state, kept by the engine as its `video`.
    function fresh() {
      return {
        asked: false, // the codecs offered have been checked (once per session)
        supported: [], // the offered codecs this page decodes, in the computer's order
        codec: 'jpeg', // what the screen comes as
        stopped: false, // the page gave up on video for the rest of the session
        decoder: null,
        errors: 0,
        expect: 0, // the sequence number that continues the last decoded frame
        waitKey: true, // frames are dropped until a key frame
        keyTimer: null, // set while a key frame has been asked for
        order: [], // every frame not yet acknowledged, in arrival order: {seq, key, done}
        decoding: [], // frames in the decoder, in order
        written: [], // pictures handed to the element, not yet presented
        generator: null,
        writer: null,
        watching: false, // a frame callback is pending on the element
        refused: false, // an oversized frame has been logged
      };
    }

    // ---- Capability ----

    // The offered codecs, when `codecs` is a short list of short names; else none.
    function offered(list) {
      if (!Array.isArray(list) || list.length > OFFER_LIMIT) return [];
      if (!list.every((c) => typeof c === 'string' && c.length <= NAME_LIMIT)) return [];
      return list.filter((c) => Object.prototype.hasOwnProperty.call(CODECS, c));
    }

    // On every `screen`: the first one that offers video has its codecs checked, and the ones
    // the page decodes are asked for.
    async function screen(s, msg) {
      const v = s.video;
      if (v.asked || v.stopped || !Array.isArray(msg.caps) || !msg.caps.includes('video')) return;
      const names = offered(msg.codecs);
      if (!names.length || !capable()) return;
      v.asked = true;
      const ok = [];
      for (const name of names) {
        try {
          const r = await VideoDecoder.isConfigSupported(config(name));
          if (r && r.supported) ok.push(name);
        } catch {
          // Not this one.
        }
      }
      if (session() !== s || !ok.length || v.stopped) return;
      v.supported = ok;
      sendJson({ type: 'video', action: 'start', codecs: ok });
    }

    const config = (name) => ({ codec: CODECS[name], hardwareAcceleration: 'no-preference', optimizeForLatency: true });

    // ---- The computer's answers ----

    function onVideo(s, msg) {
      const v = s.video;
      const codec = msg.codec;
      if (codec === 'jpeg') {
        toJpeg(s);
        return;
      }
      if (v.stopped || typeof codec !== 'string' || !v.supported.includes(codec)) return;
      // A key frame goes first after this message: what is still under way is dropped.
      v.waitKey = true;
      if (v.codec === codec && v.decoder) return;
      closeDecoder(s);
      if (!openDecoder(s, codec)) {
        stop(s);
        return;
      }
      setCodec(s, codec);
    }

    function setCodec(s, codec) {
      if (s.video.codec === codec) return;
      s.video.codec = codec;
      post({ type: 'screenCodec', codec });
    }

    function toJpeg(s) {
      closeDecoder(s);
      clearKeyTimer(s.video);
      // Pictures not yet presented will not be now that the image takes over: answered.
      for (const e of s.video.written.splice(0)) done(s, e);
      setCodec(s, 'jpeg');
    }

    // Back to JPEG for the rest of the session; the video picture stays until an image loads.
    function stop(s) {
      const v = s.video;
      if (v.stopped) return;
      v.stopped = true;
      sendJson({ type: 'video', action: 'stop' });
      toJpeg(s);
    }

    // ---- Decoder ----

    function openDecoder(s, codec) {
      const v = s.video;
      let decoder = null;
      try {
        decoder = new VideoDecoder({
          output: (frame) => output(s, decoder, frame),
          error: () => failed(s, decoder),
        });
        decoder.configure(config(codec));
        if (!v.generator) {
          v.generator = new MediaStreamTrackGenerator({ kind: 'video' });
          v.writer = v.generator.writable.getWriter();
          el.srcObject = new MediaStream([v.generator]);
          const playing = el.play();
          if (playing && typeof playing.catch === 'function') playing.catch(() => {});
          // Waiting already for the first picture of the track.
          watch(s);
        }
      } catch {
        if (decoder) closeQuietly(decoder);
        return false;
      }
      v.decoder = decoder;
      v.waitKey = true;
      return true;
    }

    function closeQuietly(decoder) {
      try {
        if (decoder.state !== 'closed') decoder.close();
      } catch {
        // Already closed.
      }
    }

    // Frames in the decoder will not come out: they count as dropped.
    function closeDecoder(s) {
      const v = s.video;
      if (v.decoder) closeQuietly(v.decoder);
      v.decoder = null;
      for (const e of v.decoding.splice(0)) done(s, e);
    }

    // One more decoding failure: the decoder is closed and opened again with a request for a
    // key frame, or, at the limit or when `final`, the session goes back to JPEG.
    function decodingFailed(s, final) {
      const v = s.video;
      v.errors++;
      const codec = v.codec;
      closeDecoder(s);
      if (v.errors >= ERROR_LIMIT || final) {
        engine.logLine('video decoding failed ' + v.errors + ' times; back to JPEG');
        stop(s);
        return;
      }
      if (!openDecoder(s, codec)) {
        stop(s);
        return;
      }
      askKey(s);
    }

    // A decoder that holds frames without pictures counts as failing on them.
    function stuck(s) {
      decodingFailed(s, false);
    }

    // A decoder error closes the decoder. The frame it failed on is the oldest still in it; when
    // that is a key frame the session goes back to JPEG at once.
    function failed(s, decoder) {
      const v = s.video;
      if (session() !== s || v.decoder !== decoder) return;
      const culprit = v.decoding[0];
      decodingFailed(s, Boolean(culprit && culprit.key));
    }

    // ---- VIDEO messages ----

    function frame(s, data) {
      const v = s.video;
      const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
      if (bytes.length < HEADER) {
        // No readable sequence number: a plain acknowledgement answers the oldest frame.
        track(s, null, false, true);
        gap(s);
        return;
      }
      const view = new DataView(bytes.buffer, bytes.byteOffset, HEADER);
      const key = (bytes[0] & 1) === 1;
      const seq = view.getUint32(1);
      const width = view.getUint16(5);
      const height = view.getUint16(7);
      const e = track(s, seq, key, false, width, height);
      if (v.order.length > ORDER_LIMIT) {
        engine.logLine('video frames pile up unanswered; back to JPEG');
        stop(s);
        for (const x of v.order) x.done = true;
        done(s, e);
        return;
      }
      if (!v.decoder) {
        // JPEG is on: acknowledged and dropped.
        done(s, e);
        return;
      }
      if (!fits(s, width, height)) {
        if (!v.refused) {
          v.refused = true;
          engine.logLine('video frame of ' + width + ' × ' + height + ' not shown on a screen of ' + s.captureWidth + ' × ' + s.captureHeight);
        }
        done(s, e);
        gap(s);
        return;
      }
      if (v.waitKey ? !key : seq !== v.expect) {
        done(s, e);
        gap(s);
        return;
      }
      if (v.decoding.length >= DECODE_AHEAD) {
        // The decoder holds frames it gives no picture for: it is reset, as after an error,
        // and this frame (a key frame included) is dropped.
        done(s, e);
        stuck(s);
        return;
      }
      v.waitKey = false;
      v.expect = (seq + 1) >>> 0;
      if (key) clearKeyTimer(v);
      v.decoding.push(e);
      try {
        v.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: seq * TICK, data: bytes.subarray(HEADER) }));
      } catch {
        failed(s, v.decoder);
      }
    }

    const fits = (s, w, h) => w > 0 && h > 0 && w <= s.captureWidth && h <= s.captureHeight && w * h <= engine.IMAGE_PIXELS;

    function track(s, seq, key, settled, width = 0, height = 0) {
      const e = { seq, key, width, height, done: false };
      s.video.order.push(e);
      if (settled) done(s, e);
      return e;
    }

    // A frame is settled: acknowledgements go out for every settled frame at the head.
    function done(s, e) {
      e.done = true;
      const { order } = s.video;
      while (order.length && order[0].done) {
        const head = order.shift();
        if (head.seq === null) {
          sendJson({ type: 'ack' });
        } else {
          sendJson({ type: 'ack', seq: head.seq });
          engine.acked(s, head.seq);
        }
      }
    }

    // The sequence number of a VIDEO message, or null when its header is cut short.
    function seqOf(data) {
      const bytes = data instanceof Uint8Array ? data : new Uint8Array(data || 0);
      return bytes.length < HEADER ? null : new DataView(bytes.buffer, bytes.byteOffset, HEADER).getUint32(1);
    }

    // Frames are dropped until a key frame; one is asked for now, and again each second.
    function gap(s) {
      const v = s.video;
      if (!v.decoder) return;
      v.waitKey = true;
      askKey(s);
    }

    function askKey(s) {
      const v = s.video;
      if (v.keyTimer) return;
      sendJson({ type: 'video', action: 'key' });
      const again = () => {
        v.keyTimer = null;
        if (session() !== s || !v.decoder || !v.waitKey) return;
        askKey(s);
      };
      v.keyTimer = setTimeout(again, KEY_RETRY);
    }

    function clearKeyTimer(v) {
      clearTimeout(v.keyTimer);
      v.keyTimer = null;
    }

    // ---- Pictures ----

    function output(s, decoder, picture) {
      const v = s.video;
      if (session() !== s || v.decoder !== decoder) {
        picture.close();
        return;
      }
      const seq = Math.round(picture.timestamp / TICK);
      // Frames before this one that gave no picture of their own are done.
      while (v.decoding.length && v.decoding[0].seq !== seq) done(s, v.decoding.shift());
      const e = v.decoding.shift();
      if (!e) {
        picture.close();
        return;
      }
      // The picture the bitstream coded must be the one its header announced (which fits the
      // screen): a frame may change size inside the stream.
      if (picture.displayWidth !== e.width || picture.displayHeight !== e.height || !(picture.codedWidth * picture.codedHeight <= engine.IMAGE_PIXELS)) {
        if (!v.refused) {
          v.refused = true;
          engine.logLine('video picture of ' + picture.displayWidth + ' × ' + picture.displayHeight + ' not shown for a frame of ' + e.width + ' × ' + e.height);
        }
        picture.close();
        done(s, e);
        gap(s);
        return;
      }
      v.written.push(e);
      engine.showScreen(el);
      const hidden = typeof document !== 'undefined' && document.visibilityState === 'hidden';
      // The frame callback waits before the picture goes to the track: the element reports a
      // presentation only to callbacks already waiting when the picture reaches it, so one
      // asked for after the write can miss it, and a computer waiting for that picture's
      // acknowledgement would wait for good (as the first picture of a track mostly was).
      if (!hidden) watch(s);
      // The generator takes the picture over and closes it once the track has it; a write that
      // fails leaves it to us.
      v.writer.write(picture).catch(() => {
        try {
          picture.close();
        } catch {
          // Already closed.
        }
      });
      // A hidden page presents nothing: taken as painted.
      if (hidden) presented(s, null);
    }

    // Keeps one frame callback waiting on the element while the session shows video; each
    // asks for the next before it settles what was presented.
    function watch(s) {
      const v = s.video;
      if (v.watching) return;
      v.watching = true;
      el.requestVideoFrameCallback((t, meta) => {
        v.watching = false;
        if (session() !== s || !v.generator) return;
        watch(s);
        presented(s, meta);
      });
    }

    // The element presented the picture `meta` names: it and every picture before it are
    // painted or replaced. Without a picture of ours named, everything handed over is.
    function presented(s, meta) {
      const v = s.video;
      const at = meta && typeof meta.mediaTime === 'number' ? Math.round(meta.mediaTime * TICK) : null;
      let n = v.written.findIndex((e) => e.seq === at);
      if (n < 0) n = v.written.length - 1;
      if (n < 0) return;
      for (const e of v.written.splice(0, n + 1)) done(s, e);
      engine.painted(s);
    }

    // ---- Attach and end ----

    function attach(element) {
      el = element;
      // A page that goes hidden presents nothing more: what waits for a presentation is
      // taken as painted, so the computer is not left waiting on a page nobody sees.
      if (typeof document !== 'undefined' && typeof document.addEventListener === 'function') {
        document.addEventListener('visibilitychange', () => {
          const s = session();
          if (s && document.visibilityState === 'hidden' && s.video.written.length) presented(s, null);
        });
      }
    }

    function end(s) {
      const v = s.video;
      clearKeyTimer(v);
      if (v.decoder) closeQuietly(v.decoder);
      v.decoder = null;
      v.decoding.length = 0;
      v.written.length = 0;
      v.order.length = 0;
      try {
        if (v.writer) v.writer.releaseLock();
      } catch {
        // Already let go.
      }
      v.writer = null;
      v.generator = null;
    }

    return { KIND: KIND_VIDEO, fresh, end, attach, screen, frame, seqOf, handlers: { video: onVideo } };
  };
})(window.VeskUnits || (window.VeskUnits = {}));
