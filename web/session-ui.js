'use strict';
// The session window: takes the hand-off record from the console (handoff.js), starts the
// engine with it and follows the engine's session events through the phases of the overlay,
// the title and the bar's tools. It drives the engine only through the vesk* entry points.
(function () {
  const PING_MS = 30000;
  const TRANSFER_HIDE_MS = 7000;
  const MB = 1048576;
  const PHASE_KEYS = ['connecting', 'reconnecting', 'verifying', 'approval', 'waiting', 'failed', 'ended'];

  // The fragment, read once: local key, session id of the hand-off record, computer ID, and
  // the secret the record comes sealed with. The secret leaves the address at once, so a
  // reload, the history or a copied address never asks for a record again.
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  const KEY = fragment.get('k') || '';
  const SID = fragment.get('s') || '';
  const ID = fragment.get('id') || '';
  let handOffSecret = fragment.get('h') || '';
  if (fragment.has('h')) {
    fragment.delete('h');
    history.replaceState(history.state, '', location.pathname + location.search + '#' + fragment.toString());
  }
  // How long the window waits for the console's answer before it says there is no record.
  const HANDOFF_WAIT_MS = 10000;
  // How long a request to come forward waits for the window's focus before it answers.
  const FOCUS_WAIT_MS = 1000;
  // The longest machine name shown in the head and the title, in characters.
  const NAME_KEEP = 64;
  const channel = new BroadcastChannel(HandOff.CHANNEL);
  // The secret this window's record came with: the console seals its later words to this
  // window (a new session for it) under it. Set once a record is held.
  let channelSecret = '';
  // Leaving for a new session: the page is about to load anew at that session's address.
  let moving = false;

  let phase = 'connecting';
  let fps = 0;
  let resolution = '';
  let remoteCaps = { file: false, download: false, chat: false };
  let started = false;
  let prepared = false;
  let readySeen = false;
  let fsParent = '';
  let transferTimer = null;
  let fit = true;

  // Key combinations of the keys menu: the labels are the same in every language.
  const COMBOS = [
    ['Tecla Windows', ['MetaLeft']],
    ['Windows + R (Executar)', ['MetaLeft', 'KeyR']],
    ['Windows + E (Explorador)', ['MetaLeft', 'KeyE']],
    ['Windows + D (Área de trabalho)', ['MetaLeft', 'KeyD']],
    ['Windows + L (Bloquear)', ['MetaLeft', 'KeyL']],
    ['Alt + Tab', ['AltLeft', 'Tab']],
    ['Alt + F4', ['AltLeft', 'F4']],
    ['Ctrl + Shift + Esc (Gerenciador de Tarefas)', ['ControlLeft', 'ShiftLeft', 'Escape']],
    ['Print Screen', ['PrintScreen']],
  ];
  const MAX_MONITORS = 64;
  // What a remote computer can make the window hold: chat messages kept, listing rows drawn.
  const CHAT_KEEP = 1000;
  const LIST_ROWS = 2000;
  // The longest listing name drawn, in characters: longer ones are cut in the middle.
  const LIST_NAME_KEEP = 96;

  const $ = (id) => document.getElementById(id);

  function subtitle() {
    const parts = ['ID ' + chunked(ID, 3)];
    if (resolution) parts.push(resolution);
    if (phase === 'live' && fps) parts.push(fps + ' FPS');
    $('t-sub').textContent = parts.join(' · ');
  }

  const over = () => phase === 'failed' || phase === 'ended';

  function setPhase(p, detail) {
    phase = p;
    const live = p === 'live';
    $('overlay').hidden = live;

    $('keys-btn').disabled = !live;
    $('fit').disabled = !live;
    $('files-btn').disabled = !(live && remoteCaps.download);
    $('chat-btn').disabled = !(live && remoteCaps.chat);
    const canSend = live && remoteCaps.file;
    $('file').disabled = !canSend;
    $('file-btn').setAttribute('aria-disabled', canSend ? 'false' : 'true');

    showQuality();
    showRetry();
    if (live) return;
    const key = PHASE_KEYS.includes(p) ? p : 'connecting';
    $('o-title').textContent = T(key);
    if (key === 'reconnecting') $('o-detail').textContent = T('reconnectingSub').replace('{n}', String(attempt));
    else $('o-detail').textContent = detail ? String(detail) : T(key + 'Sub');
    const over = key === 'failed' || key === 'ended';
    $('o-spin').hidden = over;
    $('o-close').hidden = !over;
    if (over) lastEnd = { phase: key, message: text(detail) };
  }

  // ---- Reconnecting ----

  // The engine retries a dropped session by itself (reconnecting events) and says when one
  // can be started again by hand (reconnectable); an end followed by neither is final.
  let retrying = false; // a run of attempts is under way
  let attempt = 0;
  let canReconnect = false;
  let lastEnd = { phase: 'ended', message: '' };
  // The end that began the run of attempts: what the card shows again after a Cancel; and
  // whether the end just posted came while a run was under way (its next attempt follows).
  let runEnd = lastEnd;
  let inRun = false;

  // Cancel while attempts run; Reconnect on an end that is not final.
  function showRetry() {
    $('o-cancel').hidden = !(retrying && phase !== 'live' && !over());
    $('o-reconnect').hidden = !(canReconnect && over());
  }

  function prepareRetry() {
    $('o-reconnect').addEventListener('click', () => {
      canReconnect = false;
      if (veskReconnect() !== true) showRetry();
    });
    // The technician's own stop: final, the last end stays on the card without Reconnect.
    $('o-cancel').addEventListener('click', () => {
      veskStop();
      retrying = false;
      canReconnect = false;
      setPhase(runEnd.phase, runEnd.message);
    });
  }

  // ---- Connection quality ----

  // Levels of the round trip of an image (from an acknowledgement to the next image, which
  // takes in the image's transfer), in ms: below GOOD the line is good, below FAIR it is
  // slowing (amber), from FAIR on it is poor (red). Over the line emulator's profiles the
  // realistic office screen shows about 45 ms on a LAN, 200 ms on broadband and 500 ms on a
  // mobile line (bench/quality-line.mjs).
  const RTT_GOOD = 250;
  const RTT_FAIR = 600;
  const CODECS = { vp9: 'VP9', vp8: 'VP8', jpeg: 'JPEG' };
  let stats = null;
  let codec = 'jpeg';

  function rateText(n) {
    const v = bytes(n);
    if (v < 1024) return Math.round(v) + ' B/s';
    if (v < MB) return Math.round(v / 1024) + ' KB/s';
    return (v / MB).toFixed(1) + ' MB/s';
  }

  function level(rtt) {
    if (typeof rtt !== 'number' || !Number.isFinite(rtt)) return 'unknown';
    return rtt < RTT_GOOD ? 'good' : rtt < RTT_FAIR ? 'fair' : 'poor';
  }

  // The quality line: the round trip, the screen's data rate, images per second and the
  // image format while live; "Reconnecting…" while attempts run; hidden otherwise.
  function showQuality() {
    const box = $('quality');
    let shown = '';
    let lvl = 'unknown';
    if (retrying && phase !== 'live' && !over()) {
      shown = T('reconnecting');
      lvl = 'poor';
    } else if (phase === 'live' && stats) {
      const rtt = typeof stats.rtt === 'number' && Number.isFinite(stats.rtt) ? Math.round(stats.rtt) + ' ms' : '— ms';
      const images = Math.max(0, Math.round(Number(stats.images) || 0));
      shown = [rtt, rateText(stats.rate), images + ' img/s', CODECS[codec] || 'JPEG'].join(' · ');
      lvl = level(stats.rtt);
    }
    box.hidden = !shown;
    box.dataset.level = lvl;
    box.title = T('qualityTip');
    $('q-text').textContent = shown;
  }

  // ---- Full screen and the system keys ----

  // Full screen takes the whole window for the remote screen; where the browser offers
  // Keyboard Lock, the system keys (Alt+Tab, the Windows key, Ctrl+W, Alt+F4) then go to the
  // remote computer through the keyboard sink, and the browser's way out is holding Esc.
  let keysLocked = false;

  const fullScreen = () => !!document.fullscreenElement;

  async function enterFullScreen() {
    try {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
    } catch {
      return; // refused (no user gesture, or not allowed): the window stays as it is
    }
    keysLocked = false;
    const kb = navigator.keyboard;
    if (kb && typeof kb.lock === 'function') {
      try {
        await kb.lock();
        keysLocked = fullScreen();
      } catch {
        keysLocked = false;
      }
    }
    showFullScreen();
    veskFocus();
  }

  function unlockKeys() {
    keysLocked = false;
    const kb = navigator.keyboard;
    if (kb && typeof kb.unlock === 'function') {
      try {
        kb.unlock();
      } catch {
        // Nothing was locked.
      }
    }
  }

  function showFullScreen() {
    const on = fullScreen();
    $('fullscreen').textContent = T(on ? 'exitFullScreen' : 'fullScreen');
    const hint = $('fs-hint');
    hint.hidden = !on;
    hint.textContent = on ? T(keysLocked ? 'fsHoldEsc' : 'fsKeysLocal') : '';
    document.body.classList.toggle('fullscreen', on);
    document.body.classList.toggle('keys-locked', on && keysLocked);
  }

  function prepareFullScreen() {
    const button = $('fullscreen');
    button.disabled = document.fullscreenEnabled === false;
    button.addEventListener('click', () => {
      if (fullScreen()) document.exitFullscreen().catch(() => {});
      else enterFullScreen();
    });
    document.addEventListener('fullscreenchange', () => {
      if (!fullScreen()) unlockKeys();
      showFullScreen();
    });
  }

  // ---- Files: transfer box and file browser ----

  const bytes = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };

  // A listing size: bytes, whole kilobytes, or megabytes with one decimal (also for
  // gigabytes and more).
  function fmtSize(n) {
    const v = bytes(n);
    if (v < 1024) return v + ' B';
    if (v < MB) return (v / 1024).toFixed(0) + ' KB';
    return (v / MB).toFixed(1) + ' MB';
  }

  // A transfer amount in megabytes: one decimal up to 10 MB, whole megabytes above.
  function amount(n) {
    const v = bytes(n);
    return (v / MB).toFixed(v <= 10 * MB ? 1 : 0) + ' MB';
  }

  // Names from the remote computer, as the engine makes them safe to show: blank and invisible
  // runs as one mark, long names cut in the middle.
  const names = window.VeskNames || { safe: (v) => text(v), end: () => '' };

  // Puts a name into `el` as its start and its end, so that when the name is too long for
  // its place the start is cut with the ellipsis and the end (the extension) stays in sight.
  function showName(el, name) {
    const end = names.end(name);
    const head = document.createElement('span');
    head.className = 'nhead';
    head.textContent = name.slice(0, name.length - end.length);
    const tail = document.createElement('span');
    tail.className = 'nend';
    tail.textContent = end;
    el.replaceChildren(head, tail);
  }

  // A speed in bytes per second: whole bytes or kilobytes, megabytes with one decimal below
  // 10 MB/s and whole ones above; the decimal separator is a point in every language.
  function fmtRate(n) {
    const v = bytes(n);
    if (v < 1024) return Math.round(v) + ' B/s';
    if (v < MB) return Math.round(v / 1024) + ' KB/s';
    return (v / MB).toFixed(v < 10 * MB ? 1 : 0) + ' MB/s';
  }

  // A time left in seconds, as precise as is useful: seconds under a minute, minutes and
  // seconds under ten minutes, whole minutes under an hour, then hours and minutes.
  function fmtLeft(n) {
    const v = Math.max(0, Math.ceil(bytes(n)));
    const two = (x) => String(x).padStart(2, '0');
    if (v < 60) return v + ' s';
    if (v < 600) return Math.floor(v / 60) + ' min ' + two(v % 60) + ' s';
    if (v < 3600) return Math.round(v / 60) + ' min';
    if (v >= 100 * 3600) return '> 99 h';
    const m = Math.round(v / 60);
    return Math.floor(m / 60) + ' h ' + two(m % 60) + ' min';
  }

  // The progress line: how much of how much, then the speed and the time left once the
  // engine has a sensible figure for them.
  function progressText(m) {
    let line = amount(m.sent) + ' ' + T('of') + ' ' + amount(m.size);
    if (bytes(m.rate) > 0) {
      line += ' · ' + fmtRate(m.rate);
      if (bytes(m.left) > 0) line += ' · ' + T('timeLeft').replace('{t}', fmtLeft(m.left));
    }
    return line;
  }

  // What the box holds besides the transfer it follows: the files waiting to be sent (from
  // the engine's queue events) and the last refusal or failure, which stays in sight until it
  // is dismissed or a transfer asked for after it begins.
  const QUEUE_ROWS = 5;
  let queued = [];
  let queueLastId = 0; // the highest queue number seen
  let note = null; // {name, message, mark: the highest queue number when it came}
  let mainShowsNote = false; // the box's own lines show that failure right now
  let mainRunning = false; // the box's own lines follow a transfer under way

  const RUNNING = ['start', 'progress', 'request', 'begin'];

  function hideTransfer() {
    clearTimeout(transferTimer);
    transferTimer = null;
    $('transfer').hidden = true;
  }

  // Hides the box 7 s after the last transfer ended, unless something in it still needs it.
  function hideLater() {
    clearTimeout(transferTimer);
    transferTimer = null;
    if (!mainRunning && !note && !queued.length) transferTimer = setTimeout(hideTransfer, TRANSFER_HIDE_MS);
  }

  function drawNote() {
    const el = $('tr-note');
    el.hidden = !note || mainShowsNote;
    if (note) $('tr-note-text').textContent = (note.name ? note.name + ': ' : '') + note.message;
  }

  function drawQueue() {
    const el = $('tr-queue');
    el.hidden = !queued.length;
    const list = $('tr-qlist');
    list.textContent = '';
    if (!queued.length) return;
    $('tr-qhead').textContent = T('queued').replace('{n}', String(queued.length));
    for (const item of queued.slice(0, QUEUE_ROWS)) {
      const row = document.createElement('div');
      row.className = 'tq-row';
      const name = document.createElement('span');
      name.className = 'tq-name';
      showName(name, names.safe(item.name, LIST_NAME_KEEP));
      const size = document.createElement('span');
      size.className = 'tq-size';
      size.textContent = fmtSize(item.size);
      const x = document.createElement('button');
      x.type = 'button';
      x.className = 'x tq-x';
      x.textContent = '×';
      x.title = T('unqueue');
      const id = item.id;
      x.addEventListener('click', () => veskCancelQueued(id));
      row.append(name, size, x);
      list.append(row);
    }
    if (queued.length > QUEUE_ROWS) {
      const more = document.createElement('div');
      more.className = 'tq-more';
      more.textContent = T('queuedMore').replace('{n}', String(queued.length - QUEUE_ROWS));
      list.append(more);
    }
  }

  // The engine's queue: the files waiting, and the number of the one it has begun to send.
  function showQueue(m) {
    const files = Array.isArray(m.files) ? m.files.filter((f) => f && typeof f === 'object') : [];
    queued = files.map((f) => ({ id: count(f.id), name: text(f.name), size: count(f.size) }));
    for (const f of queued) queueLastId = Math.max(queueLastId, f.id);
    const sending = count(m.sending);
    // A file asked for after the failure has begun: the failure has had its time.
    if (note && sending > note.mark) clearNote();
    if (queued.length) {
      $('transfer').hidden = false;
      clearTimeout(transferTimer);
      transferTimer = null;
    } else if (!$('transfer').hidden) {
      hideLater();
    }
    drawQueue();
  }

  function clearNote() {
    note = null;
    mainShowsNote = false;
    drawNote();
  }

  // Shows one transfer's state; the box follows whichever transfer reported last.
  function showTransfer(m, doneText) {
    const box = $('transfer');
    box.hidden = false;
    showName($('tr-name'), text(m.name));
    const size = bytes(m.size);
    const percent = size !== 0 ? Math.round((bytes(m.sent) * 100) / size) : 0;
    const fill = m.state === 'done' ? 100 : Math.min(100, Math.max(0, percent));
    $('tr-bar').style.width = fill + '%';
    let info;
    if (m.state === 'done') info = doneText || T('sentTo');
    else if (m.state === 'failed' && m.interrupted) info = T('interrupted').replace('{got}', amount(m.sent)).replace('{size}', amount(m.size));
    else if (m.state === 'failed') info = shown(m.message);
    else if (m.state === 'incomplete') info = incompleteText(m.sent, m.size);
    else if (m.state === 'request') info = T('requested');
    else info = progressText(m);
    $('tr-info').textContent = info;
    box.classList.toggle('err', m.state === 'failed' || m.state === 'incomplete');
    mainRunning = RUNNING.includes(m.state);
    if (m.state === 'failed') {
      // Kept apart from the box's own lines, which the next progress of another transfer
      // takes over.
      note = { name: text(m.name), message: info, mark: queueLastId };
      mainShowsNote = true;
    } else {
      mainShowsNote = false;
    }
    drawNote();
    hideLater();
  }

  // Both counts of a download that ended early; in bytes when megabytes would read the same.
  function incompleteText(got, size) {
    let a = amount(got);
    let b = amount(size);
    if (a === b) {
      a = bytes(got) + ' B';
      b = bytes(size) + ' B';
    }
    return T('incomplete').replace('{got}', a).replace('{size}', b);
  }

  function downloadShown(m) {
    const state = m.state === 'begin' || m.state === 'progress' ? 'progress' : m.state;
    const line = { name: '⬇ ' + text(m.name), size: m.size, sent: m.got, state, message: m.message, rate: m.rate, left: m.left, interrupted: m.interrupted };
    showTransfer(line, T('savedHere'));
  }

  function entryButton(entry) {
    const dir = entry.dir === true;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'fitem';
    const icon = document.createElement('span');
    icon.className = 'ficon';
    icon.textContent = dir ? '📁' : '📄';
    const name = document.createElement('span');
    name.className = 'fname';
    const shown = names.safe(entry.name, LIST_NAME_KEEP);
    showName(name, shown);
    const size = document.createElement('span');
    size.className = 'fsize';
    size.textContent = dir ? '' : fmtSize(entry.size || 0);
    button.append(icon, name, size);
    const path = text(entry.path);
    button.addEventListener('click', () => {
      if (dir) openFolder(path);
      // Until the remote computer answers, the box shows the request, so that it can be
      // cancelled even if no answer ever comes.
      else if (veskDownload(path) === true) {
        if (note) clearNote();
        showTransfer({ name: '⬇ ' + shown, state: 'request' });
      }
    });
    return button;
  }

  // The path as written: an isolated left-to-right run inside the head, whose right-to-left
  // direction only puts the ellipsis at the start of a long path.
  function showPath(path) {
    const run = document.createElement('span');
    run.className = 'fpath';
    run.dir = 'ltr';
    run.textContent = path;
    $('f-path').replaceChildren(run);
  }

  async function openFolder(path) {
    const list = $('f-list');
    list.textContent = '…';
    let listing;
    try {
      listing = await veskListFiles(path);
    } catch (err) {
      list.textContent = err && err.message ? shown(err.message) : '';
      return;
    }
    if (!listing || typeof listing !== 'object') listing = {};
    fsParent = text(listing.parent);
    showPath(path ? path : T('places'));
    $('f-up').disabled = !path;
    list.textContent = '';
    const entries = Array.isArray(listing.entries) ? listing.entries.filter((e) => e && typeof e === 'object') : [];
    if (!entries.length) {
      const empty = document.createElement('p');
      empty.className = 'fempty';
      empty.textContent = T('emptyFolder');
      list.append(empty);
    }
    // A listing from outside draws a bounded number of rows and says how many it left out:
    // those beyond the rows drawn and those the remote computer itself omitted.
    for (const entry of entries.slice(0, LIST_ROWS)) list.append(entryButton(entry));
    const omitted = Math.max(0, entries.length - LIST_ROWS) + count(listing.omitted);
    if (omitted > 0) {
      const more = document.createElement('p');
      more.className = 'fempty fomitted';
      more.textContent = T('omitted').replace('{n}', String(omitted));
      list.append(more);
    }
  }

  // A count from outside: a whole number from 0 up, else 0.
  function count(v) {
    const n = Number(v);
    return Number.isFinite(n) && n > 0 ? Math.min(Math.floor(n), Number.MAX_SAFE_INTEGER) : 0;
  }

  function prepareFiles() {
    $('files-btn').addEventListener('click', () => {
      $('files').hidden = false;
      openFolder('');
    });
    $('f-close').addEventListener('click', () => {
      $('files').hidden = true;
      veskFocus();
    });
    $('f-up').addEventListener('click', () => openFolder(fsParent));
    const input = $('file');
    input.addEventListener('change', () => {
      // Every file chosen goes to the engine's queue, in the order the picker gave them.
      const chosen = input.files ? Array.from(input.files) : [];
      input.value = '';
      for (const file of chosen) veskSendFile(file);
    });
    // The close button stops what the box follows while it runs; on a transfer that has
    // ended it only closes the box, so that dismissing a failure never stops another upload.
    $('tr-x').addEventListener('click', () => {
      if (mainRunning) {
        veskFileCancel();
        veskCancelDownload();
      }
      mainRunning = false;
      clearNote();
      hideTransfer();
    });
    prepareTransferBox();
    // Files dropped anywhere but on an accepting screen are refused, so that the browser
    // never replaces the session window with the dropped file.
    window.addEventListener('dragover', (ev) => {
      if (ev.defaultPrevented) return;
      ev.preventDefault();
      if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'none';
    });
    window.addEventListener('drop', (ev) => ev.preventDefault());
  }

  // A new element of the page with the properties `props` (id, class, text and the like).
  function element(tag, props) {
    return Object.assign(document.createElement(tag), props);
  }

  // The box's parts for the failure kept in sight and for the queue, built once.
  function prepareTransferBox() {
    const box = $('transfer');
    const noteLine = element('div', { id: 'tr-note', className: 'tr-note', hidden: true });
    const noteText = element('span', { id: 'tr-note-text' });
    const noteX = element('button', { type: 'button', id: 'tr-note-x', className: 'x', textContent: '×', title: T('dismiss') });
    noteX.addEventListener('click', () => {
      clearNote();
      hideLater();
    });
    noteLine.append(noteText, noteX);
    const queue = element('div', { id: 'tr-queue', className: 'tq', hidden: true });
    const head = element('div', { id: 'tr-qhead', className: 'tq-head' });
    const list = element('div', { id: 'tr-qlist' });
    queue.append(head, list);
    box.insertBefore(noteLine, $('tr-x'));
    box.insertBefore(queue, $('tr-x'));
  }

  // ---- Keys menu, fit toggle, monitors ----

  function prepareBar() {
    const menu = $('keys');
    for (const [label, codes] of COMBOS) {
      const entry = document.createElement('button');
      entry.type = 'button';
      entry.textContent = label;
      entry.addEventListener('click', () => {
        menu.hidden = true;
        veskSendCombo(codes.slice());
      });
      menu.append(entry);
    }
    $('keys-btn').addEventListener('click', (ev) => {
      // Stops here, so that the page's own click handler below does not undo it.
      ev.stopPropagation();
      menu.hidden = !menu.hidden;
    });
    document.addEventListener('click', () => {
      menu.hidden = true;
    });

    $('fit').addEventListener('click', () => {
      fit = !fit;
      veskSetFit(fit);
      // The button names the mode that the next click switches to.
      $('fit').textContent = T(fit ? 'actualSize' : 'fitWindow');
    });

    const monitor = $('monitor');
    monitor.addEventListener('change', () => {
      veskSetMonitor(monitor.value);
      // The keyboard goes back to the remote screen; arrows and letters would otherwise keep
      // switching monitors.
      veskFocus();
    });
  }

  function showMonitors(m) {
    const select = $('monitor');
    // The count comes from the remote computer: a whole number, and never thousands of options.
    const n = Math.min(MAX_MONITORS, Math.max(1, Math.floor(Number(m.monitors) || 1)));
    select.hidden = n < 2;
    if (select.options.length !== n) {
      select.textContent = '';
      for (let i = 0; i < n; i++) {
        const option = document.createElement('option');
        option.value = String(i);
        option.textContent = 'Monitor ' + (i + 1) + (i === 0 ? ' ★' : '');
        select.append(option);
      }
    }
    select.value = String(Number(m.monitor) || 0);
  }

  // ---- Chat ----

  function addChat(mine, message) {
    const list = $('c-list');
    const block = document.createElement('div');
    block.className = mine ? 'cmsg mine' : 'cmsg';
    block.textContent = text(message);
    list.append(block);
    while (list.childElementCount > CHAT_KEEP) list.firstElementChild.remove();
    list.scrollTop = list.scrollHeight;
  }

  function prepareChat() {
    const input = $('c-input');
    input.placeholder = T('chatHint');
    $('chat-btn').addEventListener('click', () => {
      $('chat').hidden = !$('chat').hidden;
      input.focus();
    });
    $('c-close').addEventListener('click', () => {
      $('chat').hidden = true;
      veskFocus();
    });
    $('c-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const message = input.value.trim();
      if (message && veskChat(message) === true) {
        addChat(true, message);
        input.value = '';
      }
    });
  }

  // ---- Clipboard ----

  // The engine keeps the two clipboards in step and holds a paste shortcut's keys until its
  // text has gone; the window tells it when it gets the focus, and hands it the page's key
  // events before anything else of the page sees them.
  function prepareClipboard() {
    window.addEventListener('focus', () => veskSyncClipboard());
    for (const type of ['keydown', 'keyup']) window.addEventListener(type, (ev) => veskPasteKey(ev), true);
  }

  function ping() {
    fetch('/local/ping', { method: 'POST', headers: { 'X-Local-Key': KEY } }).catch(() => {});
  }

  function closeWindow() {
    window.close();
  }

  function prepare() {
    applyI18n();
    setPhase('connecting');
    prepareBar();
    prepareChat();
    prepareFiles();
    prepareClipboard();
    prepareRetry();
    prepareFullScreen();
    $('end').addEventListener('click', () => {
      veskStop();
      closeWindow();
    });
    $('o-close').addEventListener('click', closeWindow);
    setInterval(ping, PING_MS);
    window.addEventListener('beforeunload', () => veskStop());
    window.addEventListener('pagehide', () => veskStop());
    prepared = true;
    if (readySeen) start();
  }

  // Asks the console for the record, sealed under the secret of the address; resolves to the
  // record, or to null when the address holds no secret or no answer opens within the wait
  // (the console gone, the record taken already or its time over).
  function takeRecord() {
    const secret = handOffSecret;
    handOffSecret = '';
    if (!SID || !HandOff.isSecret(secret)) return Promise.resolve(null);
    return new Promise((resolve) => {
      let done = false;
      const finish = (record) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        channel.removeEventListener('message', onMessage);
        resolve(record);
      };
      const timer = setTimeout(() => finish(null), HANDOFF_WAIT_MS);
      // Answers for other windows, and anything that does not open under the secret, pass by.
      const onMessage = (ev) => {
        const m = ev.data;
        if (!m || m.type !== 'record' || m.sid !== SID) return;
        HandOff.open(secret, 'record', SID, m).then((record) => {
          if (record && typeof record === 'object') {
            channelSecret = secret;
            finish(record);
          }
        });
      };
      channel.addEventListener('message', onMessage);
      HandOff.seal(secret, 'take', SID, SID).then(
        (sealed) => channel.postMessage({ type: 'take', sid: SID, ...sealed }),
        () => finish(null),
      );
    });
  }

  function start() {
    if (started) return;
    started = true;
    // The engine starts only with the record in hand; until then the window is connecting.
    takeRecord().then((record) => {
      if (ending) return;
      if (!record) {
        setPhase('failed', T('noConfig'));
        return;
      }
      const id = text(record.id);
      // The machine's name when the connect came from the console's list; it is outside
      // text, shown bounded and as text alone.
      const name = names.safe(record.name, NAME_KEEP).trim();
      document.title = name ? name + ' — ' + chunked(id, 3) : 'Talvora Remote · ' + chunked(id, 3);
      $('t-name').textContent = name || T('computer') + ' ' + id.slice(-4);
      $('t-name').title = name;
      subtitle();
      here();
      veskStart(record);
    });
  }

  // ---- This window on the hand-off channel ----

  const holding = () => channelSecret !== '';
  const here = () => channel.postMessage({ type: 'here', id: ID, sid: SID });

  // The console asks this window to come forward. A browser may keep a window that was not
  // clicked from raising itself (it may only flag it in the taskbar): the answer says
  // whether the window got the focus, at once or within FOCUS_WAIT_MS.
  function comeForward() {
    let answered = false;
    const answer = () => {
      if (answered) return;
      answered = true;
      clearTimeout(timer);
      window.removeEventListener('focus', answer);
      channel.postMessage({ type: 'focused', sid: SID, focused: document.hasFocus() });
      if (phase === 'live') veskFocus();
    };
    const timer = setTimeout(answer, FOCUS_WAIT_MS);
    window.addEventListener('focus', answer);
    try {
      window.focus();
    } catch {
      // The answer tells the console that it did not work.
    }
    if (document.hasFocus()) answer();
  }

  // A new session for this window: its session id and fresh secret come sealed under this
  // window's secret. The running session ends, and the page loads anew at the new session's
  // address, where it takes the new record as a window opened for it would. Anything that
  // does not open under the secret changes nothing.
  async function moveTo(m) {
    const next = await HandOff.open(channelSecret, 'again', SID, m);
    if (moving || !next || !HandOff.isSessionId(next.sid) || !HandOff.isSecret(next.secret)) return;
    moving = true;
    channel.postMessage({ type: 'moving', sid: SID });
    veskStop();
    const address = new URLSearchParams(fragment);
    address.set('s', next.sid);
    address.set('h', next.secret);
    history.replaceState(null, '', location.pathname + location.search + '#' + address.toString());
    location.reload();
  }

  // Connecting again to this computer from a console that cannot speak to this window
  // sealed: this session ends and the window closes, the new session comes in a window of
  // its own.
  let ending = false;
  channel.addEventListener('message', (ev) => {
    const m = ev.data;
    if (!m || typeof m !== 'object' || ending) return;
    if (m.type === 'end' && ID !== '' && m.id === ID) {
      ending = true;
      veskStop();
      closeWindow();
    } else if (!holding() || moving) {
      // Only a window with a session is one of the open session windows.
    } else if (m.type === 'who') {
      here();
    } else if (m.type === 'focus' && m.sid === SID) {
      comeForward();
    } else if (m.type === 'again' && m.sid === SID) {
      moveTo(m).catch(() => {});
    }
  });
  window.addEventListener('pagehide', () => {
    if (holding() && !moving) channel.postMessage({ type: 'gone', id: ID, sid: SID });
  });

  window.onVeskEvent = function (m) {
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'ready':
        readySeen = true;
        if (prepared) start();
        break;
      case 'verifying':
        if (phase === 'connecting' || phase === 'reconnecting') setPhase('verifying');
        break;
      case 'approval':
        if (phase === 'connecting' || phase === 'reconnecting' || phase === 'verifying') setPhase('approval');
        break;
      case 'joined':
        if (phase !== 'live') setPhase('waiting');
        veskFocus();
        break;
      case 'firstFrame':
        // An image that finishes loading after the end does not bring the session back.
        if (!over()) {
          retrying = false;
          setPhase('live');
        }
        break;
      case 'screen':
        resolution = m.width + ' × ' + m.height;
        subtitle();
        showMonitors(m);
        break;
      case 'fps':
        if (over()) break;
        fps = Number(m.value) || 0;
        subtitle();
        break;
      case 'chat':
        addChat(false, m.text);
        $('chat').hidden = false;
        break;
      case 'caps':
        remoteCaps = { file: !!m.file, download: !!m.download, chat: !!m.chat };
        setPhase(phase);
        break;
      // The engine's, the relay's and the remote computer's texts arrive in Portuguese; they
      // are shown in the window's language.
      case 'failed':
        inRun = retrying;
        retrying = false;
        canReconnect = false;
        stats = null;
        codec = 'jpeg';
        setPhase('failed', shown(m.message));
        break;
      case 'ended':
        inRun = retrying;
        retrying = false;
        canReconnect = false;
        stats = null;
        codec = 'jpeg';
        if (phase !== 'failed') setPhase('ended', shown(m.message));
        else {
          showQuality();
          showRetry();
        }
        break;
      case 'reconnecting':
        if (!retrying && !inRun) runEnd = lastEnd;
        inRun = false;
        retrying = true;
        canReconnect = false;
        attempt = Math.max(1, Math.floor(Number(m.attempt) || 1));
        setPhase('reconnecting');
        break;
      case 'reconnectable':
        inRun = false;
        canReconnect = true;
        showRetry();
        break;
      case 'stats':
        stats = { rtt: m.rtt, rate: m.rate, images: m.images };
        showQuality();
        break;
      case 'screenCodec':
        codec = Object.prototype.hasOwnProperty.call(CODECS, m.codec) ? m.codec : 'jpeg';
        showQuality();
        break;
      case 'file':
        showTransfer(m);
        break;
      case 'queue':
        showQueue(m);
        break;
      case 'download':
        downloadShown(m);
        break;
      default:
    }
  };

  document.addEventListener('DOMContentLoaded', prepare);
})();
