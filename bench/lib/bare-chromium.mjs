// Chromium for benchmarks, driven over the DevTools protocol with only the Runtime, DOM and
// Input commands a benchmark needs. Playwright enables network instrumentation on every page,
// which makes Chromium copy each WebSocket frame (base64) to the driver: a per-byte cost a
// technician's browser never pays, and one that buries the figures a benchmark is after.
// Here no Network or Page domain is enabled, so a page runs as it would without a driver.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import wsPkg from 'ws';
import { CHROMIUM_ARGS, CHROMIUM_PATH } from '../../tests/js/lib/chromium.mjs';

const WebSocket = wsPkg.WebSocket || wsPkg;

export async function launchBare({ args = [], downloads } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-chromium-'));
  const child = spawn(
    CHROMIUM_PATH,
    [
      '--headless',
      ...CHROMIUM_ARGS,
      '--remote-debugging-port=0',
      `--user-data-dir=${profile}`,
      ...args,
      'about:blank',
    ],
    { stdio: 'ignore' },
  );
  const portFile = path.join(profile, 'DevToolsActivePort');
  let endpoint = '';
  for (let i = 0; i < 200 && !endpoint; i++) {
    await new Promise((r) => setTimeout(r, 50));
    if (fs.existsSync(portFile)) {
      const [port, pathname] = fs.readFileSync(portFile, 'utf8').split('\n');
      if (port && pathname) endpoint = `ws://127.0.0.1:${port}${pathname}`;
    }
  }
  if (!endpoint) {
    child.kill();
    throw new Error('Chromium did not open its DevTools endpoint');
  }
  const ws = new WebSocket(endpoint, { perMessageDeflate: false, maxPayload: 256 << 20 });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });

  let nextId = 1;
  const pending = new Map();
  const listeners = new Set();
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.id && pending.has(msg.id)) {
      const { resolve, reject } = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data || ''}`));
      else resolve(msg.result);
      return;
    }
    for (const l of listeners) l(msg);
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    });

  await send('Target.setDiscoverTargets', { discover: true });
  if (downloads) await send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });

  const page = (sessionId) => ({
    sessionId,
    // Evaluates a function in the page with JSON arguments, awaiting its promise.
    async evaluate(fn, ...fnArgs) {
      const expression = `(${fn})(...${JSON.stringify(fnArgs)})`;
      const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (r.exceptionDetails) {
        const d = r.exceptionDetails;
        throw new Error((d.exception && d.exception.description) || d.text);
      }
      return r.result.value;
    },
    async waitFor(fn, timeout = 30000, ...fnArgs) {
      const end = Date.now() + timeout;
      for (;;) {
        const v = await this.evaluate(fn, ...fnArgs).catch(() => undefined);
        if (v) return v;
        if (Date.now() > end) {
          const shown = await this.evaluate(() => document.body.innerText.slice(0, 400)).catch(() => '');
          throw new Error(`timed out waiting for ${fn}; the page shows: ${shown}`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    // Fills a field as typing would end: the value, then its input event.
    async type(selector, text) {
      await this.evaluate(
        (sel, value) => {
          const el = document.querySelector(sel);
          el.focus();
          el.value = value;
          el.dispatchEvent(new Event('input', { bubbles: true }));
        },
        selector,
        text,
      );
    },
    // A trusted key press (Enter by default) in the focused element.
    async press(key = 'Enter', code = key, keyCode = 13) {
      const base = { key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode };
      await send('Input.dispatchKeyEvent', { type: 'keyDown', text: key === 'Enter' ? '\r' : undefined, ...base }, sessionId);
      await send('Input.dispatchKeyEvent', { type: 'keyUp', ...base }, sessionId);
    },
    // Submits the form of a field, as Enter in it would.
    async submit(selector) {
      await this.evaluate((sel) => document.querySelector(sel).form.requestSubmit(), selector);
    },
    // A trusted click of the left button at a point of the page, as a technician's click.
    async clickAt(x, y) {
      const base = { x, y, button: 'left', clickCount: 1 };
      await send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y }, sessionId);
      await send('Input.dispatchMouseEvent', { type: 'mousePressed', ...base }, sessionId);
      await send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...base }, sessionId);
    },
    async setFiles(selector, files) {
      const { root } = await send('DOM.getDocument', {}, sessionId);
      const { nodeId } = await send('DOM.querySelector', { nodeId: root.nodeId, selector }, sessionId);
      await send('DOM.setFileInputFiles', { nodeId, files }, sessionId);
    },
  });

  // Samples the page's main thread while `run` runs; yields run's result and the share of
  // samples by function (self time), the largest first.
  async function profiled(target, run, intervalUs = 200) {
    const sid = target.sessionId;
    await send('Profiler.enable', {}, sid);
    await send('Profiler.setSamplingInterval', { interval: intervalUs }, sid);
    await send('Profiler.start', {}, sid);
    const result = await run();
    const { profile } = await send('Profiler.stop', {}, sid);
    await send('Profiler.disable', {}, sid);
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const self = new Map();
    for (const id of profile.samples) {
      const f = byId.get(id).callFrame;
      const where = f.url ? ` ${f.url.split('/').pop()}:${f.lineNumber + 1}` : '';
      const key = `${f.functionName || '(anonymous)'}${where}`;
      self.set(key, (self.get(key) || 0) + 1);
    }
    const total = profile.samples.length || 1;
    const shares = [...self].sort((a, b) => b[1] - a[1]).map(([name, n]) => ({ name, share: n / total }));
    return { result, shares };
  }

  async function attach(targetId) {
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    return page(sessionId);
  }

  return {
    send,
    profiled,
    async open(url) {
      const { targetId } = await send('Target.createTarget', { url });
      return attach(targetId);
    },
    // The first page target whose address matches, waiting for it to appear.
    async waitForTarget(test, timeout = 15000) {
      const end = Date.now() + timeout;
      for (;;) {
        const { targetInfos } = await send('Target.getTargets');
        const t = targetInfos.find((i) => i.type === 'page' && test(i.url));
        if (t) return attach(t.targetId);
        if (Date.now() > end) throw new Error('no such page');
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    pid: child.pid,
    async close() {
      ws.close();
      child.kill();
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      // Child processes may still write to the profile for a moment after the browser exits.
      for (let i = 0; i < 20; i++) {
        try {
          fs.rmSync(profile, { recursive: true, force: true });
          break;
        } catch {
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    },
  };
}

// The console signed in to the development cloud and a live session window on its demo
// computer: the stack the session benchmarks measure.
export async function bareSession(cloud, host, browser, { id = cloud.computer.id, password: given } = {}) {
  const console_ = await browser.open(host.url);
  await console_.waitFor(() => {
    const el = document.getElementById('email');
    return el && el.offsetParent !== null;
  });
  // The page may still be starting when its form shows: submit again until it answers.
  const codeShown = () => {
    const el = document.getElementById('code');
    return el && el.offsetParent !== null;
  };
  for (let attempt = 0; ; attempt++) {
    await console_.type('#email', cloud.account.email);
    await console_.type('#password', cloud.account.password);
    await console_.submit('#password');
    try {
      await console_.waitFor(codeShown, 5000);
      break;
    } catch (err) {
      if (attempt === 5) throw err;
    }
  }
  const canSkip = await console_.evaluate(() => {
    const b = document.getElementById('skip-setup');
    return !!b && b.offsetParent !== null;
  });
  if (canSkip) {
    await console_.evaluate(() => document.getElementById('skip-setup').click());
  } else {
    const { code } = await cloud.control({ cmd: 'totp', email: cloud.account.email });
    await console_.type('#code', code);
    await console_.submit('#code');
  }
  await console_.waitFor(() => !document.getElementById('nav').hidden);
  // A desktop agent's password is its own; a simulated computer's is asked for.
  const password = given || (await cloud.control({ cmd: 'password', machine: id })).password;
  await console_.evaluate(() => document.querySelector('.nav-item[data-view="connect"]').click());
  await console_.type('#c-id', id);
  await console_.type('#c-pw', password);
  // A real key press: the console opens the session window within the technician's gesture.
  await console_.press('Enter');
  const win = await browser.waitForTarget((url) => /\/session\.html#/.test(url));
  await win.waitFor(() => document.readyState === 'complete' && typeof window.onVeskEvent === 'function');
  // Every event the engine posts from here on is kept in __events.
  await win.evaluate(() => {
    window.__events = [];
    const ui = window.onVeskEvent;
    window.onVeskEvent = (m) => {
      window.__events.push(JSON.parse(JSON.stringify(m)));
      ui(m);
    };
  });
  await win.waitFor(() => document.getElementById('overlay').hidden, 20000);
  return { console: console_, win };
}
