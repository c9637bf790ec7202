// The session engine's clipboard: the technician's clipboard text offered to the remote
// computer once per change while the window has the focus, the remote computer's text put on
// the technician's clipboard (at once, or when the focus is back if the browser refused), and
// the paste shortcut, whose clipboard text goes out ahead of its keys.
//
// A unit of the engine: session.js wires it up with the engine's shared helpers, among them
// the browser's clipboard and focus (readClipboard, writeClipboard, hasFocus) and the offer of
// a text to the remote computer (setClipboard). What it knows of the two clipboards belongs
// to a start of the engine and stays through the reconnections after it (begin forgets it at
// the next start); a session's own part (fresh: the poll, kept by the engine as `clipboard`)
// runs from its first picture and ends with it (end).
'use strict';

(function (units) {
  const POLL_MS = 1000;

  // A paste shortcut: Ctrl+V, or Cmd+V on a Mac.
  function isPaste(ev) {
    const v = ev.code === 'KeyV' || (typeof ev.key === 'string' && ev.key.toLowerCase() === 'v');
    return v && (ev.ctrlKey || ev.metaKey) && !ev.altKey;
  }

  units.clipboard = function (engine) {
    const { text, live } = engine;
    let kbd = null;

    // What the unit knows of both clipboards since the engine's last start.
    function blank() {
      return {
        lastRemote: null, // the last text that came from the remote computer
        lastLocal: null, // the technician's text last seen (or written here), offered or not
        // Whether the technician's text of the moment the session went live has been read:
        // that text (perhaps another customer's password) is never offered on its own.
        baseline: false,
        pending: null, // remote text whose write the browser refused (no focus)
        remoteHolds: null, // the text the remote clipboard is known to hold: last sent or received
      };
    }
    let known = blank();
    // Key events held back while a paste shortcut's text goes out first, and whether they are
    // being handed on to the keyboard sink (then they pass).
    let held = null;
    let replaying = false;

    // A session's part, kept by the engine as its `clipboard`.
    function fresh() {
      return { poll: null };
    }

    // The clipboard is kept in step while the session shows the remote screen and the remote
    // computer takes clipboard text; `run` is still the one of the current start.
    function syncing(run = known) {
      const s = live('clipboard');
      return run === known && s !== null && s.firstFrame === true;
    }

    async function readClipboard() {
      try {
        const t = await engine.readClipboard();
        return typeof t === 'string' ? t : null;
      } catch {
        return null; // no permission, or no text on the clipboard
      }
    }

    // Writes the remote text that an earlier write could not; true once it is on the clipboard.
    async function writePending(run) {
      const t = run.pending;
      try {
        await engine.writeClipboard(t);
      } catch {
        return false;
      }
      if (run.pending === t) {
        run.pending = null;
        run.lastLocal = t;
      }
      return true;
    }

    // Offers the technician's clipboard text once per change, while the window has the focus;
    // text that came from the remote computer is not sent back, and the text of the moment
    // the session went live stays here unless pasted.
    async function offerLocal() {
      const run = known;
      if (!syncing(run) || !engine.hasFocus()) return;
      if (run.pending !== null && !(await writePending(run))) return;
      const clip = await readClipboard();
      if (clip === null || !syncing(run) || run.pending !== null) return;
      if (!run.baseline) {
        run.baseline = true;
        run.lastLocal = clip;
        return;
      }
      if (!clip || clip === run.lastLocal || clip === run.lastRemote) return;
      run.lastLocal = clip;
      if (engine.setClipboard(clip) === true) run.remoteHolds = clip;
    }

    // The remote computer's text: counted as in step only once written, and until then the
    // poll leaves the technician's clipboard alone.
    function received(value) {
      const t = text(value);
      known.lastRemote = t;
      known.remoteHolds = t;
      known.pending = t;
      writePending(known).catch(() => {});
    }

    // The session shows its first picture: the technician's text of this moment is read at
    // once (as the one not to offer), then every POLL_MS while the session lasts.
    function shown(s) {
      const tick = () => {
        s.clipboard.poll = engine.after(POLL_MS, tick);
        offerLocal();
      };
      s.clipboard.poll = engine.after(POLL_MS, tick);
      offerLocal();
    }

    function end(s) {
      engine.cancel(s.clipboard.poll);
      s.clipboard.poll = null;
    }

    // A new start of the engine: nothing known of an earlier one counts.
    function begin() {
      known = blank();
    }

    // ---- The paste shortcut ----

    // The clipboard's current text goes first, so that a deliberate paste of older text still
    // works; the text the remote clipboard holds already is not sent again.
    async function sendForPaste(run) {
      if (run.pending !== null) await writePending(run);
      const clip = await readClipboard();
      if (!clip || clip === run.remoteHolds || !syncing(run)) return;
      run.baseline = true;
      run.lastLocal = clip;
      if (engine.setClipboard(clip) === true) run.remoteHolds = clip;
    }

    // Hands the held keys to the keyboard sink in their order, as the browser would have.
    function replay() {
      const keys = held || [];
      held = null;
      for (const ev of keys) {
        const copy = new KeyboardEvent(ev.type, {
          key: ev.key,
          code: ev.code,
          location: ev.location,
          repeat: ev.repeat,
          ctrlKey: ev.ctrlKey,
          shiftKey: ev.shiftKey,
          altKey: ev.altKey,
          metaKey: ev.metaKey,
          bubbles: true,
          cancelable: true,
        });
        replaying = true;
        try {
          kbd.dispatchEvent(copy);
        } finally {
          replaying = false;
        }
        // A held character key types its character.
        const typed = ev.type === 'keydown' && [...text(ev.key)].length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey;
        if (typed) {
          kbd.value += ev.key;
          kbd.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: ev.key }));
        }
      }
    }

    // A key event of the page, seen before anything else of the page sees it: a paste
    // shortcut in the keyboard sink starts a hold, and while one lasts every key event of the
    // sink waits behind it.
    function veskPasteKey(ev) {
      if (replaying || !kbd || !ev || ev.target !== kbd || ev.isComposing || ev.keyCode === 229) return;
      if (held) {
        held.push(ev);
      } else if (ev.type === 'keydown' && !ev.repeat && isPaste(ev) && syncing()) {
        held = [ev];
        sendForPaste(known).finally(replay);
      } else {
        return;
      }
      ev.preventDefault();
      ev.stopImmediatePropagation();
    }

    // The window has the focus: a remote text that waits for it is written, and the
    // technician's text offered if it changed.
    function veskSyncClipboard() {
      offerLocal();
    }

    function attach(sink) {
      kbd = sink;
    }

    return { fresh, end, begin, shown, received, attach, entryPoints: { veskSyncClipboard, veskPasteKey } };
  };
})(window.VeskUnits || (window.VeskUnits = {}));
