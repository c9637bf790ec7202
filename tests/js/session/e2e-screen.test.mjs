// Screen images a computer sends in place of its screen, end to end: the console's session
// window, the development cloud's relay and a simulated computer that sends a given JPEG at
// each acknowledgement. Large images take the channel worker's path, small ones the page's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { missing, startStack, connect, waitLive, received } from '../lib/stack.mjs';
import { jpeg } from './harness.mjs';

const skip = missing;
let stack;

// A computer that offers no video: its screen comes as JPEG images, which are what this tests.
const ID = '246813579031';

before(async () => {
  if (skip) return;
  stack = await startStack({ tls: false });
  await stack.cloud.control({ cmd: 'addMachine', computer: { id: ID, name: 'JPEG', codec: 'jpeg', org: stack.cloud.computer.org } });
});
after(async () => {
  await stack?.stop();
});

// A JPEG header announcing `width` × `height`, with `pad` bytes of comment segments after it
// (so that the whole message is large enough for the worker), not decodable as an image.
function announcing(width, height, pad = 0) {
  const head = jpeg(width, height);
  const parts = [head.subarray(0, head.length - 2)];
  for (let left = pad; left > 0; left -= 60000) {
    const n = Math.min(60000, left);
    parts.push(Buffer.from([0xff, 0xfe, (n + 2) >> 8, (n + 2) & 0xff]), Buffer.alloc(n, 0x41));
  }
  parts.push(Buffer.from([0xff, 0xd9]));
  return Buffer.concat(parts);
}

test('images larger than the announced screen are acknowledged and never shown', { skip }, async () => {
  const { cloud } = stack;
  const win = await connect(stack, { id: ID });
  try {
    await waitLive(win);
    await win.waitForFunction(() => window.__events.some((e) => e.type === 'firstFrame'));
    const screen = await win.evaluate(() => window.__events.filter((e) => e.type === 'screen').at(-1));
    // Every image the page makes an address for, to show it.
    await win.evaluate(() => {
      window.__shown = 0;
      const make = URL.createObjectURL;
      URL.createObjectURL = (blob) => {
        if (blob.type === 'image/jpeg') window.__shown++;
        return make(blob);
      };
    });
    const acks = async () => (await received(cloud, 1e9, ID)).acks;
    const shown = () => win.evaluate(() => window.__shown);
    const natural = () => win.evaluate(() => document.getElementById('screen').naturalWidth);
    const width = await natural();
    assert.ok(width > 0);

    const cases = [
      ['16384 × 16384 through the worker', announcing(16384, 16384, 200000)],
      ['one pixel wider, through the worker', announcing(screen.width + 1, screen.height, 40000)],
      ['16384 × 16384 opened on the page', announcing(16384, 16384)],
      ['one pixel taller, opened on the page', announcing(screen.width, screen.height + 1)],
      ['no readable size, through the worker', Buffer.alloc(50000, 0x55)],
    ];
    for (const [what, bytes] of cases) {
      await cloud.control({ cmd: 'image', machine: ID, jpeg: bytes.toString('base64') });
      // Images of the screen itself may still be on their way: counted from two acks on.
      const a0 = await acks();
      await cloud.waitFor({ cmd: 'received', machine: ID, since: 1e9 }, (r) => r.acks >= a0 + 2);
      const s0 = await shown();
      const a1 = await acks();
      await cloud.waitFor({ cmd: 'received', machine: ID, since: 1e9 }, (r) => r.acks >= a1 + 3);
      assert.equal(await shown(), s0, what + ': not shown');
      assert.equal(await natural(), width, what + ': the last image stays');
    }

    // The computer's own images again: shown.
    const s0 = await shown();
    await cloud.control({ cmd: 'image', machine: ID, jpeg: '' });
    await cloud.control({ cmd: 'animate', machine: ID, on: true });
    await win.waitForFunction((n) => window.__shown >= n + 2, s0);
    await cloud.control({ cmd: 'animate', machine: ID, on: false });
    assert.deepEqual(stack.problems, []);
  } finally {
    await cloud.control({ cmd: 'image', machine: ID, jpeg: '' });
    await win.close();
  }
});
