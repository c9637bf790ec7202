// Runs in a page (page.evaluate, or an init script): counts its window.focus() calls in
// __focusCalls and, while __refuse is set, plays a browser that keeps the window where it is
// (focus() does nothing, document.hasFocus() says false). With `path`, only in a page at that
// path.
export function watchFocus(path) {
  if (path && location.pathname !== path) return;
  window.__focusCalls = 0;
  const focus = window.focus.bind(window);
  window.focus = () => {
    window.__focusCalls++;
    if (!window.__refuse) focus();
  };
  const hasFocus = Document.prototype.hasFocus;
  Document.prototype.hasFocus = function () {
    return window.__refuse ? false : hasFocus.call(this);
  };
}
