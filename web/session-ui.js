'use strict';
// The session window: takes the hand-off record from the console, starts the engine with it
// and follows the engine's session events through the phases of the overlay, the title and
// the bar's tools. It drives the engine only through the vesk* entry points.
(function () {
  const PING_MS = 30000;
  const PHASE_KEYS = ['connecting', 'verifying', 'approval', 'waiting', 'failed', 'ended'];

  // The fragment, read once: local key, session id of the hand-off record, computer ID.
  const fragment = new URLSearchParams(location.hash.replace(/^#/, ''));
  const KEY = fragment.get('k') || '';
  const SID = fragment.get('s') || '';
  const ID = fragment.get('id') || '';

  let phase = 'connecting';
  let fps = 0;
  let resolution = '';
  let remoteCaps = { file: false, clipboard: false, download: false, chat: false };
  let started = false;
  let prepared = false;
  let readySeen = false;

  const $ = (id) => document.getElementById(id);

  // The text cut from the left into runs of three characters, joined by single spaces.
  function grouped3(s) {
    const t = s === undefined || s === null ? '' : String(s);
    const runs = [];
    for (let i = 0; i < t.length; i += 3) runs.push(t.slice(i, i + 3));
    return runs.join(' ');
  }

  function subtitle() {
    const parts = ['ID ' + grouped3(ID)];
    if (resolution) parts.push(resolution);
    if (phase === 'live' && fps) parts.push(fps + ' FPS');
    $('t-sub').textContent = parts.join(' · ');
  }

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

    if (live) return;
    const key = PHASE_KEYS.includes(p) ? p : 'connecting';
    $('o-title').textContent = T(key);
    $('o-detail').textContent = detail ? String(detail) : T(key + 'Sub');
    const over = key === 'failed' || key === 'ended';
    $('o-spin').hidden = over;
    $('o-close').hidden = !over;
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

  function takeRecord() {
    try {
      const opener = window.opener;
      if (opener && typeof opener.takeSession === 'function') return opener.takeSession(SID) || null;
    } catch {
      // An opener of another origin, or one that is gone.
    }
    return null;
  }

  function start() {
    if (started) return;
    started = true;
    const record = takeRecord();
    if (!record) {
      setPhase('failed', T('noConfig'));
      return;
    }
    const id = record.id === undefined || record.id === null ? '' : String(record.id);
    document.title = 'Talvora Remote · ' + grouped3(id);
    $('t-name').textContent = T('computer') + ' ' + id.slice(-4);
    subtitle();
    veskStart(record);
  }

  window.onVeskEvent = function (m) {
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'ready':
        readySeen = true;
        if (prepared) start();
        break;
      case 'verifying':
        if (phase === 'connecting') setPhase('verifying');
        break;
      case 'approval':
        if (phase === 'connecting' || phase === 'verifying') setPhase('approval');
        break;
      case 'joined':
        if (phase !== 'live') setPhase('waiting');
        veskFocus();
        break;
      case 'firstFrame':
        setPhase('live');
        break;
      case 'screen':
        resolution = m.width + ' × ' + m.height;
        subtitle();
        break;
      case 'fps':
        fps = Number(m.value) || 0;
        subtitle();
        break;
      case 'caps':
        remoteCaps = { file: !!m.file, clipboard: !!m.clipboard, download: !!m.download, chat: !!m.chat };
        setPhase(phase);
        break;
      case 'failed':
        setPhase('failed', m.message);
        break;
      case 'ended':
        if (phase !== 'failed') setPhase('ended', m.message);
        break;
      default:
    }
  };

  document.addEventListener('DOMContentLoaded', prepare);
})();
