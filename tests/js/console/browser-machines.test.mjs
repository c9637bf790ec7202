// The machine list in Chromium against the fake local host: sub-title, order, rows,
// search, filters, the foot line, offline rows and a 401 on the list.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCloud, ACCOUNT } from '../lib/fake-host.mjs';
import { newBrowser, waitForList, withConsole, texts, until } from '../lib/console-page.mjs';
import { M, MACHINES, LONG_NAME } from './lib/machines.mjs';

let browser;
test.before(async () => {
  browser = await newBrowser();
});
test.after(async () => {
  await browser?.close();
});

async function withList(devices, pageOpts, fn) {
  const cloud = fakeCloud();
  cloud.devices = devices;
  await withConsole(browser, { signedIn: true, cloud }, pageOpts, async (page, host, c) => {
    await waitForList(page);
    await fn(page, host, c);
  });
}

const names = (page) => texts(page, '#list .row-m .name');

async function search(page, q) {
  await page.fill('#search', q);
}

test('rows: online first then collation order, sub-title, meta, chip, time cell', async () => {
  await withList(MACHINES, {}, async (page) => {
    assert.deepEqual(await names(page), ['alpha', 'beta', 'Ébano', LONG_NAME, 'Computador 4444', 'São José  Filial', 'Zulu']);
    assert.equal(await page.textContent('#machines-sub'), `7 máquinas da ${ACCOUNT.org} · 4 online`);
    assert.equal(await page.textContent('#list-foot'), '');
    const rows = await page.$$eval('#list .row-m', (els) =>
      els.map((r) => ({
        on: r.classList.contains('on'),
        meta: r.querySelector('.meta').textContent,
        chip: r.querySelector('.chip')?.textContent ?? null,
        when: r.querySelector('.when').textContent,
        button: r.querySelector('button').textContent,
        disabled: r.querySelector('button').disabled,
        icon: r.querySelector('.pc').textContent,
      })),
    );
    assert.deepEqual(rows.map((r) => r.on), [true, true, true, true, false, false, false]);
    assert.deepEqual(rows.map((r) => r.disabled), [false, false, false, false, true, true, true]);
    assert.ok(rows.every((r) => r.button === 'Conectar' && r.icon === '🖥'));
    assert.equal(rows[0].meta, '222 222 222 222 · v1.4.2 instalada');
    assert.equal(rows[0].chip, 'instalada');
    assert.equal(rows[1].meta, '777 777 777 777');
    assert.equal(rows[4].meta, '444 444 444 444 instalada');
    assert.equal(rows[0].when, '', 'the zero date-time leaves the cell empty');
    assert.equal(rows[1].when, '', 'an empty lastAccess too');
    const expected = await page.evaluate(() =>
      new Intl.DateTimeFormat('pt-BR', { dateStyle: 'short', timeStyle: 'short' }).format(new Date('2025-03-07T14:05:00Z')),
    );
    assert.equal(rows[6].when, expected);
    // The 60-character name stays inside its cell (cut with an ellipsis when narrower).
    const fit = await page.$eval('#list .row-m:nth-child(4)', (r) => {
      const name = r.querySelector('.name').getBoundingClientRect();
      const when = r.querySelector('.when').getBoundingClientRect();
      return { beforeWhen: name.right <= when.left, inside: r.scrollWidth <= r.clientWidth };
    });
    assert.deepEqual(fit, { beforeWhen: true, inside: true });
    await page.setViewportSize({ width: 900, height: 600 });
    const cut = await page.$eval('#list .row-m:nth-child(4) .name', (n) => n.scrollWidth > n.clientWidth);
    assert.equal(cut, true, 'cut with an ellipsis in a narrow window');
  });
});

test('search: without accents, extra spaces, grouped ID, untitled title, technician', async () => {
  await withList(MACHINES, {}, async (page) => {
    await search(page, 'sao jose filial');
    assert.deepEqual(await names(page), ['São José  Filial']);
    assert.equal(await page.textContent('#list-foot'), '1 / 7');
    await search(page, '   SÃO    josé ');
    assert.deepEqual(await names(page), ['São José  Filial']);
    await search(page, '333 333 333 333');
    assert.deepEqual(await names(page), ['Ébano']);
    await search(page, 'computador 4444');
    assert.deepEqual(await names(page), ['Computador 4444']);
    await search(page, 'carla tecnica');
    assert.deepEqual(await names(page), ['Ébano']);
    await search(page, 'nada disso');
    assert.deepEqual(await texts(page, '#list > *'), ['Nada encontrado.']);
    assert.equal(await page.textContent('#list-foot'), '0 / 7');
    assert.equal(await page.textContent('#machines-sub'), `7 máquinas da ${ACCOUNT.org} · 4 online`, 'counted over all');
    await search(page, '');
    assert.equal((await names(page)).length, 7);
    assert.equal(await page.textContent('#list-foot'), '');
  });
});

test('filters', async () => {
  await withList(MACHINES, { locale: 'en' }, async (page) => {
    const on = () => page.$$eval('#filter button', (els) => els.filter((e) => e.classList.contains('on')).map((e) => e.dataset.f));
    assert.deepEqual(await on(), ['all']);
    await page.click('#filter [data-f="online"]');
    assert.deepEqual(await on(), ['online']);
    assert.deepEqual(await names(page), ['alpha', 'beta', 'Ébano', LONG_NAME]);
    assert.equal(await page.textContent('#list-foot'), '4 / 7');
    await page.click('#filter [data-f="offline"]');
    assert.deepEqual(await on(), ['offline']);
    assert.deepEqual(await names(page), ['Computer 4444', 'São José  Filial', 'Zulu']);
    await search(page, 'zulu');
    assert.deepEqual(await names(page), ['Zulu']);
    assert.equal(await page.textContent('#list-foot'), '1 / 7');
    await page.click('#filter [data-f="all"]');
    assert.deepEqual(await on(), ['all']);
    assert.deepEqual(await names(page), ['Zulu']);
    assert.deepEqual(await texts(page, '#filter button'), ['All', 'Online', 'Offline']);
  });
});

test('offline rows: Connect disabled and double-click inert; online rows open the dialog', async () => {
  await withList(MACHINES, {}, async (page) => {
    const zulu = page.locator('#list .row-m', { hasText: 'Zulu' });
    await zulu.dblclick();
    await zulu.locator('button').click({ force: true });
    assert.equal(await page.evaluate(() => document.getElementById('pw-dialog').open), false);
    const alpha = page.locator('#list .row-m', { hasText: 'alpha' });
    await alpha.locator('.info').dblclick();
    assert.equal(await page.evaluate(() => document.getElementById('pw-dialog').open), true);
    assert.equal(await page.textContent('#pw-title'), 'alpha · 222 222 222 222');
  });
});

test('no machines; exactly one machine', async () => {
  await withList([], { locale: 'es' }, async (page, host) => {
    assert.deepEqual(await texts(page, '#list > *'), ['Aún no hay equipos. Cada equipo accedido aparece aquí.']);
    assert.equal(await page.textContent('#machines-sub'), `0 equipos de ${ACCOUNT.org} · 0 en línea`);
    assert.equal(await page.textContent('#list-foot'), '');
    host.cloud.devices = [M('123456789012', 'Único', true)];
    await page.click('#refresh');
    await page.waitForSelector('#list .row-m');
    assert.equal(await page.textContent('#machines-sub'), `1 equipo de ${ACCOUNT.org} · 1 en línea`);
    host.cloud.override['GET /api/devices'] = () => ({ status: 200, text: 'null' });
    await page.click('#refresh');
    await page.waitForSelector('#list .empty');
    assert.equal(await page.textContent('#machines-sub'), `0 equipos de ${ACCOUNT.org} · 0 en línea`);
  });
});

test('a failed load shows a toast and keeps the list; a 401 returns to sign-in', async () => {
  await withList(MACHINES, {}, async (page, host) => {
    host.cloud.override['GET /api/devices'] = () => ({ status: 500, json: { error: 'Falha no servidor.' } });
    await page.click('#refresh');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await page.textContent('#toast'), 'Falha no servidor.');
    assert.equal((await names(page)).length, 7);

    host.cloud.override['GET /api/devices'] = () => ({ status: 401, json: { error: 'Sessão expirada.' } });
    host.cloud.override['GET /api/me'] = () => ({ status: 401, json: { error: 'Sessão expirada.' } });
    await page.click('#refresh');
    await page.waitForSelector('#view-login:not([hidden])');
    assert.equal(host.token, '', 'the proxy dropped the token');
    assert.ok(await page.isHidden('#nav'));
    assert.ok(await page.isHidden('#who'));
    await until(() => host.callsTo('/api/me').length === 2, 3000, 'account check');
  });
});
