// The remote screen as a session window shows it, whichever element carries it: the image
// (#screen) while the screen comes as JPEG images, the video element (#screen-video) once it
// has presented a picture of the screen as video. The element that painted last is the one
// marked `visible`; it shows the screen and takes the pointer.
//
//   const s = await shownScreen(win);   // null before either element has painted
//   s.id                                // 'screen' or 'screen-video'
//   s.video                             // whether the screen is the video element
//   s.width, s.height                   // the picture's own size (naturalWidth or videoWidth)
//   s.rect                              // its rectangle in the page: left, top, right, bottom, width, height
//   await waitScreen(win, { width: 1024, height: 768 })   // until the shown picture is this size
//   await win.click(SHOWN)              // a click on whichever element shows the screen

// A selector of the element that shows the screen now.
export const SHOWN = '#screen.visible, #screen-video.visible';

// Runs in the page: the shown element and its picture's size and rectangle, or null.
function describe() {
  const el = document.querySelector('#screen.visible, #screen-video.visible');
  if (!el) return null;
  const video = el.tagName === 'VIDEO';
  const b = el.getBoundingClientRect();
  return {
    id: el.id,
    video,
    width: video ? el.videoWidth : el.naturalWidth,
    height: video ? el.videoHeight : el.naturalHeight,
    rect: { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height },
  };
}

export const shownScreen = (win) => win.evaluate(describe);

// Waits until the shown picture has the size `want` names (either of `width` and `height`),
// and, when `video` is given, until it is (or is not) the video element. Gives the screen.
export async function waitScreen(win, want = {}, timeout = 30000) {
  const handle = await win.waitForFunction(wanted, want, { timeout });
  return handle.jsonValue();
}

// The page's predicate of waitScreen, made here from describe's source so that the page runs
// one and the same description (Playwright sends a function to the page as its source).
const wanted = new Function(
  'w',
  `const s = (${describe})();
  if (!s || s.width === 0) return null;
  if (w.width !== undefined && s.width !== w.width) return null;
  if (w.height !== undefined && s.height !== w.height) return null;
  if (w.video !== undefined && s.video !== w.video) return null;
  return s;`,
);
