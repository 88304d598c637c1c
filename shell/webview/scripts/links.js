// Hands links that should open outside the window to the system's default
// program: a click on a link with target "_blank" whose address starts with
// "http://", "https://", "mailto:" or "tel:" goes to window.molavestra.open and
// the click's own navigation is cancelled. Whether the address is then opened is
// decided by open()'s rule; a refused address simply opens nothing.
// Injected after bridge.js.
(function () {
  "use strict";

  var PREFIXES = ["http://", "https://", "mailto:", "tel:"];

  function linkOf(node) {
    var element = node && node.nodeType === 1 ? node : node && node.parentElement;
    return element && typeof element.closest === "function" ? element.closest("a[href]") : null;
  }

  document.addEventListener("click", function (event) {
    var bridge = window.molavestra;
    if (!bridge || typeof bridge.open !== "function") return;
    var link = linkOf(event.target);
    if (!link || String(link.target).toLowerCase() !== "_blank") return;
    var href = link.href;  // resolved address, as the browser would navigate to it
    if (typeof href !== "string") return;  // SVG links carry an animated value, not an address
    var intercepted = PREFIXES.some(function (prefix) { return href.indexOf(prefix) === 0; });
    if (!intercepted) return;
    event.preventDefault();
    bridge.open(href).catch(function (e) {
      console.warn("[molavestra] lien non ouvert : " + e);
    });
  }, true);
})();
