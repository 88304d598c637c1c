// The bridge's transport in WebView2, injected into embedded pages before bridge.js.
// WebView2 carries messages both ways (window.chrome.webview.postMessage, and "message"
// events for what the shell posts back) but pairs no answer with its request: each
// message goes out as {id, message} and the shell answers {id, answer}, where answer
// is the reply object bridge.js expects ({ok, value} or {ok, error}).
(function () {
  "use strict";

  var webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== "function") return;
  if (Object.prototype.hasOwnProperty.call(window, "__molavestraTransport")) return;

  var waiting = new Map();
  var nextId = 1;

  webview.addEventListener("message", function (event) {
    var data = event.data;
    if (!data || typeof data !== "object" || typeof data.id !== "number") return;
    var settle = waiting.get(data.id);
    if (!settle) return;  // not ours, or already answered
    waiting.delete(data.id);
    settle(data.answer);
  });

  function post(message) {
    var id = nextId++;
    return new Promise(function (resolve) {
      waiting.set(id, resolve);
      try {
        webview.postMessage({ id: id, message: message });
      } catch (e) {
        waiting.delete(id);
        throw e;
      }
    });
  }

  Object.defineProperty(window, "__molavestraTransport", {
    value: Object.freeze({ post: post }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
