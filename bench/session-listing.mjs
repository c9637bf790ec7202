// Listing benchmark: how long the session window's main thread is blocked by drawing a folder
// listing that a remote computer may send (by default 2 000 entries of 12 000-character
// names), from the click on the files button to the first frame drawn after it. The
// listing is handed to the window in place of the engine's reply, so only the drawing is
// timed. Medians of several rounds, with the load average.
//
//   TALVORA_BUILD_DIR=build node bench/session-listing.mjs [entries] [name length] [rounds]
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { startHost } from '../tests/js/lib/host.mjs';
import { launchBare, bareSession } from './lib/bare-chromium.mjs';
import { trustArgs } from '../tests/js/lib/chromium.mjs';

const [ENTRIES = 2000, NAME = 12000, ROUNDS = 5] = process.argv.slice(2).map(Number);
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
console.log(`load average at start: ${load()} (${os.cpus().length} cores)`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-listing-'));
const cloud = await startDevcloud({ args: ['--sandbox', path.join(tmp, 'sandbox')], tls: false });
const host = await startHost({ args: ['-relay', cloud.relay], trust: cloud.ca });
const browser = await launchBare({ args: trustArgs(cloud.spki) });
try {
  const { win } = await bareSession(cloud, host, browser);
  const times = [];
  for (let round = 0; round < ROUNDS; round++) {
    const ms = await win.evaluate(
      async (n, len, round) => {
        const entries = Array.from({ length: n }, (_, i) => ({ name: 'n'.repeat(len) + round + '-' + i + '.txt', path: 'C:\\x' + i, dir: false, size: i }));
        window.veskListFiles = () => Promise.resolve({ path: '', entries });
        document.getElementById('files').hidden = true;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t0 = performance.now();
        document.getElementById('files-btn').click();
        // The listing is drawn once the promise settles; the frame after it has its layout.
        await new Promise((r) => setTimeout(r, 0));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        if (document.querySelectorAll('#f-list .fitem').length !== Math.min(n, 2000)) throw new Error('not drawn');
        return performance.now() - t0;
      },
      ENTRIES,
      NAME,
      round,
    );
    times.push(ms);
    process.stderr.write(`round ${round + 1}/${ROUNDS}: ${ms.toFixed(0)} ms\n`);
  }
  console.log(`load average at end: ${load()}`);
  console.log(`listing of ${ENTRIES} entries with ${NAME}-character names: the page blocked ${median(times).toFixed(0)} ms (median of ${ROUNDS})`);
} finally {
  await browser.close();
  await host.stop();
  await cloud.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
