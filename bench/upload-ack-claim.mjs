// Upload against a computer that claims too much: the engine in its test page (tests/js/session
// harness: a fake socket that takes everything at once, the test agent at the other end)
// uploads a file; the computer says ready, acknowledges 1e15 bytes once and then reads
// nothing more. Prints the bytes the engine handed to its WebSocket and the "sent" figure it
// reported to the window, once the engine has nothing more to send.
//
//   TALVORA_BUILD_DIR=build node bench/upload-ack-claim.mjs [MiB]
import os from 'node:os';
import { openSession } from '../tests/js/session/harness.mjs';

const MIB = Number(process.argv[2]) || 64;
console.log(`load average: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
const { page, remote } = await openSession({ screen: { caps: ['file', 'download'] } });
const bytesOnSocket = () => page.ws.binaries().reduce((n, b) => n + b.length, 0);
const before = bytesOnSocket();
const file = new File([new Uint8Array(MIB * 1024 * 1024)], 'grande.bin');
page.ctx.veskSendFile(file);
await remote.drain();
await remote.json({ type: 'file', action: 'ready' });
await remote.json({ type: 'file', action: 'ack', size: 1e15 });
// The engine reads and seals one piece at a time: wait until the socket stops growing.
let last = -1;
for (let quiet = 0; quiet < 20; ) {
  await remote.drain();
  await new Promise((r) => setTimeout(r, 5));
  const n = bytesOnSocket();
  quiet = n === last ? quiet + 1 : 0;
  last = n;
}
const sent = page.events.filter((e) => e.type === 'file' && e.state === 'progress').map((e) => e.sent);
console.log(
  `file of ${MIB} MiB: ${((bytesOnSocket() - before) / 1048576).toFixed(1)} MiB handed to the WebSocket, ` +
    `"sent" reported as ${JSON.stringify(sent.at(-1))} bytes; end sent: ${remote.messages().some((m) => m && m.type === 'file' && m.action === 'end')}`,
);
page.ctx.veskStop();
