// The Windows executable's make-up, read back with Debian's tools: the windowed subsystem,
// only system DLLs imported, the DLL search of its imports, and the resources (version,
// manifest, icon).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { HOST_EXE, ON_WINDOWS } from '../lib/host.mjs';

const skip = ON_WINDOWS ? false : 'only for the Windows build';
const tool = (cmd, args, encoding = 'utf8') => execFileSync(cmd, args, { encoding, maxBuffer: 64 << 20 });

test('the windowed subsystem, and only system DLLs imported', { skip }, () => {
  const dump = tool('x86_64-w64-mingw32-objdump', ['-p', HOST_EXE]);
  assert.match(dump, /^Subsystem\s+00000002\s+\(Windows GUI\)$/m);
  const dlls = [...dump.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
  assert.ok(dlls.includes('kernel32.dll') && dlls.includes('crypt32.dll') && dlls.includes('ws2_32.dll'), dlls.join(' '));
  const runtime = dlls.filter((d) => /^(libstdc|libgcc|libwinpthread|libsodium|libcurl|zlib)/.test(d));
  assert.deepEqual(runtime, [], 'no runtime or dependency DLL is needed');
});

test('version 0.8.5, the manifest and the icon are in the resources', { skip }, () => {
  const list = tool('wrestool', ['-l', HOST_EXE]);
  assert.match(list, /--type=14 /, 'an icon group');
  assert.match(list, /--type=3 /, 'an icon');

  const manifest = tool('wrestool', ['-x', '--raw', '--type=24', HOST_EXE]);
  assert.match(manifest, /<requestedExecutionLevel level="asInvoker" uiAccess="false"\/>/);
  assert.match(manifest, /name="Microsoft.Windows.Common-Controls" version="6\.0\.0\.0"/);
  assert.match(manifest, /<dpiAwareness[^>]*>PerMonitorV2<\/dpiAwareness>/);

  const version = tool('wrestool', ['-x', '--raw', '--type=16', HOST_EXE], 'buffer');
  const text = version.toString('utf16le');
  // VS_FIXEDFILEINFO: signature 0xFEEF04BD, then the file version as two 32-bit words.
  const fixed = version.indexOf(Buffer.from([0xbd, 0x04, 0xef, 0xfe]));
  assert.ok(fixed > 0);
  assert.deepEqual([version.readUInt16LE(fixed + 10), version.readUInt16LE(fixed + 8), version.readUInt16LE(fixed + 14)], [0, 8, 5]);
  assert.match(text, /FileVersion\u0000+0\.8\.5\u0000/);
  assert.match(text, /ProductVersion\u0000+0\.8\.5\u0000/);
  assert.match(text, /ProductName\u0000+Talvora Remote\u0000/);
});

// The PE image's load configuration, found through the optional header's data directory.
function loadConfig(file) {
  const img = fs.readFileSync(file);
  const pe = img.readUInt32LE(0x3c);
  assert.equal(img.readUInt32LE(pe), 0x4550, 'PE signature');
  const sections = img.readUInt16LE(pe + 6);
  const optSize = img.readUInt16LE(pe + 20);
  const opt = pe + 24;
  assert.equal(img.readUInt16LE(opt), 0x20b, 'PE32+');
  const dir = opt + 112 + 10 * 8; // data directory 10: the load configuration
  const rva = img.readUInt32LE(dir);
  const size = img.readUInt32LE(dir + 4);
  if (!rva) return null;
  for (let i = 0, sh = opt + optSize; i < sections; i++, sh += 40) {
    const va = img.readUInt32LE(sh + 12);
    const len = Math.max(img.readUInt32LE(sh + 8), img.readUInt32LE(sh + 16));
    if (rva >= va && rva < va + len) {
      const at = img.readUInt32LE(sh + 20) + (rva - va);
      return { size, declared: img.readUInt32LE(at), dependentLoadFlags: img.readUInt16LE(at + 78) };
    }
  }
  return null;
}

test('the DLLs the executable imports are looked up in the system folder alone', { skip }, () => {
  const config = loadConfig(HOST_EXE);
  assert.ok(config, 'a load configuration');
  // DependentLoadFlags sits at offset 78 of a PE32+ load configuration.
  assert.ok(config.declared >= 80 && config.size >= 80, `it reaches DependentLoadFlags: ${JSON.stringify(config)}`);
  // LOAD_LIBRARY_SEARCH_SYSTEM32
  assert.equal(config.dependentLoadFlags, 0x800);
});
