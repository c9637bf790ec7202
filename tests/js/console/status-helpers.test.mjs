// The status line's pure helpers, without a browser: the time an outage began, and which
// replies say that the cloud was not reached.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadConsole } from '../lib/vm-page.mjs';

test('sinceText: the time of day, with the date once the outage began on another day', () => {
  const { ctx } = loadConsole();
  const at = (s) => new Date(s).getTime();
  const cases = [
    // since, now, language, shown
    ['2025-06-02T14:32:00', '2025-06-02T14:40:00', 'pt-BR', '14:32'],
    ['2025-06-02T14:32:00', '2025-06-02T23:59:00', 'es', '14:32'],
    ['2025-06-02T14:32:00', '2025-06-02T15:00:00', 'en', '2:32 PM'],
    ['2025-06-01T23:50:00', '2025-06-02T00:10:00', 'pt-BR', '01/06/2025, 23:50'],
    ['2025-06-01T23:50:00', '2025-06-02T00:10:00', 'en', '6/1/25, 11:50 PM'],
  ];
  for (const [since, now, lang, want] of cases) {
    assert.equal(ctx.sinceText(at(since), at(now), lang).replace(/\u202f/g, ' '), want, `${since} ${lang}`);
  }
});

test('cloudUnreached: the proxy\'s 502 and a gateway\'s 503 and 504; every other reply is the cloud answering', () => {
  const { ctx } = loadConsole();
  const unreached = [200, 204, 400, 401, 403, 404, 409, 500, 501, 502, 503, 504, 505].filter((s) => ctx.cloudUnreached(s));
  assert.deepEqual(unreached, [502, 503, 504]);
});
