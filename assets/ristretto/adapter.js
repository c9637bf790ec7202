// Entry point of session/vendor-ristretto.js: the ristretto255 group of @noble/curves,
// reduced to the few operations the page's key exchange uses and published as the global
// VeskRistretto. Nothing of the curve is written here; every operation is the library's own.
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';

const Point = ristretto255.Point;
const sealed = Symbol('RistrettoPoint');

// An element of the group. Instances come only from hashToCurve, fromBytes, multiply and
// ZERO, so every one holds a valid element of the library.
class RistrettoPoint {
  #p;

  constructor(key, p) {
    if (key !== sealed) throw new TypeError('RistrettoPoint: use fromBytes or hashToCurve');
    this.#p = p;
  }

  // Element derivation from exactly 64 uniform bytes (RFC 9496, section 4.3.4). The
  // library's hashToCurve is the RFC 9380 hash, which hashes again; this is deriveToCurve.
  static hashToCurve(bytes) {
    return new RistrettoPoint(sealed, ristretto255_hasher.deriveToCurve(bytes));
  }

  // Canonical decoding of a 32-byte encoding; throws on any invalid or non-canonical one.
  static fromBytes(bytes) {
    return new RistrettoPoint(sealed, Point.fromBytes(bytes));
  }

  toBytes() {
    return this.#p.toBytes();
  }

  // Scalar multiplication by a bigint s with 1 <= s < l (the library refuses anything else).
  multiply(s) {
    return new RistrettoPoint(sealed, this.#p.multiply(s));
  }

  equals(other) {
    if (!(other instanceof RistrettoPoint)) throw new TypeError('RistrettoPoint expected');
    return this.#p.equals(other.#p);
  }
}

Object.defineProperty(RistrettoPoint, 'ZERO', {
  value: Object.freeze(new RistrettoPoint(sealed, Point.ZERO)),
  enumerable: true,
});
Object.freeze(RistrettoPoint.prototype);
Object.freeze(RistrettoPoint);

globalThis.VeskRistretto = Object.freeze({ RistrettoPoint });
