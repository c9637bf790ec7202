// File transfer benchmark on loopback: upload and download throughput of a 256 MiB file in a
// live session window, through the development cloud's relay and sealed channel, against the
// same page moving the same file over a raw WebSocket to a plain echo-and-ack server with the
// same pacing (pieces of 256 KiB, at most 1 MiB unacknowledged). Rounds alternate between the
// two; the figures are medians. Each download starts as a technician starts one, with a
// click on the file in the window's file browser, and is timed to the saved file on disk.
//
//   TALVORA_BUILD_DIR=build node bench/session-files.mjs [MiB] [rounds] [--profile] [--tls]
//
// --tls runs the session through the development cloud on wss:// (its own authority, which
// the console and this Chromium are told to trust); the baseline stays the same.
// --profile samples the page's main thread during the last round and prints where its time
// went on each path.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { startDevcloud } from '../tests/js/lib/devcloud.mjs';
import { startHost } from '../tests/js/lib/host.mjs';
import { launchBare, bareSession } from './lib/bare-chromium.mjs';
import { chooseFile, timeUpload, browseTo, timeClickedDownload } from './lib/transfers.mjs';
import { trustArgs } from '../tests/js/lib/chromium.mjs';
import { cpuSnapshot, cpuSpent } from './lib/cpu.mjs';

const loadAtStart = os.loadavg();
console.log(`load average at start: ${loadAtStart.map((x) => x.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);
const args = process.argv.slice(2).filter((a) => a !== '--profile' && a !== '--tls');
const PROFILE = process.argv.includes('--profile');
const TLS = process.argv.includes('--tls');
console.log(`session relay: ${TLS ? 'wss:// (TLS)' : 'ws://'}`);
const MIB = Number(args[0]) || 256;
const ROUNDS = Number(args[1]) || 5;
const SIZE = MIB * 1024 * 1024;
const CHUNK = 256 * 1024;
const WINDOW = 4 * CHUNK;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const mbps = (ms) => SIZE / 1e6 / (ms / 1000);

// The baseline's far end: acknowledges every received piece with the bytes so far, and on
// "get" streams SIZE bytes in pieces, never more than WINDOW ahead of the page's acks.
function startRawServer() {
  const piece = crypto.randomBytes(CHUNK);
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20, perMessageDeflate: false });
  wss.on('connection', (ws) => {
    let got = 0;
    let out = null;
    const pump = () => {
      while (out && out.sent < out.size && out.sent - out.acked < WINDOW) {
        const n = Math.min(CHUNK, out.size - out.sent);
        ws.send(n === CHUNK ? piece : piece.subarray(0, n), { binary: true });
        out.sent += n;
      }
    };
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        got += data.length;
        ws.send(JSON.stringify({ ack: got }));
        return;
      }
      const m = JSON.parse(data.toString());
      if (m.reset) got = 0;
      if (m.get) {
        out = { size: m.get, sent: 0, acked: 0 };
        pump();
      }
      if (m.ack !== undefined && out) {
        out.acked = m.ack;
        pump();
      }
    });
  });
  return new Promise((resolve) => wss.on('listening', () => resolve({ wss, port: wss.address().port })));
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-bench-files-'));
const sandbox = path.join(tmp, 'sandbox');
const upload = path.join(tmp, 'envio.bin');
fs.writeFileSync(upload, crypto.randomBytes(SIZE));

const downloads = path.join(tmp, 'downloads');
fs.mkdirSync(downloads);
const raw = await startRawServer();
const cloud = await startDevcloud({ args: ['--sandbox', sandbox], tls: TLS });
const host = await startHost({ args: ['-relay', cloud.relay], trust: cloud.ca });
const browser = await launchBare({ downloads, args: trustArgs(cloud.spki) });
try {
  const id = cloud.computer.id;
  const docs = path.join(sandbox, id, 'C', 'Users', 'Demo', 'Documents');
  fs.copyFileSync(upload, path.join(docs, 'baixar.bin'));
  const { win } = await bareSession(cloud, host, browser);

  await chooseFile(win, upload);
  // Downloads start as a technician starts them: a click on the file in the file browser.
  await browseTo(win, ['Documentos'], 'baixar.bin');

  // Waits for the saved file of each download and removes it, so no round pays for the
  // previous one's saving. Returns when the file was seen complete, so a download is also
  // timed to the saved file on disk, which is what the technician waits for.
  const settleDownloads = async () => {
    let at = 0;
    for (let i = 0; i < 6000; i++) {
      const names = fs.readdirSync(downloads);
      const done = names.filter((n) => !n.endsWith('.crdownload'));
      if (names.length && names.length === done.length && done.every((n) => fs.statSync(path.join(downloads, n)).size === SIZE)) {
        at = performance.now();
        break;
      }
      await new Promise((r) => setTimeout(r, 10));
    }
    for (const n of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, n), { force: true });
    if (!at) throw new Error('the download was not saved');
    return at;
  };

  const viaRelay = {
    upload: () => timeUpload(win),
    download: () => timeClickedDownload(win, 'baixar.bin'),
  };

  // The same page over a raw WebSocket: no sealing, no relay, the same reads and pacing.
  const rawRun = (what) =>
    win.evaluate(
      async ({ port, what, size, chunk, windowBytes }) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
        ws.binaryType = 'arraybuffer';
        await new Promise((resolve, reject) => {
          ws.onopen = resolve;
          ws.onerror = reject;
        });
        let acked = 0;
        let wake = null;
        const parts = [];
        let got = 0;
        let done;
        const finished = new Promise((r) => (done = r));
        ws.onmessage = (ev) => {
          if (typeof ev.data === 'string') {
            acked = JSON.parse(ev.data).ack;
            if (wake) wake();
            if (what === 'upload' && acked >= size) done();
            return;
          }
          const bytes = new Uint8Array(ev.data);
          got += bytes.length;
          parts.push(bytes);
          ws.send(JSON.stringify({ ack: got }));
          if (got >= size) done();
        };
        const t0 = performance.now();
        if (what === 'upload') {
          const file = document.getElementById('bench-file').files[0];
          let sent = 0;
          for (let off = 0; off < size; off += chunk) {
            const bytes = new Uint8Array(await file.slice(off, Math.min(off + chunk, size)).arrayBuffer());
            while (sent - acked >= windowBytes) await new Promise((r) => (wake = r));
            sent += bytes.length;
            ws.send(bytes);
          }
          await finished;
        } else {
          ws.send(JSON.stringify({ get: size }));
          await finished;
          // The same end as a download in the window: one Blob and its object URL.
          const blob = new Blob(parts);
          if (blob.size !== size) throw new Error('short download');
          URL.revokeObjectURL(URL.createObjectURL(blob));
        }
        const ms = performance.now() - t0;
        ws.close();
        return ms;
      },
      { port: raw.port, what, size: SIZE, chunk: CHUNK, windowBytes: WINDOW },
    );

  const results = { upload: { relay: [], raw: [] }, download: { relay: [], raw: [] } };
  const toSaved = { ms: [], cpu: [] };
  const cpu = { upload: { relay: [], raw: [] }, download: { relay: [], raw: [] } };
  const profiles = {};
  let lastRound = false;
  const timed = async (what, path, run) => {
    const before = cpuSnapshot();
    if (PROFILE && lastRound) {
      const { result, shares } = await browser.profiled(win, run);
      results[what][path].push(result);
      profiles[`${what} ${path}`] = shares;
    } else {
      results[what][path].push(await run());
    }
    cpu[what][path].push(cpuSpent(before, cpuSnapshot()));
  };
  for (let round = 0; round < ROUNDS; round++) {
    lastRound = round === ROUNDS - 1;
    for (const what of ['upload', 'download']) {
      await timed(what, 'raw', () => rawRun(what));
      const before = cpuSnapshot();
      const t0 = performance.now();
      await timed(what, 'relay', () => viaRelay[what]());
      if (what === 'download') {
        toSaved.ms.push((await settleDownloads()) - t0);
        toSaved.cpu.push(cpuSpent(before, cpuSnapshot()));
      }
    }
    process.stderr.write(`round ${round + 1}/${ROUNDS} done\n`);
  }
  console.log(`load average at end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  console.log(`file of ${MIB} MiB, ${ROUNDS} rounds, medians`);
  const quiet = loadAtStart[0] <= 1;
  for (const what of ['upload', 'download']) {
    const relay = mbps(median(results[what].relay));
    const base = mbps(median(results[what].raw));
    const ratio = relay / base;
    const verdict = !quiet ? 'not a result: the machine was loaded' : ratio >= 0.8 ? 'met' : 'NOT met';
    console.log(
      `${what.padEnd(8)} through the relay ${relay.toFixed(0).padStart(5)} MB/s   raw WebSocket ${base.toFixed(0).padStart(5)} MB/s   ratio ${ratio.toFixed(2)}x  [goal >= 0.8x: ${verdict}]`,
    );
    // Where the CPU went, per MiB moved (medians by process kind).
    for (const path of ['relay', 'raw']) {
      const kinds = [...new Set(cpu[what][path].flatMap((c) => Object.keys(c)))].sort();
      const parts = kinds
        .map((k) => [k, median(cpu[what][path].map((c) => c[k] || 0)) / MIB])
        .filter(([, v]) => v >= 0.05)
        .map(([k, v]) => `${k} ${v.toFixed(1)}`);
      console.log(`         CPU ms per MiB, ${path.padEnd(5)}: ${parts.join(', ')}`);
    }
  }
  {
    const kinds = [...new Set(toSaved.cpu.flatMap((c) => Object.keys(c)))].sort();
    const parts = kinds
      .map((k) => [k, median(toSaved.cpu.map((c) => c[k] || 0)) / MIB])
      .filter(([, v]) => v >= 0.05)
      .map(([k, v]) => `${k} ${v.toFixed(1)}`);
    const toDisk = mbps(median(toSaved.ms));
    const base = mbps(median(results.download.raw));
    console.log(
      `download through the relay to the saved file ${toDisk.toFixed(0).padStart(5)} MB/s   raw WebSocket ${base.toFixed(0).padStart(5)} MB/s   ratio ${(toDisk / base).toFixed(2)}x`,
    );
    console.log(`         CPU ms per MiB to the saved file: ${parts.join(', ')}`);
  }
  for (const [name, shares] of Object.entries(profiles)) {
    console.log(`page main thread, ${name} (share of samples, self):`);
    for (const { name: fn, share } of shares.slice(0, 12)) console.log(`  ${(share * 100).toFixed(1).padStart(5)}%  ${fn}`);
  }
} finally {
  await browser.close();
  await host.stop();
  await cloud.stop();
  raw.wss.close();
  fs.rmSync(tmp, { recursive: true, force: true });
}
