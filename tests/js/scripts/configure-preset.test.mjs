// configure_preset (scripts/common.sh) configures a build folder from a preset and the
// development settings file. A folder configured before must take a changed preset, settings
// file or argument, and must be left alone while none of them changed. A small project in a
// folder of its own stands in for ours: it records every configure, and its cache shows which
// values reached it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

const PROJECT = `cmake_minimum_required(VERSION 3.25)
project(stand_in NONE)
file(APPEND "\${CMAKE_BINARY_DIR}/../configures" "x")
`;

function presets(cacheVariables) {
  return JSON.stringify({
    version: 6,
    configurePresets: [{ name: 'default', binaryDir: '${sourceDir}/build', cacheVariables }],
  });
}

function settings(relayHost) {
  return `set(RELAY_HOST "${relayHost}" CACHE STRING "")\n`;
}

test('a build folder is configured again when its preset, settings or arguments change, and only then', { skip: !hasCmake() && 'cmake not installed', timeout: 120000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'configure-preset-'));
  try {
    const src = path.join(dir, 'src');
    const settingsDir = path.join(dir, 'settings');
    fs.mkdirSync(path.join(src, 'scripts'), { recursive: true });
    fs.mkdirSync(settingsDir);
    fs.copyFileSync(path.join(ROOT, 'scripts', 'common.sh'), path.join(src, 'scripts', 'common.sh'));
    fs.writeFileSync(path.join(src, 'CMakeLists.txt'), PROJECT);
    const build = path.join(src, 'build');
    const configures = () => fs.readFileSync(path.join(src, 'configures'), 'utf8').length;
    const cache = (name) => {
      const text = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
      return text.match(new RegExp(`^${name}:[A-Z]*=(.*)$`, 'm'))?.[1];
    };
    const configure = (...args) =>
      execFileSync('bash', ['-c', 'source scripts/common.sh && configure_preset default build "$@"', 'configure', ...args], {
        cwd: src,
        env: { ...process.env, TALVORA_SETTINGS_DIR: settingsDir },
        stdio: ['ignore', 'ignore', 'pipe'],
      });

    fs.writeFileSync(path.join(src, 'CMakePresets.json'), presets({ MODE: 'one' }));
    fs.writeFileSync(path.join(settingsDir, 'settings.cmake'), settings('first.invalid'));
    configure('-DEXTRA=a');
    assert.equal(configures(), 1);
    assert.deepEqual([cache('MODE'), cache('RELAY_HOST'), cache('EXTRA')], ['one', 'first.invalid', 'a']);

    configure('-DEXTRA=a');
    assert.equal(configures(), 1, 'configured again although nothing changed');

    const changes = [
      ['the settings file', () => fs.writeFileSync(path.join(settingsDir, 'settings.cmake'), settings('second.invalid')), ['-DEXTRA=a'], 'RELAY_HOST', 'second.invalid'],
      ['the preset', () => fs.writeFileSync(path.join(src, 'CMakePresets.json'), presets({ MODE: 'two' })), ['-DEXTRA=a'], 'MODE', 'two'],
      ['an argument', () => {}, ['-DEXTRA=b'], 'EXTRA', 'b'],
    ];
    let expected = 1;
    for (const [what, change, args, name, value] of changes) {
      change();
      configure(...args);
      expected += 1;
      assert.equal(configures(), expected, `a change of ${what} was not configured`);
      assert.equal(cache(name), value, `a change of ${what} did not reach the cache`);
      configure(...args);
      assert.equal(configures(), expected, `configured again after ${what} without a further change`);
    }
    // A setting dropped from the preset leaves the cache with the fresh configure.
    fs.writeFileSync(path.join(src, 'CMakePresets.json'), presets({}));
    configure('-DEXTRA=b');
    assert.equal(cache('MODE'), undefined);
    assert.equal(cache('RELAY_HOST'), 'second.invalid');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

function hasCmake() {
  try {
    execFileSync('cmake', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}
