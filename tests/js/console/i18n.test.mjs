// The text table, the language choice and the text lookup, without a browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './lib/vm-page.mjs';

// The keys of i18n.js in the order of the text table.
const SPEC_KEYS = [
  'machines', 'machinesSub', 'connect', 'connectSub', 'logout', 'welcome', 'skipSetup',
  'loginLead', 'email', 'invite', 'password', 'newPassword', 'signIn', 'createAccess',
  'setupLead', 'orType', 'code', 'confirm', 'back', 'firstAccess', 'haveAccount', 'search',
  'all', 'online', 'offline', 'connectLead', 'computerId', 'connectBtn', 'cancel', 'pwLead',
  'noMachines', 'nothingFound', 'installed', 'ofCompany', 'onlineCount', 'machine',
  'machinesWord', 'invalidId', 'invalidPw', 'noServer', 'popupBlocked', 'computer',
];

// The texts of connecting to a computer whose session window is open.
const OPEN_WINDOW_KEYS = ['sessionOpen', 'openLead', 'switchTo', 'connectAgain', 'againHint', 'switchBlocked', 'windowGone'];

const langOf = (language) => loadScripts(['i18n.js'], { language }).run('LANG');

test('language choice', () => {
  const cases = {
    'pt-BR': 'pt-BR',
    pt: 'pt-BR',
    'pt-PT': 'pt-BR',
    en: 'en',
    'en-US': 'en',
    'en-GB': 'en',
    es: 'es',
    'es-ES': 'es',
    'es-MX': 'es',
    'es-419': 'es',
    'fr-FR': 'pt-BR',
    de: 'pt-BR',
    '': 'pt-BR',
    'PT-br': 'pt-BR', // not the exact tag, base "PT" is not in the table either
    'EN-us': 'pt-BR',
  };
  for (const [tag, want] of Object.entries(cases)) assert.equal(langOf(tag), want, `tag ${JSON.stringify(tag)}`);
  assert.equal(langOf(undefined), 'pt-BR', 'no language at all');
});

test('the three tables hold the same keys, all non-empty plain text', () => {
  const { run } = loadScripts(['i18n.js']);
  const table = run('I18N');
  assert.deepEqual(Object.keys(table).sort(), ['en', 'es', 'pt-BR']);
  const keys = Object.keys(table['pt-BR']).sort();
  assert.deepEqual(keys, [...SPEC_KEYS, ...OPEN_WINDOW_KEYS].sort());
  for (const lang of ['en', 'es']) assert.deepEqual(Object.keys(table[lang]).sort(), keys, lang);
  for (const lang of Object.keys(table)) {
    for (const k of keys) {
      const v = table[lang][k];
      assert.equal(typeof v, 'string');
      assert.notEqual(v, '', `${lang}.${k}`);
      assert.doesNotMatch(v, /[<>]|\{\w+\}/, `${lang}.${k} is plain text`);
    }
  }
});

test('the interface texts word for word', () => {
  const { run } = loadScripts(['i18n.js']);
  const t = run('I18N');
  assert.equal(t['pt-BR'].setupLead, 'Leia o QR no app autenticador do celular (Google Authenticator, Microsoft Authenticator…).');
  assert.equal(t.en.connectLead, 'Type the ID and password shown on the person’s computer.');
  assert.equal(t.es.onlineCount, 'en línea');
  assert.equal(t['pt-BR'].noServer, 'Sem conexão com o servidor.');
  assert.equal(t.es.computer, 'Equipo');
  assert.equal(t.en.ofCompany, 'at');
});

test('T falls back to pt-BR, then to the key', () => {
  const { run } = loadScripts(['i18n.js'], { language: 'en-GB' });
  assert.equal(run("T('connect')"), 'Control');
  run("I18N.en.onlyPt = ''; I18N['pt-BR'].onlyPt = 'só em português'");
  assert.equal(run("T('onlyPt')"), 'só em português');
  assert.equal(run("T('misspeltKey')"), 'misspeltKey');
  assert.equal(run("T('constructor')"), 'constructor');
  run("I18N.en.extra = 'merged later'");
  assert.equal(run("T('extra')"), 'merged later', 'keys merged by session-i18n.js are found');
});
