// Runs the real console executable for a test and reads its window URL from the log.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const BUILD_DIR = process.env.TALVORA_BUILD_DIR || path.join(ROOT, 'build');
export const HOST_EXE = path.join(BUILD_DIR, 'host', 'talvora-remote');
// The same program with a watchdog tick of 100 ms and an idle bound of 400 ms.
export const FASTCLOCK_EXE = path.join(BUILD_DIR, 'host', 'talvora-remote-fastclock');

// Starts the executable with -print-url (and -no-browser unless `noBrowser` is false) plus
// `args`, in a configuration folder of its own (HOME and XDG_CONFIG_HOME point at a fresh
// temporary folder unless `configDir` is given). Resolves once the window URL is logged.
export async function startHost({ args = [], configDir, env = {}, exe = HOST_EXE, noBrowser = true } = {}) {
  const home = configDir || fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-host-'));
  const child = spawn(exe, [...(noBrowser ? ['-no-browser'] : []), '-print-url', ...args], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('host did not start:\n' + log)), 10000);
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
