// What a session window paints, watched from inside the page: every image that reaches the
// screen element (found by an animation frame, so counted when painted), with its JPEG size
// and quality (read from its quantisation table), every video picture the screen's video
// element presents (its frame callbacks), with the encoded frame's size, and the time from a
// pointer press on the screen to the first painted picture that shows the marker the remote
// desktop draws where it was clicked (pure magenta).

// Installs the watcher in the session window `win` (a bare-chromium page).
export async function watchScreen(win) {
  await win.evaluate(() => {
    // libjpeg's luminance table at quality 50; a table scaled from it tells its quality.
    const STD = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51,
      87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92,
      95, 98, 112, 100, 103, 99];
    const stdSum = STD.reduce((a, b) => a + b, 0);
    const quality = (b) => {
      for (let i = 2; i + 4 < b.length; ) {
        if (b[i] !== 0xff) return null;
        const marker = b[i + 1];
        const len = (b[i + 2] << 8) | b[i + 3];
        if (marker === 0xdb && (b[i + 4] & 0xf0) === 0 && (b[i + 4] & 0x0f) === 0) {
          let sum = 0;
          for (let k = 0; k < 64; k++) sum += b[i + 5 + k];
          const scale = (sum * 100) / stdSum;
          return Math.round(scale <= 100 ? (200 - scale) / 2 : 5000 / scale);
        }
        if (marker === 0xda) return null;
        i += 2 + len;
      }
      return null;
    };
    const L = (window.__watch = { painted: [], clicks: [], blobs: new Map(), recent: [], chunks: new Map(), codec: 'jpeg' });
    // The encoded size of each video frame by its timestamp, as the engine hands it to the
    // decoder; the presented picture carries the same timestamp.
    if (typeof VideoDecoder === 'function') {
      const decode = VideoDecoder.prototype.decode;
      VideoDecoder.prototype.decode = function (chunk) {
        L.chunks.set(chunk.timestamp, chunk.byteLength);
        if (L.chunks.size > 64) L.chunks.delete(L.chunks.keys().next().value);
        return decode.call(this, chunk);
      };
    }
    const codec = () => {
      const ev = (window.__events || []).filter((e) => e.type === 'screenCodec').at(-1);
      return ev ? ev.codec : 'jpeg';
    };
    const make = URL.createObjectURL;
    URL.createObjectURL = (b) => {
      const u = make(b);
      if (b && b.type === 'image/jpeg') L.blobs.set(u, b);
      return u;
    };
    const img = document.getElementById('screen');
    const video = document.getElementById('screen-video');
    // Whether `source` (an image or the video element) shows the marker of `click`.
    const marked = (source, click) => {
      const c = new OffscreenCanvas(9, 9);
      const ctx = c.getContext('2d');
      ctx.drawImage(source, click.rx - 4, click.ry - 4, 9, 9, 0, 0, 9, 9);
      const d = ctx.getImageData(0, 0, 9, 9).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 180 && d[i + 1] < 110 && d[i + 2] > 180) n++;
      return n >= 40;
    };
    // Looks for the marker of `click` in a painted image.
    const shows = async (blob, click) => {
      const bmp = await createImageBitmap(blob);
      const yes = marked(bmp, click);
      bmp.close();
      return yes;
    };
    for (const el of [img, video]) {
      if (!el) continue;
      el.addEventListener(
        'mousedown',
        (ev) => {
          const r = el.getBoundingClientRect();
          const [w, h] = el === video ? [video.videoWidth, video.videoHeight] : [img.naturalWidth, img.naturalHeight];
          L.clicks.push({
            down: performance.now(),
            rx: Math.round(((ev.clientX - r.left) * w) / r.width),
            ry: Math.round(((ev.clientY - r.top) * h) / r.height),
            shown: null,
          });
        },
        true,
      );
    }
    // Each presented video picture: { t, bytes, q: null, codec }, and the clicks it shows.
    if (video && typeof video.requestVideoFrameCallback === 'function') {
      const onPicture = (now, meta) => {
        const rec = { t: performance.now(), bytes: 0, q: null, codec: codec() };
        const ts = Math.round(meta.mediaTime * 1e6);
        rec.bytes = L.chunks.get(ts) || 0;
        L.painted.push(rec);
        for (const click of L.clicks)
          if (click.shown === null && click.down < rec.t && marked(video, click)) click.shown = rec.t;
        video.requestVideoFrameCallback(onPicture);
      };
      video.requestVideoFrameCallback(onPicture);
    }
    let last = '';
    const tick = () => {
      if (img.src !== last && img.complete) {
        last = img.src;
        const rec = { t: performance.now(), bytes: 0, q: null, codec: 'jpeg' };
        const blob = L.blobs.get(last);
        // Older images are gone from the page: forget them.
        for (const k of L.blobs.keys()) {
          if (k === last) break;
          L.blobs.delete(k);
        }
        L.painted.push(rec);
        if (blob) {
          rec.bytes = blob.size;
          L.recent.push(blob);
          if (L.recent.length > 8) L.recent.shift();
          blob
            .slice(0, 2048)
            .arrayBuffer()
            .then((b) => {
              rec.q = quality(new Uint8Array(b));
            });
          for (const click of L.clicks)
            if (click.shown === null && click.down < rec.t) {
              click.pending = (click.pending || 0) + 1;
              shows(blob, click).then((yes) => {
                if (yes && (click.shown === null || rec.t < click.shown)) click.shown = rec.t;
              });
            }
        }
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// The painted pictures (images and video) from index `from` on: { t, bytes, q, codec } (q is
// the JPEG quality, null for video).
export const paintedSince = (win, from) => win.evaluate((from) => window.__watch.painted.slice(from), from);
export const paintedCount = (win) => win.evaluate(() => window.__watch.painted.length);

// The screen element's place in the page and the remote screen's size.
export const screenBox = (win) =>
  win.evaluate(() => {
    const img = document.getElementById('screen');
    const video = document.getElementById('screen-video');
    if (video && video.classList.contains('visible')) {
      const r = video.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height, w: video.videoWidth, h: video.videoHeight };
    }
    const r = img.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, w: img.naturalWidth, h: img.naturalHeight };
  });

// Presses and releases the left button at remote pixel (rx, ry) with real input events, and
// waits (up to `timeout` ms) for the painted image that shows the marker: the time from the
// press's event in the page to that image's paint, or null.
export async function clickToPhoton(browser, win, rx, ry, timeout = 8000) {
  const box = await screenBox(win);
  const x = box.left + ((rx + 0.5) * box.width) / box.w;
  const y = box.top + ((ry + 0.5) * box.height) / box.h;
  const n = await win.evaluate(() => window.__watch.clicks.length);
  const base = { x, y, button: 'left', clickCount: 1 };
  await browser.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y }, win.sessionId);
  await browser.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...base }, win.sessionId);
  await browser.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...base }, win.sessionId);
  const end = Date.now() + timeout;
  for (;;) {
    const c = await win.evaluate((n) => window.__watch.clicks[n], n);
    if (c && c.shown !== null) return c.shown - c.down;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Waits until a painted image (from index `from`) has quality >= `q`: its paint time, or null.
export async function waitQuality(win, from, q, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    const hit = await win.evaluate(([from, q]) => window.__watch.painted.slice(from).find((p) => p.q !== null && p.q >= q), [from, q]);
    if (hit) return hit.t;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The page's own display ceiling for the images it last painted: the last 8, held as
// blobs, loaded and painted one after the other in a copy of the screen element for `ms`.
export const displayCeiling = (win, ms = 2000) =>
  win.evaluate(async (ms) => {
    const blobs = window.__watch.recent.slice();
    if (blobs.length < 2) return null;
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
    while (performance.now() - t0 < ms) {
      const url = URL.createObjectURL(new Blob([blobs[n % blobs.length]], { type: 'image/jpeg' }));
      await new Promise((resolve) => {
        img.onload = resolve;
        img.onerror = resolve;
        img.src = url;
      });
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      URL.revokeObjectURL(url);
      n++;
    }
    const took = performance.now() - t0;
    img.remove();
    screen.style.display = '';
    return (n * 1000) / took;
  }, ms);

// What the benches read of the video: pictures painted, the codec now, and the encoded bytes
// of the painted video pictures (median and mean) from index `from` on.
export const videoStats = (win, from = 0) =>
  win.evaluate((from) => {
    const vid = window.__watch.painted.slice(from).filter((p) => p.codec !== 'jpeg');
    const sizes = vid.map((p) => p.bytes).filter((b) => b > 0).sort((a, b) => a - b);
    const ev = (window.__events || []).filter((e) => e.type === 'screenCodec').at(-1);
    return {
      painted: window.__watch.painted.length - from,
      videoPainted: vid.length,
      codec: ev ? ev.codec : 'jpeg',
      medianBytes: sizes.length ? sizes[sizes.length >> 1] : 0,
      meanBytes: sizes.length ? Math.round(sizes.reduce((a, b) => a + b, 0) / sizes.length) : 0,
    };
  }, from);
