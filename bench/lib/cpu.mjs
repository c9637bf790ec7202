// CPU time by process kind on this machine (Linux /proc), for benchmarks that want to show
// where the time of a run went: Chromium's renderer, GPU, network and browser processes, the
// development cloud, the desktop agent (with the X server and the test client it captures),
// the console and node itself.
import fs from 'node:fs';
import os from 'node:os';

const TICK_MS = 1000 / 100; // USER_HZ is 100 on Linux

function kindOf(cmdline, comm) {
  if (/talvora-devcloud/.test(cmdline)) return 'devcloud';
  if (/talvora-remote/.test(cmdline)) return 'console';
  if (/talvora-agent/.test(cmdline)) return 'agent';
  if (comm === 'Xvfb') return 'xvfb';
  if (comm === 'xprobe') return 'xprobe';
  if (/chrom/i.test(cmdline) || /chrom/i.test(comm)) {
    const type = /--type=([a-z-]+)/.exec(cmdline);
    if (!type) return 'chromium browser';
    if (type[1] === 'utility') return /NetworkService|network/.test(cmdline) ? 'chromium network' : 'chromium utility';
    return 'chromium ' + type[1];
  }
  if (comm === 'node' && Number(cmdline.pid) === process.pid) return 'node';
  return null;
}

// The processes alive now: pid -> parent pid (Linux /proc).
export function processParents() {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone
    }
  }
  return parent;
}

// Whether `pid` is `ancestor` or one of its descendants, in a reading of processParents().
export function descendsFrom(parent, pid, ancestor) {
  for (let p = pid, hops = 0; p > 1 && hops < 64; p = parent.get(p), hops++) if (p === ancestor) return true;
  return false;
}

// One reading: kind -> CPU milliseconds (user + system) of the processes alive now.
// Only this process and its descendants count: other programs on the machine may run the
// same executables.
export function cpuSnapshot() {
  const out = new Map();
  if (os.platform() !== 'linux') return out;
  const parent = processParents();
  const ours = (pid) => descendsFrom(parent, pid, process.pid);
  for (const name of parent.keys()) {
    if (!ours(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      const ticks = Number(fields[11]) + Number(fields[12]);
      const cmdline = name === process.pid ? 'node-self' : fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').replace(/\0/g, ' ');
      const kind = name === process.pid ? 'node' : kindOf(cmdline, comm);
      if (!kind) continue;
      out.set(`${kind}:${name}`, ticks * TICK_MS);
    } catch {
      // The process ended while it was read.
    }
  }
  return out;
}

// CPU milliseconds spent between two readings, summed by kind (processes that started in
// between count from 0).
export function cpuSpent(before, after) {
  const byKind = {};
  for (const [key, ms] of after) {
    const kind = key.slice(0, key.lastIndexOf(':'));
    byKind[kind] = (byKind[kind] || 0) + ms - (before.get(key) || 0);
  }
  return byKind;
}

// One reading of the threads of our processes of one kind: "thread name" -> {user, sys} CPU
// milliseconds, summed over threads of the same name (Chromium names its threads, so this
// splits a renderer into its main thread, compositor, raster and decoding workers and so on).
// System time is where page faults land.
export function threadSnapshot(kind) {
  const out = new Map();
  if (os.platform() !== 'linux') return out;
  for (const key of cpuSnapshot().keys()) {
    if (key.slice(0, key.lastIndexOf(':')) !== kind) continue;
    const pid = key.slice(key.lastIndexOf(':') + 1);
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const close = stat.lastIndexOf(')');
        const name = stat.slice(stat.indexOf('(') + 1, close).replace(/\d+$/, '');
        const fields = stat.slice(close + 2).split(' ');
        const t = out.get(name) || { user: 0, sys: 0, ids: new Map() };
        t.ids.set(`${pid}/${tid}`, { user: Number(fields[11]) * TICK_MS, sys: Number(fields[12]) * TICK_MS });
        out.set(name, t);
      } catch {
        // The thread ended while it was read.
      }
    }
  }
  return out;
}

// CPU milliseconds per thread name between two thread readings, largest first.
export function threadSpent(before, after) {
  const rows = [];
  for (const [name, t] of after) {
    let user = 0;
    let sys = 0;
    for (const [id, v] of t.ids) {
      const b = before.get(name)?.ids.get(id) || { user: 0, sys: 0 };
      user += v.user - b.user;
      sys += v.sys - b.sys;
    }
    if (user + sys > 0) rows.push({ name, user, sys });
  }
  return rows.sort((x, y) => y.user + y.sys - (x.user + x.sys));
}

export function loadAverage() {
  return os.loadavg();
}
