// Screenshots of a live session window at 1280 x 820 for a look by eye (not a test): the
// transfer box in progress, done, failed, incomplete and waiting for an answer, the file
// browser at the top level, in a folder with long names, at a drive's root, deep down a long
// path and in a POSIX folder, the chat panel beside it, the keys menu and the second monitor.
// Runs the real executable against the development cloud.
//
//   TALVORA_BUILD_DIR=build node tests/js/session/tools/screenshots.mjs [out folder]
//   (default /tmp/session-shots)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStack, connect, waitLive } from '../../lib/stack.mjs';

const out = process.argv[2] || '/tmp/session-shots';
fs.mkdirSync(out, { recursive: true });
const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'talvora-shots-'));

const stack = await startStack({ cloudArgs: ['--sandbox', sandbox] });
try {
  const docs = path.join(sandbox, stack.cloud.computer.id, 'C', 'Users', 'Demo', 'Documents');
  fs.writeFileSync(path.join(docs, 'Contrato de prestação de serviços de suporte técnico — versão final revisada 2026.pdf'), 'x'.repeat(734003));
  fs.writeFileSync(path.join(docs, 'fotos-da-instalação.zip'), '');
  fs.truncateSync(path.join(docs, 'fotos-da-instalação.zip'), 1288490189);

  const win = await connect(stack);
  await win.setViewportSize({ width: 1280, height: 820 });
  await waitLive(win);
  const shot = async (name) => {
    await win.waitForTimeout(150);
    await win.screenshot({ path: path.join(out, name + '.png') });
    console.log(path.join(out, name + '.png'));
  };
  const event = (m) => win.evaluate((ev) => window.onVeskEvent(ev), m);

  await event({ type: 'file', state: 'progress', name: 'relatorio-trimestral-financeiro.xlsx', size: 48234496, sent: 20971520 });
  await shot('transfer-progress');
  await event({ type: 'file', state: 'done', name: 'relatorio-trimestral-financeiro.xlsx', size: 48234496, sent: 48234496, folder: '' });
  await shot('transfer-done');
  await event({ type: 'download', state: 'failed', name: 'backup.7z', message: 'A sessão terminou antes do fim do download.' });
  await shot('transfer-failed');
  await event({ type: 'download', state: 'incomplete', name: 'memory.dmp', got: 1288490189, size: 4294967296 });
  await shot('transfer-incomplete');
  await win.click('#tr-x');

  await win.click('#files-btn');
  await win.waitForFunction(() => document.querySelectorAll('#f-list .fitem').length > 0);
  await shot('files-places');
  await win.locator('#f-list .fitem', { hasText: 'Documentos' }).click();
  await win.waitForFunction(() => document.getElementById('f-path').textContent.endsWith('Documents'));
  await shot('files-folder');
  await win.locator('#f-list .fitem', { hasText: 'planilha.csv' }).click();
  await shot('transfer-download');
  await win.click('#tr-x');

  // A drive's root, and a path too long for the head: its start is cut, its order kept.
  const pathIs = (p) => win.waitForFunction((x) => document.getElementById('f-path').textContent === x, p);
  await win.click('#files-btn');
  await pathIs('Locais');
  await win.locator('#f-list .fitem', { hasText: 'Disco local' }).click();
  await pathIs('C:\\');
  await shot('files-path-root');
  const deep = ['Clientes', 'Padaria Pão Quente Ltda', 'Notas fiscais', '2026', 'Dezembro'];
  fs.mkdirSync(path.join(docs, ...deep), { recursive: true });
  await win.click('#f-up');
  await pathIs('Locais');
  await win.locator('#f-list .fitem', { hasText: 'Documentos' }).click();
  let at = 'C:\\Users\\Demo\\Documents';
  await pathIs(at);
  for (const name of deep) {
    at += '\\' + name;
    await win.locator('#f-list .fitem', { hasText: name }).first().click();
    await pathIs(at);
  }
  await shot('files-path-long');
  // A POSIX computer's folder, with the engine's listing stood in for: two steps up lead there.
  await win.evaluate(() => {
    window.veskListFiles = (p) =>
      Promise.resolve({ path: p, parent: '/home/ana/Documentos', entries: [{ name: 'relatório.odt', path: p + '/relatório.odt', dir: false, size: 48211 }] });
  });
  await win.click('#f-up');
  await win.click('#f-up');
  await pathIs('/home/ana/Documentos');
  await shot('files-path-posix');

  // The chat panel beside the file browser, with messages both ways.
  await stack.cloud.control({ cmd: 'chat', text: 'Oi! O programa de notas fiscais fecha sozinho quando clico em imprimir.' });
  await win.waitForSelector('#chat:not([hidden])');
  await win.fill('#c-input', 'Entendi. Vou abrir o visualizador de eventos para ver o erro.');
  await win.press('#c-input', 'Enter');
  await stack.cloud.control({ cmd: 'chat', text: 'Ok, obrigado 🙏' });
  await win.waitForFunction(() => document.querySelectorAll('#c-list .cmsg').length === 3);
  await shot('chat-beside-files');
  await win.click('#c-close');
  await win.click('#f-close');

  // The keys menu open, and the monitor selector on the second monitor.
  await win.click('#keys-btn');
  await shot('keys-menu');
  await win.mouse.click(640, 500);
  await win.selectOption('#monitor', '1');
  await win.waitForFunction(() => document.getElementById('t-sub').textContent.includes('1024 × 768'));
  await shot('monitor-2');
} finally {
  await stack.stop();
  fs.rmSync(sandbox, { recursive: true, force: true });
}
