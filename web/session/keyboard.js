// The session engine's keyboard: turns the keyboard sink's key events into key presses by
// physical code and its typed text into text messages, keeps the remote modifiers in step
// with the local ones and releases every held key when the focus goes.
//
// A unit of the engine: session.js wires it up with the engine's shared helpers. The unit
// makes its part of a session's state (fresh: the held keys and the Meta tap), which the
// engine keeps in the session as `keys`, and ends it (end: the last key releases).
'use strict';

(function (units) {
  const TEXT_CHUNK = 16;
  const META_TAP = 1000;

  const MODIFIER_CODES = new Set([
    'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
    'CapsLock',
  ]);
  // Keys that, pressed with Meta on a Windows computer, go out with the Windows key itself.
  const WIN_COMBOS = new Set(['KeyE']);

  units.keyboard = function (engine) {
    const { text, live } = engine;
    let kbd = null;

    // A session's keyboard state, kept by the engine as its `keys`.
    function fresh() {
      return {
        held: new Set(), // codes as sent, in the order they went down
        metaAlone: false,
        metaDownAt: 0,
      };
    }

    const isWindows = (s) => s.targetPlatform === 'windows';
    const isMeta = (code) => code === 'MetaLeft' || code === 'MetaRight';

    function sendKey(action, key) {
      return engine.sendJson({ type: 'input', action, key });
    }

    function remoteKey(s, code) {
      return isWindows(s) && isMeta(code) ? 'ControlLeft' : code;
    }

    // Keeps the remote modifiers equal to the local flags, even when a modifier's own key
    // events never reached the page.
    function syncModifiers(s, ev) {
      const { held } = s.keys;
      const groups = [
        [['ShiftLeft', 'ShiftRight'], ev.shiftKey],
        [['AltLeft', 'AltRight'], ev.altKey],
        [['ControlLeft', 'ControlRight'], ev.ctrlKey || (isWindows(s) && ev.metaKey)],
      ];
      if (!isWindows(s)) groups.push([['MetaLeft', 'MetaRight'], ev.metaKey]);
      for (const [codes, down] of groups) {
        const some = codes.some((c) => held.has(c));
        if (down && !some) {
          held.add(codes[0]);
          sendKey('keydown', codes[0]);
        } else if (!down && some) {
          for (const c of codes) {
            if (held.delete(c)) sendKey('keyup', c);
          }
        }
      }
    }

    function releaseHeld() {
      const s = engine.session();
      if (!s) return;
      const { held } = s.keys;
      const codes = [...held];
      held.clear();
      for (const c of codes) sendKey('keyup', c);
    }

    function releaseNonModifiers(s) {
      const { held } = s.keys;
      for (const c of [...held]) {
        if (MODIFIER_CODES.has(c)) continue;
        held.delete(c);
        sendKey('keyup', c);
      }
    }

    function onKeyDown(ev) {
      const s = live();
      if (!s) return;
      const k = s.keys;
      if (ev.isComposing || ev.keyCode === 229 || ev.key === 'Dead') return;
      const code = text(ev.code);
      const printable = typeof ev.key === 'string' && [...ev.key].length === 1;
      if (isMeta(code)) {
        if (!ev.repeat) {
          k.metaAlone = true;
          k.metaDownAt = engine.now();
        }
      } else {
        k.metaAlone = false;
      }
      if (isWindows(s) && ev.metaKey && WIN_COMBOS.has(code)) {
        ev.preventDefault();
        for (const c of ['ControlLeft', 'ControlRight']) {
          if (k.held.delete(c)) sendKey('keyup', c);
        }
        sendKey('keydown', 'MetaLeft');
        sendKey('keydown', code);
        sendKey('keyup', code);
        sendKey('keyup', 'MetaLeft');
        return;
      }
      if (!MODIFIER_CODES.has(code)) syncModifiers(s, ev);
      if (printable && !ev.metaKey && !ev.ctrlKey && !ev.altKey) return; // leaves as text
      ev.preventDefault();
      const key = remoteKey(s, code);
      if (!key) return; // no physical key to name
      if (ev.metaKey && !MODIFIER_CODES.has(code)) {
        // A complete tap: the release of a key pressed with Meta may never be delivered.
        sendKey('keydown', key);
        sendKey('keyup', key);
        return;
      }
      if (!k.held.has(key)) {
        k.held.add(key);
        sendKey('keydown', key);
      } else if (ev.repeat && !MODIFIER_CODES.has(code)) {
        sendKey('keydown', key);
      }
    }

    function onKeyUp(ev) {
      const s = live();
      if (!s) return;
      const k = s.keys;
      const code = text(ev.code);
      const key = remoteKey(s, code);
      if (isMeta(code)) releaseNonModifiers(s);
      if (k.held.has(key)) {
        k.held.delete(key);
        ev.preventDefault();
        sendKey('keyup', key);
      }
      if (isMeta(code) && k.metaAlone && isWindows(s) && document.hasFocus() && engine.now() - k.metaDownAt < META_TAP) {
        // The Windows key alone, which opens the Start menu.
        k.metaAlone = false;
        sendKey('keydown', 'MetaLeft');
        sendKey('keyup', 'MetaLeft');
      }
    }

    // The sink's whole text leaves as text messages of at most 16 code points each.
    function flushText() {
      const typed = kbd.value;
      kbd.value = '';
      if (!typed || !live()) return;
      const points = Array.from(typed);
      for (let i = 0; i < points.length; i += TEXT_CHUNK) {
        engine.sendJson({ type: 'input', action: 'text', text: points.slice(i, i + TEXT_CHUNK).join('') });
      }
    }

    function forgetMeta() {
      const s = engine.session();
      if (!s) return;
      s.keys.metaAlone = false;
      s.keys.metaDownAt = 0;
    }

    function lostFocus() {
      forgetMeta();
      releaseHeld();
    }

    // A pointer press on the screen ends a lone Meta tap.
    function pointerPressed() {
      const s = engine.session();
      if (s) s.keys.metaAlone = false;
    }

    function sendCombo(codes) {
      if (!live() || !Array.isArray(codes)) return;
      releaseHeld();
      const keys = codes.map(text);
      for (const c of keys) sendKey('keydown', c);
      for (const c of [...keys].reverse()) sendKey('keyup', c);
    }

    // Ends a session's keyboard: every key still down on the remote computer is released, so
    // none stays stuck there. `canSend` says whether the session's socket can still carry
    // them; the releases are sealed behind every message already on its way. Returns the
    // promise of the last release (settled once it has gone out or been dropped), or null.
    function end(s, canSend) {
      const { held } = s.keys;
      const stuck = canSend ? [...held] : [];
      held.clear();
      let last = null;
      for (const c of stuck) last = sendKey('keyup', c);
      return last;
    }

    function attach(sink) {
      kbd = sink;
      kbd.addEventListener('keydown', onKeyDown);
      kbd.addEventListener('keyup', onKeyUp);
      kbd.addEventListener('input', (ev) => {
        if (!ev.isComposing) flushText();
      });
      kbd.addEventListener('compositionend', () => engine.later(flushText));
      kbd.addEventListener('blur', lostFocus);
      window.addEventListener('blur', lostFocus);
      window.addEventListener('focus', forgetMeta);
      document.addEventListener('visibilitychange', forgetMeta);
    }

    return { fresh, end, attach, sendCombo, pointerPressed };
  };
})(window.VeskUnits || (window.VeskUnits = {}));
