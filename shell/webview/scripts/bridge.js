// Script interface of the shell's own pages, injected by the shell into every
// embedded page before the page's scripts run.
//
// Page side:
//   window.molavestra.invoke(name, args) -> Promise
//       resolves with the command's JSON result, decoded (null for "no value");
//       rejects with the failure text, always a string.
//   window.molavestra.open(url) -> Promise
//       asks the shell to open `url` with the system's default program. Only
//       addresses that begin with "mailto:", "tel:", "http://" or "https://",
//       then at least one word character [A-Za-z0-9_], then at least one more
//       character of any kind (newlines included) are accepted; anything else
//       rejects at once and nothing is sent. The native side checks the same rule.
//
// Transport contract (native side, or a test double):
//   one message object per call, either
//       {kind: "invoke", name: <string>, args: <object>}   (args is {} when none)
//       {kind: "open", url: <string>}
//   posted to the first of these that exists:
//       window.webkit.messageHandlers.molavestra.postMessage(message)   (WebKitGTK,
//           script message handler with reply)
//       window.__molavestraTransport.post(message)                       (tests)
//   which returns a Promise of the reply, an object or its JSON text:
//       {ok: true, value: <JSON text>}   value may be omitted for null
//       {ok: false, error: <text>}
//   A rejected transport Promise counts as {ok: false} with the rejection's text.
//   The native handler follows the page shown: the shell may add it a moment after an
//   embedded page's first scripts run, so a call made before any transport exists
//   waits for one (up to HANDLER_WAIT_MS), then fails with "Pont de commandes indisponible".
(function () {
  "use strict";

  if (Object.prototype.hasOwnProperty.call(window, "molavestra")) {
    return;  // injected twice into the same document
  }

  var OPEN_RULE = /^(mailto:|tel:|https?:\/\/)\w[\s\S]+/;
  var HANDLER_WAIT_MS = 5000;
  var HANDLER_POLL_MS = 10;

  function transport() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.molavestra && typeof handlers.molavestra.postMessage === "function") {
      return function (message) { return handlers.molavestra.postMessage(message); };
    }
    var fallback = window.__molavestraTransport;
    if (fallback && typeof fallback.post === "function") {
      return function (message) { return fallback.post(message); };
    }
    return null;
  }

  function errorText(e) {
    if (e === undefined || e === null) return "Erreur inconnue du pont de commandes";
    if (typeof e === "string") return e;
    if (typeof e.message === "string") return e.message;
    return String(e);
  }

  // Resolves with the transport, or null when none came in time.
  function whenTransport() {
    var deadline = Date.now() + HANDLER_WAIT_MS;
    return new Promise(function (resolve) {
      (function poll() {
        var found = transport();
        if (found || Date.now() >= deadline) {
          resolve(found);
          return;
        }
        setTimeout(poll, HANDLER_POLL_MS);
      })();
    });
  }

  function send(message) {
    var post = transport();
    if (post) return sendWith(post, message);
    return whenTransport().then(function (found) { return sendWith(found, message); });
  }

  function sendWith(post, message) {
    if (!post) {
      return Promise.reject("Pont de commandes indisponible");
    }
    var pending;
    try {
      pending = Promise.resolve(post(message));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return pending.then(function (reply) {
      if (typeof reply === "string") {
        try { reply = JSON.parse(reply); } catch (e) { reply = null; }
      }
      if (!reply || typeof reply !== "object") {
        throw "Reponse illisible du pont de commandes";
      }
      if (reply.ok !== true) {
        throw errorText(reply.error);
      }
      if (reply.value === undefined || reply.value === null) return null;
      if (typeof reply.value !== "string") return reply.value;
      try {
        return JSON.parse(reply.value);
      } catch (e) {
        throw "Reponse JSON illisible : " + errorText(e);
      }
    }, function (e) {
      throw errorText(e);
    });
  }

  function invoke(name, args) {
    if (typeof name !== "string" || name === "") {
      return Promise.reject("Nom de commande invalide");
    }
    return send({ kind: "invoke", name: name, args: args === undefined || args === null ? {} : args });
  }

  function open(url) {
    if (typeof url !== "string" || !OPEN_RULE.test(url)) {
      return Promise.reject("Adresse refusee : " + String(url));
    }
    return send({ kind: "open", url: url }).then(function () { return undefined; });
  }

  Object.defineProperty(window, "molavestra", {
    value: Object.freeze({ invoke: invoke, open: open }),
    enumerable: true,
    writable: false,
    configurable: false,
  });
})();
