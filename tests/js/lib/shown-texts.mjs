// The fixed texts that reach the pages from elsewhere, read from the sources that send them:
// the session engine's failure texts (the MSG tables of web/session/), the local host's error
// replies (host/), and the development cloud's, the protocol library's and the desktop agent's
// error texts (what the account API, the relay and the remote computers send). A text found
// here that has no translation fails the check that uses it, so a new one cannot slip by.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// Texts that the pattern finds but no page ever shows, each with why.
export const NOT_SHOWN = new Map([
  ['400 Bad Request', 'the local host refusing a malformed request, which the pages never send'],
  ['Method Not Allowed', 'a method the pages never use on a route'],
  ['404 page not found', 'a file the pages never ask for'],
]);

// Sources whose texts go to a terminal or a log only: command lines, start-up failures, the
// development cloud's control interface.
const TERMINAL_ONLY = new Set([
  'host/main.cpp',
  'host/options.cpp',
  'host/server.cpp',
  'devcloud/src/main.cpp',
  'devcloud/src/cloud.cpp',
  'agent/src/main.cpp',
]);

const files = (dir, ext) =>
  fs
    .readdirSync(path.join(ROOT, dir))
    .filter((f) => f.endsWith(ext))
    .map((f) => path.join(dir, f));

// A C++ string literal's content, its escapes undone (those it uses are JSON's too).
function unquote(lit) {
  try {
    return JSON.parse('"' + lit + '"');
  } catch {
    return lit;
  }
}

// The engine's texts: the values of each `const MSG = Object.freeze({ ... })` table.
export function engineTexts() {
  const out = [];
  for (const file of files('web/session', '.js')) {
    const src = fs.readFileSync(path.join(ROOT, file), 'utf8');
    for (const block of src.matchAll(/const MSG = Object\.freeze\(\{([\s\S]*?)\}\);/g)) {
      for (const m of block[1].matchAll(/^\s*(\w+):\s*'((?:[^'\\]|\\.)*)'/gm)) {
        out.push({ text: m[2].replace(/\\'/g, "'"), where: `${file} MSG.${m[1]}` });
      }
    }
  }
  return out;
}

// Texts that the C++ sources send to a page: the literal of an `"error"` member (in code or in
// a written JSON text), and every literal argument of the calls that answer with an error text,
// constants named in them included. Literals that name a message type ("error", "denied") and
// punctuation alone are not texts.
const CALLS = /\b(plainError|fail|fileError|fsError|refuse|deny|signal)\(/g;
const LITERAL = /"((?:[^"\\]|\\.)*)"/g;
const isText = (s) => /\p{L}/u.test(s) && !/^[a-z_-]+$/.test(s);

export function hostAndCloudTexts() {
  const dirs = ['host', 'devcloud/src', 'protocol/src', 'agent/src'];
  const out = [];
  for (const file of dirs.flatMap((d) => files(d, '.cpp'))) {
    if (TERMINAL_ONLY.has(file)) continue;
    const src = fs
      .readFileSync(path.join(ROOT, file), 'utf8')
      .replace(/^\s*\/\/.*$/gm, '');
    const constants = new Map();
    for (const m of src.matchAll(/constexpr[^=;]*?\b(k\w+)(?:\[\])?\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
      constants.set(m[1], [...m[2].matchAll(LITERAL)].map((l) => l[1]).join(''));
    }
    const add = (lit) => {
      if (isText(lit)) out.push({ text: lit, where: file });
    };
    for (const m of src.matchAll(/\{\s*"error"\s*,\s*(?:"((?:[^"\\]|\\.)*)"|(k\w+))/g)) {
      add(m[1] !== undefined ? unquote(m[1]) : constants.get(m[2]) ?? '');
    }
    for (const m of src.matchAll(/"error":"((?:[^"\\]|\\.)*)"/g)) add(m[1]);
    for (const m of src.matchAll(CALLS)) {
      // The call's arguments up to the end of its statement.
      const rest = src.slice(m.index + m[0].length, src.indexOf(';', m.index));
      for (const l of rest.matchAll(LITERAL)) add(unquote(l[1]));
      for (const k of rest.matchAll(/\b(k[A-Z]\w*)\b/g)) if (constants.has(k[1])) add(constants.get(k[1]));
    }
  }
  return out.filter((t) => !NOT_SHOWN.has(t.text));
}
