// Screen images over an emulated mobile line (90 ms round trip, 4 Mbit/s from the computer):
// the simulated computer lowers the JPEG quality while its realistic 1920 x 1080 screen
// changes, never below the floor that keeps its text readable, and once the screen is still
// sends it again sharp, and keeps it so. The computers here offer no video (a viewer that is
// never sent video gets these images); the screen as video on the same line is in
// e2e-video.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, relayThrough, connect, waitLive } from '../lib/stack.mjs';
import { startLink } from '../../../bench/lib/link.mjs';

const skip = missing;
let stack;
let link;
const ID = '246813579088';
const FLOOR = 40;
const TOP = 75;

before(async () => {
  if (skip) return;
  stack = await startStack({
    relayFor: relayThrough(async (target) => (link = await startLink({ target, profile: 'mobile' }))),
  });
  await stack.cloud.control({
    cmd: 'addMachine',
    computer: { id: ID, name: 'OFFICE', monitors: [[1920, 1080]], desktop: 'realistic', codec: 'jpeg', org: stack.cloud.computer.org },
  });
});
after(async () => {
  await stack?.stop();
  await link?.stop();
});

test('quality falls while the screen changes on a mobile line and the still screen ends sharp', { skip, timeout: 120000 }, async () => {
  const { cloud } = stack;
  const win = await connect(stack, { id: ID });
  await waitLive(win, 30000);
  const images = (since) => cloud.control({ cmd: 'images', machine: ID, since });
  // Some images of the still screen first, then the screen moves by itself.
  await cloud.waitFor({ cmd: 'images', machine: ID }, (r) => r.items.length >= 1, 30000);
  const start = (await images(0)).next;
  await cloud.control({ cmd: 'animate', machine: ID, on: true });
  const moving = (await cloud.waitFor({ cmd: 'images', machine: ID, since: start }, (r) => r.items.filter((i) => i.changed).length >= 6, 60000))
    .items.filter((i) => i.changed);
  const q = moving.map((i) => i.quality);
  assert.ok(q.every((v) => v >= FLOOR && v <= TOP), `qualities within ${FLOOR}..${TOP}: ${q}`);
  // The line cannot carry the top quality at an image per period: the quality falls to the
  // floor and stays near it while the screen changes.
  assert.equal(Math.min(...q.slice(1)), FLOOR, `qualities ${q}`);
  assert.ok(q.at(-1) <= FLOOR + 5, `qualities ${q}`);
  assert.ok(moving.at(-1).bytes < moving[0].bytes || q[0] === FLOOR, 'smaller images on the slow line');

  // Still: one more image, at high quality, which the page acknowledges; the screen ends there.
  const stillFrom = (await images(0)).next;
  await cloud.control({ cmd: 'animate', machine: ID, on: false });
  await cloud.waitFor(
    { cmd: 'images', machine: ID, since: stillFrom },
    (r) => r.items.some((i) => !i.changed && i.quality >= 85),
    60000,
  );
  await cloud.waitFor({ cmd: 'received', machine: ID, since: 1e9 }, (r) => r.acks === r.frames, 60000);
  const still = (await images(stillFrom)).items;
  assert.ok(still.at(-1).quality >= 85 && !still.at(-1).changed, `the still screen's images: ${JSON.stringify(still)}`);
  assert.ok(still.every((i) => i.quality >= FLOOR), `the still screen's images: ${JSON.stringify(still)}`);
  await win.close();
});

test('a fixed quality is kept whatever the line', { skip, timeout: 120000 }, async () => {
  const { cloud } = stack;
  const id = '246813579089';
  await cloud.control({
    cmd: 'addMachine',
    computer: { id, name: 'FIXED', monitors: [[1920, 1080]], desktop: 'realistic', quality: 60, codec: 'jpeg', org: cloud.computer.org },
  });
  const win = await connect(stack, { id });
  await waitLive(win, 30000);
  await cloud.control({ cmd: 'animate', machine: id, on: true });
  const moving = await cloud.waitFor({ cmd: 'images', machine: id }, (r) => r.items.filter((i) => i.changed).length >= 4, 60000);
  await cloud.control({ cmd: 'animate', machine: id, on: false });
  const from = moving.next;
  // Two images of the still screen (the clock's, once a second): still at the fixed quality.
  const still = await cloud.waitFor({ cmd: 'images', machine: id, since: from }, (r) => r.items.length >= 2, 60000);
  assert.deepEqual([...new Set([...moving.items, ...still.items].map((i) => i.quality))], [60]);
  await win.close();
});
