// A viewer written straight from the protocol, for what the page never sends: it joins through
// the relay, answers the computer's exchange when told to and seals any JSON it is given.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { ristretto255 } from '@noble/curves/ed25519.js';
import { DSI, generator, randomScalar, sealWith, openWith } from './secure-agent.mjs';

const Point = ristretto255.Point;
const sha512 = (...parts) => crypto.createHash('sha512').update(Buffer.concat(parts)).digest();
const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

export const KIND = { JSON: 1, FRAME: 2, FILE: 3 };

export class RawViewer {
  // Joins computer `id` at the development cloud `cloud` as its demo account. Right after a
  // pairing the computer's next waiting connection may not have reached the relay yet: an
  // "offline" answer is tried again until it has.
  static async join(cloud, id, { timeout = 10000 } = {}) {
    const { token } = await cloud.control({ cmd: 'token', email: cloud.account.email });
    const until = Date.now() + timeout;
    for (;;) {
      const v = new RawViewer(`${cloud.relay}/viewer`, { ca: cloud.caPem });
      await new Promise((resolve, reject) => {
        v.ws.once('open', resolve);
        v.ws.once('error', reject);
      });
      v.ws.send(JSON.stringify({ type: 'join', id, accessKey: cloud.accessKey, token }));
      const first = await v.next((m) => m.text, { timeout }).catch(() => null);
      if (!(first?.text.type === 'error' && /offline/.test(first.text.error)) || Date.now() > until) return v;
      await v.close();
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // `options` go to the WebSocket (`ca`: the authorities to trust for a wss:// address).
  constructor(url, options = {}) {
    this.ws = new WebSocket(url, options);
    this.messages = []; // { text: object } or { kind, data, json }
    this.waiters = new Set();
    this.outCtr = 0n;
    this.inCtr = 0n;
    this.closed = new Promise((resolve) => this.ws.on('close', resolve));
    this.ws.on('message', (data, isBinary) => {
      let m;
      if (!isBinary) {
        m = { text: JSON.parse(data.toString('utf8')) };
      } else {
        if (!this.keys) return;
        const opened = openWith(this.keys.a2v, 1, data);
        if (opened.counter !== this.inCtr++) throw new Error('sealed message out of turn');
        m = { kind: opened.kind, data: Buffer.from(opened.data) };
        if (m.kind === KIND.JSON) m.json = JSON.parse(m.data.toString('utf8'));
        // Images are acknowledged at once, as the page does once it has shown them.
        if (m.kind === KIND.FRAME && this.autoAck) this.send({ type: 'ack' });
      }
      this.messages.push(m);
      for (const w of this.waiters) w();
    });
    this.autoAck = true;
  }

  // The first message from index `from` on that `pred` accepts; rejects when the connection
  // closes first or nothing comes within `timeout` ms.
  next(pred, { from = 0, timeout = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const look = () => {
        for (let i = from; i < this.messages.length; i++)
          if (pred(this.messages[i])) {
            done();
            resolve(this.messages[i]);
            return true;
          }
        return false;
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error('no such message; got ' + JSON.stringify(this.messages.slice(-6).map(brief))));
      }, timeout);
      const onClose = () => {
        if (look()) return;
        done();
        reject(new Error('closed; got ' + JSON.stringify(this.messages.slice(-6).map(brief))));
      };
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(look);
        this.ws.off('close', onClose);
      };
      if (look()) return;
      this.waiters.add(look);
      this.ws.on('close', onClose);
    });
  }

  text(type, opts) {
    return this.next((m) => m.text?.type === type, opts).then((m) => m.text);
  }

  json(type, opts) {
    return this.next((m) => m.json?.type === type, opts).then((m) => m.json);
  }

  // Answers the computer's `pake` with `password` and waits for its `pake_ok`; `early`
  // messages are sealed and sent right behind the answer, before `pake_ok` has come.
  async prove(id, password, early = []) {
    const pake = await this.text('pake');
    const sid = Buffer.from(pake.sid, 'base64');
    const X = Buffer.from(pake.pub, 'base64');
    const y = randomScalar();
    const Y = Buffer.from(generator(id, password, sid).multiply(y).toBytes());
    const K = Buffer.from(Point.fromBytes(X).multiply(y).toBytes());
    const transcript = Buffer.concat([DSI, sid, X, Y]);
    const isk = sha512(Buffer.from('ISK'), transcript, K);
    const key = (label) => sha256(isk, Buffer.from(label, 'utf8'));
    const keys = { a2v: key('a2v'), v2a: key('v2a'), confirmA: key('confirm-a'), confirmV: key('confirm-v') };
    this.ws.send(JSON.stringify({ type: 'pake', pub: Y.toString('base64'), confirm: hmac(keys.confirmV, transcript).toString('base64') }));
    this.keys = keys;
    for (const msg of early) this.send(msg);
    const ok = await this.next((m) => m.text && ['pake_ok', 'denied', 'error'].includes(m.text.type));
    return ok.text;
  }

  send(obj) {
    this.sendBytes(KIND.JSON, Buffer.from(JSON.stringify(obj), 'utf8'));
  }

  // A sealed message of channel kind `kind` (a FILE piece, say) carrying `bytes`.
  sendBytes(kind, bytes) {
    this.ws.send(sealWith(this.keys.v2a, 2, this.outCtr++, kind, bytes));
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

function brief(m) {
  return m.text ?? m.json ?? { kind: m.kind, bytes: m.data.length };
}
