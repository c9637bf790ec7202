// The session channel's AES-GCM for large messages, off the page's main thread. The page
// sends the channel's two keys once, then operations on buffers it lends: each buffer goes
// back with the result (or the platform's error) so the page can use it again. Nonce and
// additional data come with each operation; nothing here knows the message format.
'use strict';

let keys = null;

self.onmessage = async (ev) => {
  const m = ev.data;
  if (m.keys) {
    keys = m.keys;
    self.postMessage({ ready: true });
    return;
  }
  const input = new Uint8Array(m.buffer, 0, m.length);
  const params = { name: 'AES-GCM', iv: m.iv, additionalData: m.additionalData };
  try {
    const result =
      m.op === 'encrypt'
        ? await crypto.subtle.encrypt(params, keys.out, input)
        : await crypto.subtle.decrypt(params, keys.in, input);
    self.postMessage({ id: m.id, result, buffer: m.buffer }, [result, m.buffer]);
  } catch (err) {
    self.postMessage({ id: m.id, error: { name: err.name, message: err.message }, buffer: m.buffer }, [m.buffer]);
  }
};
