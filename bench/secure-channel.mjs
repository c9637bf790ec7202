#!/usr/bin/env node
// Benchmark of the page's secure channel in Chromium (not a test: it only prints).
//   - handshake: VeskSecure.respond plus checkAgent on fresh agent messages, median ms;
//   - channel: seal + open of 256 KiB payloads against raw WebCrypto AES-GCM (one encryption
//     of the payload and one decryption of the agent's message body, same key size, nonce
//     form and additional data) on the same payloads in the same page, as a throughput ratio.
// Usage: node bench/secure-channel.mjs [handshakes] [rounds]
// Needs the generated vendor-ristretto.js (TALVORA_BUILD_DIR, default build/).
import { openBrowserPage } from '../tests/js/secure/harness.mjs';
import { Agent } from '../tests/js/lib/secure-agent.mjs';
import os from 'node:os';

const loadAtStart = os.loadavg();
console.log(`load average at start: ${loadAtStart.map((x) => x.toFixed(2)).join(' ')} (2 cores)`);
const quiet = loadAtStart[0] <= 1;
const verdict = (ok) => (!quiet ? 'not a result: the machine was loaded' : ok ? 'met' : 'NOT met');

const HANDSHAKES = Number(process.argv[2] || 200);
const ROUNDS = Number(process.argv[3] || 10);
const PER_ROUND = 32;
const PAYLOAD = 256 << 10;
const ID = '123456789012';
const PASSWORD = '31415926';

const { page, close } = await openBrowserPage();
try {
  // Handshakes: agent hellos made in node, each answered once in the page; the agent's
  // confirmation is checked too, so a slow or wrong exchange cannot pass unnoticed.
  const warmup = 20;
  const agents = Array.from({ length: HANDSHAKES + warmup }, () => new Agent({ id: ID, password: PASSWORD }));
  const times = [];
  for (let i = 0; i < agents.length; i += 50) {
    const batch = agents.slice(i, i + 50);
    const replies = await page.evaluate(
      async ([id, pw, hellos]) => {
        window.proofs = [];
        const out = [];
        for (const h of hellos) {
          const t0 = performance.now();
          const proof = await VeskSecure.respond(id, pw, h.sid, h.pub);
          out.push({ ms: performance.now() - t0, y: proof.y, confirm: proof.confirm });
          window.proofs.push(proof);
        }
        return out;
      },
      [ID, PASSWORD, batch.map((a) => a.hello())],
    );
    const answers = replies.map((r, k) => batch[k].accept(r.y, r.confirm));
    if (!answers.every((a) => a.accepted)) throw new Error('an agent refused the viewer');
    const checks = await page.evaluate(
      (tags) =>
        tags.map((tag, k) => {
          const t0 = performance.now();
          const ok = window.proofs[k].checkAgent(tag);
          return { ok, ms: performance.now() - t0 };
        }),
      answers.map((a) => a.confirm),
    );
    if (!checks.every((c) => c.ok)) throw new Error('the viewer refused an agent');
    replies.forEach((r, k) => times.push(r.ms + checks[k].ms));
  }
  const measured = times.slice(warmup).sort((a, b) => a - b);
  const pct = (p) => measured[Math.min(measured.length - 1, Math.floor(p * measured.length))];

  // Channel throughput. The agent's keys come from node; the page seals the agent's
  // messages itself with raw WebCrypto before the timing starts.
  const agent = new Agent({ id: ID, password: PASSWORD });
  const reply = await page.evaluate(
    async ([id, pw, h]) => {
      window.proof = await VeskSecure.respond(id, pw, h.sid, h.pub);
      return { y: proof.y, confirm: proof.confirm };
    },
    [ID, PASSWORD, agent.hello()],
  );
  agent.accept(reply.y, reply.confirm);
  const result = await page.evaluate(
    async ([a2vRaw, rounds, perRound, size]) => {
      const subtle = crypto.subtle;
      const payloads = Array.from({ length: perRound }, () => {
        const p = new Uint8Array(size);
        for (let at = 0; at < size; at += 65536) crypto.getRandomValues(p.subarray(at, at + 65536));
        return p;
      });
      const iv = (ctr) => {
        const v = new Uint8Array(12);
        new DataView(v.buffer).setBigUint64(4, BigInt(ctr));
        return v;
      };
      const a2v = await subtle.importKey('raw', Uint8Array.from(a2vRaw), 'AES-GCM', false, ['encrypt', 'decrypt']);
      const rawKey = await subtle.importKey(
        'raw', crypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, ['encrypt']);
      const ad = Uint8Array.of(1);
      // The agent's sealed messages, a warm-up round and every measured round of them:
      // counter, then kind || payload encrypted. Raw decryption and open take the same bytes.
      const incoming = [];
      for (let n = 0; n < 2 * (rounds + 1) * perRound; n++) {
        const plain = new Uint8Array(size + 1);
        plain[0] = VeskSecure.KIND.FILE;
        plain.set(payloads[n % perRound], 1);
        const body = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: iv(n), additionalData: ad }, a2v, plain));
        const msg = new Uint8Array(8 + body.length);
        new DataView(msg.buffer).setBigUint64(0, BigInt(n));
        msg.set(body, 8);
        incoming.push(msg);
      }
      const channel = proof.channel;
      let rawMs = 0;
      let ourMs = 0;
      let ownedMs = 0;
      const ratios = [];
      // Round -1 warms both paths up and is not counted.
      for (let r = -1, n = 0; r < rounds; r++, n += perRound) {
        let t0 = performance.now();
        for (let i = 0; i < perRound; i++) {
          await subtle.encrypt({ name: 'AES-GCM', iv: iv(n + i), additionalData: ad }, rawKey, payloads[i]);
          const body = incoming[n + i].subarray(8);
          await subtle.decrypt({ name: 'AES-GCM', iv: iv(n + i), additionalData: ad }, a2v, body);
        }
        const rawRound = performance.now() - t0;
        // The engine's path: each sealed message handed to a callback (there, the socket's
        // send, which copies it) in the channel's reused buffer.
        t0 = performance.now();
        for (let i = 0; i < perRound; i++) {
          const sent = await channel.seal(VeskSecure.KIND.FILE, payloads[i], (bytes) => bytes.length);
          if (sent !== size + 25) throw new Error('wrong sealed size');
          const got = await channel.open(incoming[2 * n + i]);
          if (got.data.length !== size) throw new Error('wrong size');
        }
        const ourRound = performance.now() - t0;
        // Sealed messages yielded in buffers of the caller's own.
        t0 = performance.now();
        for (let i = 0; i < perRound; i++) {
          await channel.seal(VeskSecure.KIND.FILE, payloads[i]);
          const got = await channel.open(incoming[2 * n + perRound + i]);
          if (got.data.length !== size) throw new Error('wrong size');
        }
        const ownedRound = performance.now() - t0;
        if (r < 0) continue;
        rawMs += rawRound;
        ourMs += ourRound;
        ownedMs += ownedRound;
        ratios.push(rawRound / ourRound);
      }
      ratios.sort((a, b) => a - b);
      // What one first write of a new buffer of this size costs here, against a reused one:
      // every sealed message is a new buffer that the caller keeps.
      const fresh = [];
      const warm = [];
      const reused = new Uint8Array(size);
      for (let i = 0; i < 64; i++) {
        let t1 = performance.now();
        for (let j = 0; j < 8; j++) new Uint8Array(size).set(payloads[j]);
        fresh.push((performance.now() - t1) / 8);
        t1 = performance.now();
        for (let j = 0; j < 8; j++) reused.set(payloads[j]);
        warm.push((performance.now() - t1) / 8);
      }
      const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
      const mb = (rounds * perRound * size * 2) / (1 << 20);
      return {
        rawMBs: mb / (rawMs / 1000),
        ourMBs: mb / (ourMs / 1000),
        ownedMBs: mb / (ownedMs / 1000),
        roundRatio: ratios[ratios.length >> 1],
        freshMs: median(fresh),
        warmMs: median(warm),
      };
    },
    [[...agent.keys.a2v], ROUNDS, PER_ROUND, PAYLOAD],
  );

  const ratio = result.ourMBs / result.rawMBs;
  const f = (x, d = 2) => x.toFixed(d);
  console.log(`secure-channel (Chromium ${page.context().browser().version()})`);
  console.log(
    `handshake (respond + checkAgent), ${measured.length} runs: median ${f(pct(0.5))} ms, ` +
      `p90 ${f(pct(0.9))} ms, min ${f(measured[0])} ms  [goal: median < 10 ms: ${verdict(pct(0.5) < 10)}]`,
  );
  console.log(
    `seal+open 256 KiB x ${ROUNDS * PER_ROUND}, as the engine sends: ${f(result.ourMBs, 0)} MiB/s; raw AES-GCM ` +
      `encrypt+decrypt: ${f(result.rawMBs, 0)} MiB/s; ratio ${f(ratio)}x (median of ${ROUNDS} interleaved rounds ` +
      `${f(result.roundRatio)}x)  [goal: >= 0.9x: ${verdict(ratio >= 0.9)}]`,
  );
  console.log(
    `seal+open with each sealed message in a new buffer of the caller's own: ${f(result.ownedMBs, 0)} MiB/s, ` +
      `ratio ${f(result.ownedMBs / result.rawMBs)}x`,
  );
  console.log(
    `first write of a new 256 KiB buffer: ${f(result.freshMs, 3)} ms, of a reused one: ${f(result.warmMs, 3)} ms ` +
      '(a sealed message of its own is one new buffer beyond raw AES-GCM)',
  );
} finally {
  await close();
}
