// Runs the real console executable for a test and reads its window URL from the log.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const BUILD_DIR = process.env.TALVORA_BUILD_DIR || path.join(ROOT, 'build');
// The executable under test. TALVORA_HOST_EXE and TALVORA_FASTCLOCK_EXE name another build
// of it (such as the Windows one), TALVORA_HOST_RUNNER the program that runs it (such as
// wine64); the default is the Linux build, started directly.
export const HOST_EXE = process.env.TALVORA_HOST_EXE || path.join(BUILD_DIR, 'host', 'talvora-remote');
// The same program with a watchdog tick of 100 ms and an idle bound of 400 ms.
export const FASTCLOCK_EXE =
  process.env.TALVORA_FASTCLOCK_EXE || path.join(BUILD_DIR, 'host', 'talvora-remote-fastclock');
export const HOST_RUNNER = (process.env.TALVORA_HOST_RUNNER || '').split(' ').filter(Boolean);
// True when the executable is the Windows build (run under Wine).
export const ON_WINDOWS = HOST_EXE.endsWith('.exe');
// Under Wine a start takes longer than a native one.
export const START_TIMEOUT = HOST_RUNNER.length ? 30000 : 10000;

// Starts the executable (through the runner, if any) with `args`.
export function spawnHost(exe, args, options) {
  const [cmd, ...pre] = HOST_RUNNER.length ? [...HOST_RUNNER, exe] : [exe];
  return spawn(cmd, [...pre, ...args], options);
}

// The Windows form of a local path, as a program under Wine sees it (drive Z: is /).
export function winePath(p) {
  return 'Z:' + path.resolve(p).replaceAll('/', '\\');
}

// Where the Windows build keeps its credential file: the AppData folder of the Wine prefix,
// which Wine sets from its own registry whatever the environment says.
export function wineCredentialFile() {
  const prefix = process.env.WINEPREFIX || path.join(os.homedir(), '.wine');
  return path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'AppData', 'Roaming',
    'Talvora Remote', 'tecnico.bin');
}

// The environment that makes a development build of the console trust the authority in
// `caFile` (a development cloud's), as a company's own authority would be trusted.
export function trustEnv(caFile) {
  return caFile ? { TALVORA_DEV_CA_FILE: ON_WINDOWS ? winePath(caFile) : caFile } : {};
}

// Starts the executable with -print-url (and -no-browser unless `noBrowser` is false) plus
// `args`, in a configuration folder of its own (HOME and XDG_CONFIG_HOME point at a fresh
// temporary folder unless `configDir` is given). `trust` names an authority's file to trust
// (trustEnv). Resolves once the window URL is logged.
export async function startHost({ args = [], configDir, env = {}, exe = HOST_EXE, noBrowser = true, trust } = {}) {
  const home = configDir || fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-host-'));
  const child = spawnHost(exe, [...(noBrowser ? ['-no-browser'] : []), '-print-url', ...args], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), ...trustEnv(trust), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('host did not start:\n' + log)), START_TIMEOUT);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /JANELA (\S+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`host exited with ${code}:\n${log}`));
    });
  });
  const u = new URL(url);
  // A configuration folder made here goes with the process.
  const exited = new Promise((resolve) => child.on('exit', (code) => {
    if (!configDir) fs.rmSync(home, { recursive: true, force: true });
    resolve(code);
  }));
  return {
    url,
    origin: u.origin,
    key: u.hash.replace(/^#k=/, ''),
    configDir: home,
    child,
    exited,
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}
