// What the session window's quality line shows over emulated lines: for each profile of the
// line emulator (bench/lib/link.mjs), a session window reaches the relay through it and shows
// the simulated computer's realistic 1920 x 1080 office screen while it changes; the round
// trip the window shows (the shortest time from an image's acknowledgement to the next image,
// over 3 s) is read from the engine's stats events and set against the line's own round trip
// (the baseline), with the level (colour) it gives, as medians of the rounds.
//
//   TALVORA_BUILD_DIR=build node bench/quality-line.mjs [--profiles lan,broadband,mobile] [--rounds N]
import os from 'node:os';
import { startStack, relayThrough, connect, waitLive } from '../tests/js/lib/stack.mjs';
import { startLink, PROFILES } from './lib/link.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : dflt;
};
const profiles = opt('profiles', 'lan,broadband,mobile').split(',');
const rounds = Number(opt('rounds', 5));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

console.log(`load average before: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
for (const profile of profiles) {
  let link;
  const stack = await startStack({
    relayFor: relayThrough(async (target) => (link = await startLink({ target, profile }))),
  });
  try {
    const id = '246813579077';
    await stack.cloud.control({
      cmd: 'addMachine',
      computer: { id, name: 'OFFICE', monitors: [[1920, 1080]], desktop: 'realistic', org: stack.cloud.computer.org },
    });
    const rtts = [];
    const levels = [];
    for (let r = 0; r < rounds; r++) {
      const win = await connect(stack, { id });
      await waitLive(win, 60000);
      await stack.cloud.control({ cmd: 'animate', machine: id, on: true });
      // The stats of 4 s of a changing screen (the first second after the screen starts moving
      // is left out), then the last one's round trip and the level the line shows for it.
      await win.waitForFunction(() => window.__events.filter((e) => e.type === 'stats' && e.rtt !== null).length >= 5, null, { timeout: 60000 });
      const last = await win.evaluate(() => window.__events.filter((e) => e.type === 'stats').at(-1));
      rtts.push(last.rtt);
      levels.push(await win.evaluate(() => document.getElementById('quality').dataset.level));
      await stack.cloud.control({ cmd: 'animate', machine: id, on: false });
      await win.close();
      await stack.cloud.waitFor({ cmd: 'received', machine: id }, (x) => x.sessions === 0);
    }
    const base = PROFILES[profile].rttMs;
    const shown = median(rtts);
    console.log(
      `${profile.padEnd(10)} line round trip ${base} ms; shown ${shown} ms (rounds ${rtts.join(', ')}); ` +
        `ratio ${(shown / base).toFixed(1)}; levels ${levels.join(', ')}`,
    );
  } finally {
    await stack.stop();
    await link?.stop();
  }
}
console.log(`load average after: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
