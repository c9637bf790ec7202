// Starts Debian's Chromium headless through playwright-core, with the flags this machine
// needs (no sandbox as root, no background network traffic).
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// The flags every Chromium of the tests and benchmarks starts with.
export const CHROMIUM_ARGS = Object.freeze([
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]);

// The flag that makes Chromium accept a server certificate with this key (base64 SHA-256 of
// its SubjectPublicKeyInfo) whatever authority issued it: how the tests' browser trusts the
// development cloud's throwaway certificate, and nothing else.
export function trustArgs(spki) {
  return spki ? [`--ignore-certificate-errors-spki-list=${spki}`] : [];
}

// `options.trust`: the key hash of a certificate to accept (trustArgs).
export async function launchBrowser(options = {}) {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [...CHROMIUM_ARGS, ...trustArgs(options.trust), ...(options.args || [])],
    ...options.launch,
  });
}
