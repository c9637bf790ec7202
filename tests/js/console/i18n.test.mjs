// The text table, the language choice and the text lookup, without a browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from '../lib/vm-page.mjs';
import { engineTexts, hostAndCloudTexts } from '../lib/shown-texts.mjs';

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
  for (const k of [...SPEC_KEYS, ...OPEN_WINDOW_KEYS]) assert.ok(keys.includes(k), `key ${k}`);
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

test('after session-i18n.js the three tables still hold the same keys, all non-empty', () => {
  const table = loadScripts(['i18n.js', 'session-i18n.js']).run('I18N');
  const keys = Object.keys(table['pt-BR']).sort();
  for (const lang of ['en', 'es']) {
    assert.deepEqual(Object.keys(table[lang]).sort(), keys, lang);
    for (const k of keys) assert.ok(typeof table[lang][k] === 'string' && table[lang][k] !== '', `${lang}.${k}`);
  }
});

test('shown(): a known text in the interface language, by its whole text or its known start', () => {
  const cases = [
    // language, text as it arrives, text shown
    ['en', 'Senha incorreta.', 'Wrong password.'],
    ['es', 'Senha incorreta.', 'Contraseña incorrecta.'],
    ['pt-BR', 'Senha incorreta.', 'Senha incorreta.'],
    ['en', 'Sem conexão com o servidor.', 'No connection to the server.'],
    ['es', 'Acesso negado', 'Acceso denegado'],
    ['en', 'Computador não encontrado.', 'Computer not found.'],
    ['es', 'O computador remoto não respondeu a tempo.', 'El equipo remoto no respondió a tiempo.'],
    // A known start keeps the rest as it came (here the system's own words).
    ['en', 'Não foi possível ler a pasta: Permission denied.', 'Could not read the folder: Permission denied.'],
    ['es', 'Não foi possível ler a pasta: Permission denied.', 'No se pudo leer la carpeta: Permission denied.'],
    // Only the whole text: a longer or shorter one is somebody else's and stays as it came.
    ['en', 'Senha incorreta', 'Senha incorreta'],
    ['en', 'Senha incorreta. Tente de novo.', 'Senha incorreta. Tente de novo.'],
    ['en', ' Senha incorreta.', ' Senha incorreta.'],
    ['en', 'Texto de outra nuvem.', 'Texto de outra nuvem.'],
    // Interface labels are not messages, and no key's name is a text.
    ['en', 'Conectar', 'Conectar'],
    ['en', 'msgWrongPassword', 'msgWrongPassword'],
    ['en', 'constructor', 'constructor'],
    ['en', undefined, ''],
    ['en', 42, '42'],
  ];
  const pages = new Map();
  for (const [language, message, want] of cases) {
    if (!pages.has(language)) pages.set(language, loadScripts(['i18n.js', 'session-i18n.js'], { language }));
    const { ctx } = pages.get(language);
    assert.equal(ctx.shown(message), want, `${language}: ${JSON.stringify(message)}`);
  }
});

test('every fixed text that the engine, the local host, the cloud or a remote computer sends has a translation', () => {
  const sent = [...engineTexts(), ...hostAndCloudTexts()];
  assert.ok(sent.some((t) => t.where.includes('MSG.')), 'engine texts found');
  assert.ok(sent.some((t) => t.where.startsWith('devcloud/')), 'cloud texts found');
  assert.ok(sent.some((t) => t.where.startsWith('host/')), 'local host texts found');
  assert.ok(sent.some((t) => t.where.startsWith('protocol/')), 'remote computer texts found');
  for (const language of ['en', 'es']) {
    const { ctx } = loadScripts(['i18n.js', 'session-i18n.js'], { language });
    // A text of its own key (a known start counts for the texts it starts), whose translation
    // test 'after session-i18n.js' finds in every language.
    const missing = sent.filter((t) => !ctx.knownText(t.text));
    assert.deepEqual(missing.map((t) => `${t.where}: ${t.text}`), [], `${language}: texts without a translation`);
  }
  // The console page loads no session-i18n.js: what the console shows (the local host's and
  // the account API's texts) is in i18n.js itself.
  const { ctx } = loadScripts(['i18n.js'], { language: 'en' });
  const consoleShows = hostAndCloudTexts().filter((t) => /^host\/|directory\.cpp|devcloud\/src\/server\.cpp/.test(t.where));
  assert.deepEqual(consoleShows.filter((t) => !ctx.knownText(t.text)).map((t) => t.text), []);
});
