// Pages whose certificate WebKit refused: the program's decision, never the user's.
// An allowed certificate is trusted for that host only, in this program's web context
// only (never the system's store), and the page is loaded again.

#include "webview/gtk/gtk_shell_impl.h"
#include "webview/hosted_pages.h"

namespace molavestra::webview::gtk_backend {

namespace {

CertificateChain chain_of(GTlsCertificate* certificate) {
  CertificateChain chain;
  for (GTlsCertificate* link = certificate; link && chain.size() < 10; link = g_tls_certificate_get_issuer(link)) {
    GByteArray* der = nullptr;
    g_object_get(link, "certificate", &der, nullptr);
    if (!der) break;
    chain.emplace_back(der->data, der->data + der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkWindowShell::Impl& impl = *window->impl;
  const std::string uri = failing_uri ? failing_uri : "";
  const std::string host = host_of_address(uri);
  std::expected<void, std::string> decision = std::unexpected(std::string("Certificat refuse."));
  if (impl.handlers.server_certificate && certificate && !host.empty())
    decision = impl.handlers.server_certificate(host, chain_of(certificate));
  // Allowed once and refused again: something else is wrong with it; no reload loop.
  if (decision && window->allowed_tls_uri == uri) decision = std::unexpected(std::string("Certificat refuse."));
  if (!decision) {
    impl.event("tls-refused " + window->label + " " + uri + " " + one_line(decision.error()));
    const std::string diagnostic = std::string(kPageOrigin) + "diagnostic.html";
    webkit_web_view_load_uri(view, diagnostic.c_str());
    return TRUE;
  }
  impl.event("tls-allowed " + window->label + " " + host);
  window->allowed_tls_uri = uri;
  webkit_web_context_allow_tls_certificate_for_host(impl.context.get(), certificate, host.c_str());
  webkit_web_view_load_uri(view, uri.c_str());
  return TRUE;
}

}  // namespace

void decide_server_certificates(Window& window) {
  g_signal_connect(window.view, "load-failed-with-tls-errors", G_CALLBACK(&on_tls_errors), &window);
}

}  // namespace molavestra::webview::gtk_backend
