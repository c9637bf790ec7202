// The remote agent's side of the exchange and channel, written for the tests straight on
// node's crypto and @noble/curves (not through secure.js or the vendor bundle), so that the
// page's half is checked against a second implementation of the same protocol.
import crypto from 'node:crypto';
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';

const Point = ristretto255.Point;
export const DSI = Buffer.from('Talvora Remote CPace v1', 'utf8');
export const L = 2n ** 252n + 27742317777372353535851937790883648493n;

const sha512 = (...parts) => crypto.createHash('sha512').update(Buffer.concat(parts)).digest();
const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const zero = Buffer.of(0);

export function generator(id, password, sid) {
  return ristretto255_hasher.deriveToCurve(
    sha512(DSI, zero, Buffer.from(id, 'utf8'), zero, Buffer.from(password, 'utf8'), zero, sid),
  );
}

export function randomScalar() {
  let s = 0n;
  while (s === 0n) s = BigInt('0x' + crypto.randomBytes(64).toString('hex')) % L;
  return s;
}

function nonce(counter) {
  const iv = Buffer.alloc(12);
  iv.writeBigUInt64BE(BigInt(counter), 4);
  return iv;
}

// Seals like either end: 8-byte big-endian counter, then AES-256-GCM of kind || payload with
// the direction byte as additional data, then the 16-byte tag.
export function sealWith(key, direction, counter, kind, payload) {
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce(counter));
  cipher.setAAD(Buffer.of(direction));
  const body = Buffer.concat([cipher.update(Buffer.concat([Buffer.of(kind), Buffer.from(payload)])), cipher.final()]);
  const head = Buffer.alloc(8);
  head.writeBigUInt64BE(BigInt(counter));
  return new Uint8Array(Buffer.concat([head, body, cipher.getAuthTag()]));
}

export function openWith(key, direction, buf) {
  const bytes = Buffer.from(buf);
  const counter = bytes.readBigUInt64BE(0);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce(counter));
  decipher.setAAD(Buffer.of(direction));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  const plain = Buffer.concat([decipher.update(bytes.subarray(8, bytes.length - 16)), decipher.final()]);
  return { counter, kind: plain[0], data: new Uint8Array(plain.subarray(1)) };
}

export class Agent {
  constructor({ id, password, sid = crypto.randomBytes(16), scalar = randomScalar() }) {
    this.sid = Buffer.from(sid);
    this.scalar = scalar;
    this.G = generator(id, password, this.sid);
    this.pub = Buffer.from(this.G.multiply(scalar).toBytes());
    this.outCtr = 0n;
    this.inCtr = 0n;
  }

  // Step 1: the agent's pake message.
  hello() {
    return { sid: this.sid.toString('base64'), pub: this.pub.toString('base64') };
  }

  // Step 3: takes the viewer's share and tag, derives the keys and answers with its own tag.
  // `accepted` tells whether the viewer's tag was right.
  accept(viewerPub, viewerConfirm) {
    const y = Buffer.from(viewerPub, 'base64');
    const K = Point.fromBytes(y).multiply(this.scalar);
    this.transcript = Buffer.concat([DSI, this.sid, this.pub, y]);
    this.isk = sha512(Buffer.from('ISK'), this.transcript, Buffer.from(K.toBytes()));
    const key = (label) => sha256(this.isk, Buffer.from(label, 'utf8'));
    this.keys = { a2v: key('a2v'), v2a: key('v2a'), confirmA: key('confirm-a'), confirmV: key('confirm-v') };
    const expected = hmac(this.keys.confirmV, this.transcript);
    const got = Buffer.from(viewerConfirm, 'base64');
    this.accepted = got.length === expected.length && crypto.timingSafeEqual(got, expected);
    return { accepted: this.accepted, confirm: hmac(this.keys.confirmA, this.transcript).toString('base64') };
  }

  seal(kind, payload) {
    return sealWith(this.keys.a2v, 1, this.outCtr++, kind, payload);
  }

  open(buf) {
    const msg = openWith(this.keys.v2a, 2, buf);
    if (msg.counter !== this.inCtr) throw new Error(`counter ${msg.counter}, expected ${this.inCtr}`);
    this.inCtr++;
    return msg;
  }
}
