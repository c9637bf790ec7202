// A line emulator for benchmarks: a userspace TCP relay that carries each connection through
// two one-way pipes, each with a propagation delay and a token-bucket rate, and a queue in
// front of the bucket that holds what the line's buffer would (when it is full the sending
// side is paused, as a real line's losses would slow a TCP sender down). The kernels these
// benchmarks run on have no netem, and tbf/htb cannot delay.
//
//   const link = await startLink({ target: { host, port }, profile: 'broadband' });
//   link.port                       // connect here instead of the target
//   link.stats()                    // bytes carried each way so far
//   await link.check()              // measured round trip and rates against the profile
//   await link.stop()
//
// "down" is the direction from the target to the connecting side: from the remote computer
// (behind the relay) to the technician, the person's upload, usually the narrow side.
import net from 'node:net';

export const PROFILES = {
  lan: { rttMs: 1, downMbit: 1000, upMbit: 1000 },
  broadband: { rttMs: 40, downMbit: 10, upMbit: 30 },
  mobile: { rttMs: 90, downMbit: 4, upMbit: 8 },
};

const now = () => performance.now();

// Calls `fn` at `at` (performance.now() time). Node's timers have a resolution of a
// millisecond; a delay shorter than a few milliseconds (the lan profile) is kept by waking a
// millisecond early and then yielding to the event loop until the time comes.
function wakeAt(at, fn, precise) {
  const left = at - now();
  // A timer fires up to a millisecond late: it is set that much early.
  if (!precise || left >= 2) return setTimeout(fn, Math.max(0, left - 1));
  const spin = () => (now() >= at ? fn() : setImmediate(spin));
  setImmediate(spin);
  return null;
}

// One direction of a line: bytes written in are delivered to `sink` after the rate and delay.
class Pipe {
  constructor({ bytesPerSec, delayMs, bufferBytes }, sink, source) {
    this.rate = bytesPerSec;
    this.delay = delayMs;
    this.buffer = bufferBytes;
    // Pieces of about a millisecond at the rate (4 to 64 KB); the bucket holds 10 ms of the
    // rate, at least 32 KB, so a timer that fires late does not lose rate.
    this.piece = Math.min(65536, Math.max(4096, Math.ceil(bytesPerSec / 1000)));
    this.depth = Math.max(32768, 2 * this.piece, Math.ceil(bytesPerSec * 0.01));
    this.tokens = this.depth;
    this.refilled = now();
    this.queue = [];
    this.queued = 0;
    this.inFlight = [];
    this.sink = sink;
    this.source = source;
    this.pumpTimer = null;
    this.deliverArmed = false;
    this.carried = 0;
    this.closed = false;
    this.endAfter = false;
  }

  write(chunk) {
    for (let i = 0; i < chunk.length; i += this.piece) this.queue.push(chunk.subarray(i, i + this.piece));
    this.queued += chunk.length;
    if (this.queued > this.buffer && !this.source.isPaused()) this.source.pause();
    this.pump();
  }

  end() {
    this.endAfter = true;
    this.pump();
  }

  pump() {
    if (this.closed) return;
    const t = now();
    this.tokens = Math.min(this.depth, this.tokens + ((t - this.refilled) / 1000) * this.rate);
    this.refilled = t;
    while (this.queue.length && this.tokens >= this.queue[0].length) {
      const piece = this.queue.shift();
      this.tokens -= piece.length;
      this.queued -= piece.length;
      this.inFlight.push({ at: t + this.delay, piece });
    }
    if (this.queued <= this.buffer / 2 && this.source.isPaused()) this.source.resume();
    if (this.queue.length && !this.pumpTimer) {
      const wait = ((this.queue[0].length - this.tokens) / this.rate) * 1000;
      this.pumpTimer = setTimeout(() => {
        this.pumpTimer = null;
        this.pump();
      }, Math.max(1, wait));
    }
    this.armDelivery();
  }

  armDelivery() {
    if (this.deliverArmed || !this.inFlight.length) {
      if (!this.inFlight.length && !this.queue.length && this.endAfter && !this.closed) {
        this.closed = true;
        this.sink.end();
      }
      return;
    }
    this.deliverArmed = true;
    wakeAt(
      this.inFlight[0].at,
      () => {
        this.deliverArmed = false;
        const t = now();
        while (this.inFlight.length && this.inFlight[0].at <= t + (this.delay < 5 ? 0.05 : 0.5)) {
          const { piece } = this.inFlight.shift();
          this.carried += piece.length;
          if (!this.sink.destroyed) this.sink.write(piece);
        }
        this.armDelivery();
      },
      this.delay < 5,
    );
  }

  stop() {
    this.closed = true;
    clearTimeout(this.pumpTimer);
    this.queue = [];
    this.inFlight = [];
  }
}

// Starts a link to `target` ({ host, port }) with a profile's name or its own
// { rttMs, downMbit, upMbit }; `bufferMs` sizes each direction's queue (a line's buffer
// holds about this much time at its rate).
export async function startLink({ target, profile = 'broadband', bufferMs = 100, listenHost = '127.0.0.1' }) {
  const p = typeof profile === 'string' ? PROFILES[profile] : profile;
  if (!p) throw new Error('unknown line profile ' + profile);
  const dir = (mbit) => {
    const bytesPerSec = (mbit * 1e6) / 8;
    return { bytesPerSec, delayMs: p.rttMs / 2, bufferBytes: Math.max(65536, Math.ceil((bytesPerSec * bufferMs) / 1000)) };
  };
  const down = dir(p.downMbit);
  const up = dir(p.upMbit);
  const totals = { up: 0, down: 0 };
  const conns = new Set();
  const server = net.createServer({ noDelay: true }, (client) => {
    const remote = net.connect({ host: target.host, port: target.port, noDelay: true });
    const toRemote = new Pipe(up, remote, client);
    const toClient = new Pipe(down, client, remote);
    const entry = { client, remote, pipes: [toRemote, toClient] };
    conns.add(entry);
    client.on('data', (c) => toRemote.write(c));
    remote.on('data', (c) => toClient.write(c));
    client.on('end', () => toRemote.end());
    remote.on('end', () => toClient.end());
    const close = () => {
      if (!conns.delete(entry)) return;
      totals.up += toRemote.carried;
      totals.down += toClient.carried;
      toRemote.stop();
      toClient.stop();
      client.destroy();
      remote.destroy();
    };
    client.on('error', close);
    remote.on('error', close);
    client.on('close', () => setTimeout(close, p.rttMs + 50));
    remote.on('close', () => setTimeout(close, p.rttMs + 50));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, listenHost, resolve);
  });
  const link = {
    profile: p,
    name: typeof profile === 'string' ? profile : 'custom',
    port: server.address().port,
    host: listenHost,
    // Bytes delivered each way so far, over every connection.
    stats() {
      let u = totals.up;
      let d = totals.down;
      for (const c of conns) {
        u += c.pipes[0].carried;
        d += c.pipes[1].carried;
      }
      return { up: u, down: d };
    },
    async stop() {
      for (const c of [...conns]) {
        c.client.destroy();
        c.remote.destroy();
        for (const pipe of c.pipes) pipe.stop();
      }
      conns.clear();
      await new Promise((r) => server.close(r));
    },
  };
  return link;
}

// A small server for the link's own check: "p" echoes a byte, "d" + 4-byte length sends that
// many bytes, "u" + 4-byte length takes that many and answers "k".
function startProbeServer() {
  const server = net.createServer({ noDelay: true }, (s) => {
    let buf = Buffer.alloc(0);
    let sinking = 0;
    s.on('data', (c) => {
      buf = Buffer.concat([buf, c]);
      for (;;) {
        if (sinking > 0) {
          const n = Math.min(sinking, buf.length);
          sinking -= n;
          buf = buf.subarray(n);
          if (sinking === 0) s.write('k');
          if (!buf.length) return;
          continue;
        }
        if (!buf.length) return;
        if (buf[0] === 0x70) {
          s.write('p');
          buf = buf.subarray(1);
        } else if (buf.length >= 5) {
          const n = buf.readUInt32BE(1);
          const cmd = buf[0];
          buf = buf.subarray(5);
          if (cmd === 0x64) s.write(Buffer.alloc(n, 0x5a));
          else sinking = n;
        } else return;
      }
    });
    s.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Measures the link's round trip (median of small echoes) and its rate each way (a transfer
// of about half a second at the profile's rate, timed from its first byte to its last),
// against the profile; `ok` when all three are within 10 %.
export async function checkLink(profile) {
  const server = await startProbeServer();
  const link = await startLink({ target: { host: '127.0.0.1', port: server.address().port }, profile });
  try {
    const s = net.connect({ host: '127.0.0.1', port: link.port, noDelay: true });
    await new Promise((r) => s.once('connect', r));
    let waiter = null;
    let got = 0;
    let firstAt = 0;
    let lastAt = 0;
    s.on('data', (c) => {
      if (!firstAt) firstAt = now();
      lastAt = now();
      got += c.length;
      if (waiter) waiter(c);
    });
    const until = (pred) =>
      new Promise((resolve) => {
        waiter = (c) => {
          if (pred(c)) {
            waiter = null;
            resolve();
          }
        };
      });
    const rtts = [];
    for (let i = 0; i < 15; i++) {
      const t0 = now();
      const done = until(() => true);
      s.write('p');
      await done;
      rtts.push(now() - t0);
    }
    const rtt = median(rtts);
    const p = link.profile;
    const cmd = (c, n) => {
      const b = Buffer.alloc(5);
      b[0] = c;
      b.writeUInt32BE(n, 1);
      return b;
    };
    // Down: from the first byte to the last, net of the first chunk (it came with the delay).
    const downBytes = Math.ceil(((p.downMbit * 1e6) / 8) * 0.6);
    got = 0;
    firstAt = 0;
    let firstChunk = 0;
    const downDone = new Promise((resolve) => {
      waiter = (c) => {
        if (!firstChunk) firstChunk = c.length;
        if (got >= downBytes) {
          waiter = null;
          resolve();
        }
      };
    });
    s.write(cmd(0x64, downBytes));
    await downDone;
    const downRate = ((downBytes - firstChunk) * 8) / ((lastAt - firstAt) / 1000) / 1e6;
    // Up: from the first byte written to the answer, less one round trip.
    const upBytes = Math.ceil(((p.upMbit * 1e6) / 8) * 0.6);
    const upDone = until((c) => c.includes(0x6b));
    const t0 = now();
    s.write(cmd(0x75, upBytes));
    s.write(Buffer.alloc(upBytes, 0x41));
    await upDone;
    const upRate = (upBytes * 8) / ((now() - t0 - rtt) / 1000) / 1e6;
    s.destroy();
    const within = (v, want) => Math.abs(v - want) <= 0.1 * want;
    return {
      rttMs: rtt,
      downMbit: downRate,
      upMbit: upRate,
      ok: within(rtt, p.rttMs) && within(downRate, p.downMbit) && within(upRate, p.upMbit),
      text:
        `line ${typeof profile === 'string' ? profile : 'custom'}: round trip ${rtt.toFixed(2)} ms (profile ${p.rttMs}), ` +
        `down ${downRate.toFixed(2)} Mbit/s (${p.downMbit}), up ${upRate.toFixed(2)} Mbit/s (${p.upMbit})`,
    };
  } finally {
    await link.stop();
    await new Promise((r) => server.close(r));
  }
}
