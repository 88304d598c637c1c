/*
 * Holds the pure decisions that both webview backends share: where a page's new-window request
 * goes, how the shell recovers from a failed webview process, and the HTML of the page shown when
 * reloading has not helped. Each function reads only its arguments and its header's constants.
 * Callers drive these functions from their own event handlers and keep any counters themselves,
 * such as the count of reloads without a load.
 */
#include "webview/view_policies.h"

#include "webview/hosted_pages.h"
#include "webview/window_shell.h"

namespace molavestra::webview {

NewWindowAction new_window_action(std::string_view uri, std::string_view application_origin, bool user_initiated) {
  // The application's own pages stay in the asking window. An empty origin skips this test, so
  // with no origin nothing is ever loaded here.
  if (!application_origin.empty() && is_page_of_origin(uri, application_origin)) return NewWindowAction::load_here;
  // Embedded pages carry the bridge: never opened by another page's request.
  if (is_embedded_page_uri(uri) || is_page_of_origin(uri, kHostedPageOrigin)) return NewWindowAction::refuse;
  // Both conditions must hold. For example, an accepted https address opened by script without a
  // click falls through to refuse.
  if (open_address_allowed(uri) && user_initiated) return NewWindowAction::open_outside;
  return NewWindowAction::refuse;
}

ViewRecovery view_recovery(ViewProcessFailure failure, int reloads_without_a_load) {
  switch (failure) {
    case ViewProcessFailure::browser_exited: return ViewRecovery::recreate_view;
    case ViewProcessFailure::page_exited:
    case ViewProcessFailure::page_unresponsive:
      // With kReloadsBeforeFailurePage at 2, counts 0 and 1 give a reload. A page that crashes on
      // every load is therefore reloaded twice, and the third failure, at count 2, shows the
      // failure page.
      return reloads_without_a_load < kReloadsBeforeFailurePage ? ViewRecovery::reload
                                                                : ViewRecovery::show_failure_page;
    case ViewProcessFailure::frame_exited:
    case ViewProcessFailure::helper_exited: return ViewRecovery::none;
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return ViewRecovery::none;
}

namespace {

// Escapes the five characters that matter in HTML text and in double- or single-quoted attributes,
// so an address cannot close the href attribute it is placed in.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string failure_page_html(std::string_view address, std::string_view fallback) {
  // Only an http or https address may become the link. Any other scheme, such as data: or about:,
  // makes the link go to the caller's fallback instead.
  const bool web = address.starts_with("http://") || address.starts_with("https://");
  const std::string target = html_escaped(web ? address : fallback);
  return "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>MolavestraViza</title></head>"
         "<body style=\"font-family: sans-serif; margin: 3em\">"
         "<h1>La page ne repond plus</h1>"
         "<p>L'affichage de MolavestraViza s'est arrete de facon inattendue. Les donnees deja enregistrees ne sont "
         "pas touchees.</p>"
         "<p><a href=\"" +
         target +
         "\">Recharger</a></p>"
         "<p>Si le probleme revient, quittez MolavestraViza depuis son icone (Quitter) puis relancez-le.</p>"
         "</body></html>";
}

}  // namespace molavestra::webview
