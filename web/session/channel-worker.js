// The session channel's AES-GCM decryption of large received messages, off the page's main
// thread. The page sends the channel's inbound key once (with the kinds of message it wants
// as a Blob, and their types), then decryptions of buffers it hands over: a lent buffer goes
// back with the result (or the platform's error) so the page can use it again; a buffer the
// page gave away stays here. Nonce and additional data come with each operation; all this
// knows of the message format is that its first plaintext byte is the kind. A JPEG Blob goes
// with the pixel size its header announces (null when unreadable), so that the page can
// refuse an image before the browser decodes it. Messages of other kinds (video frames,
// downloaded pieces) go back as bytes, which the page hands to their decoder or file.
'use strict';

try {
  importScripts('jpeg.js');
} catch {
  // Without the reader the page reads the header itself.
}
const jpegSize = typeof VeskJpeg === 'object' ? VeskJpeg.size : null;

let key = null;
let blobTypes = new Map();

self.onmessage = async (ev) => {
  const m = ev.data;
  if (m.key) {
    key = m.key;
    blobTypes = m.blobTypes || new Map(); // kind -> MIME type
    self.postMessage({ ready: true });
    return;
  }
  const input = new Uint8Array(m.buffer, m.offset, m.length);
  const back = m.lent ? { buffer: m.buffer } : {};
  const transfer = m.lent ? [m.buffer] : [];
  try {
    const result = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: m.iv, additionalData: m.additionalData }, key, input);
    const kind = result.byteLength ? new Uint8Array(result, 0, 1)[0] : -1;
    const type = blobTypes.get(kind);
    if (type !== undefined) {
      // The page only hands the Blob on: it never reads these bytes itself.
      const bytes = new Uint8Array(result, 1);
      const blob = new Blob([bytes], { type });
      const size = type === 'image/jpeg' && jpegSize ? { size: jpegSize(bytes) } : {};
      self.postMessage({ id: m.id, kind, blob, ...size, ...back }, transfer);
    } else {
      self.postMessage({ id: m.id, result, ...back }, [result, ...transfer]);
    }
  } catch (err) {
    self.postMessage({ id: m.id, error: { name: err.name, message: err.message }, ...back }, transfer);
  }
};
