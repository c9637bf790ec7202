'use strict';
// The session window's download writer: a service worker whose scope holds only the download
// addresses (/session/dl/<id>). The window opens one such address inside the technician's
// click, in a hidden frame, and hands the worker a message port for it; the worker answers
// the address with the file's bytes as a stream, once the window has the remote computer's
// name and size for it. The browser saves the answer as a download of its own: it writes the
// bytes to disk as they come and shows its own progress, so no download is ever held whole.
//
// Messages on the port, from the window: begin {name, size}, piece {data} (an ArrayBuffer,
// transferred), end, fail. To the window: taken {bytes} (how many bytes the browser's writer
// has read so far: the window feeds no more than a bounded amount beyond it), closed (every
// byte was read), cancelled (the technician cancelled the download in the browser).

// Bytes held here before the writer is counted as behind; the window keeps its own bound.
const QUEUE = 4 * 1024 * 1024;
// How long an address waits for its port: the frame's request can overtake the message.
const PORT_WAIT = 10000;

const ports = new Map(); // id → port, until the address is asked for
const askers = new Map(); // id → resolve, for an address asked for before its port came

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('message', (ev) => {
  const m = ev.data;
  if (!m || m.type !== 'expect' || typeof m.id !== 'string' || !ev.ports[0]) return; // pings end here
  const asker = askers.get(m.id);
  if (asker) {
    askers.delete(m.id);
    asker(ev.ports[0]);
  } else {
    ports.set(m.id, ev.ports[0]);
  }
});

function portFor(id) {
  const port = ports.get(id);
  if (port) {
    ports.delete(id);
    return Promise.resolve(port);
  }
  return new Promise((resolve) => {
    askers.set(id, resolve);
    setTimeout(() => {
      if (askers.get(id) === resolve) {
        askers.delete(id);
        resolve(null);
      }
    }, PORT_WAIT);
  });
}

// RFC 8187 value characters: everything else is percent-encoded as UTF-8.
function dispositionName(name) {
  return encodeURIComponent(name).replace(/['()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

// The answer for one address: waits for the window's begin (or fail), then streams what the
// window feeds until its end.
async function answer(id) {
  const port = await portFor(id);
  if (!port) return Response.error();
  return new Promise((resolve) => {
    let ctl = null;
    let fed = 0;
    let ending = false;
    let over = false;
    const queued = () => (ctl ? QUEUE - ctl.desiredSize : 0);
    const finish = () => {
      over = true;
      port.onmessage = null;
      port.close();
    };
    const closeIfRead = () => {
      if (!ending || over || queued() > 0) return;
      ctl.close();
      port.postMessage({ type: 'closed' });
      finish();
    };
    const stream = new ReadableStream(
      {
        start(c) {
          ctl = c;
        },
        pull() {
          if (over) return;
          port.postMessage({ type: 'taken', bytes: fed - queued() });
          closeIfRead();
        },
        cancel() {
          if (over) return;
          port.postMessage({ type: 'cancelled' });
          finish();
        },
      },
      new ByteLengthQueuingStrategy({ highWaterMark: QUEUE }),
    );
    port.onmessage = (ev) => {
      const m = ev.data || {};
      if (over) return;
      switch (m.type) {
        case 'begin': {
          const headers = {
            'Content-Type': 'application/octet-stream',
            'Content-Disposition': "attachment; filename*=UTF-8''" + dispositionName(String(m.name)),
            'X-Content-Type-Options': 'nosniff',
          };
          if (Number.isSafeInteger(m.size) && m.size >= 0) headers['Content-Length'] = String(m.size);
          resolve(new Response(stream, { headers }));
          break;
        }
        case 'piece':
          if (m.data instanceof ArrayBuffer) {
            fed += m.data.byteLength;
            ctl.enqueue(new Uint8Array(m.data));
          }
          break;
        case 'end':
          ending = true;
          closeIfRead();
          break;
        case 'fail':
          // Before the begin no download exists yet: the frame's request simply fails. After
          // it the stream's error makes the browser mark its download as failed.
          ctl.error(new TypeError('download failed'));
          resolve(Response.error());
          finish();
          break;
        default:
      }
    };
  });
}

self.addEventListener('fetch', (ev) => {
  const url = new URL(ev.request.url);
  const scope = new URL(self.registration.scope);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return;
  const id = url.pathname.slice(scope.pathname.length);
  ev.respondWith(answer(id));
});
