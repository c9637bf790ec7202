// The fake cloud of fake-host.mjs behind a real HTTP listener on 127.0.0.1, so that the real
// local host's proxy can forward to it: start the executable with
// -relay ws://127.0.0.1:<port> and its API base is this server.
import http from 'node:http';
import { fakeCloud } from './fake-host.mjs';

export async function startCloudServer(cloud = fakeCloud()) {
  const calls = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      const p = new URL(req.url, 'http://x').pathname;
      calls.push({ method: req.method, path: p, body, auth: req.headers.authorization ?? '' });
      const r = cloud.handle(req.method, p, body, req.headers.authorization ?? '');
      const out = r.text ?? (r.json !== undefined ? JSON.stringify(r.json) : '');
      res.writeHead(r.status, { 'Content-Type': r.json !== undefined ? 'application/json' : 'text/plain' });
      res.end(out);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    cloud,
    calls,
    port,
    relay: `ws://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
