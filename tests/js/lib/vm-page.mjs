// Loads the console's scripts into a vm context with a small fake window, for unit tests of
// the pure helpers without a browser. The document stays "loading", so the page's start-up
// sequence never runs; only step 1 (reading the key, resizing) does.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { WEB } from './web-files.mjs';

export function loadScripts(files, { language = 'pt-BR', hash = '', outer = [1060, 700] } = {}) {
  const calls = [];
  const ctx = {
    navigator: language === undefined ? {} : { language },
    location: { hash, href: 'http://127.0.0.1:1/' + hash },
    outerWidth: outer[0],
    outerHeight: outer[1],
    resizeTo: (w, h) => calls.push(['resizeTo', w, h]),
    focus: () => calls.push(['focus']),
    document: { readyState: 'loading', addEventListener: () => {} },
    URLSearchParams,
    URL,
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  for (const f of files) {
    vm.runInContext(fs.readFileSync(path.join(WEB, f), 'utf8'), ctx, { filename: f });
  }
  return { ctx, calls, run: (code) => vm.runInContext(code, ctx) };
}

export const loadConsole = (opts) => loadScripts(['i18n.js', 'app.js'], opts);
