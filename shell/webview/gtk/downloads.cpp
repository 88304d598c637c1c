// Downloads of windows that have the download handler: the handler picks the
// destination and hears how it ended. Other windows keep WebKit's own behaviour.

#include "webview/gtk/gtk_shell_impl.h"

#include <filesystem>

namespace molavestra::webview::gtk_backend {

namespace {

constexpr const char* kFailedKey = "molavestra-failed";

std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::requested;
  event.url = request_uri(download);
  if (suggested) event.path = std::filesystem::path(suggested);
  GCharPtr uri;
  if (self->handlers.download && self->handlers.download(event) && event.path)
    uri.reset(g_filename_to_uri(event.path->c_str(), nullptr, nullptr));
  if (!uri) {
    // Refused: WebKit's own choice would be a folder and a name nobody checked.
    webkit_download_cancel(download);
    return TRUE;
  }
  // The handler made this file for this download: it is ours to replace. Without the
  // permission WebKit fails on an existing destination and removes it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::finished;
  event.url = request_uri(download);
  event.success = g_object_get_data(G_OBJECT(download), kFailedKey) == nullptr;
  if (const char* destination = webkit_download_get_destination(download)) {
    if (GCharPtr file{g_filename_from_uri(destination, nullptr, nullptr)})
      event.path = std::filesystem::path(file.get());
  }
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    if (const char* mime = webkit_uri_response_get_mime_type(response)) event.mime_type = mime;
  }
  self->event(std::string(event.success ? "download-finished " : "download-failed ") +
              (event.path ? event.path->string() : ""));
  if (self->handlers.download) (void)self->handlers.download(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  Window* window = self->find_view(webkit_download_get_web_view(download));
  if (!window || !window->download_handler) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
}

}  // namespace

void handle_downloads(GtkWindowShell::Impl& impl) {
  g_signal_connect(impl.context.get(), "download-started", G_CALLBACK(&on_download_started), &impl);
}

}  // namespace molavestra::webview::gtk_backend
