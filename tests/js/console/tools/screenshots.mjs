// Screenshots of the console's views in the three languages at 1060 x 700, for a look by eye
// (not a test). Uses the fake local host with a 60-character machine name and a long
// organisation; prints whether the font and the icon loaded and whether anything overflows.
//
//   node tests/js/console/tools/screenshots.mjs [out folder]     (default /tmp/console-shots)
import fs from 'node:fs';
import path from 'node:path';
import { startFakeHost, ACCOUNT } from '../../lib/fake-host.mjs';
import { ensureVendorFiles } from '../../lib/web-files.mjs';
import { newBrowser, openConsole, signInWith, waitForList } from '../../lib/console-page.mjs';
import { MACHINES } from '../lib/machines.mjs';

const out = process.argv[2] || '/tmp/console-shots';
fs.mkdirSync(out, { recursive: true });
ensureVendorFiles();

const LONG_ORG = 'Companhia Brasileira de Suporte Técnico e Manutenção de Computadores do Vale do Paraíba Ltda.';

// Elements whose content is wider than their box without being cut on purpose.
async function overflowReport(page) {
  return page.evaluate(() => {
    const bad = [];
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    for (const el of document.querySelectorAll('body *')) {
      if (!el.checkVisibility()) continue;
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      const clipped = s.overflow !== 'visible' || s.textOverflow === 'ellipsis';
      if (r.right > vw + 0.5 || r.bottom > vh + 0.5) {
        if (!el.closest('.list')) bad.push(`${el.tagName}#${el.id}.${el.className} outside the window`);
      }
      if (!clipped && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) {
        bad.push(`${el.tagName}#${el.id}.${el.className} overflows (${el.scrollWidth} > ${el.clientWidth})`);
      }
    }
    return bad;
  });
}

async function assets(page) {
  return page.evaluate(async () => {
    await document.fonts.ready;
    const img = document.querySelector('.brand img');
    return {
      font: document.fonts.check('14px Inter') && [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter' && f.status === 'loaded'),
      icon: img.complete && img.naturalWidth === 128 && img.naturalHeight === 128,
    };
  });
}

const browser = await newBrowser();
const report = [];
async function shot(page, name) {
  const file = path.join(out, name + '.png');
  await page.evaluate(() => document.activeElement?.blur());
  await page.screenshot({ path: file });
  report.push({ name, ...(await assets(page)), overflow: await overflowReport(page) });
}

for (const lang of ['pt-BR', 'en', 'es']) {
  {
    const host = await startFakeHost({ relay: 'wss://relay.talvora.example/remote' });
    host.cloud.org = LONG_ORG;
    const c = await openConsole(browser, host, { locale: lang });
    await shot(c.page, `signin-${lang}`);
    await c.page.click('#toggle-invite');
    await shot(c.page, `invite-${lang}`);
    await c.page.click('#toggle-invite');
    host.cloud.enrolled = false;
    host.cloud.canSkipSetup = true;
    await signInWith(c.page, ACCOUNT.email, ACCOUNT.password);
    await c.page.waitForSelector('#form-code:not([hidden])');
    await shot(c.page, `enrolment-${lang}`);
    await c.close();
    await host.close();
  }
  {
    const host = await startFakeHost({ signedIn: true, relay: 'wss://relay.talvora.example/remote' });
    host.cloud.org = LONG_ORG;
    host.cloud.devices = MACHINES;
    const c = await openConsole(browser, host, { locale: lang });
    await waitForList(c.page);
    await c.page.evaluate(() => document.getElementById('list').scrollTo(0, 0));
    await shot(c.page, `machines-${lang}`);
    await c.page.locator('#list .row-m').nth(3).locator('button').click();
    await c.page.keyboard.type('1234');
    await shot(c.page, `dialog-${lang}`);
    await c.page.keyboard.press('Escape');
    await c.page.click('.nav-item[data-view="connect"]');
    await c.page.fill('#c-id', '12345678901');
    await c.page.fill('#c-pw', '1234');
    await c.page.press('#c-pw', 'Enter');
    await shot(c.page, `connect-${lang}`);
    await c.close();
    await host.close();
  }
}
await browser.close();
for (const r of report) {
  console.log(`${r.name.padEnd(16)} font=${r.font} icon=${r.icon} overflow=${r.overflow.length ? r.overflow.join('; ') : 'none'}`);
}
console.log('screenshots in ' + out);
