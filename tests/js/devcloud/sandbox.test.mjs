// The development cloud's sandbox folders: made under the temporary folder at start, with the
// file of the cloud's throwaway authority beside them, both gone when the cloud ends (by its
// control input closing, SIGTERM or SIGINT); a folder given with --sandbox is the caller's
// and stays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDevcloud } from '../lib/devcloud.mjs';

const ways = [
  ['its control input closes', (cloud) => cloud.stop()],
  ['SIGTERM', (cloud) => cloud.child.kill('SIGTERM')],
  ['SIGINT', (cloud) => cloud.child.kill('SIGINT')],
];

for (const [how, end] of ways) {
  test(`a cloud that ends because ${how} leaves nothing in the temporary folder`, async (t) => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-tmp-'));
    t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
    const cloud = await startDevcloud({ env: { TMPDIR: tmp } });
    const made = fs.readdirSync(tmp).sort();
    assert.equal(made.length, 2, 'one sandbox folder for all its computers, the authority beside it');
    assert.equal(made[1], made[0] + '-ca.pem');
    assert.equal(cloud.ca, path.join(tmp, made[1]));
    assert.match(cloud.caPem, /^-----BEGIN CERTIFICATE-----\n/);
    assert.ok(fs.readdirSync(path.join(tmp, made[0])).length >= 1, 'a tree per computer inside it');
    await end(cloud);
    assert.equal(await cloud.exited, 0);
    assert.deepEqual(fs.readdirSync(tmp), []);
  });
}

test('a sandbox folder given with --sandbox stays', async (t) => {
  const keep = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-keep-'));
  t.after(() => fs.rmSync(keep, { recursive: true, force: true }));
  const cloud = await startDevcloud({ args: ['--sandbox', keep] });
  cloud.child.kill('SIGTERM');
  assert.equal(await cloud.exited, 0);
  assert.ok(fs.readdirSync(keep).length >= 1, 'the computers\' trees are still there');
});
