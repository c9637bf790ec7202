'use strict';
// The hand-off of a session's record from the console to its session window, and the word
// the console sends to the windows of one computer. A session window runs in a browsing
// context group and a process of its own (its page says Cross-Origin-Opener-Policy
// same-origin), so it has no opener to ask: the two pages meet on a BroadcastChannel of
// their origin. Every page of the origin hears that channel, so nothing secret goes on it in
// the clear: the console gives each window a fresh secret in its address (never on the
// channel), the window asks for its record with a request sealed under that secret, and the
// record comes back sealed under it (AES-256-GCM, with the session id and the direction as
// associated data, so neither can be replayed as the other nor for another session).
//
// The words on the channel:
//   window -> console  take {sid, iv, data}      its record, please (sealed)
//   console -> window  record {sid, iv, data}    the record (sealed)
//   console -> all     who                        which session windows are open?
//   window -> all      here {id, sid}             this window of computer `id` is open
//   window -> all      gone {id, sid}             this window is closing
//   console -> window  focus {sid}                come forward
//   window -> console  focused {sid, focused}     whether it got the focus
//   console -> window  again {sid, iv, data}      a new session for this window: its session
//                                                 id and fresh secret (sealed)
//   window -> console  moving {sid}               on its way to that session
//   console -> all     end {id}                   the windows of computer `id` end and close
// Only a window that holds a record says `here` and heeds `focus` and `again`; none of the
// plain words carries anything secret.
const HandOff = (() => {
  const CHANNEL = 'talvora-sessions';
  const SECRET_BYTES = 32;
  const IV_BYTES = 12;
  const utf8 = new TextEncoder();

  function base64url(bytes) {
    let s = '';
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // The secret's bytes, or null when the text is not one of ours.
  function secretBytes(secret) {
    if (typeof secret !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(secret)) return null;
    const bin = atob(secret.replace(/-/g, '+').replace(/_/g, '/') + '=');
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  }

  function newSecret() {
    return base64url(crypto.getRandomValues(new Uint8Array(SECRET_BYTES)));
  }

  async function keyOf(secret) {
    const raw = secretBytes(secret);
    if (!raw) throw new Error('not a hand-off secret');
    return crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt', 'decrypt']);
  }

  // `what` ("take" or "record") and the session id bind the sealed text to its place.
  const aad = (what, sid) => utf8.encode(what + '\n' + sid);

  async function seal(secret, what, sid, value) {
    const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
    const data = await crypto.subtle.encrypt(
      { name: 'AES-GCM', iv, additionalData: aad(what, sid) },
      await keyOf(secret),
      utf8.encode(JSON.stringify(value)),
    );
    return { iv, data: new Uint8Array(data) };
  }

  // The value sealed under `secret` for (what, sid), or null for anything else: another
  // secret, another session, a changed byte, a message that is not ours.
  async function open(secret, what, sid, sealed) {
    try {
      if (!sealed || !(sealed.iv instanceof Uint8Array) || sealed.iv.length !== IV_BYTES) return null;
      if (!(sealed.data instanceof Uint8Array)) return null;
      const plain = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: sealed.iv, additionalData: aad(what, sid) },
        await keyOf(secret),
        sealed.data,
      );
      return JSON.parse(new TextDecoder().decode(plain));
    } catch {
      return null;
    }
  }

  return {
    CHANNEL,
    newSecret,
    seal,
    open,
    isSecret: (s) => secretBytes(s) !== null,
    // A session id as the console draws them, and a computer ID: short, of their own digits.
    isSessionId: (s) => typeof s === 'string' && /^[0-9a-z]{1,32}$/.test(s),
    isComputerId: (s) => typeof s === 'string' && /^[0-9]{1,32}$/.test(s),
  };
})();
