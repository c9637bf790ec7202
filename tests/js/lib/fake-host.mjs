// A small stand-in for the local host with an in-process account API,
// for browser tests of the console page. It serves web/ and the generated vendor
// files, applies the host guard, the key guard and the security headers, answers
// /local/config, /local/session and /local/ping, and forwards /api/... to a fake cloud that a
// test can script. It records every request so that tests can assert on what the page sent.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { servedFile } from './web-files.mjs';

const CSP =
  "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'";

// The session page's own header: a browsing context group (and process) of its own.
const SESSION_PAGE = { 'Cross-Origin-Opener-Policy': 'same-origin' };

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
};

export const ACCOUNT = {
  email: 'ana@acme.test',
  password: 'correct horse',
  org: 'Acme Suporte',
  code: '123456',
  secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP',
  invite: 'CONVITE-1',
};

export function otpauthUri(email = ACCOUNT.email, secret = ACCOUNT.secret) {
  return `otpauth://totp/Talvora%20Remote:${encodeURIComponent(email)}?secret=${secret}&issuer=Talvora%20Remote&algorithm=SHA1&digits=6&period=30`;
}

// The fake cloud: an account that signs in with ACCOUNT.password and confirms with
// ACCOUNT.code, optionally asking for authenticator enrolment; `devices` is the machine list.
// Tests change the fields, or put a function under `override["METHOD /api/path"]` that
// returns {status, json|text} (or undefined to fall through).
export function fakeCloud() {
  const cloud = {
    org: ACCOUNT.org,
    enrolled: true,
    canSkipSetup: false,
    setup: undefined, // overrides the step's setup flag when set
    secret: ACCOUNT.secret,
    uri: undefined,
    devices: [],
    tickets: new Map(),
    tokens: new Set(),
    override: {},
    handle(method, p, body, auth) {
      const o = cloud.override[`${method} ${p}`];
      if (o) {
        const r = o(body, auth);
        if (r) return r;
      }
      const signedIn = auth && cloud.tokens.has(auth.replace(/^Bearer /, ''));
      const step = (email) => {
        const ticket = crypto.randomBytes(8).toString('hex');
        cloud.tickets.set(ticket, { email });
        const enrol = !cloud.enrolled;
        return {
          status: 200,
          json: {
            ticket,
            setup: cloud.setup ?? enrol,
            uri: enrol ? cloud.uri ?? otpauthUri(email, cloud.secret) : '',
            secret: enrol ? cloud.secret : '',
            canSkipSetup: cloud.canSkipSetup,
          },
        };
      };
      switch (`${method} ${p}`) {
        case 'POST /api/auth/login':
          if (body?.email === ACCOUNT.email && body?.password === ACCOUNT.password) return step(body.email);
          return { status: 401, json: { error: 'E-mail ou senha inválidos.' } };
        case 'POST /api/auth/invite':
          if (body?.code !== ACCOUNT.invite) return { status: 400, json: { error: 'Convite inválido.' } };
          if (String(body?.password ?? '').length < 10) {
            return { status: 400, json: { error: 'A senha precisa de 10 caracteres.' } };
          }
          return step(body.email);
        case 'POST /api/auth/verify': {
          const t = cloud.tickets.get(body?.ticket);
          const skipping = body?.skipSetup === true && cloud.canSkipSetup;
          if (!t || (!skipping && body?.code !== ACCOUNT.code)) {
            return { status: 401, json: { error: 'Código inválido.' } };
          }
          cloud.tickets.delete(body.ticket);
          const token = crypto.randomBytes(16).toString('hex');
          cloud.tokens.add(token);
          return { status: 200, json: { token, email: t.email, org: cloud.org } };
        }
        case 'POST /api/auth/logout':
          if (auth) cloud.tokens.delete(auth.replace(/^Bearer /, ''));
          return { status: 204 };
        case 'GET /api/me':
          return signedIn
            ? { status: 200, json: { email: ACCOUNT.email, org: cloud.org } }
            : { status: 401, json: { error: 'Sessão expirada.' } };
        case 'GET /api/devices':
          return signedIn ? { status: 200, json: cloud.devices } : { status: 401, json: { error: 'Sessão expirada.' } };
        default:
          return { status: 404, json: { error: 'não encontrado' } };
      }
    },
    // Starts signed in: a token that the fake host holds and the cloud accepts.
    signIn(host) {
      const token = crypto.randomBytes(16).toString('hex');
      cloud.tokens.add(token);
      host.token = token;
    },
  };
  return cloud;
}

export async function startFakeHost({
  relay = 'wss://relay.talvora.test/remote',
  accessKey = 'ab'.repeat(32),
  cloud = fakeCloud(),
  signedIn = false,
  delay = {},
  sessionStub = true,
} = {}) {
  const key = crypto.randomBytes(24).toString('hex');
  const host = {
    key,
    relay,
    accessKey,
    cloud,
    token: '',
    calls: [],
    delay, // path -> milliseconds before answering
    hold: {}, // path -> a function whose promise the answer waits for (before any delay)
    sessionStub, // serve a stand-in /session.html instead of web/session.html
    url: '',
    origin: '',
    // Calls that reached a handler behind the key guard (or were refused by it).
    callsTo(p) {
      return host.calls.filter((c) => c.path === p);
    },
  };
  if (signedIn) cloud.signIn(host);

  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;

    const hostHeader = req.headers.host || '';
    const m = /^(127\.0\.0\.1|localhost):\d+$/.exec(hostHeader);
    const plain = (status, msg) => {
      res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
      res.end(msg + '\n');
    };
    if (!m) return plain(403, 'Acesso local apenas');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Content-Security-Policy', CSP);

    const guarded = p.startsWith('/api/') || ['/local/config', '/local/session', '/local/ping', '/local/exit'].includes(p);
    const routeMethodOk =
      p.startsWith('/api/') ||
      (p === '/local/config' && req.method === 'GET') ||
      (['/local/session', '/local/ping', '/local/exit'].includes(p) && req.method === 'POST');
    if (guarded && routeMethodOk) {
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      const call = {
        method: req.method,
        path: p,
        body,
        raw,
        key: req.headers['x-local-key'] ?? null,
        contentType: req.headers['content-type'] ?? null,
        at: Date.now(),
      };
      host.calls.push(call);
      res.on('finish', () => (call.answeredAt = Date.now()));
      if (call.key !== host.key) return plain(403, 'Acesso negado');
      // A delayed /api/ call answers what the cloud said when it arrived.
      const wait = () =>
        host.hold[p] ? host.hold[p]() : host.delay[p] ? new Promise((r) => setTimeout(r, host.delay[p])) : null;
      if (!p.startsWith('/api/')) await wait();
      const json = (status, v) => {
        res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
        res.end(JSON.stringify(v) + '\n');
      };
      if (p === '/local/config') return json(200, { relay: host.relay, signedIn: host.token !== '', version: '0.8.5' });
      if (p === '/local/session') {
        if (!host.token) return plain(401, 'Entre com sua conta.');
        return json(200, { accessKey: host.accessKey, relay: host.relay, token: host.token });
      }
      if (p === '/local/ping' || p === '/local/exit') {
        res.writeHead(204);
        return res.end();
      }
      // The proxy with its token bookkeeping.
      const sent = host.token;
      const r = cloud.handle(req.method, p, body, sent ? 'Bearer ' + sent : '');
      await wait();
      let out = r.text ?? (r.json !== undefined ? JSON.stringify(r.json) : '');
      if (p === '/api/auth/verify' && r.status === 200 && r.json?.token) {
        host.token = r.json.token;
        out = JSON.stringify({ email: r.json.email, org: r.json.org });
      } else if (p === '/api/auth/logout') {
        host.token = '';
      } else if (r.status === 401 && sent && !p.startsWith('/api/auth/')) {
        host.token = '';
      }
      res.writeHead(r.status, {
        'Content-Type': r.json !== undefined ? 'application/json' : r.contentType ?? 'text/plain',
        'Cache-Control': 'no-store',
      });
      return res.end(out);
    }
    if (guarded) return plain(405, 'Method Not Allowed');
    if (req.method !== 'GET' && req.method !== 'HEAD') return plain(405, 'Method Not Allowed');

    if (p === '/session.html' && host.sessionStub) {
      // A session window that does not take its record, so a test can take it itself.
      res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Cache-Control': 'no-store', ...SESSION_PAGE });
      return res.end('<!doctype html><title>sessão</title><p>session window stand-in</p>\n');
    }
    const name = p === '/' ? 'index.html' : p.replace(/^\/+/, '');
    const file = servedFile(name);
    if (!file) return plain(404, '404 page not found');
    const ext = path.extname(name);
    res.writeHead(200, {
      'Content-Type': TYPES[ext] || 'application/octet-stream',
      'Cache-Control': 'no-store',
      ...(name === 'session.html' ? SESSION_PAGE : {}),
    });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  host.origin = `http://127.0.0.1:${port}`;
  host.url = `${host.origin}/#k=${key}`;
  host.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return host;
}
