'use strict';
// The console page: local calls, sign-in, the machine list and connecting.
// The pure helpers come first and are page-wide names (they hold no state), so a node:test
// can load this script in a vm context and test them; the page's state and everything that
// touches the document live in the one closure below, which publishes only takeSession (the
// session windows reach it through the hand-off channel, handoff.js).

// The digits of `s` in groups of `n`, joined by single spaces ("" when there are none).
// chunked (i18n.js) alone groups the enrolment key, which is not made of digits.
function grouped(s, n) {
  return chunked(text(s).replace(/[^0-9]/g, ''), n);
}

// Search form of a text: no accents, no white space, lower case.
function fold(s) {
  return String(s ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/\s+/g, '')
    .toLowerCase();
}

// A machine's name, or "Computador" and the last four characters of its ID.
function title(m) {
  const name = text(m.name);
  return name !== '' ? name : T('computer') + ' ' + text(m.id).slice(-4);
}

// Title and search text of a machine, worked out once per record: a keystroke in the search
// field then costs one substring test per machine.
const MACHINE_KEYS = new WeakMap();
function machineKeys(m) {
  let k = MACHINE_KEYS.get(m);
  if (!k) {
    const t = title(m);
    k = { title: t, hay: fold(t + text(m.id) + text(m.lastBy)) };
    MACHINE_KEYS.set(m, k);
  }
  return k;
}

// The machines that pass `filter` and contain the folded `query`, online ones first, then by
// title in the collation of `collator`; equal titles keep the order of `list`.
function shownMachines(list, query, filter, collator) {
  const shown = [];
  for (const m of list) {
    if (filter === 'online' && m.online !== true) continue;
    if (filter === 'offline' && m.online === true) continue;
    const k = machineKeys(m);
    if (query !== '' && !k.hay.includes(query)) continue;
    shown.push({ m, k });
  }
  shown.sort(
    (a, b) =>
      (a.m.online === true ? 0 : 1) - (b.m.online === true ? 0 : 1) ||
      collator.compare(a.k.title, b.k.title),
  );
  return shown.map((s) => s.m);
}

// "3 máquinas da Acme · 1 online", counted over the whole list.
function machinesSubtitle(list, org) {
  const online = list.filter((m) => m.online === true).length;
  const noun = list.length === 1 ? T('machine') : T('machinesWord');
  return `${list.length} ${noun} ${T('ofCompany')} ${org} · ${online} ${T('onlineCount')}`;
}

// "2 / 7" when only some machines are shown, else "".
function footLine(shown, total) {
  return shown === total ? '' : `${shown} / ${total}`;
}

// Short local date and time of `lastAccess`; "" when empty, the zero date-time or unreadable.
const DATE_FORMATS = new Map();
function whenText(lastAccess, lang) {
  const s = text(lastAccess);
  if (s === '' || s.startsWith('0001')) return '';
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return '';
  let f = DATE_FORMATS.get(lang);
  if (!f) {
    f = new Intl.DateTimeFormat(lang, { dateStyle: 'short', timeStyle: 'short' });
    DATE_FORMATS.set(lang, f);
  }
  return f.format(d);
}

// Message of a failed local call: the JSON `error`, else the trimmed reply text, else noServer.
function failureText(data, body) {
  if (data && typeof data === 'object' && typeof data.error === 'string' && data.error !== '') {
    return data.error;
  }
  const trimmed = body.trim();
  return trimmed !== '' ? trimmed : T('noServer');
}

// The time of `since` (ms) for a status line: hours and minutes, with the date when it was
// another day than `now`.
const SINCE_FORMATS = new Map();
function sinceText(since, now, lang) {
  const d = new Date(since);
  const sameDay = d.toDateString() === new Date(now).toDateString();
  const k = lang + (sameDay ? ' t' : ' dt');
  let f = SINCE_FORMATS.get(k);
  if (!f) {
    f = new Intl.DateTimeFormat(lang, sameDay ? { timeStyle: 'short' } : { dateStyle: 'short', timeStyle: 'short' });
    SINCE_FORMATS.set(k, f);
  }
  return f.format(d);
}

// Whether a status of a reply under /api/ says that the cloud was not reached: the proxy's
// 502, or a gateway in front of the cloud that could not reach it either.
function cloudUnreached(status) {
  return status === 502 || status === 503 || status === 504;
}

// Host part of the relay URL with ws turned into http ("relay.example:8443").
function serverHost(relay) {
  return new URL(String(relay).replace(/^ws/, 'http')).host;
}

// Enrolment is shown when the step asks for it (or carries a URI) and has a key to type.
function wantsEnrolment(step) {
  return (step.setup === true || text(step.uri) !== '') && text(step.secret) !== '';
}

// The machine's name as a hand-off record carries it: trimmed, at most `keep` characters
// (a longer one is cut and ends in "…"); "" when it has none. The window shows it as text.
function recordName(m, keep) {
  const chars = Array.from(text(m && m.name).trim());
  return chars.length <= keep ? chars.join('') : chars.slice(0, keep - 1).join('') + '…';
}

// The digits after the point of a random number in base 36.
function newSessionId() {
  let sid = '';
  while (sid === '') sid = Math.random().toString(36).slice(2);
  return sid;
}

// Keeps only the digits of an input field (at most `max`), grouped by `group` when given,
// and keeps the caret after the same number of digits.
function keepDigits(input, max, group) {
  const before = input.value;
  const caretDigits = before.slice(0, input.selectionStart ?? before.length).replace(/[^0-9]/g, '').length;
  const digits = before.replace(/[^0-9]/g, '').slice(0, max);
  const after = group ? grouped(digits, group) : digits;
  if (after === before) return;
  input.value = after;
  let pos = 0;
  for (let seen = 0; pos < after.length && seen < caretDigits; pos++) {
    if (after[pos] >= '0' && after[pos] <= '9') seen++;
  }
  try {
    input.setSelectionRange(pos, pos);
  } catch {
    // Fields without a selection (none here) keep the browser's caret.
  }
}

(() => {
  const $ = (id) => document.getElementById(id);

  let KEY = '';
  let ticket = '';
  let inviteMode = false;
  let machines = [];
  let filter = 'all';
  let pendingConnect = null;
  // Session id -> {record, secret}: the hand-off records not yet taken, each with the secret
  // that its window got in its address.
  const sessions = new Map();
  // Computer ID -> the connect under way for it (until its window is sent to the session).
  const opening = new Map();
  // Session id -> {id, secret, missed}: the session windows that are open, by their own word
  // on the channel or by their take of a record. `secret` is the one this console put in the
  // window's address (so it can speak to the window sealed), null for a window it did not
  // open (one from before this page was reloaded); `missed` counts the askings since the
  // window last answered.
  const windows = new Map();
  // Answers awaited from one window: "<type> <session id>" -> the function that takes it.
  const awaited = new Map();
  // The connect waiting for the technician's choice about the computer's open window.
  let pendingOpen = null;
  let channel = null;
  let toastTimer = 0;
  // Made on first use or by the warm-up in start(): a locale's first collator and date
  // format cost tens of milliseconds, better spent while the first calls are under way.
  let collator = null;
  const sorter = () => (collator ||= new Intl.Collator(LANG));
  const rowMachine = new WeakMap();
  const rowCache = new WeakMap();
  // Row -> its mark of an open session window.
  const rowMark = new WeakMap();

  const PING_MS = 30000;
  const RELOAD_MS = 15000;
  const TOAST_MS = 3500;
  const HANDOFF_MS = 60000;
  // While the cloud or the local host does not answer, a probe tries again after these,
  // doubling from the first up to the last.
  const PROBE_FIRST_MS = 2000;
  const PROBE_MAX_MS = 30000;

  // ---- Status: what the page's own calls find of the local host and the cloud ----

  // The time each was first found not answering, 0 while it answers.
  let localDownSince = 0;
  let cloudDownSince = 0;
  let probeTimer = 0;
  let probeDelay = PROBE_FIRST_MS;
  // Whether the console shows a signed-in account (a 401 then means a sign-out by the cloud).
  let signedInShown = false;

  function noteLocal(answered) {
    if (answered === !localDownSince) return;
    localDownSince = answered ? 0 : Date.now();
    statusChanged();
  }

  function noteCloud(answered) {
    if (answered === !cloudDownSince) return;
    cloudDownSince = answered ? 0 : Date.now();
    statusChanged();
  }

  function statusChanged() {
    const down = localDownSince !== 0 || cloudDownSince !== 0;
    $('server-line').classList.toggle('down', down);
    const line = $('net-status');
    line.hidden = !down;
    line.textContent = !down
      ? ''
      : localDownSince !== 0
        ? T('localDownSince') + ' ' + sinceText(localDownSince, Date.now(), LANG)
        : T('cloudDownSince') + ' ' + sinceText(cloudDownSince, Date.now(), LANG);
    // The rows stay, marked as what the cloud said last.
    $('list').classList.toggle('stale', down);
    $('list').title = down ? T('staleList') : '';
    if (!down) {
      clearTimeout(probeTimer);
      probeTimer = 0;
      probeDelay = PROBE_FIRST_MS;
    } else if (!probeTimer) {
      probeTimer = setTimeout(probe, probeDelay);
    }
  }

  // Tries again what does not answer: the local host first, then the cloud through the
  // call of the view shown (the list, or the account), so that a recovery shows at once.
  async function probe() {
    try {
      if (localDownSince !== 0) await local('/local/ping', { method: 'POST' });
      else if (cloudDownSince !== 0) {
        if (signedInShown && !$('view-machines').hidden) await loadMachines();
        else if (signedInShown) await checkAccount();
        else await signedIn();
      }
    } catch {
      // Noted by the call itself.
    }
    probeTimer = 0;
    if (localDownSince !== 0 || cloudDownSince !== 0) {
      probeDelay = Math.min(probeDelay * 2, PROBE_MAX_MS);
      probeTimer = setTimeout(probe, probeDelay);
    }
  }

  // Whether the account is still signed in: false only when the cloud says it is not (401);
  // a cloud that cannot be reached leaves the question open (true). A sign-out by the cloud
  // is shown on the sign-in page.
  async function checkAccount() {
    try {
      await api('GET', 'me');
      return true;
    } catch (e) {
      if (e.status !== 401) return true;
      signedOutByCloud();
      return false;
    }
  }

  function signedOutByCloud() {
    if (signedInShown) signedIn(T('signedOut'));
  }

  // The settings of a new session, once the account is known to be signed in still: a
  // sign-in that the cloud ended is found here rather than by the session window.
  async function sessionSettings() {
    const wasSignedIn = signedInShown;
    const account = checkAccount();
    let settings;
    try {
      settings = await local('/local/session', { method: 'POST' });
    } catch (e) {
      // The local host has no sign-in any more (it dropped it on the cloud's 401).
      if (e.status === 401 && wasSignedIn) {
        e.signedOut = true;
        if (await account) signedOutByCloud();
      }
      throw e;
    }
    if (!(await account) && wasSignedIn) {
      const e = new Error(T('signedOut'));
      e.signedOut = true;
      throw e;
    }
    return settings;
  }
  // How often the windows are asked who is open, and after how many askings without an
  // answer a window counts as gone (closed or crashed).
  const PRESENCE_MS = 2000;
  const PRESENCE_MISSES = 2;
  // How long a window has to answer a switch or a connect again, and to answer that it is
  // still open before the console asks the technician about it.
  const ANSWER_MS = 3000;
  const CONFIRM_MS = 1000;
  const WINDOWS_KEEP = 256;
  const NAME_KEEP = 64;

  // ---- Local calls ----

  async function local(path, opts = {}) {
    const headers = new Headers({ 'Content-Type': 'application/json', 'X-Local-Key': KEY });
    new Headers(opts.headers || {}).forEach((value, name) => headers.set(name, value));
    let res;
    let body;
    try {
      res = await fetch(path, { method: opts.method || 'GET', body: opts.body, headers });
      body = await res.text();
    } catch {
      // No reply at all: the browser's own words for it ("Failed to fetch") say nothing.
      noteLocal(false);
      const err = new Error(T('localDown'));
      err.status = 0;
      throw err;
    }
    noteLocal(true);
    if (path.startsWith('/api/')) noteCloud(!cloudUnreached(res.status));
    let data = null;
    if (body !== '') {
      try {
        data = JSON.parse(body);
      } catch {
        data = null;
      }
    }
    if (res.status < 200 || res.status > 299) {
      const err = new Error(shown(failureText(data, body)));
      err.status = res.status;
      throw err;
    }
    return data;
  }

  function api(method, path, body) {
    const opts = { method };
    if (body !== undefined) opts.body = JSON.stringify(body);
    return local('/api/' + path, opts);
  }

  // ---- Shell ----

  function toast(msg) {
    const el = $('toast');
    el.textContent = msg;
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove('show'), TOAST_MS);
  }

  function show(view) {
    for (const v of ['login', 'machines', 'connect']) $('view-' + v).hidden = v !== view;
    for (const item of document.querySelectorAll('.nav-item')) {
      item.classList.toggle('active', item.dataset.view === view);
    }
    if (view === 'machines') loadMachines();
  }

  // Gives `el` the focus when the focus was lost with a view that was hidden (keyboard use
  // goes on in the view now shown), never taking it from a field that still shows.
  function refocus(el) {
    const active = document.activeElement;
    if (!active || active === document.body || !active.checkVisibility()) el.focus();
  }

  // Sets a text that a mode switches, keeping data-t in step so applyI18n agrees with it.
  function setText(el, key) {
    el.dataset.t = key;
    el.textContent = T(key);
  }

  // ---- Sign-in ----

  function setInviteMode(on) {
    inviteMode = on;
    $('row-invite').hidden = !on;
    $('invite').required = on;
    setText($('pw-label'), on ? 'newPassword' : 'password');
    $('password').setAttribute('autocomplete', on ? 'new-password' : 'current-password');
    setText($('login-btn'), on ? 'createAccess' : 'signIn');
    setText($('toggle-invite'), on ? 'haveAccount' : 'firstAccess');
    $('login-error').textContent = '';
  }

  // The enrolment key and its QR drawing leave the page once they are no longer needed:
  // every session window holds a reference to this one.
  function clearEnrolment() {
    $('secret').textContent = '';
    $('qr').textContent = '';
    $('setup').hidden = true;
  }

  function showCredentials() {
    $('form-code').hidden = true;
    $('form-login').hidden = false;
    $('toggle-invite').hidden = false;
  }

  function showCode(step) {
    step = step && typeof step === 'object' ? step : {};
    ticket = step.ticket;
    $('form-login').hidden = true;
    $('toggle-invite').hidden = true;
    $('form-code').hidden = false;
    const enrol = wantsEnrolment(step);
    $('skip-setup').hidden = !(enrol && step.canSkipSetup === true);
    $('setup').hidden = !enrol;
    const qr = $('qr');
    qr.textContent = '';
    $('secret').textContent = enrol ? chunked(step.secret, 4) : '';
    if (enrol) {
      try {
        const uri = text(step.uri);
        if (uri === '') throw new Error('no uri');
        const q = qrcode(0, 'M');
        q.addData(uri, 'Byte');
        q.make();
        qr.innerHTML = q.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
      } catch {
        qr.textContent = '';
      }
    }
    $('code').value = '';
    $('code').focus();
  }

  // `reason`: why the account was signed out, shown on the sign-in page with its e-mail
  // address kept in the field.
  async function signedIn(reason) {
    let me;
    try {
      me = (await api('GET', 'me')) || {};
    } catch {
      signedInShown = false;
      $('who').hidden = true;
      $('nav').hidden = true;
      show('login');
      if (reason) {
        const email = $('email');
        if (email.value === '') email.value = $('who-email').textContent;
        $('login-error').textContent = reason;
        $('password').focus();
      }
      refocus($('email'));
      return;
    }
    signedInShown = true;
    $('who-email').textContent = text(me.email);
    $('who-org').textContent = text(me.org);
    $('who').hidden = false;
    $('nav').hidden = false;
    show('machines');
    refocus($('search'));
  }

  async function submitLogin(ev) {
    ev.preventDefault();
    const error = $('login-error');
    error.textContent = '';
    const email = $('email').value.trim();
    const password = $('password').value;
    try {
      const step = inviteMode
        ? await api('POST', 'auth/invite', { email, password, code: $('invite').value.trim() })
        : await api('POST', 'auth/login', { email, password });
      $('password').value = '';
      showCode(step);
    } catch (e) {
      error.textContent = e.message;
    }
  }

  async function submitCode(ev) {
    ev.preventDefault();
    const skipSetup = ev.submitter === $('skip-setup');
    try {
      await api('POST', 'auth/verify', { ticket, code: $('code').value.trim(), skipSetup });
    } catch (e) {
      $('login-error').textContent = e.message;
      return;
    }
    clearEnrolment();
    showCredentials();
    setInviteMode(false);
    signedIn();
  }

  async function logout() {
    clearEnrolment();
    try {
      await api('POST', 'auth/logout');
    } catch {
      // The local host forgets the token whatever the answer; the check below shows it.
    }
    signedIn();
  }

  // ---- Machines ----

  async function loadMachines() {
    let list;
    try {
      list = await api('GET', 'devices');
    } catch (e) {
      if (e.status === 401) signedIn(signedInShown ? T('signedOut') : '');
      // An unreachable cloud or local host is shown by the status line and the greyed list.
      else if (e.status !== 0 && !cloudUnreached(e.status)) toast(e.message);
      return;
    }
    machines = Array.isArray(list) ? list.filter((m) => m && typeof m === 'object') : [];
    renderMachines();
  }

  // One row's fixed markup, cloned for each machine; the clone's text nodes then get the
  // record's texts as plain text (setting `data` of an existing text node is the cheapest).
  let rowSkeleton = null;
  function machineRow(m) {
    let row = rowCache.get(m);
    if (row) return row;
    if (!rowSkeleton) {
      rowSkeleton = document.createElement('div');
      rowSkeleton.className = 'row-m';
      rowSkeleton.innerHTML =
        '<div class="pc"><span aria-hidden="true">🖥</span><span class="dot"></span></div>' +
        '<div class="info"><b class="name"> </b><small class="meta"> <span class="chip"></span></small>' +
        '<span class="open-mark" hidden><span aria-hidden="true">◉</span> <span class="open-label"></span></span></div>' +
        '<div class="when"> </div>' +
        '<button type="button" class="btn small"></button>';
      rowSkeleton.querySelector('.chip').textContent = T('installed');
      rowSkeleton.querySelector('.open-label').textContent = T('sessionOpen');
      rowSkeleton.querySelector('button').textContent = T('connectBtn');
    }
    row = rowSkeleton.cloneNode(true);
    const info = row.firstChild.nextSibling;
    const when = info.nextSibling;
    const button = when.nextSibling;
    const name = info.firstChild;
    const meta = name.nextSibling;
    const online = m.online === true;
    if (online) row.classList.add('on');
    else button.disabled = true;
    const t = machineKeys(m).title;
    name.firstChild.data = t;
    name.title = t;
    const version = text(m.version);
    const idLine = grouped(m.id, 3) + (version !== '' ? ' · v' + version : '');
    if (m.installed === true) meta.firstChild.data = idLine + ' ';
    else {
      meta.firstChild.data = idLine;
      meta.lastChild.remove();
    }
    when.firstChild.data = whenText(m.lastAccess, LANG);
    rowMark.set(row, info.lastChild);
    rowMachine.set(row, m);
    rowCache.set(m, row);
    return row;
  }

  function emptyLine(msg) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = msg;
    return p;
  }

  function renderMachines() {
    const shown = shownMachines(machines, fold($('search').value), filter, sorter());
    $('machines-sub').textContent = machinesSubtitle(machines, $('who-org').textContent);
    const list = $('list');
    const focused = list.contains(document.activeElement) ? document.activeElement : null;
    const frag = document.createDocumentFragment();
    if (machines.length === 0) frag.append(emptyLine(T('noMachines')));
    else if (shown.length === 0) frag.append(emptyLine(T('nothingFound')));
    for (const m of shown) frag.append(machineRow(m));
    list.replaceChildren(frag);
    markOpen();
    if (focused && focused.isConnected) focused.focus({ preventScroll: true });
    $('list-foot').textContent = footLine(shown.length, machines.length);
  }

  function setFilter(f) {
    filter = f;
    for (const b of $('filter').querySelectorAll('button')) {
      const on = b.dataset.f === f;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
    }
    renderMachines();
  }

  // ---- Connecting ----

  // A listed machine's Connect: when a session window of the computer is open, the
  // technician first chooses between that window and a new session in it.
  async function askConnect(m) {
    if (await stillOpen(text(m.id))) askOpenWindow(m, () => askPassword(m));
    else askPassword(m);
  }

  function askPassword(m) {
    pendingConnect = m;
    $('pw-title').textContent = title(m) + ' · ' + grouped(m.id, 3);
    $('pw-input').value = '';
    const dialog = $('pw-dialog');
    dialog.returnValue = '';
    if (!dialog.open) dialog.showModal();
    $('pw-input').focus();
  }

  function closedPassword() {
    // The password leaves the field however the dialog closed.
    const code = $('pw-input').value;
    $('pw-input').value = '';
    if ($('pw-dialog').returnValue !== 'ok' || !pendingConnect) return;
    if (!/^[0-9]{8}$/.test(code)) {
      toast(T('invalidPw'));
      return;
    }
    openSession(text(pendingConnect.id), code, recordName(pendingConnect, NAME_KEEP));
  }

  // The prompt about the computer's open window: "switch" brings that window forward,
  // "again" runs `go` (the connect, which then starts the new session in that window).
  function askOpenWindow(m, go) {
    pendingOpen = { id: text(m.id), go };
    $('open-title').textContent = title(m) + ' · ' + grouped(m.id, 3);
    const dialog = $('open-dialog');
    dialog.returnValue = '';
    if (!dialog.open) dialog.showModal();
    $('open-switch').focus();
  }

  function closedOpenWindow() {
    const p = pendingOpen;
    pendingOpen = null;
    if (!p) return;
    const choice = $('open-dialog').returnValue;
    if (choice === 'switch') switchTo(p.id);
    else if (choice === 'again') p.go();
  }

  // ---- Session windows ----

  function hasWindow(id) {
    for (const w of windows.values()) if (w.id === id) return true;
    return false;
  }

  // The latest open window of computer `id` as [session id, entry]; with `sealed`, only one
  // this console can speak to sealed.
  function windowOf(id, sealed) {
    let found = null;
    for (const entry of windows) if (entry[1].id === id && (!sealed || entry[1].secret)) found = entry;
    return found;
  }

  function markOpen() {
    const ids = new Set();
    for (const w of windows.values()) ids.add(w.id);
    for (const row of $('list').children) {
      const mark = rowMark.get(row);
      const m = rowMachine.get(row);
      if (!mark || !m) continue;
      const open = ids.has(text(m.id));
      if (mark.hidden === open) mark.hidden = !open;
    }
  }

  // A window says it is open (on its own, or answering the console's asking).
  function windowHere(m) {
    if (!HandOff.isSessionId(m.sid) || !HandOff.isComputerId(m.id)) return;
    const w = windows.get(m.sid);
    if (w) {
      w.missed = 0;
    } else if (windows.size < WINDOWS_KEEP) {
      windows.set(m.sid, { id: m.id, secret: null, missed: 0 });
      markOpen();
    }
    awaited.get('here ' + m.id)?.(m);
  }

  // Whether a window of computer `id` is open, as one of them answers now: a window that
  // closed without a word (or crashed) since the last asking is not asked about.
  async function stillOpen(id) {
    if (!hasWindow(id)) return false;
    const answer = answerOf('here', id, CONFIRM_MS);
    channel.postMessage({ type: 'who' });
    if (await answer) return true;
    let changed = false;
    for (const [sid, w] of windows) {
      if (w.id === id) changed = windows.delete(sid) || changed;
    }
    if (changed) markOpen();
    return false;
  }

  function windowGone(sid) {
    if (windows.delete(sid)) markOpen();
  }

  // Asks the windows who is open; a window that let PRESENCE_MISSES askings pass without an
  // answer is gone (it crashed, or it closed without a word).
  function askWindows() {
    let changed = false;
    for (const [sid, w] of windows) {
      if (++w.missed >= PRESENCE_MISSES) {
        windows.delete(sid);
        changed = true;
      }
    }
    if (changed) markOpen();
    channel.postMessage({ type: 'who' });
  }

  // Resolves to the window's answer of `type`, or to null when none comes within `ms`.
  function answerOf(type, sid, ms = ANSWER_MS) {
    const key = type + ' ' + sid;
    awaited.get(key)?.(null);
    return new Promise((resolve) => {
      const take = (m) => {
        clearTimeout(timer);
        if (awaited.get(key) === take) awaited.delete(key);
        resolve(m);
      };
      const timer = setTimeout(() => take(null), ms);
      awaited.set(key, take);
    });
  }

  function answered(m) {
    if (typeof m.sid === 'string') awaited.get(m.type + ' ' + m.sid)?.(m);
  }

  // Asks the computer's window to come forward (window.focus() in that window). Browsers may
  // refuse a window that raises itself without a click of its own, and then only flag it in
  // the taskbar: the window says whether it got the focus, and the technician is told.
  async function switchTo(id) {
    const target = windowOf(id, false);
    if (!target) {
      toast(T('windowGone'));
      return;
    }
    const [sid] = target;
    const answer = answerOf('focused', sid);
    channel.postMessage({ type: 'focus', sid });
    const m = await answer;
    if (!m) {
      windowGone(sid);
      toast(T('windowGone'));
    } else if (m.focused !== true) {
      toast(T('switchBlocked'));
    }
  }

  async function openSession(id, code, name = '') {
    const again = windowOf(id, true);
    if (again) return connectAgain(again, id, code, name);
    // Opened before any waiting, so the browser counts it as opened by the click.
    let win = null;
    try {
      win = window.open('about:blank', 'sessao-' + id, 'popup,width=1280,height=820');
    } catch {
      win = null;
    }
    if (!win) {
      toast(T('popupBlocked'));
      return false;
    }
    // A session window runs in a process of its own, out of reach of window names: a window
    // of this computer that this console cannot speak to sealed (one from before the console
    // was reloaded) is told to end its session and close, and the new one takes its place.
    channel?.postMessage({ type: 'end', id });
    // A connect to this computer still waiting for its settings is superseded: its window
    // is this one (found by its name) or, when the technician closed that one, a new one.
    const earlier = opening.get(id);
    if (earlier) earlier.supersededBy = win;
    const attempt = { supersededBy: null };
    opening.set(id, attempt);
    let settings;
    try {
      settings = (await sessionSettings()) || {};
    } catch (e) {
      settings = null;
      if (!attempt.supersededBy) {
        closeQuietly(win);
        if (!e.signedOut) toast(e.message);
      }
    }
    if (opening.get(id) === attempt) opening.delete(id);
    if (attempt.supersededBy) {
      // The later connect sends the window on; one of its own never opens a session.
      if (attempt.supersededBy !== win) closeQuietly(win);
      return false;
    }
    if (!settings) return false;
    // Closed by the technician while the settings were on their way: no record is kept.
    if (win.closed) return false;
    const { sid, secret } = keepRecord(sessionRecord(settings, id, code, name));
    const target =
      '/session.html#k=' + encodeURIComponent(KEY) + '&s=' + sid + '&id=' + encodeURIComponent(id) + '&h=' + secret;
    win.location.href = new URL(target, location.href).href;
    return true;
  }

  function sessionRecord(settings, id, code, name) {
    const record = { relay: settings.relay, accessKey: settings.accessKey, token: settings.token, id, code };
    if (name) record.name = name;
    return record;
  }

  // Keeps a record for its window under a new session id with a fresh secret, for at most
  // HANDOFF_MS.
  function keepRecord(record) {
    const sid = newSessionId();
    const secret = HandOff.newSecret();
    sessions.set(sid, { record, secret });
    setTimeout(() => sessions.delete(sid), HANDOFF_MS);
    return { sid, secret };
  }

  // A new session in the computer's open window, with no window opened or navigated from
  // here: the window gets the new session's id and a fresh secret, sealed under the secret
  // it has, then loads itself anew at the new session's address and takes its record as any
  // window does. Resolves to true once the window said it is on its way.
  async function connectAgain([oldSid, w], id, code, name) {
    let settings;
    try {
      settings = (await sessionSettings()) || {};
    } catch (e) {
      if (!e.signedOut) toast(e.message);
      return false;
    }
    const record = sessionRecord(settings, id, code, name);
    // A window still on its way to a session it has not taken yet takes this one instead.
    const waiting = sessions.get(oldSid);
    if (waiting && windows.get(oldSid) === w) {
      waiting.record = record;
      return true;
    }
    const next = keepRecord(record);
    const sealed = await HandOff.seal(w.secret, 'again', oldSid, next);
    const answer = answerOf('moving', oldSid);
    channel.postMessage({ type: 'again', sid: oldSid, ...sealed });
    if (!(await answer)) {
      sessions.delete(next.sid);
      windowGone(oldSid);
      toast(T('windowGone'));
      return false;
    }
    windows.delete(oldSid);
    windows.set(next.sid, { id, secret: next.secret, missed: 0 });
    return true;
  }

  function closeQuietly(win) {
    try {
      win.close();
    } catch {
      // Already gone.
    }
  }

  function takeSession(sid) {
    const key = String(sid);
    const entry = sessions.get(key);
    sessions.delete(key);
    return entry ? entry.record : null;
  }
  window.takeSession = takeSession;

  // A session window's request for its record: sealed under the secret of its address. Any
  // other request (another secret, a session id without a record, a replay after the take)
  // gets no answer and takes nothing.
  async function handOff(m) {
    if (!m || m.type !== 'take' || typeof m.sid !== 'string') return;
    const entry = sessions.get(m.sid);
    if (!entry) return;
    const { secret } = entry;
    if ((await HandOff.open(secret, 'take', m.sid, m)) !== m.sid) return;
    // Through the published entry point, the one way a record leaves the table.
    const record = window.takeSession(m.sid);
    if (!record) return;
    const sealed = await HandOff.seal(secret, 'record', m.sid, record);
    // The window that took it is open, and this console can speak to it under its secret.
    const w = windows.get(m.sid);
    if (w) w.missed = 0;
    else if (windows.size < WINDOWS_KEEP) windows.set(m.sid, { id: text(record.id), secret, missed: 0 });
    markOpen();
    // Handed over: from here on the password and the token live in the window alone.
    record.code = '';
    record.token = '';
    channel.postMessage({ type: 'record', sid: m.sid, ...sealed });
  }

  // What the windows say on the channel.
  function heard(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'take') handOff(m).catch(() => {});
    else if (m.type === 'here') windowHere(m);
    else if (m.type === 'gone' && typeof m.sid === 'string') windowGone(m.sid);
    else if (m.type === 'moving' || m.type === 'focused') answered(m);
  }

  async function submitConnect(ev) {
    ev.preventDefault();
    const id = $('c-id').value.replace(/[^0-9]/g, '');
    const code = $('c-pw').value;
    let error = '';
    if (id.length !== 12) error = T('invalidId');
    else if (!/^[0-9]{8}$/.test(code)) error = T('invalidPw');
    $('connect-error').textContent = error;
    if (error) return;
    const go = async () => {
      if (await openSession(id, code)) $('c-pw').value = '';
    };
    if (await stillOpen(id)) askOpenWindow(machines.find((m) => text(m.id) === id) || { id }, go);
    else await go();
  }

  // ---- Start-up ----

  function wire() {
    $('toggle-invite').addEventListener('click', () => setInviteMode(!inviteMode));
    $('form-login').addEventListener('submit', submitLogin);
    $('form-code').addEventListener('submit', submitCode);
    $('code-back').addEventListener('click', () => {
      showCredentials();
      $('password').focus();
    });
    $('logout').addEventListener('click', logout);

    for (const item of document.querySelectorAll('.nav-item')) {
      item.addEventListener('click', () => show(item.dataset.view));
    }
    $('refresh').addEventListener('click', () => loadMachines());
    $('search').addEventListener('input', renderMachines);
    for (const b of $('filter').querySelectorAll('button')) {
      b.setAttribute('aria-pressed', String(b.classList.contains('on')));
      b.addEventListener('click', () => setFilter(b.dataset.f));
    }
    const list = $('list');
    list.addEventListener('click', (ev) => {
      const button = ev.target.closest('button');
      const row = button && button.closest('.row-m');
      if (row && !button.disabled) askConnect(rowMachine.get(row));
    });
    list.addEventListener('dblclick', (ev) => {
      const row = ev.target.closest('.row-m');
      const m = row && rowMachine.get(row);
      if (m && m.online === true && !ev.target.closest('button')) askConnect(m);
    });

    const pwInput = $('pw-input');
    pwInput.addEventListener('input', () => keepDigits(pwInput, 8));
    // Enter in the field means Connect (the form's first button is Cancel).
    pwInput.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        $('pw-form').requestSubmit($('pw-ok'));
      }
    });
    $('pw-dialog').addEventListener('close', closedPassword);
    $('open-dialog').addEventListener('close', closedOpenWindow);
    $('c-id').addEventListener('input', () => keepDigits($('c-id'), 12, 3));
    $('c-pw').addEventListener('input', () => keepDigits($('c-pw'), 8));
    $('form-connect').addEventListener('submit', submitConnect);
  }

  async function start() {
    applyI18n();
    channel = new BroadcastChannel(HandOff.CHANNEL);
    channel.addEventListener('message', (ev) => heard(ev.data));
    // The windows open before this page (a reload) say so at once.
    channel.postMessage({ type: 'who' });
    setInterval(askWindows, PRESENCE_MS);
    setInterval(() => local('/local/ping', { method: 'POST' }).catch(() => {}), PING_MS);
    statusChanged();
    const config = local('/local/config')
      .then((c) => {
        $('server').textContent = serverHost(c.relay);
      })
      .catch(() => {});
    // Wired while /local/config is under way, so that no form is ever submitted natively.
    wire();
    setTimeout(() => {
      sorter();
      whenText('2000-01-01T00:00:00Z', LANG);
    }, 0);
    await config;
    setInterval(() => {
      if (!$('view-machines').hidden) loadMachines();
    }, RELOAD_MS);
    signedIn();
  }

  try {
    KEY = new URLSearchParams(location.hash.slice(1)).get('k') || '';
  } catch {
    KEY = '';
  }
  try {
    if (window.outerWidth < 900 || window.outerHeight < 600) window.resizeTo(1060, 700);
  } catch {
    // A window that may not be resized keeps its size.
  }
  try {
    window.focus();
  } catch {
    // Nothing to do.
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
