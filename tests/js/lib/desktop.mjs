// A real X desktop for the agent's tests: Xvfb on a display number of its own, the xprobe
// test client that logs the X events it receives, the desktop agent, and xclip for the
// CLIPBOARD selection.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { BUILD_DIR, ON_WINDOWS } from './host.mjs';

export const AGENT_EXE = path.join(BUILD_DIR, 'agent', 'talvora-agent');
export const XPROBE_EXE = path.join(BUILD_DIR, 'agent', 'tests', 'xprobe');

function which(cmd) {
  return (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, cmd)));
}

export const missing = ON_WINDOWS
  ? 'the desktop agent runs on Linux only'
  : !fs.existsSync(AGENT_EXE) || !fs.existsSync(XPROBE_EXE)
    ? `agent not built (${AGENT_EXE})`
    : !which('Xvfb') || !which('xclip') || !which('setxkbmap')
      ? 'Xvfb, xclip or setxkbmap is not installed (scripts/setup installs them)'
      : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts Xvfb with RandR on a free display number (the server picks it: -displayfd).
export async function startXvfb({ width = 1920, height = 1080 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '+extension', 'RANDR',
    '-nolisten', 'tcp', '-noreset'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { log += c; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const number = await new Promise((resolve, reject) => {
    let got = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start:\n' + log)), 15000);
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (c) => {
      got += c;
      if (got.includes('\n')) {
        clearTimeout(timer);
        resolve(got.trim());
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}:\n${log}`));
    });
  });
  const display = ':' + number;
  return {
    display,
    env: { ...process.env, DISPLAY: display },
    child,
    exited,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Reads a child's stdout as lines into `lines`, with a waiter for the line that `pred` accepts.
function lineReader(stream, parse = (l) => l) {
  const lines = [];
  let wake = () => {};
  readline.createInterface({ input: stream }).on('line', (l) => {
    let v;
    try {
      v = parse(l);
    } catch {
      return;
    }
    lines.push(v);
    wake();
  });
  async function waitLine(pred, timeout = 10000, from = 0) {
    const end = Date.now() + timeout;
    for (;;) {
      for (let i = from; i < lines.length; i++) if (pred(lines[i])) return lines[i];
      if (Date.now() > end) throw new Error('expected line did not come; last: ' + JSON.stringify(lines.slice(-8)));
      await Promise.race([new Promise((r) => { wake = r; }), sleep(100)]);
    }
  }
  return { lines, waitLine };
}

// The test client: a window over the whole screen logging pointer and key events.
export async function startProbe(x) {
  const child = spawn(XPROBE_EXE, [], { env: x.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { log += c; });
  const { lines, waitLine } = lineReader(child.stdout, JSON.parse);
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  await waitLine((e) => e.ev === 'ready', 15000).catch((e) => {
    throw new Error(e.message + '\n' + log);
  });
  const command = async (line, answer) => {
    const from = lines.length;
    child.stdin.write(line + '\n');
    return waitLine((e) => e.ev === answer, 10000, from);
  };
  return {
    events: lines,
    mark: () => lines.length,
    since: (n) => lines.slice(n),
    waitEvent: (pred, timeout, from) => waitLine(pred, timeout, from),
    fill: (x0, y0, w, h, rgb) => command(`fill ${x0} ${y0} ${w} ${h} ${rgb}`, 'filled'),
    monitors: (list) => command('monitors ' + list.map((m) => m.join(',')).join(' '), 'monitors'),
    animate: (fps) => command(`animate ${fps}`, 'animating'),
    // The realistic office screen, moving FPS times a second (0: still).
    scene: (fps) => command(`scene ${fps}`, 'scene'),
    warp: (x0, y0) => command(`warp ${x0} ${y0}`, 'warped'),
    // The active keyboard group and the Lock modifier, as the person's own keys would set them.
    group: (n) => command(`group ${n}`, 'group'),
    lock: (on) => command(`lock ${on ? 1 : 0}`, 'lock'),
    // CLIPBOARD pasted into property `prop` as a program would, taking at most `pieces` of a
    // text sent in pieces (0: all).
    paste: (prop, pieces = 0) => command(`paste ${prop} ${pieces}`, 'paste'),
    async stop() {
      if (child.exitCode === null) {
        child.stdin.end('quit\n');
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

// The desktop agent on display `x`, registered as `id` with `token` at `relay`, trusting the
// authority in the file `ca` when given. Resolves once it waits for a technician, unless
// `ready` is false.
export async function startAgent(x, { relay, id, token, password, home, ca, args = [], ready = true }) {
  const child = spawn(AGENT_EXE, ['--relay', relay, '--id', id, '--token', token, '--password', password,
    '--home', home, ...(ca ? ['--ca', ca] : []), ...args], { env: { ...x.env, HOME: home }, stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { log += c; });
  const { lines, waitLine } = lineReader(child.stdout);
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  if (ready) await Promise.race([
    waitLine((l) => l === 'Waiting for a technician.', 15000),
    exited.then((code) => { throw new Error(`agent exited with ${code}:\n${log}`); }),
  ]).catch((e) => {
    throw new Error(e.message + '\n' + log);
  });
  return {
    child,
    exited,
    lines,
    waitLine,
    log: () => log,
    type: (line) => child.stdin.write(line + '\n'),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

// The keyboard layouts of display `x` through setxkbmap (for example 'us,ru').
// Registers the computer `id` named `name` with the development cloud `cloud` and starts the
// desktop agent for it on display `x`, as startAgent does.
export async function startRegisteredAgent(x, cloud, { id, name, password, home, args = [] }) {
  const { computer } = await cloud.control({
    cmd: 'addMachine', computer: { id, name, agent: false, org: cloud.computer.org },
  });
  return startAgent(x, { relay: cloud.relay, ca: cloud.ca, id, token: computer.token, password, home, args });
}

export function setLayout(x, layout) {
  return new Promise((resolve, reject) => {
    execFile('setxkbmap', ['-layout', layout], { env: x.env, timeout: 10000 }, (err) => (err ? reject(err) : resolve()));
  });
}

// The CLIPBOARD selection through xclip.
export function readClipboard(x) {
  return new Promise((resolve, reject) => {
    execFile('xclip', ['-selection', 'clipboard', '-o'], { env: x.env, timeout: 5000 }, (err, out) =>
      err ? reject(err) : resolve(out));
  });
}

// The CLIPBOARD selection's bytes as type `target` (STRING, say).
export function readClipboardBytes(x, target) {
  return new Promise((resolve, reject) => {
    execFile('xclip', ['-selection', 'clipboard', '-t', target, '-o'], { env: x.env, timeout: 5000, encoding: 'buffer' }, (err, out) =>
      err ? reject(err) : resolve(out));
  });
}

// `target` names the one type xclip offers (UTF8_STRING unless told); `text` may be bytes.
export function writeClipboard(x, text, target) {
  return new Promise((resolve, reject) => {
    // xclip stays behind to serve the selection; it ends with the display.
    const child = spawn('xclip', ['-selection', 'clipboard', ...(target ? ['-t', target] : []), '-i'], { env: x.env, stdio: ['pipe', 'ignore', 'pipe'] });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('xclip exited with ' + code))));
    child.stdin.end(text);
  });
}
