// The console's pure helpers and start-up step 1, loaded in a vm context.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadConsole, loadScripts } from '../lib/vm-page.mjs';

const pt = loadConsole();
const call = (page, fn, ...args) => page.ctx[fn](...args);

test('grouped', () => {
  assert.equal(call(pt, 'grouped', '123456789012', 3), '123 456 789 012');
  assert.equal(call(pt, 'grouped', '123456789012', 3).length, 15);
  assert.equal(call(pt, 'grouped', '12345678', 4), '1234 5678');
  assert.equal(call(pt, 'grouped', '1234567', 3), '123 456 7');
  assert.equal(call(pt, 'grouped', ' 12a3-4 ', 2), '12 34');
  assert.equal(call(pt, 'grouped', undefined, 3), '');
  assert.equal(call(pt, 'grouped', null, 3), '');
  assert.equal(call(pt, 'grouped', 'abc', 3), '');
  assert.equal(call(pt, 'grouped', '', 3), '');
  assert.equal(call(pt, 'grouped', '١٢٣', 3), '', 'only the decimal digits 0 to 9');
});

test('enrolment key in groups of four characters', () => {
  const secret32 = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
  assert.equal(call(pt, 'chunked', secret32, 4).split(' ').length, 8);
  const g = call(pt, 'chunked', secret32.slice(0, 30), 4).split(' ');
  assert.deepEqual(g.map((x) => x.length), [4, 4, 4, 4, 4, 4, 4, 2]);
});

test('text and chunked come with i18n.js, the script every page loads first', () => {
  const page = loadScripts(['i18n.js']);
  const cases = [
    ['text', [undefined], ''],
    ['text', [null], ''],
    ['text', [''], ''],
    ['text', [0], '0'],
    ['text', [false], 'false'],
    ['text', ['São José'], 'São José'],
    ['chunked', ['123456789012', 3], '123 456 789 012'],
    ['chunked', ['12a-4 5', 3], '12a -4  5'],
    ['chunked', [1234567, 3], '123 456 7'],
    ['chunked', [undefined, 3], ''],
    ['chunked', [null, 4], ''],
  ];
  for (const [fn, args, want] of cases) assert.equal(call(page, fn, ...args), want, `${fn}(${args.map(String).join(', ')})`);
});

test('fold', () => {
  const f = (s) => call(pt, 'fold', s);
  assert.equal(f('São José'), 'saojose');
  assert.equal(f('sao jose'), 'saojose');
  assert.equal(f('SAOJOSE'), 'saojose');
  assert.equal(f('  Çedilha\tÑandú\n'), 'cedilhanandu');
  assert.equal(f('123 456 789'), '123456789');
  assert.equal(f('a\u00a0b\u2003c'), 'abc', 'every white-space character');
  assert.equal(f(undefined), '');
  assert.equal(f(null), '');
});

test('title of a machine', () => {
  assert.equal(call(pt, 'title', { id: '123456789012', name: 'Recepção' }), 'Recepção');
  assert.equal(call(pt, 'title', { id: '123456789012', name: '' }), 'Computador 9012');
  assert.equal(call(pt, 'title', { id: '123456789012' }), 'Computador 9012');
  const en = loadConsole({ language: 'en-GB' });
  assert.equal(call(en, 'title', { id: '000000004321', name: '' }), 'Computer 4321');
  const es = loadConsole({ language: 'es-419' });
  assert.equal(call(es, 'title', { id: '000000004321' }), 'Equipo 4321');
});

const M = (id, name, online, extra = {}) => ({ id, name, online, version: '', installed: false, lastAccess: '', lastBy: '', ...extra });
const machines = [
  M('111111111111', 'Zulu', false),
  M('222222222222', 'alpha', true),
  M('333333333333', 'Ébano', true, { lastBy: 'Carla Técnica' }),
  M('444444444444', '', false),
  M('555555555555', 'São José  Filial', false),
  M('666666666666', 'beta', true),
  M('777777777777', 'Alpha', true),
  M('888888888888', 'alpha', true),
];

function shown(page, query, filter, list = machines) {
  const run = page.run;
  page.ctx.__list = list;
  page.ctx.__q = query;
  page.ctx.__f = filter;
  return [...run("shownMachines(__list, fold(__q), __f, new Intl.Collator(LANG)).map((m) => m.id)")];
}

test('filter, search and order', () => {
  // Online first, then by title in pt-BR collation; equal titles keep the reply's order.
  assert.deepEqual(shown(pt, '', 'all'), [
    '222222222222', // alpha
    '888888888888', // alpha (after, same title, later in the reply)
    '777777777777', // Alpha (upper case sorts after lower case in ICU)
    '666666666666', // beta
    '333333333333', // Ébano
    '444444444444', // Computador 4444
    '555555555555', // São José  Filial
    '111111111111', // Zulu
  ]);
  assert.deepEqual(shown(pt, '', 'online'), ['222222222222', '888888888888', '777777777777', '666666666666', '333333333333']);
  assert.deepEqual(shown(pt, '', 'offline'), ['444444444444', '555555555555', '111111111111']);
  assert.deepEqual(shown(pt, 'sao jose filial', 'all'), ['555555555555'], 'no accents, other spaces');
  assert.deepEqual(shown(pt, '  SÃO   josé ', 'all'), ['555555555555']);
  assert.deepEqual(shown(pt, '555 555 555', 'all'), ['555555555555'], 'ID in groups of three');
  assert.deepEqual(shown(pt, 'computador 4444', 'all'), ['444444444444'], 'title of an unnamed machine');
  assert.deepEqual(shown(pt, 'carla tecnica', 'all'), ['333333333333'], 'lastBy');
  assert.deepEqual(shown(pt, 'ebano', 'offline'), [], 'filter and search together');
  assert.deepEqual(shown(pt, 'nothing like it', 'all'), []);
  // The title and id are concatenated without a separator.
  assert.deepEqual(shown(pt, 'zulu111', 'all'), ['111111111111']);
});

test('an unnamed machine is found by its title in the chosen language', () => {
  const en = loadConsole({ language: 'en' });
  assert.deepEqual(shown(en, 'computer 4444', 'all'), ['444444444444']);
  assert.deepEqual(shown(en, 'computador', 'all'), []);
});

test('sub-title and foot line', () => {
  pt.ctx.__list = machines.slice(0, 3);
  assert.equal(pt.run("machinesSubtitle(__list, 'Acme')"), '3 máquinas da Acme · 2 online');
  pt.ctx.__list = [M('1', 'x', false)];
  assert.equal(pt.run("machinesSubtitle(__list, 'Acme')"), '1 máquina da Acme · 0 online');
  pt.ctx.__list = [];
  assert.equal(pt.run("machinesSubtitle(__list, 'Acme')"), '0 máquinas da Acme · 0 online');
  const en = loadConsole({ language: 'en' });
  en.ctx.__list = [M('1', 'x', true)];
  assert.equal(en.run("machinesSubtitle(__list, 'Acme')"), '1 machine at Acme · 1 online');
  const es = loadConsole({ language: 'es' });
  es.ctx.__list = [M('1', 'x', true), M('2', 'y', 'true')];
  assert.equal(es.run("machinesSubtitle(__list, 'Acme')"), '2 equipos de Acme · 1 en línea');
  assert.equal(call(pt, 'footLine', 7, 7), '');
  assert.equal(call(pt, 'footLine', 0, 0), '');
  assert.equal(call(pt, 'footLine', 2, 7), '2 / 7');
  assert.equal(call(pt, 'footLine', 0, 7), '0 / 7');
});

test('time cell', () => {
  assert.equal(call(pt, 'whenText', '', 'pt-BR'), '');
  assert.equal(call(pt, 'whenText', undefined, 'pt-BR'), '');
  assert.equal(call(pt, 'whenText', '0001-01-01T00:00:00Z', 'pt-BR'), '');
  assert.equal(call(pt, 'whenText', 'not a date', 'pt-BR'), '');
  const d = '2025-03-07T14:05:00Z';
  const want = (lang) => new Intl.DateTimeFormat(lang, { dateStyle: 'short', timeStyle: 'short' }).format(new Date(d));
  assert.equal(call(pt, 'whenText', d, 'pt-BR'), want('pt-BR'));
  assert.equal(call(pt, 'whenText', d, 'en'), want('en'));
  assert.match(call(pt, 'whenText', d, 'pt-BR'), /^07\/03\/2025/);
});

test('message of a failed local call', () => {
  const f = (data, body) => call(pt, 'failureText', data, body);
  assert.equal(f({ error: 'Código inválido.' }, '{"error":"Código inválido."}'), 'Código inválido.');
  assert.equal(f(null, 'Acesso negado\n'), 'Acesso negado');
  assert.equal(f(null, ''), 'Sem conexão com o servidor.');
  assert.equal(f(null, '  \n'), 'Sem conexão com o servidor.');
  assert.equal(f({ error: '' }, '{"error":""}'), '{"error":""}');
  assert.equal(f({ error: 5 }, '{"error":5}'), '{"error":5}');
  const en = loadConsole({ language: 'en' });
  assert.equal(call(en, 'failureText', null, ''), 'No connection to the server.');
});

test('server line', () => {
  assert.equal(call(pt, 'serverHost', 'wss://relay.talvora.test/remote'), 'relay.talvora.test');
  assert.equal(call(pt, 'serverHost', 'wss://relay.talvora.test:443/remote'), 'relay.talvora.test');
  assert.equal(call(pt, 'serverHost', 'wss://relay.talvora.test:8443'), 'relay.talvora.test:8443');
  assert.equal(call(pt, 'serverHost', 'ws://127.0.0.1:8080'), '127.0.0.1:8080');
  assert.equal(call(pt, 'serverHost', 'ws://127.0.0.1:80'), '127.0.0.1');
  assert.throws(() => call(pt, 'serverHost', 'not a url'));
});

test('enrolment is wanted', () => {
  const w = (s) => call(pt, 'wantsEnrolment', s);
  assert.equal(w({ setup: true, uri: 'otpauth://x', secret: 'ABCD' }), true);
  assert.equal(w({ setup: true, uri: '', secret: 'ABCD' }), true);
  assert.equal(w({ setup: false, uri: 'otpauth://x', secret: 'ABCD' }), true);
  assert.equal(w({ setup: true, uri: 'otpauth://x', secret: '' }), false);
  assert.equal(w({ setup: false, uri: '', secret: 'ABCD' }), false);
  assert.equal(w({}), false);
});

test('session ids are base-36 digits', () => {
  const ids = new Set();
  for (let i = 0; i < 200; i++) {
    const sid = call(pt, 'newSessionId');
    assert.match(sid, /^[0-9a-z]+$/);
    ids.add(sid);
  }
  assert.equal(ids.size, 200);
});

test('start-up step 1 resizes a small window once and brings it to the front', () => {
  assert.deepEqual(loadConsole({ outer: [1200, 500] }).calls, [['resizeTo', 1060, 700], ['focus']]);
  assert.deepEqual(loadConsole({ outer: [800, 900] }).calls, [['resizeTo', 1060, 700], ['focus']]);
  assert.deepEqual(loadConsole({ outer: [900, 600] }).calls, [['focus']]);
  assert.equal(typeof loadConsole().ctx.takeSession, 'function', 'takeSession is published');
  assert.equal(loadConsole().ctx.local, undefined, 'the page state stays in its closure');
});
