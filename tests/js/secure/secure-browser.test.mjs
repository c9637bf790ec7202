// session/secure.js in Chromium, loaded from a page the way the session window loads it, with
// the agent's side computed in node (agent.mjs) and the values carried across as base64.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowserPage, RFC9496, b64, unb64, unhex } from './harness.mjs';
import { Agent } from '../lib/secure-agent.mjs';

const ID = '987654321098';
const PASSWORD = '05512873';

let browser;
let page;

before(async () => {
  browser = await openBrowserPage();
  page = browser.page;
  // Small page-side helpers, kept on window between evaluations.
  await page.evaluate(() => {
    window.t = {
      b64: (bytes) => btoa(String.fromCharCode(...bytes)),
      unb64: (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)),
      failure: (promise) =>
        promise.then(
          () => 'no failure',
          (err) => `${err.name}: ${err.message}`,
        ),
    };
  });
});

after(async () => {
  await browser?.close();
});

// Runs respond in the page and keeps the result as window.proof.
async function respond(agent, password = PASSWORD) {
  const hello = agent.hello();
  return page.evaluate(
    async ([id, pw, sid, pub]) => {
      window.proof = await VeskSecure.respond(id, pw, sid, pub);
      return { y: proof.y, confirm: proof.confirm };
    },
    [ID, password, hello.sid, hello.pub],
  );
}

test('an exchange and a sealed message each way', async () => {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const reply = await respond(agent);
  const answer = agent.accept(reply.y, reply.confirm);
  assert.ok(answer.accepted, 'the agent accepts the viewer tag');

  const incoming = agent.seal(1, Buffer.from('{"type":"screen","width":1280}'));
  const got = await page.evaluate(
    async ([confirm, message]) => {
      const ok = proof.checkAgent(confirm);
      const opened = await proof.channel.open(t.unb64(message).buffer);
      const out = await proof.channel.seal(VeskSecure.KIND.JSON, new TextEncoder().encode('{"type":"ack"}'));
      const keys = [proof.channel.out, proof.channel.in].map((k) => [k.extractable, k.algorithm.name, k.algorithm.length]);
      return { ok, kind: opened.kind, text: new TextDecoder().decode(opened.data), out: t.b64(out), keys };
    },
    [answer.confirm, b64(incoming)],
  );
  assert.equal(got.ok, true);
  assert.equal(got.kind, 1);
  assert.equal(got.text, '{"type":"screen","width":1280}');
  assert.deepEqual(got.keys, [[false, 'AES-GCM', 256], [false, 'AES-GCM', 256]]);
  const outgoing = agent.open(unb64(got.out));
  assert.equal(outgoing.counter, 0n);
  assert.equal(Buffer.from(outgoing.data).toString(), '{"type":"ack"}');
});

test('a wrong password digit fails on both sides', async () => {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const reply = await respond(agent, '05512874');
  const answer = agent.accept(reply.y, reply.confirm);
  assert.equal(answer.accepted, false);
  assert.equal(await page.evaluate((c) => proof.checkAgent(c), answer.confirm), false);
});

test('a fresh scalar on every run', async () => {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const first = await respond(agent);
  const second = await respond(agent);
  assert.notEqual(first.y, second.y);
  assert.notEqual(first.confirm, second.confirm);
  assert.ok(agent.accept(second.y, second.confirm).accepted);
});

test('refused sid and pub', async () => {
  const sid = b64(Buffer.from('fbff3effbeef0000111122223333fbff', 'hex'));
  const good = unhex(RFC9496.multiples[4]);
  const topBit = good.slice();
  topBit[31] |= 0x80;
  const urlSafe = (text) => text.replace(/\+/g, '-').replace(/\//g, '_');
  const cases = [
    ['identity', sid, b64(new Uint8Array(32))],
    ['top bit set', sid, b64(topBit)],
    ['not below p', sid, b64(unhex('edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f'))],
    ['negative', sid, b64(unhex(RFC9496.invalid['negative field element'][2]))],
    ['sid of 15 bytes', b64(Buffer.alloc(15, 3)), b64(good)],
    ['sid of 17 bytes', b64(Buffer.alloc(17, 3)), b64(good)],
    ['url-safe sid', urlSafe(sid), b64(good)],
  ];
  const results = await page.evaluate(
    (list) => Promise.all(list.map(([, s, p]) => t.failure(VeskSecure.respond('1', '2', s, p)))),
    cases,
  );
  cases.forEach(([name], i) => {
    if (name === 'url-safe sid') assert.match(results[i], /^InvalidCharacterError: /, name);
    else assert.equal(results[i], 'Error: handshake inválido', name);
  });
  // Missing padding and white space are fine.
  const loose = await page.evaluate(
    ([s, p]) => t.failure(VeskSecure.respond('1', '2', s, p)),
    [` ${sid.replace(/=+$/, '')}\n`, b64(good).replace(/=+$/, '').replace(/(.{8})/g, '$1 ')],
  );
  assert.equal(loose, 'no failure');
});

test('three back-to-back seals carry counters 0, 1, 2 and settle in call order', async () => {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const reply = await respond(agent);
  agent.accept(reply.y, reply.confirm);
  // The first encryption is by far the longest.
  const got = await page.evaluate(async () => {
    const settled = [];
    const sizes = [16 << 20, 0, 64 << 10];
    const jobs = sizes.map((n, i) =>
      proof.channel.seal(VeskSecure.KIND.FILE, new Uint8Array(n).fill(i)).then((m) => {
        settled.push(i);
        return m;
      }),
    );
    const reserved = proof.channel.outCtr;
    const messages = await Promise.all(jobs);
    return {
      settled,
      reserved: String(reserved),
      counters: messages.map((m) => String(new DataView(m.buffer).getBigUint64(0))),
      small: messages.slice(1).map((m) => t.b64(m)),
    };
  });
  assert.deepEqual(got.settled, [0, 1, 2]);
  assert.equal(got.reserved, '3');
  assert.deepEqual(got.counters, ['0', '1', '2']);
  // The agent cannot skip the first, so check the later two with their counters in place.
  assert.deepEqual(
    got.small.map((m) => [Buffer.from(unb64(m)).readBigUInt64BE(0), unb64(m).length]),
    [[1n, 25], [2n, 25 + (64 << 10)]],
  );
});

test('open: out of order, tampered, short and the 25-byte message; checkAgent', async () => {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const reply = await respond(agent);
  const answer = agent.accept(reply.y, reply.confirm);
  const first = agent.seal(1, Buffer.from('{"type":"screen"}'));
  const second = agent.seal(3, new Uint8Array(0));
  const damaged = first.slice();
  damaged[20] ^= 4;
  const got = await page.evaluate(
    async ([first, second, damaged, confirm]) => {
      const c = proof.channel;
      const r = {};
      r.outOfOrder = await t.failure(c.open(t.unb64(second)));
      r.afterOutOfOrder = String(c.inCtr);
      r.tampered = await t.failure(c.open(t.unb64(damaged)));
      r.afterTampered = String(c.inCtr);
      r.replay = await t.failure(c.open(t.unb64(first)));
      const minimal = await c.open(t.unb64(second));
      r.minimal = [t.unb64(second).length, minimal.kind, minimal.data.length];
      r.short = await t.failure(c.open(new Uint8Array(24)));
      const tag = t.unb64(confirm);
      r.tag31 = proof.checkAgent(t.b64(tag.subarray(0, 31)));
      r.notBase64 = proof.checkAgent('%%not base64%%');
      r.right = proof.checkAgent(confirm);
      return r;
    },
    [b64(first), b64(second), b64(damaged), answer.confirm],
  );
  assert.match(got.tampered, /^OperationError/);
  assert.deepEqual(got, {
    ...got,
    outOfOrder: 'Error: mensagem fora de ordem',
    afterOutOfOrder: '0',
    afterTampered: '1',
    replay: 'Error: mensagem fora de ordem',
    minimal: [25, 3, 0],
    short: 'Error: mensagem inválida',
    tag31: false,
    notBase64: false,
    right: true,
  });
  assert.deepEqual(browser.errors, []);
});

test('a message sealed by the viewer does not open with its own open', async () => {
  await respond(new Agent({ id: ID, password: PASSWORD }));
  const got = await page.evaluate(async () => {
    const sealed = await proof.channel.seal(1, new TextEncoder().encode('{"type":"chat"}'));
    return [String(new DataView(sealed.buffer).getBigUint64(0)), await t.failure(proof.channel.open(sealed))];
  });
  assert.equal(got[0], '0', 'same counter as the one open expects');
  assert.match(got[1], /^OperationError/);
  assert.deepEqual(browser.errors, []);
});

// The whole exchange with a fresh agent in `p`, whose result the page keeps as window.proof
// (its channel made with `channelOptions`, its worker given the time to start); yields the
// agent's end.
async function exchange(p, channelOptions) {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const hello = agent.hello();
  const reply = await p.evaluate(
    async ([id, pw, sid, pub, options]) => {
      window.proof = await VeskSecure.respond(id, pw, sid, pub, options || undefined);
      return { y: proof.y, confirm: proof.confirm };
    },
    [ID, PASSWORD, hello.sid, hello.pub, channelOptions],
  );
  agent.accept(reply.y, reply.confirm);
  // The worker says when it holds the key; give it the time a page would.
  await p.evaluate(async () => {
    for (let i = 0; i < 100 && !proof.channel.offloading; i++) await new Promise((r) => setTimeout(r, 20));
  });
  return agent;
}

// Large received messages are decrypted in the channel's worker once it is up; a page whose
// worker cannot load, or whose channel has closed it, does the same work itself. Either way
// the bytes, the counters and the failures are the same.
for (const worker of [true, false]) {
  test(`large and small messages interleaved, ${worker ? 'through the worker' : 'without a worker'}`, async () => {
    const own = worker ? { page, errors: browser.errors } : await openBrowserPage({ worker: false });
    try {
      const agent = await exchange(own.page);
      const sizes = [300000, 12, 65536, 0, 32768];
      const incoming = sizes.map((n, i) => agent.seal(i === 1 ? 1 : 3, new Uint8Array(n).fill(i + 7)));
      const damaged = agent.seal(3, new Uint8Array(100000).fill(1));
      damaged[5000] ^= 1;
      const late = agent.seal(3, new Uint8Array(50000).fill(9));
      const got = await own.page.evaluate(
        async ([messages, damaged, late, sizes]) => {
          const c = proof.channel;
          const offloading = c.offloading;
          const unb64 = (text) => Uint8Array.from(atob(text), (ch) => ch.charCodeAt(0));
          const opened = [];
          for (const m of messages) {
            const r = await c.open(unb64(m).buffer);
            opened.push([r.kind, r.data.length, r.data.length ? r.data[0] : -1, r.data.length ? r.data[r.data.length - 1] : -1]);
          }
          let tampered;
          try {
            await c.open(unb64(damaged));
            tampered = 'opened';
          } catch (err) {
            tampered = err.name;
          }
          const inCtr = String(c.inCtr);
          // Sealed back to back without waiting, handed over and owned alternately.
          const handed = [];
          const jobs = sizes.map((n, i) => {
            const p = new Uint8Array(n).fill(i + 1);
            return i % 2
              ? c.seal(3, p).then((m) => btoa(Array.from(m, (b) => String.fromCharCode(b)).join('')))
              : c.seal(3, p, (m) => {
                  handed[i] = btoa(Array.from(m, (b) => String.fromCharCode(b)).join(''));
                  return i;
                });
          });
          const results = await Promise.all(jobs);
          const sealed = results.map((r, i) => (i % 2 ? r : handed[i]));
          c.close();
          const afterClose = await c.seal(3, new Uint8Array(40000), (m) => m.length);
          const lateOpen = await c.open(unb64(late));
          const openedAfterClose = [lateOpen.data.length, lateOpen.data[0], c.offloading];
          return { offloading, opened, tampered, inCtr, sealed, afterClose, openedAfterClose };
        },
        [incoming.map(b64), b64(damaged), b64(late), sizes],
      );
      assert.equal(got.offloading, worker);
      assert.deepEqual(
        got.opened,
        sizes.map((n, i) => [i === 1 ? 1 : 3, n, n ? i + 7 : -1, n ? i + 7 : -1]),
      );
      assert.equal(got.tampered, 'OperationError');
      assert.equal(got.inCtr, '6', 'the tampered message used up its counter');
      got.sealed.forEach((m, i) => {
        const out = agent.open(unb64(m));
        assert.equal(out.counter, BigInt(i));
        assert.deepEqual(Buffer.from(out.data), Buffer.alloc(sizes[i], i + 1), `sealed message ${i}`);
      });
      assert.equal(got.afterClose, 40000 + 25, 'sealing goes on after close');
      assert.deepEqual(got.openedAfterClose, [50000, 9, false], 'opening goes on after close, without the worker');
      assert.deepEqual(own.errors, []);
    } finally {
      if (!worker) await own.close();
    }
  });
}

// Kinds given a blob type open as a Blob of that type, made where they were decrypted; with
// `give` a received message's own buffer (here a view inside a larger one) moves to the worker
// without a copy. Other kinds still open as bytes.
for (const worker of [true, false]) {
  test(`messages opened as blobs from given buffers, ${worker ? 'through the worker' : 'without a worker'}`, async () => {
    const own = worker ? { page, errors: browser.errors } : await openBrowserPage({ worker: false });
    try {
      const agent = await exchange(own.page, { blobTypes: { 2: 'image/jpeg' } });
      const plan = [
        [2, 300000],
        [3, 200000],
        [2, 100],
        [1, 40],
        [2, 0],
      ];
      const sealed = plan.map(([kind, n], i) => agent.seal(kind, new Uint8Array(n).map((_, j) => (i * 31 + j) & 255)));
      const damaged = agent.seal(2, new Uint8Array(90000));
      damaged[70000] ^= 1;
      const got = await own.page.evaluate(
        async ([messages, damaged]) => {
          const c = proof.channel;
          const offloading = c.offloading;
          const unb64 = (text) => Uint8Array.from(atob(text), (ch) => ch.charCodeAt(0));
          const opened = [];
          for (const m of messages) {
            const raw = unb64(m);
            const holder = new Uint8Array(raw.length + 7);
            holder.set(raw, 5);
            const r = await c.open(holder.subarray(5, 5 + raw.length), { give: true });
            const bytes = r.blob ? new Uint8Array(await r.blob.arrayBuffer()) : r.data;
            opened.push({ kind: r.kind, type: r.blob ? r.blob.type : null, bytes: Array.from(bytes) });
          }
          let tampered;
          try {
            await c.open(unb64(damaged).buffer, { give: true });
            tampered = 'opened';
          } catch (err) {
            tampered = err.name;
          }
          c.close();
          return { offloading, opened, tampered };
        },
        [sealed.map(b64), b64(damaged)],
      );
      assert.equal(got.offloading, worker);
      got.opened.forEach((o, i) => {
        const [kind, n] = plan[i];
        assert.equal(o.kind, kind, `message ${i}`);
        assert.equal(o.type, kind === 2 ? 'image/jpeg' : null, `message ${i}`);
        assert.deepEqual(o.bytes, Array.from(new Uint8Array(n).map((_, j) => (i * 31 + j) & 255)), `message ${i}`);
      });
      assert.equal(got.tampered, 'OperationError');
      assert.deepEqual(own.errors, []);
    } finally {
      if (!worker) await own.close();
    }
  });
}
