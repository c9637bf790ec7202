// Points a PE32+ image's load configuration entry (data directory 10) at the structure named
// _load_config_used, as the MSVC and LLVM linkers do by themselves; the GNU linker of this
// toolchain leaves the entry empty, and Windows then never reads the structure. The image
// keeps its COFF symbol table, where the structure is found. Run after each link.
//
//   node cmake/pe-load-config.mjs <image.exe>
import fs from 'node:fs';

const SYMBOL = '_load_config_used';
const file = process.argv[2];
const img = fs.readFileSync(file);
const fail = (why) => {
  console.error(`pe-load-config: ${file}: ${why}`);
  process.exit(1);
};

const pe = img.readUInt32LE(0x3c);
if (img.readUInt32LE(pe) !== 0x4550) fail('not a PE image');
const coff = pe + 4;
const sectionCount = img.readUInt16LE(coff + 2);
const symbolTable = img.readUInt32LE(coff + 8);
const symbolCount = img.readUInt32LE(coff + 12);
const optionalSize = img.readUInt16LE(coff + 16);
const opt = coff + 20;
if (img.readUInt16LE(opt) !== 0x20b) fail('not PE32+');
const directory = opt + 112 + 10 * 8;
const sections = [];
for (let i = 0; i < sectionCount; i++) {
  const h = opt + optionalSize + i * 40;
  sections.push({ va: img.readUInt32LE(h + 12), raw: img.readUInt32LE(h + 20), rawSize: img.readUInt32LE(h + 16) });
}
if (!symbolTable) fail('no symbol table');

const strings = symbolTable + symbolCount * 18;
let found = null;
for (let i = 0; i < symbolCount; i++) {
  const at = symbolTable + i * 18;
  let name;
  if (img.readUInt32LE(at) === 0) {
    const start = strings + img.readUInt32LE(at + 4);
    name = img.toString('latin1', start, img.indexOf(0, start));
  } else {
    const raw = img.subarray(at, at + 8);
    const end = raw.indexOf(0);
    name = raw.toString('latin1', 0, end < 0 ? 8 : end);
  }
  const section = img.readInt16LE(at + 12);
  if (name === SYMBOL && section > 0) found = { value: img.readUInt32LE(at + 8), section: sections[section - 1] };
  i += img.readUInt8(at + 17); // auxiliary records
}
if (!found) fail(`no ${SYMBOL}`);

const { value, section } = found;
if (value + 4 > section.rawSize) fail(`${SYMBOL} lies outside its section`);
const size = img.readUInt32LE(section.raw + value);
if (size < 0x70 || value + size > section.rawSize) fail(`${SYMBOL} has an unexpected size ${size}`);
img.writeUInt32LE(section.va + value, directory);
img.writeUInt32LE(size, directory + 4);
fs.writeFileSync(file, img);
