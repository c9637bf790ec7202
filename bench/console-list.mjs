// Benchmark of the console's machine list in Chromium on loopback (not a test):
//  1. navigation: from navigation start of the console page to the signed-in machine list with
//     500 machines drawn (rows in the document, then the next frame);
//  2. re-draw: one keystroke in the search field, from the key event to the list re-drawn
//     (script, then style and layout forced, then the next frame).
// Goals: (1) under 300 ms, (2) under 16 ms. Baselines measured in the same run, interleaved
// with the measured runs: the same navigation to a company with no machines (so the ratio is
// the cost of the 500 rows), and a keystroke in a field without listeners.
//
// The real executable (build/host/talvora-remote, or $TALVORA_BUILD_DIR) is used when it is
// built, with a small account API in this process as its cloud; else the tests' fake host.
//
//   node bench/console-list.mjs [--machines 500] [--runs 15] [--keys 40]
import fs from 'node:fs';
import http from 'node:http';
import { startHost, HOST_EXE } from '../tests/js/lib/host.mjs';
import { startFakeHost } from '../tests/js/lib/fake-host.mjs';
import { manyMachines } from '../tests/js/console/lib/machines.mjs';
import { newBrowser } from '../tests/js/lib/console-page.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf('--' + name);
  return i > 0 ? Number(process.argv[i + 1]) : def;
};
const N = arg('machines', 500);
const RUNS = arg('runs', 15);
const KEYS = arg('keys', 40);
const machines = manyMachines(N);
let served = machines; // what the account API answers to GET devices

// A minimal account API: one account, one token, the machine list.
async function startCloud() {
  const token = 'bench-token';
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const json = (status, v) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v));
      };
      const authed = req.headers.authorization === 'Bearer ' + token;
      const p = new URL(req.url, 'http://x').pathname;
      if (p.endsWith('/api/auth/login')) return json(200, { ticket: 't', setup: false, uri: '', secret: '', canSkipSetup: false });
      if (p.endsWith('/api/auth/verify')) return json(200, { token, email: 'bench@acme.test', org: 'Acme' });
      if (p.endsWith('/api/me')) return authed ? json(200, { email: 'bench@acme.test', org: 'Acme' }) : json(401, { error: 'no' });
      if (p.endsWith('/api/devices')) return authed ? json(200, served) : json(401, { error: 'no' });
      json(404, { error: 'not found' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

async function startTarget() {
  if (fs.existsSync(HOST_EXE)) {
    const cloud = await startCloud();
    const host = await startHost({ args: ['-relay', `ws://127.0.0.1:${cloud.port}`] });
    return {
      kind: 'executable ' + HOST_EXE,
      url: host.url,
      origin: host.origin,
      key: host.key,
      close: async () => {
        await host.stop();
        await cloud.close();
      },
    };
  }
  const host = await startFakeHost({ signedIn: true });
  host.cloud.override['GET /api/devices'] = () => ({ status: 200, json: served });
  return { kind: 'fake host (executable not built)', url: host.url, origin: host.origin, key: host.key, close: host.close };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const ms = (x) => x.toFixed(1).padStart(7) + ' ms';

// Runs in the page before its scripts: notes when the list first holds all rows (or the
// empty line), and the frame after that. The wanted count is in the URL's fragment.
function watchList() {
  window.__bench = {};
  const count = Number(new URLSearchParams(location.hash.slice(1)).get('rows'));
  new MutationObserver((_, obs) => {
    const list = document.getElementById('list');
    const done = list && (count === 0 ? list.querySelector('.empty') : list.querySelectorAll('.row-m').length >= count);
    if (done && !window.__bench.drawn) {
      window.__bench.drawn = performance.now();
      requestAnimationFrame(() => {
        window.__bench.frame = performance.now();
      });
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const target = await startTarget();
const browser = await newBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1060, height: 700 }, locale: 'pt-BR' });
  // Sign in once through the local host, so that every navigation below starts signed in.
  const setup = await context.newPage();
  await setup.goto(target.url);
  await setup.evaluate(async (key) => {
    const call = (path, body) =>
      fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Local-Key': key }, body: JSON.stringify(body) });
    const step = await (await call('/api/auth/login', { email: 'bench@acme.test', password: 'x' })).json();
    await call('/api/auth/verify', { ticket: step.ticket, code: '000000', skipSetup: false });
  }, target.key);
  await setup.close();
  await context.addInitScript(watchList);

  // 1. Navigation to the drawn list, interleaved with the baseline: no machines.
  const drawn = [];
  const frames = [];
  const base = [];
  const phases = [];
  const cpu = [];
  const cpuBase = [];
  // CPU time of the page's main thread (CDP's ThreadTime) is also read: unlike wall time, it
  // hardly grows when other processes share the machine's cores.
  const navigate = async (rows) => {
    served = rows === 0 ? [] : machines;
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    const before = await cdp.send('Performance.getMetrics');
    await page.goto(`${target.url}&rows=${rows}`);
    await page.waitForFunction(() => window.__bench.frame, null, { timeout: 20000 });
    const after = await cdp.send('Performance.getMetrics');
    const metric = (m, n) => m.metrics.find((x) => x.name === n)?.value ?? NaN;
    page.cpu = {
      thread: (metric(after, 'ThreadTime') - metric(before, 'ThreadTime')) * 1000,
      script: (metric(after, 'ScriptDuration') - metric(before, 'ScriptDuration')) * 1000,
      layout: (metric(after, 'LayoutDuration') + metric(after, 'RecalcStyleDuration') -
        metric(before, 'LayoutDuration') - metric(before, 'RecalcStyleDuration')) * 1000,
    };
    return page;
  };
  for (let i = 0; i < RUNS + 2; i++) {
    const empty = await navigate(0);
    const baseFrame = await empty.evaluate(() => window.__bench.frame);
    const baseCpu = empty.cpu;
    await empty.close();
    const page = await navigate(N);
    const b = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const res = (p) => performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === p);
      return {
        ...window.__bench,
        phases: {
          html: nav.responseEnd,
          dcl: nav.domContentLoadedEventStart,
          config: res('/local/config')?.responseEnd,
          me: res('/api/me')?.responseEnd,
          devicesStart: res('/api/devices')?.startTime,
          devices: res('/api/devices')?.responseEnd,
        },
      };
    });
    const rows = await page.$$eval('#list .row-m', (r) => r.length);
    if (rows !== N) throw new Error(`drew ${rows} rows, wanted ${N}`);
    await page.close();
    if (i < 2) continue; // warm-up
    phases.push(b.phases);
    cpu.push(page.cpu);
    cpuBase.push(baseCpu);
    drawn.push(b.drawn);
    frames.push(b.frame);
    base.push(baseFrame);
  }
  served = machines;

  // 2. One keystroke in the search field.
  const page = await context.newPage();
  await page.goto(`${target.url}&rows=${N}`);
  await page.waitForFunction(() => window.__bench.frame, null, { timeout: 20000 });
  await page.evaluate(() => {
    window.__keys = [];
    let t = null;
    addEventListener('keydown', (e) => (t = { key: e.timeStamp }), true);
    // Bubbling on window: runs after the page's own input listener on the field.
    addEventListener('input', (e) => {
      if (!t) return;
      const rec = t;
      t = null;
      rec.script = performance.now();
      void document.getElementById('list').offsetHeight; // style and layout of the new list
      rec.layout = performance.now();
      rec.target = e.target.id;
      requestAnimationFrame(() => {
        rec.frame = performance.now();
        rec.rows = document.querySelectorAll('#list .row-m').length;
        window.__keys.push(rec);
      });
    });
    const plain = document.createElement('input');
    plain.id = 'bench-plain';
    plain.style.cssText = 'position:fixed;top:0;left:0;width:10px;opacity:0';
    document.body.append(plain);
  });
  const typed = 'recepcao 1';
  const keyRuns = async (selector) => {
    await page.evaluate(() => (window.__keys = []));
    await page.click(selector);
    for (let i = 0; i < KEYS; i++) {
      const ch = typed[i % typed.length];
      if (i % typed.length === 0 && i > 0) await page.fill(selector, '');
      await page.keyboard.press(ch === ' ' ? 'Space' : ch);
      await page.waitForFunction((n) => window.__keys.length >= n, i + 1);
    }
    return page.evaluate(() => window.__keys);
  };
  const keys = await keyRuns('#search');
  const plainKeys = await keyRuns('#bench-plain');

  const script = keys.map((k) => k.script - k.key);
  const layout = keys.map((k) => k.layout - k.key);
  const frame = keys.map((k) => k.frame - k.key);
  const plainLayout = plainKeys.map((k) => k.layout - k.key);

  const os = await import('node:os');
  console.log(`console list benchmark: ${N} machines, Chromium headless, ${target.kind}`);
  console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log(`navigation -> list drawn        median ${ms(median(drawn))}  p95 ${ms(p95(drawn))}  (${RUNS} runs)`);
  console.log(`navigation -> next frame        median ${ms(median(frames))}  p95 ${ms(p95(frames))}   goal < 300 ms`);
  console.log(`baseline: no machines, next frame median ${ms(median(base))}  ratio ${(median(frames) / median(base)).toFixed(2)}x`);
  const ph = (k) => ms(median(phases.map((p) => p[k] ?? NaN)));
  console.log(`  phases (median): html ${ph('html')}, DOMContentLoaded ${ph('dcl')}, /local/config ${ph('config')},` +
    ` /api/me ${ph('me')}, /api/devices ${ph('devicesStart')} -> ${ph('devices')}, drawn ${ms(median(drawn))}`);
  const cm = (xs, k) => ms(median(xs.map((x) => x[k])));
  console.log(`  page main thread, CPU time:  ${cm(cpu, 'thread')} (script ${cm(cpu, 'script')}, style and layout ${cm(cpu, 'layout')});` +
    ` no machines ${cm(cpuBase, 'thread')}`);
  console.log(`keystroke -> list re-drawn      median ${ms(median(script))}  p95 ${ms(p95(script))}  (script)`);
  console.log(`keystroke -> style and layout   median ${ms(median(layout))}  p95 ${ms(p95(layout))}   goal < 16 ms`);
  console.log(`keystroke -> next frame         median ${ms(median(frame))}  p95 ${ms(p95(frame))}`);
  console.log(`baseline: keystroke, no listener median ${ms(median(plainLayout))}  ratio ${(median(layout) / Math.max(median(plainLayout), 0.1)).toFixed(1)}x`);
  console.log(`rows shown after the keystrokes: ${[...new Set(keys.map((k) => k.rows))].sort((a, b) => b - a).join(', ')}`);
} finally {
  await browser.close();
  await target.close();
}
