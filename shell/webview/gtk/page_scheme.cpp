// The embedded pages, served from the program's own page store under their scheme.

#include "webview/gtk/gtk_shell_impl.h"
#include "webview/hosted_pages.h"

#include <gio/gio.h>

#include <optional>

namespace molavestra::webview::gtk_backend {

namespace {

// Serves the embedded pages: serve_pages registers serve_page on the shared web context for
// kPageScheme and marks that scheme secure. Each request maps its path, with an empty path or "/"
// meaning "/index.html", to a Page from options.pages, but only for URIs that is_embedded_page_uri
// accepts. It answers with the page's bytes and content type, or with a not-found error.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* request_path = webkit_uri_scheme_request_get_path(request);
  std::string path = request_path ? request_path : "";
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Page> page;
  if (is_embedded_page_uri(uri) && self->options.pages) page = self->options.pages(path);
  if (!page) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Page introuvable : %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  GBytesPtr bytes(g_bytes_new(page->bytes.data(), page->bytes.size()));
  // The stream holds its own reference to the bytes, so the local holders can drop theirs when
  // this function returns.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page->bytes.size())));
  const std::string type = page_content_type(page->mime_type);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  self->mark("page-served " + path);
}

}  // namespace

void serve_pages(GtkWindowShell::Impl& impl) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(impl.context.get(), scheme.c_str(), &serve_page, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context.get());
  // Marking the scheme secure lets WebKit treat these pages like HTTPS pages rather than as an
  // insecure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace molavestra::webview::gtk_backend
