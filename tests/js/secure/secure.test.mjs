// session/secure.js in a node vm context: the exchange against the test agent of agent.mjs,
// its refusals, and the sealed channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { loadScripts, fixedRandom, scalarBlock, RFC9496, b64, unb64, hex, unhex } from './harness.mjs';
import { Agent, DSI, L, generator, sealWith, openWith } from '../lib/secure-agent.mjs';

const ID = '123456789012';
const PASSWORD = '48213906';
const INVALID = { message: 'handshake inválido' };
const DECODING = { name: 'InvalidCharacterError' };

const secure = (options) => loadScripts(options).VeskSecure;

// node's SubtleCrypto with some operations replaced.
function subtleWith(overrides) {
  const subtle = {};
  for (const op of ['digest', 'importKey', 'sign', 'encrypt', 'decrypt']) {
    subtle[op] = (...args) => webcrypto.subtle[op](...args);
  }
  return Object.assign(subtle, overrides);
}

// One full exchange: the agent's hello, the page's answer, the agent's check and answer.
async function handshake(S, { password = PASSWORD, agentPassword = PASSWORD, sid, scalar } = {}) {
  const agent = new Agent({ id: ID, password: agentPassword, sid, scalar });
  const hello = agent.hello();
  const proof = await S.respond(ID, password, hello.sid, hello.pub);
  const answer = agent.accept(proof.y, proof.confirm);
  return { agent, proof, answer };
}

test('constants', () => {
  const S = secure();
  assert.deepEqual({ ...S.KIND }, { JSON: 1, FRAME: 2, FILE: 3 });
  assert.equal(Buffer.from(S.DSI).toString('utf8'), 'Talvora Remote CPace v1');
  assert.equal(S.DIR_A2V, 1);
  assert.equal(S.DIR_V2A, 2);
  assert.equal(S.L, L);
  assert.ok(Object.isFrozen(S) && Object.isFrozen(S.KIND));
  S.DSI.fill(0); // a copy: the module's own stays intact
  assert.equal(Buffer.from(S.DSI).toString('utf8'), 'Talvora Remote CPace v1');
});

test('an exchange with an agent that knows the password', async () => {
  const S = secure();
  const { agent, proof, answer } = await handshake(S);
  assert.deepEqual(Object.keys(proof).sort(), ['channel', 'checkAgent', 'confirm', 'y']);
  assert.match(proof.y, /^[A-Za-z0-9+/]{43}=$/);
  assert.match(proof.confirm, /^[A-Za-z0-9+/]{43}=$/);
  assert.ok(answer.accepted, 'the agent accepts the viewer tag');
  assert.equal(proof.checkAgent(answer.confirm), true);

  const { channel } = proof;
  assert.equal(channel.outCtr, 0n);
  assert.equal(channel.inCtr, 0n);
  for (const key of [channel.out, channel.in]) {
    assert.equal(key.extractable, false);
    assert.equal(key.algorithm.name, 'AES-GCM');
    assert.equal(key.algorithm.length, 256);
    assert.deepEqual([...key.usages].sort(), ['decrypt', 'encrypt']);
  }

  // Viewer to agent: v2a key, direction byte 2, counters from 0.
  const text = new TextEncoder().encode('{"type":"ack"}');
  const sealed = await channel.seal(S.KIND.JSON, text);
  assert.equal(sealed.length, 8 + 1 + text.length + 16);
  assert.equal(hex(sealed.subarray(0, 8)), '0000000000000000');
  const got = agent.open(sealed);
  assert.equal(got.kind, 1);
  assert.deepEqual(Buffer.from(got.data).toString(), '{"type":"ack"}');
  assert.equal(channel.outCtr, 1n);

  // Agent to viewer: a2v key, direction byte 1.
  const screen = await channel.open(agent.seal(1, Buffer.from('{"type":"screen"}')));
  assert.equal(screen.kind, 1);
  assert.equal(Buffer.from(screen.data).toString(), '{"type":"screen"}');
  const frame = await channel.open(agent.seal(2, Buffer.alloc(70000, 7)).buffer);
  assert.equal(frame.kind, 2);
  assert.equal(frame.data.length, 70000);
  assert.equal(channel.inCtr, 2n);
});

test('the exchange follows the written derivation step by step', async () => {
  // With the random source fixed, every value can be recomputed from its definition.
  const scalar = 0x0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefn;
  const viewerScalar = 77777777777777777777777777n;
  const S = secure({ random: fixedRandom(scalarBlock(viewerScalar)) });
  const sid = Buffer.alloc(16, 0xa5);
  const { agent, proof, answer } = await handshake(S, { sid, scalar });
  const G = generator(ID, PASSWORD, sid);
  assert.equal(hex(unb64(proof.y)), hex(G.multiply(viewerScalar).toBytes()));
  assert.equal(hex(agent.transcript), hex(Buffer.concat([DSI, sid, agent.pub, unb64(proof.y)])));
  assert.ok(answer.accepted);
  assert.equal(proof.checkAgent(answer.confirm), true);
});

test('a wrong password digit fails on both sides', async () => {
  const S = secure();
  const { proof, answer } = await handshake(S, { password: '48213907' });
  assert.equal(answer.accepted, false, 'the agent refuses the viewer tag');
  assert.equal(proof.checkAgent(answer.confirm), false, 'the viewer refuses the agent tag');
});

test('a fresh scalar on every run; the agent accepts either', async () => {
  const S = secure();
  const agent = new Agent({ id: ID, password: PASSWORD });
  const hello = agent.hello();
  const first = await S.respond(ID, PASSWORD, hello.sid, hello.pub);
  const second = await S.respond(ID, PASSWORD, hello.sid, hello.pub);
  assert.notEqual(first.y, second.y);
  assert.notEqual(first.confirm, second.confirm);
  for (const proof of [first, second]) {
    const answer = agent.accept(proof.y, proof.confirm);
    assert.ok(answer.accepted);
    assert.ok(proof.checkAgent(answer.confirm));
  }
});

test('the scalar is 64 random bytes reduced modulo l, drawn again when it is 0', async () => {
  const agent = new Agent({ id: ID, password: PASSWORD });
  const hello = agent.hello();
  const big = webcrypto.getRandomValues(new Uint8Array(64));
  const value = BigInt('0x' + hex(Buffer.from(big).reverse()));
  const random = fixedRandom(new Uint8Array(64), scalarBlock(L), scalarBlock(3n * L), big);
  const proof = await secure({ random }).respond(ID, PASSWORD, hello.sid, hello.pub);
  assert.deepEqual(random.calls, [64, 64, 64, 64], 'zero, l and 3l are all drawn again');
  assert.equal(hex(unb64(proof.y)), hex(agent.G.multiply(value % L).toBytes()));
});

test('another sid gives another generator', async () => {
  const s = 123456789n;
  const a = new Agent({ id: ID, password: PASSWORD, sid: Buffer.alloc(16, 1) }).hello();
  const b = new Agent({ id: ID, password: PASSWORD, sid: Buffer.alloc(16, 2) }).hello();
  const ya = (await secure({ random: fixedRandom(scalarBlock(s)) }).respond(ID, PASSWORD, a.sid, a.pub)).y;
  const yb = (await secure({ random: fixedRandom(scalarBlock(s)) }).respond(ID, PASSWORD, b.sid, b.pub)).y;
  assert.notEqual(ya, yb);
});

test('refused shares: identity, non-canonical, negative, top bit set, out of range', async () => {
  const S = secure();
  const sid = b64(Buffer.alloc(16, 9));
  const generatorBytes = unhex(RFC9496.multiples[1]);
  const topBit = generatorBytes.slice();
  topBit[31] |= 0x80;
  const cases = {
    identity: new Uint8Array(32),
    'top bit set': topBit,
    'the field prime p': unhex('edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f'),
    '2^255 - 1': unhex('ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f'),
    'p + 1 (1 not reduced)': unhex('eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f'),
    'negative (odd) 1': unhex('0100000000000000000000000000000000000000000000000000000000000000'),
  };
  for (const [name, pub] of Object.entries(cases)) {
    await assert.rejects(S.respond(ID, PASSWORD, sid, b64(pub)), INVALID, name);
  }
  for (const encoding of Object.values(RFC9496.invalid).flat()) {
    await assert.rejects(S.respond(ID, PASSWORD, sid, b64(unhex(encoding))), INVALID, encoding);
  }
  // The same share with the top bit clear is accepted.
  await S.respond(ID, PASSWORD, sid, b64(generatorBytes));
});

test('sid of 15 or 17 bytes and pub of 31 or 33 bytes are refused', async () => {
  const S = secure();
  const pub = RFC9496.multiples[3];
  for (const n of [0, 15, 17]) {
    await assert.rejects(S.respond(ID, PASSWORD, b64(Buffer.alloc(n, 1)), b64(unhex(pub))), INVALID, `sid ${n}`);
  }
  for (const n of [31, 33]) {
    const bytes = Buffer.concat([unhex(pub), Buffer.alloc(1)]).subarray(0, n);
    await assert.rejects(S.respond(ID, PASSWORD, b64(Buffer.alloc(16, 1)), b64(bytes)), INVALID, `pub ${n}`);
  }
});

test('base64: standard alphabet only, missing padding and white space tolerated', async () => {
  const S = secure();
  // A share whose standard base64 holds both "+" and "/", and a sid with "/" and "+".
  const pub = RFC9496.multiples.map(unhex).find((b) => /\+/.test(b64(b)) && /\//.test(b64(b)));
  assert.ok(pub, 'a multiple with + and / in its base64');
  const sid = Buffer.from('fbff3effbeef0000111122223333fbff', 'hex');
  assert.match(b64(sid), /[+/]/);
  const urlSafe = (bytes) => b64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  await assert.rejects(S.respond(ID, PASSWORD, b64(sid), urlSafe(pub)), DECODING);
  await assert.rejects(S.respond(ID, PASSWORD, urlSafe(sid), b64(pub)), DECODING);
  await assert.rejects(S.respond(ID, PASSWORD, b64(sid), b64(pub) + '!'), DECODING);
  await assert.rejects(S.respond(ID, PASSWORD, b64(sid), 'A' + b64(pub)), DECODING);

  const loose = (bytes) => b64(bytes).replace(/=+$/, '').replace(/(.{10})/g, '$1\n ');
  const proof = await S.respond(ID, PASSWORD, loose(sid), '\t' + loose(pub) + ' ');
  assert.equal(unb64(proof.y).length, 32);
});

test('three back-to-back seals carry counters 0, 1, 2 and settle in call order', async () => {
  // Encryptions that take different times: the first is slowest.
  const delays = [60, 0, 25];
  const subtle = subtleWith({
    encrypt: async (...a) => {
      const result = await webcrypto.subtle.encrypt(...a);
      await new Promise((resolve) => setTimeout(resolve, delays.shift() ?? 0));
      return result;
    },
  });
  const S = secure({ subtle });
  const { agent, proof } = await handshake(S);
  const settled = [];
  const jobs = ['a', 'bb', 'ccc'].map((p, i) =>
    proof.channel.seal(S.KIND.JSON, Buffer.from(p)).then((m) => (settled.push(i), m)),
  );
  assert.equal(proof.channel.outCtr, 3n, 'all three counters reserved at call time');
  const messages = await Promise.all(jobs);
  assert.deepEqual(settled, [0, 1, 2]);
  assert.deepEqual(messages.map((m) => hex(m.subarray(0, 8))), ['0000000000000000', '0000000000000001', '0000000000000002']);
  assert.deepEqual(messages.map((m) => Buffer.from(agent.open(m).data).toString()), ['a', 'bb', 'ccc']);
});

test('a failed seal fails only its caller; later seals go on with the next counters', async () => {
  let calls = 0;
  const subtle = subtleWith({
    encrypt: (...a) => (++calls === 2 ? Promise.reject(new Error('encryption failed')) : webcrypto.subtle.encrypt(...a)),
  });
  const S = secure({ subtle });
  const { proof } = await handshake(S);
  const { channel } = proof;
  const results = await Promise.allSettled([
    channel.seal(1, Buffer.from('one')),
    channel.seal(1, Buffer.from('two')),
    channel.seal(256, Buffer.from('bad kind')),
    channel.seal(1, 'not bytes'),
    channel.seal(1, Buffer.from('five')),
  ]);
  assert.deepEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'rejected', 'rejected', 'fulfilled']);
  assert.equal(results[1].reason.message, 'encryption failed');
  assert.equal(hex(results[0].value.subarray(0, 8)), '0000000000000000');
  assert.equal(hex(results[4].value.subarray(0, 8)), '0000000000000004', 'failed counters are not reused');
});

test('seal takes the payload as it is at the call', async () => {
  const S = secure();
  const { agent, proof } = await handshake(S);
  const buffer = Buffer.from('before');
  const pending = proof.channel.seal(3, buffer);
  buffer.write('after!');
  assert.equal(Buffer.from(agent.open(await pending).data).toString(), 'before');
  // An ArrayBuffer and an empty payload are bytes too.
  assert.equal(agent.open(await proof.channel.seal(3, new ArrayBuffer(4))).data.length, 4);
  const empty = await proof.channel.seal(3, new Uint8Array(0));
  assert.equal(empty.length, 25);
  assert.equal(agent.open(empty).kind, 3);
});

test('seal into a callback: a reused buffer, owned results untouched, its result and its failure', async () => {
  const S = secure();
  const { agent, proof } = await handshake(S);
  const { channel } = proof;
  // Large and small payloads back to back, without waiting: each seal keeps its own
  // plaintext while earlier ones encrypt, whatever buffers they reuse.
  const payloads = [300000, 5, 300000, 0, 17].map((n, i) => new Uint8Array(n).fill(i + 1));
  const handed = [];
  const buffers = new Set();
  const jobs = payloads.map((p, i) =>
    i === 3
      ? channel.seal(2, p) // an owned result among the handed ones
      : channel.seal(3, p, (bytes) => {
          buffers.add(bytes.buffer);
          handed.push(Uint8Array.from(bytes));
          return i;
        }),
  );
  for (const p of payloads) p.fill(0xee); // the payloads changed at once after the calls
  const results = await Promise.all(jobs);
  assert.deepEqual([results[0], results[1], results[2], results[4]], [0, 1, 2, 4], 'each yields what its callback returned');
  assert.equal(buffers.size, 1, 'the handed messages share one buffer');
  const owned = results[3];
  assert.equal(hex(owned.subarray(0, 8)), '0000000000000003');
  assert.ok(!buffers.has(owned.buffer), 'an owned result is a buffer of its own');
  const opened = [handed[0], handed[1], handed[2], owned, handed[3]].map((m) => agent.open(m));
  opened.forEach((m, i) => {
    assert.equal(m.kind, i === 3 ? 2 : 3);
    assert.deepEqual(Buffer.from(m.data), Buffer.alloc(payloads[i].length, i + 1), `message ${i}`);
  });

  // A callback that throws fails that seal only; the next one goes on with the next counter.
  const failing = channel.seal(3, Buffer.from('x'), () => {
    throw new Error('socket gone');
  });
  await assert.rejects(failing, { message: 'socket gone' });
  const next = await channel.seal(3, Buffer.from('y'), (bytes) => hex(bytes.subarray(0, 8)));
  assert.equal(next, '0000000000000006');
  await assert.rejects(channel.seal(3, Buffer.from('z'), 'not a function'), { name: 'TypeError' });
});

test('open: out of order, tampered, short and the 25-byte message', async () => {
  const S = secure();
  const { agent, proof } = await handshake(S);
  const { channel } = proof;
  const first = agent.seal(1, Buffer.from('{"type":"screen"}'));
  const second = agent.seal(2, Buffer.from('jpeg'));

  // A first message with counter 1: refused, the expected counter stays 0.
  await assert.rejects(channel.open(second), { message: 'mensagem fora de ordem' });
  assert.equal(channel.inCtr, 0n);

  // Counter 0 with a damaged tag: refused by the platform, and counter 0 is used up.
  const damaged = first.slice();
  damaged[damaged.length - 1] ^= 1;
  await assert.rejects(channel.open(damaged), { name: 'OperationError' });
  assert.equal(channel.inCtr, 1n);
  await assert.rejects(channel.open(first), { message: 'mensagem fora de ordem' });
  assert.equal((await channel.open(second)).kind, 2);

  // Shorter than 25 bytes: refused before the counter is read.
  await assert.rejects(channel.open(new Uint8Array(24)), { message: 'mensagem inválida' });
  assert.equal(channel.inCtr, 2n);

  // 25 bytes: a kind byte and an empty payload.
  const minimal = agent.seal(3, new Uint8Array(0));
  assert.equal(minimal.length, 25);
  const got = await channel.open(minimal);
  assert.equal(got.kind, 3);
  assert.equal(got.data.length, 0);

  // A flipped ciphertext bit and the wrong direction byte are both not authentic.
  const flipped = agent.seal(1, Buffer.from('x'));
  flipped[8] ^= 0x80;
  await assert.rejects(channel.open(flipped), { name: 'OperationError' });
  const wrongDirection = sealWith(agent.keys.a2v, 2, 4n, 1, Buffer.from('x'));
  await assert.rejects(channel.open(wrongDirection), { name: 'OperationError' });
  assert.equal(channel.inCtr, 5n);
});

test('overlapping opens never share a counter', async () => {
  const S = secure();
  const { agent, proof } = await handshake(S);
  const m0 = agent.seal(1, Buffer.from('0'));
  const m1 = agent.seal(1, Buffer.from('1'));
  const [a, b, c] = await Promise.allSettled([proof.channel.open(m0), proof.channel.open(m0), proof.channel.open(m1)]);
  assert.equal(a.status, 'fulfilled');
  assert.equal(b.reason.message, 'mensagem fora de ordem');
  assert.equal(c.status, 'fulfilled');
});

test('a message sealed by the viewer does not open with its own open', async () => {
  const S = secure();
  const { agent, proof } = await handshake(S);
  const sealed = await proof.channel.seal(1, Buffer.from('{"type":"chat"}'));
  await assert.rejects(proof.channel.open(sealed), { name: 'OperationError' });
  // It is a good message for the agent all the same.
  assert.equal(openWith(agent.keys.v2a, 2, sealed).kind, 1);
});

test('checkAgent: wrong length, not base64, one bit off', async () => {
  const S = secure();
  const { proof, answer } = await handshake(S);
  const tag = unb64(answer.confirm);
  assert.equal(proof.checkAgent(b64(tag.subarray(0, 31))), false);
  assert.equal(proof.checkAgent(b64(Buffer.concat([tag, Buffer.of(0)]))), false);
  assert.equal(proof.checkAgent('not base64!'), false);
  assert.equal(proof.checkAgent(answer.confirm.replace(/\+/g, '-').replace(/\//g, '_') + '-'), false);
  assert.equal(proof.checkAgent(undefined), false);
  assert.equal(proof.checkAgent(''), false);
  for (const at of [0, 17, 31]) {
    const off = tag.slice();
    off[at] ^= 1;
    assert.equal(proof.checkAgent(b64(off)), false, `bit flipped at byte ${at}`);
  }
  assert.equal(proof.checkAgent(' ' + answer.confirm.replace(/=$/, '')), true);
  assert.equal(proof.checkAgent(answer.confirm), true);
});
