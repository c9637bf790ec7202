'use strict';
// The host object through which the session engine posts its events: each one is handed,
// synchronously and in order, to the window's onVeskEvent when the window has defined it.
(function () {
  const vesk = {
    postMessage(m) {
      if (typeof window.onVeskEvent === 'function') window.onVeskEvent(m);
    },
  };
  if (!window.webkit || typeof window.webkit !== 'object') window.webkit = {};
  if (!window.webkit.messageHandlers || typeof window.webkit.messageHandlers !== 'object') {
    window.webkit.messageHandlers = {};
  }
  window.webkit.messageHandlers.vesk = vesk;
})();
