// scripts/windows-deps builds the Windows libraries into a cache shared by every build on
// the machine. Two runs at once (a test run beside a separate build) must not destroy each
// other's work: the second waits for the first and then uses what it built. The real
// builds take minutes, so the tools the script drives are stand-ins on PATH here: the
// build tool waits for the test's signal, which holds a first run in the middle of its build
// while a second one starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const SCRIPT = path.join(ROOT, 'scripts', 'windows-deps');

const STUBS = {
  // The private apt: sources "download" as two descriptions; versions are fixed.
  'apt-get': `for a in "$@"; do [ "$a" = source ] && touch libsodium_1.0.dsc curl_1.0.dsc; done; exit 0`,
  'apt-cache': `echo "Version: 1.0-1"`,
  // Unpacks into the folder named last: libsodium's configure marks its folder as configured.
  'dpkg-source': `dir="\${@: -1}"; mkdir -p "$dir/debian/patches"; : >"$dir/debian/patches/series"
printf '#!/bin/sh\\ntouch configured\\n' >"$dir/configure"; chmod +x "$dir/configure"`,
  autoreconf: `exit 0`,
  // The long step: says it has begun, waits for the test's go, then needs its folder intact.
  make: `if [ "$1" != install ]; then touch "$STUB_SIGNALS/make-$$"
  while [ ! -e "$STUB_SIGNALS/go" ]; do sleep 0.05; done; fi
[ -f configured ] || { echo "work folder gone" >&2; exit 1; }`,
  // curl's build: installs (an empty include folder) into the prefix it is configured for.
  cmake: `for a in "$@"; do case $a in -DCMAKE_INSTALL_PREFIX=*) mkdir -p "\${a#*=}/include";; esac; done`,
  patch: `exit 0`,
  'x86_64-w64-mingw32-gcc-posix': `echo "x86_64-w64-mingw32-gcc-posix (GCC) 12-posix"`,
};

function run(env) {
  const child = spawn('bash', [SCRIPT], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const out = { stdout: '', stderr: '', stop: () => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} } };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  out.done = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  return out;
}

async function until(what, fn) {
  for (;;) {
    const v = fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('two runs at once on one cache: the second waits for the first and both end with its prefix', { skip: !fs.existsSync('/usr/share/cmake/nlohmann_json') && 'nlohmann-json not installed', timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'windows-deps-'));
  const runs = [];
  try {
    const bin = path.join(dir, 'bin');
    const signals = path.join(dir, 'signals');
    fs.mkdirSync(bin);
    fs.mkdirSync(signals);
    for (const [name, body] of Object.entries(STUBS)) {
      fs.writeFileSync(path.join(bin, name), `#!/usr/bin/env bash\n${body}\n`, { mode: 0o755 });
    }
    const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, TALVORA_WIN_CACHE: path.join(dir, 'cache'), STUB_SIGNALS: signals };
    const builds = () => fs.readdirSync(signals).filter((f) => f.startsWith('make-')).length;

    const first = run(env);
    runs.push(first);
    await until('the first build', () => builds() === 1);
    const second = run(env);
    runs.push(second);
    // Either the second run says it waits, or it has begun a build of its own beside the
    // first one's (the fault this guards against).
    await until('the second run', () => second.stderr.includes('waiting for another build') || builds() > 1);
    assert.equal(builds(), 1, 'the second run began building while the first was building');
    fs.writeFileSync(path.join(signals, 'go'), '');

    assert.equal(await first.done, 0, first.stderr);
    assert.equal(await second.done, 0, second.stderr);
    assert.equal(builds(), 1, 'the second run built again instead of using the first one\'s prefix');
    const prefix = first.stdout.trim();
    assert.match(prefix, /deps-[0-9a-f]{16}$/);
    assert.equal(second.stdout.trim(), prefix);
    assert.ok(fs.existsSync(path.join(prefix, '.complete')));
  } finally {
    for (const r of runs) r.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
