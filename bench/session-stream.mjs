// Session window benchmark on loopback: images displayed per second for a 1920 x 1080 remote
// screen streamed through the development cloud's relay with acknowledgement pacing, and the
// time from a pointer event in the page to the input logged by the simulated computer.
//
// Baselines from the same run: decoding and showing 1920 x 1080 JPEG images (quality 0.8) in
// the same page with no network at all, and the bookkeeping of the latency probe itself (one
// page call plus one control call).
//
//   TALVORA_BUILD_DIR=build node bench/session-stream.mjs [seconds]
import { startStack, connect, waitLive } from '../tests/js/session/lib/stack.mjs';

const SECONDS = Number(process.argv[2]) || 5;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const stack = await startStack({ cloudArgs: ['--fps', '1000'] });
try {
  const { computer } = await stack.cloud.control({
    cmd: 'addMachine',
    computer: { id: '135792468013', name: 'BENCH', platform: 'windows', monitors: [[1920, 1080]], org: stack.cloud.computer.org },
  });
  const win = await connect(stack, { id: computer.id });
  await win.setViewportSize({ width: 1280, height: 820 });
  await waitLive(win);

  // Keep the remote desktop changing: a typed character every 4 ms redraws it, so the agent
  // always has a new image ready when the acknowledgement arrives.
  await win.evaluate(() => {
    const kbd = document.getElementById('kbd');
    window.__typing = setInterval(() => {
      kbd.value = 'x';
      kbd.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: 'x' }));
    }, 4);
  });
  await new Promise((r) => setTimeout(r, 1000));
  const count = async () => (await stack.cloud.control({ cmd: 'received', machine: computer.id, since: 1e9 })).acks;
  const a0 = await count();
  const t0 = performance.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const a1 = await count();
  const relayFps = ((a1 - a0) * 1000) / (performance.now() - t0);
  await win.evaluate(() => clearInterval(window.__typing));

  // Baseline: the same page decodes and shows 1920 x 1080 JPEG images one after the other.
  const localFps = await win.evaluate(async (seconds) => {
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    const g = canvas.getContext('2d');
    const blobs = [];
    for (let i = 0; i < 8; i++) {
      const grad = g.createLinearGradient(0, 0, 1920, 1080);
      grad.addColorStop(0, `hsl(${i * 40},60%,40%)`);
      grad.addColorStop(1, `hsl(${i * 40 + 90},60%,60%)`);
      g.fillStyle = grad;
      g.fillRect(0, 0, 1920, 1080);
      g.fillStyle = '#fff';
      g.font = '40px monospace';
      for (let y = 60; y < 1080; y += 60) g.fillText(`line ${y} frame ${i} ${'#'.repeat(i + 5)}`, 40, y);
      blobs.push(await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.8)));
    }
    const img = new Image();
    img.style.cssText = 'position:fixed;left:0;top:0;max-width:100%;max-height:100%';
    document.body.appendChild(img);
    let n = 0;
    const end = performance.now() + seconds * 1000;
    let prev = '';
    while (performance.now() < end) {
      const url = URL.createObjectURL(blobs[n % blobs.length]);
      await new Promise((resolve) => {
        img.onload = resolve;
        img.onerror = resolve;
        img.src = url;
      });
      if (prev) URL.revokeObjectURL(prev);
      prev = url;
      n++;
    }
    img.remove();
    return n / seconds;
  }, Math.min(SECONDS, 3));

  // Pointer latency: a move dispatched in the page, until the simulated computer has logged it.
  const rect = await win.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  let since = (await stack.cloud.control({ cmd: 'received', machine: computer.id })).next;
  const lat = [];
  const probe = [];
  for (let i = 0; i < 60; i++) {
    const x = rect.left + 10 + (i % 50) * 5;
    const start = performance.now();
    await win.evaluate(
      ({ x, y }) =>
        document
          .getElementById('screen')
          .dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true })),
      { x, y: rect.top + 20 },
    );
    for (;;) {
      const r = await stack.cloud.control({ cmd: 'received', machine: computer.id, since });
      if (r.items.some((it) => it.msg?.action === 'move')) {
        since = r.next;
        break;
      }
    }
    lat.push(performance.now() - start);
    // The probe's own cost: one page call and one control call that finds nothing new.
    const p0 = performance.now();
    await win.evaluate(() => 0);
    await stack.cloud.control({ cmd: 'received', machine: computer.id, since });
    probe.push(performance.now() - p0);
    await new Promise((r) => setTimeout(r, 30)); // beyond the 22 ms move interval
  }

  console.log(`images displayed per second, 1920x1080 through the relay: ${relayFps.toFixed(1)}`);
  console.log(`baseline, 1920x1080 JPEG decoded and shown in the page without network: ${localFps.toFixed(1)}`);
  console.log(`ratio relay / baseline: ${(relayFps / localFps).toFixed(2)}`);
  console.log(`pointer event to agent log, median: ${median(lat).toFixed(2)} ms`);
  console.log(`probe bookkeeping (page call + control call), median: ${median(probe).toFixed(2)} ms`);
  console.log(`pointer latency net of the probe, median: ${(median(lat) - median(probe)).toFixed(2)} ms`);
} finally {
  await stack.stop();
}
