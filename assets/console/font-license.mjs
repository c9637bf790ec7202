// Writes fonts/LICENSE.txt for the served Inter typeface from the licence text that the
// installed Debian package ships (a machine-readable copyright file): the upstream copyright
// line and the full SIL Open Font License 1.1, as plain text.
//
//   node assets/console/font-license.mjs <debian copyright file> <out LICENSE.txt>
import fs from 'node:fs';

// Paragraphs of a Debian copyright file: field name to value (continuation lines undone:
// the leading space dropped, a lone "." turned into an empty line).
function paragraphs(textIn) {
  return textIn.split(/\n\s*\n/).map((block) => {
    const fields = {};
    let current = null;
    for (const line of block.split('\n')) {
      if (/^\s/.test(line) && current) {
        const rest = line.slice(1);
        fields[current] += '\n' + (rest.trim() === '.' ? '' : rest);
      } else {
        const m = /^([\w-]+):\s?(.*)$/.exec(line);
        if (m) {
          current = m[1];
          fields[current] = m[2];
        }
      }
    }
    return fields;
  });
}

const [source, out] = process.argv.slice(2);
if (!source || !out) {
  console.error('usage: font-license.mjs <copyright file> <out>');
  process.exit(2);
}
const paras = paragraphs(fs.readFileSync(source, 'utf8'));
const header = paras.find((p) => 'Upstream-Name' in p) || {};
const files = paras.find((p) => p.Files === '*');
const ofl = paras.find((p) => /^OFL-1\.1\b/.test(p.License || '') && p.License.includes('\n'));
if (!files || !ofl) {
  console.error(`font-license: no OFL-1.1 text in ${source}`);
  process.exit(1);
}
const copyright = files.Copyright.split('\n').map((l) => l.trim()).filter(Boolean);
const body = ofl.License.split('\n').slice(1).join('\n').replace(/\n{3,}/g, '\n\n').trim();
const lines = [
  'Inter typeface (fonts/Inter.woff2)',
  ...copyright.map((c) => 'Copyright ' + c),
  header.Source ? 'Source: ' + header.Source : '',
  '',
  'This Font Software is licensed under the SIL Open Font License, Version 1.1.',
  'This license is copied below, and is also available with a FAQ at:',
  'https://openfontlicense.org',
  '',
  '-----------------------------------------------------------',
  'SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007',
  '-----------------------------------------------------------',
  '',
  body,
  '',
].filter((l, i, all) => !(l === '' && all[i - 1] === ''));
fs.writeFileSync(out, lines.join('\n'));
