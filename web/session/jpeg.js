// The pixel size a JPEG image announces in its frame header, read without decoding it: the
// session engine refuses a remote screen image before the browser spends time and memory on
// it. Loaded by the session page and by the channel worker, where screen images are decrypted.
//
// VeskJpeg.size(bytes) walks the marker segments from the start of image up to the first
// start-of-frame marker and yields { width, height }, or null when the bytes do not lead to a
// frame header with both sizes: not a JPEG, a segment cut short, the scan (or the end of the
// image) before any frame header, a height left to a later DNL segment, or a frame header
// further in than HEADER_SCAN bytes. Only segment lengths are followed, so the walk costs one
// step per segment, however large the image.
'use strict';

(function () {
  // A frame header further in than this is not looked for: a screen image has a few small
  // segments before it; a camera's metadata and colour profile together stay well below.
  const HEADER_SCAN = 1024 * 1024;

  // Start-of-frame markers: C0 to CF, except C4 (Huffman tables), C8 (reserved for
  // extensions) and CC (arithmetic coding conditioning).
  const isFrameHeader = (m) => m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;

  function size(input) {
    const b = input instanceof Uint8Array ? input : new Uint8Array(input);
    const end = Math.min(b.length, HEADER_SCAN);
    if (end < 2 || b[0] !== 0xff || b[1] !== 0xd8) return null;
    let i = 2;
    while (i < end) {
      if (b[i] !== 0xff) return null; // a segment must follow where the last one ended
      // Any number of fill bytes (0xFF) may precede a marker.
      while (i < end && b[i] === 0xff) i++;
      if (i >= end) return null;
      const marker = b[i++];
      // Markers without a segment: TEM and the restart markers.
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
      // A stuffed zero, a second start of image, the end of image or the start of the scan:
      // there is no frame header before the image data.
      if (marker === 0x00 || marker === 0xd8 || marker === 0xd9 || marker === 0xda) return null;
      if (i + 2 > end) return null;
      const length = (b[i] << 8) | b[i + 1];
      if (length < 2) return null;
      if (isFrameHeader(marker)) {
        // Length, precision, height, width, component count.
        if (length < 8 || i + 7 > end) return null;
        const height = (b[i + 3] << 8) | b[i + 4];
        const width = (b[i + 5] << 8) | b[i + 6];
        return width > 0 && height > 0 ? { width, height } : null;
      }
      i += length;
    }
    return null;
  }

  globalThis.VeskJpeg = Object.freeze({ size, HEADER_SCAN });
})();
