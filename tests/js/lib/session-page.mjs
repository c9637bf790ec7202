// The session page's own scripts in Chromium on a socket stand-in, served from the tree: the
// window's script is stood in for (it starts the engine with a record for `id` and `password`
// and keeps the events in __events), and the WebSocket is a stand-in whose far end is the
// caller, acting as relay and remote computer.
//
// In the page: __ws is the socket; __sent keeps what the engine sent ({ text } or { bin } as
// base64) unless __take (set by a script of the caller's) takes it and returns true;
// __ws.serverText(text) and __ws.serverBinary(base64) deliver as from the far end.
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, VENDOR_JS } from '../secure/harness.mjs';

export const ORIGIN = 'http://127.0.0.1:9';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

const standIn = (id, password) => `'use strict';
window.__events = [];
window.onVeskEvent = (m) => {
  window.__events.push(JSON.parse(JSON.stringify(m)));
  if (m.type === 'ready') veskStart({ relay: 'ws://relay.invalid', accessKey: 'k', token: 't', id: '${id}', code: '${password}' });
};`;

function fakeSocket() {
  const b64 = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode(...u8.subarray(i, i + 0x8000));
    return btoa(s);
  };
  window.__sent = [];
  window.WebSocket = class {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      window.__ws = this;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.();
      }, 0);
    }
    send(d) {
      if (window.__take && window.__take(d)) return;
      window.__sent.push(typeof d === 'string' ? { text: d } : { bin: b64(new Uint8Array(d.buffer || d, d.byteOffset || 0, d.byteLength)) });
    }
    close() {
      this.readyState = 3;
    }
    serverText(t) {
      this.onmessage?.({ data: t });
    }
    serverBinary(s) {
      const raw = atob(s);
      const u8 = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; i++) u8[i] = raw.charCodeAt(i);
      this.onmessage?.({ data: u8.buffer });
    }
  };
}

// A new context of `browser` with the session page open; `init` (a function) runs in the page
// after the socket stand-in is in place. Yields the context, the page and the page's uncaught
// errors as they come.
export async function openSessionPage(browser, { id, password, init } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.route('**/*', (route) => {
    const p = new URL(route.request().url()).pathname;
    if (p === '/session-ui.js') return route.fulfill({ status: 200, contentType: 'text/javascript', body: standIn(id, password) });
    const file = p === '/session/vendor-ristretto.js' ? VENDOR_JS : /^\/[\w./-]+$/.test(p) && !p.includes('..') ? path.join(ROOT, 'web', p) : null;
    if (!file || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
  await context.addInitScript(fakeSocket);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(ORIGIN + '/session.html');
  return { context, page, problems };
}
