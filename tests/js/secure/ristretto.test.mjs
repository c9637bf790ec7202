// The RFC 9496 test vectors (appendix A) through the generated VeskRistretto, in node and in
// Chromium: multiples of the generator, encodings that must not decode, and element
// derivation from 64-byte inputs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, openBrowserPage, RFC9496, hex, unhex } from './harness.mjs';

// Runs in either world: takes VeskRistretto and the vectors, answers with what it found.
function runVectors(V, vectors) {
  const { RistrettoPoint } = V;
  const toHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  const fromHex = (h) => Uint8Array.from(h.match(/../g), (x) => parseInt(x, 16));
  const generator = RistrettoPoint.fromBytes(fromHex(vectors.multiples[1]));
  const multiples = vectors.multiples.map((_, k) =>
    toHex((k === 0 ? RistrettoPoint.ZERO : generator.multiply(BigInt(k))).toBytes()),
  );
  const decoded = vectors.multiples.map((h) => toHex(RistrettoPoint.fromBytes(fromHex(h)).toBytes()));
  const accepted = [];
  for (const h of Object.values(vectors.invalid).flat()) {
    try {
      RistrettoPoint.fromBytes(fromHex(h));
      accepted.push(h);
    } catch {
      // refused, as it must be
    }
  }
  const derived = vectors.derivation.map(([input]) => toHex(RistrettoPoint.hashToCurve(fromHex(input)).toBytes()));
  return { multiples, decoded, accepted, derived };
}

function assertVectors(got) {
  assert.deepEqual(got.multiples, RFC9496.multiples, 'A.1: k times the generator');
  assert.deepEqual(got.decoded, RFC9496.multiples, 'A.1: every multiple decodes and encodes back');
  assert.deepEqual(got.accepted, [], 'A.2: invalid encodings refused');
  assert.deepEqual(
    got.derived,
    RFC9496.derivation.map(([, output]) => output),
    'A.3: element derivation from 64 uniform bytes',
  );
}

test('RFC 9496 vectors through VeskRistretto in node', () => {
  const context = loadScripts({ secure: false });
  assertVectors(runVectors(context.VeskRistretto, RFC9496));
});

test('VeskRistretto offers exactly the operations the page needs', () => {
  const { RistrettoPoint } = loadScripts({ secure: false }).VeskRistretto;
  assert.deepEqual(Object.getOwnPropertyNames(RistrettoPoint).sort(), [
    'ZERO', 'fromBytes', 'hashToCurve', 'length', 'name', 'prototype',
  ]);
  assert.deepEqual(Object.getOwnPropertyNames(RistrettoPoint.prototype).sort(), [
    'constructor', 'equals', 'multiply', 'toBytes',
  ]);
  assert.ok(Object.isFrozen(RistrettoPoint));
  assert.throws(() => new RistrettoPoint(), { name: 'TypeError' });
  const g = RistrettoPoint.fromBytes(unhex(RFC9496.multiples[1]));
  // Element derivation takes exactly 64 bytes; it is not a hash of any message.
  assert.throws(() => RistrettoPoint.hashToCurve(new Uint8Array(63)));
  assert.throws(() => RistrettoPoint.hashToCurve(new Uint8Array(65)));
  assert.throws(() => RistrettoPoint.fromBytes(new Uint8Array(31)));
  // Scalars are 1 <= s < l.
  const l = 2n ** 252n + 27742317777372353535851937790883648493n;
  assert.throws(() => g.multiply(0n));
  assert.throws(() => g.multiply(l));
  assert.equal(hex(g.multiply(l - 1n).multiply(1n).toBytes()), hex(g.multiply(l - 1n).toBytes()));
  assert.ok(g.multiply(2n).equals(RistrettoPoint.fromBytes(unhex(RFC9496.multiples[2]))));
  assert.ok(!g.equals(RistrettoPoint.ZERO));
  assert.equal(hex(RistrettoPoint.ZERO.toBytes()), '00'.repeat(32));
  assert.throws(() => g.equals({}), { name: 'TypeError' });
});

test('RFC 9496 vectors through VeskRistretto in Chromium', async (t) => {
  const browser = await openBrowserPage();
  t.after(() => browser.close());
  const got = await browser.page.evaluate(`(${runVectors})(window.VeskRistretto, ${JSON.stringify(RFC9496)})`);
  assertVectors(got);
  assert.deepEqual(browser.errors, []);
});
