// The whole chain for session window tests: the development cloud (account API, relay and a
// simulated remote computer), the real executable pointed at its relay, Chromium with the
// console signed in, and helpers to open and watch session windows.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, HOST_EXE, BUILD_DIR } from './host.mjs';
import { launchBrowser } from './chromium.mjs';

const DEVCLOUD_LIB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), './devcloud.mjs');
const DEVCLOUD_EXE = path.join(BUILD_DIR, 'devcloud', 'talvora-devcloud');

export const missing = !fs.existsSync(HOST_EXE)
  ? `executable not built (${HOST_EXE})`
  : !fs.existsSync(DEVCLOUD_LIB) || !fs.existsSync(DEVCLOUD_EXE)
    ? `development cloud not built (${DEVCLOUD_EXE})`
    : false;

async function startDevcloud(options) {
  const lib = await import(DEVCLOUD_LIB);
  return lib.startDevcloud(options);
}

// Every session window of the context keeps the events its engine posted in __events, and
// in __record the very record object its engine was started with (to see what the engine
// left in it).
function recordEvents() {
  if (location.pathname !== '/session.html') return;
  window.__events = [];
  let start = null;
  const started = (cfg) => {
    window.__record = cfg;
    return start(cfg);
  };
  Object.defineProperty(window, 'veskStart', {
    configurable: true,
    get: () => start && started,
    set: (fn) => {
      start = fn;
    },
  });
  let ui = null;
  const record = (m) => {
    window.__events.push(JSON.parse(JSON.stringify(m)));
    if (ui) ui(m);
  };
  Object.defineProperty(window, 'onVeskEvent', {
    configurable: true,
    get: () => record,
    set: (fn) => {
      ui = fn;
    },
  });
}

// The cloud serves TLS (its own throwaway authority) unless `tls` is false; the console
// trusts that authority, and the browser its certificate unless `browserTrusts` is false.
// A `relayFor` that puts what `start(target)` starts (a line emulator, a line cutter: anything
// with a `port` that passes on to `target`, the cloud's relay) in front of the relay. The
// address keeps the relay's scheme and name, so its certificate still fits.
export const relayThrough = (start) => async (cloud) => {
  const relay = new URL(cloud.relay);
  const proxy = await start({ host: relay.hostname, port: Number(relay.port) });
  return `${relay.protocol}//${relay.hostname}:${proxy.port}${relay.pathname}`;
};

// `relayFor(cloud)` may give the relay address the console hands its windows (a line
// emulator in front of the cloud's relay, say); by default it is the cloud's own.
export async function startStack({ cloudArgs = [], clock = false, locale = 'pt-BR', tls = true, browserTrusts = true, relayFor } = {}) {
  const cloud = await startDevcloud({ args: cloudArgs, tls });
  let host;
  let browser;
  try {
    host = await startHost({ args: ['-relay', relayFor ? await relayFor(cloud) : cloud.relay], trust: cloud.ca });
    browser = await launchBrowser({ trust: browserTrusts ? cloud.spki : undefined });
  } catch (err) {
    await host?.stop();
    await cloud.stop();
    throw err;
  }
  const context = await browser.newContext({ locale, viewport: { width: 1060, height: 700 } });
  await context.addInitScript(recordEvents);
  if (clock) await context.clock.install();
  const console_ = await context.newPage();
  const problems = [];
  context.on('page', (p) => watch(p, problems));
  watch(console_, problems);
  await console_.goto(host.url);
  await signIn(console_, cloud);
  return {
    cloud,
    host,
    browser,
    context,
    console: console_,
    problems,
    async stop() {
      await browser.close();
      await host.stop();
      await cloud.stop();
    },
  };
}

function watch(page, problems) {
  page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
  page.on('console', (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) problems.push(`${page.url()}: ${m.text()}`);
  });
}

async function signIn(page, cloud) {
  await page.waitForSelector('#email', { state: 'visible' });
  await page.fill('#email', cloud.account.email);
  await page.fill('#password', cloud.account.password);
  await page.press('#password', 'Enter');
  await page.waitForSelector('#code', { state: 'visible' });
  if (await page.isVisible('#skip-setup')) {
    await page.click('#skip-setup');
  } else {
    const { code } = await cloud.control({ cmd: 'totp', email: cloud.account.email });
    await page.fill('#code', code);
    await page.press('#code', 'Enter');
  }
  await page.waitForSelector('#nav:not([hidden])');
}

// The console's takeSession (through which the hand-off channel gives a window its record),
// wrapped: a record that a test put in __nextRecord is taken first; the record a window took
// from the console is kept in __taken, to look at afterwards.
async function wrapTake(page) {
  await page.evaluate(() => {
    if (window.__wrapped) return;
    window.__wrapped = true;
    const take = window.takeSession;
    window.takeSession = (sid) => {
      if (window.__nextRecord) {
        const own = window.__nextRecord;
        window.__nextRecord = null;
        return own;
      }
      const r = take(sid);
      if (r) window.__taken = r;
      return r;
    };
  });
}

// Connects from the console's connect view and gives the session window's page.
export async function connect(stack, { id = stack.cloud.computer.id, password } = {}) {
  const { console: page, cloud } = stack;
  const code = password || (await cloud.control({ cmd: 'password', machine: id })).password;
  await wrapTake(page);
  await page.click('.nav-item[data-view="connect"]');
  await page.fill('#c-id', id);
  await page.fill('#c-pw', code);
  const popup = stack.context.waitForEvent('page');
  await page.press('#c-pw', 'Enter');
  const win = await popup;
  await win.waitForURL(/\/session\.html#/);
  return win;
}

// Opens a session window from the console with a hand-off record of the test's own: the
// console connects to the record's computer ID as usual, and its window gets this record.
export async function openWithRecord(stack, record) {
  const page = stack.console;
  await wrapTake(page);
  await page.evaluate((r) => {
    window.__nextRecord = r;
  }, record);
  await page.click('.nav-item[data-view="connect"]');
  await page.fill('#c-id', record.id);
  await page.fill('#c-pw', record.code);
  const popup = stack.context.waitForEvent('page');
  await page.press('#c-pw', 'Enter');
  const win = await popup;
  await win.waitForURL(/\/session\.html#/);
  return win;
}

export const overlay = (win) =>
  win.evaluate(() => ({
    hidden: document.getElementById('overlay').hidden,
    title: document.getElementById('o-title').textContent,
    detail: document.getElementById('o-detail').textContent,
    spin: !document.getElementById('o-spin').hidden,
    close: !document.getElementById('o-close').hidden,
  }));

export async function waitTitle(win, title, timeout = 10000) {
  await win.waitForFunction((t) => document.getElementById('o-title').textContent === t, title, { timeout });
}

export async function waitLive(win, timeout = 10000) {
  await win.waitForFunction(() => document.getElementById('overlay').hidden, null, { timeout });
}

export const events = (win) => win.evaluate(() => window.__events.map((e) => e.type));

// The messages the simulated computer received since `since` (input, files, chat...).
export async function received(cloud, since = 0, machine) {
  const r = await cloud.control({ cmd: 'received', since, ...(machine ? { machine } : {}) });
  return r;
}
