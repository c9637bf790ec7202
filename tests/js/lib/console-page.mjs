// Browser helpers for the console tests: Chromium with its pop-up blocker on (as in a real
// browser, so a window opened outside a click is refused), a page on the console with a
// language, and a watch on page errors and content-policy violations.
import assert from 'node:assert/strict';
import { launchBrowser } from './chromium.mjs';
import { startFakeHost } from './fake-host.mjs';

// `trust`: the key hash of a server certificate to accept (a development cloud's).
export async function newBrowser({ trust } = {}) {
  return launchBrowser({ trust, launch: { ignoreDefaultArgs: ['--disable-popup-blocking'] } });
}

// Opens the console of `host` (fake or real: {url, origin}). `locale` sets the browser's
// language (null: none at all); `clock` installs Playwright's clock, paused, before the page
// loads.
export async function openConsole(browser, host, opts = {}) {
  const { locale = 'pt-BR', withKey = true, clock = false, viewport = { width: 1060, height: 700 } } = opts;
  const context = await browser.newContext({ locale: locale || undefined, viewport });
  if (locale === null) {
    await context.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => undefined, configurable: true });
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => [], configurable: true });
    });
  }
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) problems.push('console: ' + m.text());
  });
  if (clock) {
    // Paused: the page's timers move only when a test runs the clock, however slow the
    // machine is.
    const t0 = new Date('2025-06-02T12:00:00Z');
    await page.clock.install({ time: t0 });
    await page.clock.pauseAt(new Date(t0.getTime() + 1000));
  }
  const me = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/me', { timeout: 10000 }).catch(() => null);
  await page.goto(withKey ? host.url : host.origin + '/');
  if (opts.waitStart !== false) await me;
  return { context, page, problems, close: () => context.close() };
}

// Waits until the machines view shows a drawn list (rows or the empty line).
export async function waitForList(page) {
  await page.waitForSelector('#view-machines:not([hidden]) #list > *', { timeout: 10000 });
}

// Fills the sign-in form and submits it with Enter.
export async function signInWith(page, email, password) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.press('#password', 'Enter');
}

export async function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent));
}

export async function visible(page, id) {
  return page.evaluate((i) => {
    const el = document.getElementById(i);
    return !!el && el.checkVisibility();
  }, id);
}

// Polls `fn` until it returns a truthy value, at most `ms` milliseconds.
export async function until(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs `fn(page, host, console)` on a console of `host` opened with `pageOpts`, checks that
// the page raised no error on the way, and closes the page.
export async function onConsole(browser, host, pageOpts, fn) {
  const c = await openConsole(browser, host, pageOpts);
  try {
    await fn(c.page, host, c);
    assert.deepEqual(c.problems, []);
  } finally {
    await c.close();
  }
}

// onConsole on a new fake local host (options `hostOpts`), closed after.
export async function withConsole(browser, hostOpts, pageOpts, fn) {
  const host = await startFakeHost(hostOpts);
  try {
    await onConsole(browser, host, pageOpts, fn);
  } finally {
    await host.close();
  }
}
