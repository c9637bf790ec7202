// Cross-implementation check: the development cloud's C++ agent (libsodium) writes its
// exchange and sealed messages for fixed inputs to protocol/vectors/cpace.json; secure.js,
// with its random source fixed to the viewer's scalar, must reproduce them byte for byte.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, loadScripts, fixedRandom, scalarBlock, openBrowserPage, hex, unhex, b64 } from './harness.mjs';
import { DSI, generator } from '../lib/secure-agent.mjs';
import { ristretto255 } from '@noble/curves/ed25519.js';
import crypto from 'node:crypto';

const FILE = path.join(ROOT, 'protocol/vectors/cpace.json');
const missing = !fs.existsSync(FILE) && 'protocol/vectors/cpace.json is not there yet';
const V = missing ? null : JSON.parse(fs.readFileSync(FILE, 'utf8'));

const scalarOf = (hexLE) => BigInt('0x' + hex(unhex(hexLE).reverse()));
const a2v = () => (V ? V.sealed.filter((m) => m.direction === 'a2v') : []);
const v2a = () => (V ? V.sealed.filter((m) => m.direction === 'v2a') : []);

test('the vector file is consistent with the written derivation', { skip: missing }, () => {
  // Checked with node's crypto and @noble/curves directly, so that a disagreement below
  // points at secure.js rather than at the file.
  const Point = ristretto255.Point;
  const sid = unhex(V.sid_hex);
  const zero = Buffer.of(0);
  assert.equal(V.dsi, DSI.toString('utf8'));
  assert.equal(b64(sid), V.sid_b64);
  assert.equal(
    V.generator_hash_input_hex,
    hex(Buffer.concat([DSI, zero, Buffer.from(V.id), zero, Buffer.from(V.password), zero, sid])),
  );
  const G = generator(V.id, V.password, sid);
  assert.equal(hex(G.toBytes()), V.generator_hex);
  assert.equal(hex(G.multiply(scalarOf(V.agent_scalar_hex)).toBytes()), V.agent_share_hex);
  assert.equal(hex(G.multiply(scalarOf(V.viewer_scalar_hex)).toBytes()), V.viewer_share_hex);
  const K = Point.fromBytes(unhex(V.agent_share_hex)).multiply(scalarOf(V.viewer_scalar_hex));
  assert.equal(hex(K.toBytes()), V.shared_element_hex);
  const transcript = Buffer.concat([DSI, sid, unhex(V.agent_share_hex), unhex(V.viewer_share_hex)]);
  assert.equal(hex(transcript), V.transcript_hex);
  const isk = crypto.createHash('sha512').update(Buffer.concat([Buffer.from('ISK'), transcript, K.toBytes()])).digest();
  assert.equal(hex(isk), V.isk_hex);
  for (const [label, field] of [['a2v', 'key_a2v_hex'], ['v2a', 'key_v2a_hex'], ['confirm-a', 'key_confirm_a_hex'], ['confirm-v', 'key_confirm_v_hex']]) {
    assert.equal(hex(crypto.createHash('sha256').update(Buffer.concat([isk, Buffer.from(label)])).digest()), V[field], label);
  }
  const mac = (key) => crypto.createHmac('sha256', unhex(key)).update(transcript).digest('hex');
  assert.equal(mac(V.key_confirm_a_hex), V.agent_tag_hex);
  assert.equal(mac(V.key_confirm_v_hex), V.viewer_tag_hex);
});

test('secure.js reproduces the C++ agent vectors in node', { skip: missing }, async () => {
  const random = fixedRandom(scalarBlock(scalarOf(V.viewer_scalar_hex)));
  const S = loadScripts({ random }).VeskSecure;
  assert.equal(Buffer.from(S.DSI).toString('utf8'), V.dsi);
  const proof = await S.respond(V.id, V.password, V.sid_b64, V.agent_share_b64);
  assert.equal(proof.y, V.viewer_share_b64);
  assert.equal(proof.confirm, V.viewer_tag_b64);
  assert.equal(proof.checkAgent(V.agent_tag_b64), true);
  assert.equal(proof.checkAgent(b64(unhex(V.viewer_tag_hex))), false);

  for (const m of a2v()) {
    assert.equal(m.direction_byte, S.DIR_A2V);
    const got = await proof.channel.open(unhex(m.message_hex));
    assert.equal(got.kind, m.kind);
    assert.equal(Buffer.from(got.data).toString('utf8'), m.payload_utf8);
  }
  for (const m of v2a()) {
    assert.equal(m.direction_byte, S.DIR_V2A);
    assert.equal(BigInt(m.counter), proof.channel.outCtr);
    const sealed = await proof.channel.seal(m.kind, Buffer.from(m.payload_utf8, 'utf8'));
    assert.equal(hex(sealed), m.message_hex);
  }
  assert.ok(a2v().length > 0 && v2a().length > 0, 'a sealed message each way');
});

test('secure.js reproduces the C++ agent vectors in Chromium', { skip: missing }, async (t) => {
  const browser = await openBrowserPage();
  t.after(() => browser.close());
  const got = await browser.page.evaluate(
    async ([v, block, a2v, v2a]) => {
      // Fix the page's random source for the 64-byte scalar draw only.
      const real = crypto.getRandomValues.bind(crypto);
      crypto.getRandomValues = (array) => (array.length === 64 ? (array.set(block), array) : real(array));
      const fromHex = (h) => Uint8Array.from(h.match(/../g) || [], (x) => parseInt(x, 16));
      const toHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      const proof = await VeskSecure.respond(v.id, v.password, v.sid_b64, v.agent_share_b64);
      const opened = [];
      for (const m of a2v) {
        const r = await proof.channel.open(fromHex(m.message_hex));
        opened.push([r.kind, new TextDecoder().decode(r.data)]);
      }
      const sealed = [];
      for (const m of v2a) sealed.push(toHex(await proof.channel.seal(m.kind, new TextEncoder().encode(m.payload_utf8))));
      return { y: proof.y, confirm: proof.confirm, agentOk: proof.checkAgent(v.agent_tag_b64), opened, sealed };
    },
    [V, [...scalarBlock(scalarOf(V.viewer_scalar_hex))], a2v(), v2a()],
  );
  assert.equal(got.y, V.viewer_share_b64);
  assert.equal(got.confirm, V.viewer_tag_b64);
  assert.equal(got.agentOk, true);
  assert.deepEqual(got.opened, a2v().map((m) => [m.kind, m.payload_utf8]));
  assert.deepEqual(got.sealed, v2a().map((m) => m.message_hex));
  assert.deepEqual(browser.errors, []);
});
