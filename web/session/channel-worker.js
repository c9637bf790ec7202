// The session channel's AES-GCM decryption of large received messages, off the page's main
// thread. The page sends the channel's inbound key once, then decryptions of buffers it
// lends: each buffer goes back with the result (or the platform's error) so the page can use
// it again. Nonce and additional data come with each operation; nothing here knows the
// message format.
'use strict';

let key = null;

self.onmessage = async (ev) => {
  const m = ev.data;
  if (m.key) {
    key = m.key;
    self.postMessage({ ready: true });
    return;
  }
  const input = new Uint8Array(m.buffer, 0, m.length);
  try {
    const result = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: m.iv, additionalData: m.additionalData }, key, input);
    self.postMessage({ id: m.id, result, buffer: m.buffer }, [result, m.buffer]);
  } catch (err) {
    self.postMessage({ id: m.id, error: { name: err.name, message: err.message }, buffer: m.buffer }, [m.buffer]);
  }
};
