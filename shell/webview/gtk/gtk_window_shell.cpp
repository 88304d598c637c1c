#include "webview/gtk/gtk_window_shell.h"

#include "webview/bridge_protocol.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace molavestra::webview {

namespace {

// Runs a std::function on the default main context (the UI thread).
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// On the UI thread the work runs at once; from any other thread it is queued to the
// default main context. (g_main_context_invoke would run it on the calling thread
// whenever the loop is not running, e.g. before it starts or after it ended.)
void post_main(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The application object of a primary launch (see claim_launch); kept for the
// program's lifetime, as its name on the session bus is.
GtkApplication* claimed_application = nullptr;

bool has_sni_watcher() {
  // Only an existing session bus: asking GLib for one when none is set would
  // autolaunch a bus daemon that outlives the program.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  bool user_bus = false;
  if (!address || !*address) {
    if (!runtime_dir) return false;
    char* socket = g_build_filename(runtime_dir, "bus", nullptr);
    user_bus = g_file_test(socket, G_FILE_TEST_EXISTS);
    g_free(socket);
    if (!user_bus) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  bool owned = false;
  if (answer) {
    gboolean value = FALSE;
    g_variant_get(answer, "(b)", &value);
    owned = value;
    g_variant_unref(answer);
  }
  g_clear_error(&error);
  // The connection is GLib's shared session bus, which the tray library asks for
  // right after this. Dropping our reference here can leave it being disposed on
  // GDBus's worker thread at the very moment the library is handed it (the icon
  // then never registers), so the program keeps it for its lifetime.
  static GDBusConnection* const kept_session_bus = bus;
  (void)kept_session_bus;
  return owned;
}

GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

struct Window {
  GtkWindowShell::Impl* impl = nullptr;
  std::string label;
  bool download_handler = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // URI of the document the view has committed to; messages count as coming from it.
  std::string committed_uri;
  // Whether the native message handler is registered. It follows the committed page:
  // any other page than an embedded one finds no handler at all, so whatever it posts
  // fails inside its own web process and never reaches the UI thread. (WebKit turns
  // every message into work on the UI thread, answered or not: a page posting in a loop
  // would otherwise keep that thread busy and the tray menu unopenable.) An embedded
  // page may run its first scripts before the handler is back; bridge.js waits for it.
  bool bridge_on = false;
  // Scripts asked for before the first page finished loading: run then, in that page,
  // rather than in the empty document a new view starts with (where a navigation
  // would silently cancel the first page).
  bool first_load_done = false;
  std::vector<std::string> pending_scripts;
};

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

struct GtkWindowShell::Impl {
  GtkShellOptions options;
  ShellHandlers handlers;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::vector<std::pair<std::string, GtkWidget*>> entries;  // id, menu item
  std::vector<GtkWidget*> menus;
  GtkStatusIcon* status_icon = nullptr;
  AppIndicator* indicator = nullptr;
  int exit_code = 0;
  std::atomic<bool> exiting = false;
  std::mutex events_mutex;
  std::ofstream events;
  guint dump_source = 0;

  void event(const std::string& line) {
    if (!events.is_open()) return;
    std::lock_guard lock(events_mutex);
    events << line << '\n';
    events.flush();
  }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find_view(WebKitWebView* view) {
    for (auto& [label, window] : windows) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }

  // ---- embedded pages -------------------------------------------------------------

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<Page> page;
    if (is_embedded_page_uri(uri) && self->options.pages) page = self->options.pages(path);
    if (!page) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Page introuvable : %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->bytes.size()));
    std::string type = page->mime_type;
    bool textual = type.starts_with("text/") || type.find("javascript") != std::string::npos ||
                   type.find("json") != std::string::npos || type.find("svg") != std::string::npos;
    if (textual && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- bridge -------------------------------------------------------------------

  static void send_reply(const std::shared_ptr<PendingReply>& pending, const BridgeAnswer& answer) {
    std::string json = bridge_answer_json(answer);
    JSCValue* value = jsc_value_new_from_json(pending->context, json.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  }

  // Answers at once with a fixed rejection: no copy of the message, nothing kept.
  static void refuse(JSCValue* value, WebKitScriptMessageReply* reply, const char* answer_json) {
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), answer_json);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<Window*>(data);
    Impl* self = window->impl;

    // The message carries no sender frame: trust it only while the view shows (and
    // has committed to) an embedded page. Subframes from other origins are refused
    // by on_decide_policy.
    const char* current = webkit_web_view_get_uri(window->view);
    if (!current || !is_embedded_page_uri(current) || !is_embedded_page_uri(window->committed_uri)) {
      static const std::string kNotEmbeddedJson = bridge_answer_json(std::unexpected(std::string(kNotEmbeddedText)));
      refuse(value, reply, kNotEmbeddedJson.c_str());
      return TRUE;
    }

    auto* pending_raw = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // The reply may be answered, or dropped, from any thread; WebKit objects are
    // released on the UI thread.
    std::shared_ptr<PendingReply> pending(pending_raw, [](PendingReply* p) {
      post_main([p] {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });
    });

    char* json = jsc_value_to_json(value, 0);
    BridgeMessage message = parse_bridge_message(json ? json : "");
    g_free(json);

    if (auto* invoke = std::get_if<InvokeMessage>(&message)) {
      self->event("bridge " + window->label + " " + one_line(invoke->name));
      bool taken = self->handlers.command &&
                   self->handlers.command(invoke->name, [pending](BridgeAnswer answer) {
                     post_main([pending, answer = std::move(answer)] { send_reply(pending, answer); });
                   });
      if (!taken) send_reply(pending, std::unexpected(unknown_command_text(invoke->name)));
    } else if (auto* open = std::get_if<OpenMessage>(&message)) {
      if (!open_address_allowed(open->url)) {
        send_reply(pending, std::unexpected(std::string(kOpenRefusedText)));
      } else {
        if (self->handlers.open_address) self->handlers.open_address(open->url);
        send_reply(pending, std::string("null"));
      }
    } else {
      send_reply(pending, std::unexpected(std::string(kBadMessageText)));
    }
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    // A frame inside an embedded page may only hold another embedded page.
    if (!is_embedded_page_uri(window->committed_uri)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response_decision);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && is_embedded_page_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static bool set_bridge(Window* window, bool on) {
    if (on == window->bridge_on) return true;
    const std::string name(kBridgeHandlerName);
    if (on) {
      if (!webkit_user_content_manager_register_script_message_handler_with_reply(window->content, name.c_str(),
                                                                                  nullptr)) {
        return false;
      }
    } else {
      webkit_user_content_manager_unregister_script_message_handler(window->content, name.c_str());
    }
    window->bridge_on = on;
    return true;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (load_event == WEBKIT_LOAD_COMMITTED) {
      window->committed_uri = uri ? uri : "";
      set_bridge(window, is_embedded_page_uri(window->committed_uri));
      window->impl->event("page-committed " + window->label + " " + window->committed_uri);
    }
    if (load_event == WEBKIT_LOAD_FINISHED) {
      window->impl->event("page-loaded " + window->label + " " + (uri ? uri : ""));
      if (!window->first_load_done) {
        window->first_load_done = true;
        for (const std::string& script : std::exchange(window->pending_scripts, {})) evaluate(window, script);
      }
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->event("page-failed " + window->label + " " + (uri ? uri : "") + " " + one_line(error ? error->message : ""));
    return FALSE;
  }

  static void evaluate(Window* window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const char* title = webkit_web_view_get_title(view);
    window->impl->event("title " + window->label + " " + one_line(title ? title : ""));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    WindowEvent event{.kind = WindowEventKind::close_requested};
    std::string label = window->label;  // the handler may not outlive it, but be safe
    if (window->impl->handlers.window_event) window->impl->handlers.window_event(label, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_show(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->event("window-shown " + window->label);
  }
  static void on_hide(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->impl->event("window-hidden " + window->label);
  }

  // ---- downloads ------------------------------------------------------------------

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::requested;
    if (WebKitURIRequest* request = webkit_download_get_request(download)) {
      event.url = webkit_uri_request_get_uri(request);
    }
    if (suggested) event.path = std::filesystem::path(suggested);
    if (!self->handlers.download || !self->handlers.download(event) || !event.path) return FALSE;
    char* uri = g_filename_to_uri(event.path->c_str(), nullptr, nullptr);
    if (!uri) return FALSE;
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), "molavestra-failed", GINT_TO_POINTER(1));
  }

  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::finished;
    if (WebKitURIRequest* request = webkit_download_get_request(download)) {
      event.url = webkit_uri_request_get_uri(request);
    }
    event.success = g_object_get_data(G_OBJECT(download), "molavestra-failed") == nullptr;
    if (const char* destination = webkit_download_get_destination(download)) {
      if (char* file = g_filename_from_uri(destination, nullptr, nullptr)) {
        event.path = std::filesystem::path(file);
        g_free(file);
      }
    }
    self->event(std::string(event.success ? "download-finished " : "download-failed ") +
                (event.path ? event.path->string() : ""));
    if (self->handlers.download) (void)self->handlers.download(event);
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* window = self->find_view(webkit_download_get_web_view(download));
    // Only windows with the download handler; others keep WebKit's own behaviour.
    if (!window || !window->download_handler) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), self);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), self);
  }

  // ---- tray -----------------------------------------------------------------------

  static void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(data), "molavestra-shell"));
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "molavestra-id"));
    if (self && id && self->handlers.tray_menu) self->handlers.tray_menu(id);
  }

  static TrayEvent tray_event_of(const GdkEventButton* button) {
    TrayEvent event;
    event.kind = button->type == GDK_2BUTTON_PRESS || button->type == GDK_3BUTTON_PRESS ? TrayEventKind::double_click
                                                                                          : TrayEventKind::click;
    event.button = button->button == 1 ? MouseButton::left
                   : button->button == 3 ? MouseButton::right
                                         : MouseButton::middle;
    event.state = button->type == GDK_BUTTON_RELEASE ? ButtonState::released : ButtonState::pressed;
    return event;
  }

  static gboolean on_status_button(GtkStatusIcon*, GdkEventButton* button, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TrayEvent event = tray_event_of(button);
    if (self->handlers.tray_event) self->handlers.tray_event(event);
    return FALSE;
  }

  static void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* menu = GTK_MENU(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static void on_status_embedded(GObject* icon, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
    G_GNUC_END_IGNORE_DEPRECATIONS
    self->event(embedded ? "tray-embedded" : "tray-unembedded");
  }

  static void on_second_launch(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->event("second-launch");
    if (self->handlers.second_launch) self->handlers.second_launch();
  }

  // Test hook: a file "<events>.dump" asks for each window's text; it is removed once
  // read. (Not a signal: JavaScriptCore's collector suspends threads with SIGUSR1, and a
  // handler of ours on it hangs the UI thread at the next collection.)
  static gboolean on_dump_request(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string request = self->options.test_events.string() + ".dump";
    if (std::remove(request.c_str()) != 0) return G_SOURCE_CONTINUE;
    for (auto& [label, window] : self->windows) {
      webkit_web_view_evaluate_javascript(
          window->view, "document.body ? document.body.innerText : ''", -1, nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* result, gpointer user) {
            auto* win = static_cast<Window*>(user);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            char* text = jsc_value_to_string(value);
            win->impl->event("text " + win->label + " " + one_line(text ? text : ""));
            g_free(text);
            g_object_unref(value);
          },
          window.get());
    }
    return G_SOURCE_CONTINUE;
  }
};

Launch claim_launch(const std::string& application_id) {
  // GtkApplication's start-up needs the display; without one the shell reports it.
  if (!gtk_init_check(nullptr, nullptr)) return Launch::primary;
  // With no session bus configured GLib autolaunches one for this display (GTK does
  // the same anyway when the first web view is made), so that later launches on this
  // display find it too. With no bus at all GtkApplication runs on its own.
  GtkApplication* application = gtk_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    // The bus refused the name, or the running launch did not answer: run rather than
    // not start at all.
    g_clear_error(&error);
    g_object_unref(application);
    return Launch::primary;
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    g_application_activate(G_APPLICATION(application));
    // The request is sent asynchronously: make sure it has left before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(application);
    return Launch::forwarded;
  }
  claimed_application = application;
  return Launch::primary;
}

GtkWindowShell::GtkWindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkWindowShell::~GtkWindowShell() {
  if (claimed_application) g_signal_handlers_disconnect_by_data(claimed_application, impl_.get());
  if (impl_->dump_source) g_source_remove(impl_->dump_source);
  for (auto& [label, window] : impl_->windows) {
    if (window->window) gtk_widget_destroy(window->window);
    if (window->content) g_object_unref(window->content);
  }
  if (impl_->status_icon) g_object_unref(impl_->status_icon);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->context) g_object_unref(impl_->context);
}

std::expected<std::unique_ptr<GtkWindowShell>, std::string> GtkWindowShell::create(GtkShellOptions options,
                                                                                   ShellHandlers handlers) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("affichage graphique indisponible"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  if (!impl->options.test_events.empty()) impl->events.open(impl->options.test_events, std::ios::app);

  std::string data_dir = impl->options.data_dir.string();
  std::string cache_dir = impl->options.cache_dir.string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  // Cookies (the practice application's "rester connecte") survive a restart.
  std::string cookies = (impl->options.data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(impl->context, std::string(kPageScheme).c_str(), &Impl::serve_page,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  g_signal_connect(impl->context, "download-started", G_CALLBACK(&Impl::on_download_started), impl.get());

  impl->settings = webkit_settings_new();
  // No GPU here: software rendering only, which also saves memory.
  webkit_settings_set_hardware_acceleration_policy(impl->settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(impl->settings, FALSE);

  if (impl->events.is_open()) impl->dump_source = g_timeout_add(100, &Impl::on_dump_request, impl.get());
  if (claimed_application) {
    g_signal_connect(claimed_application, "activate", G_CALLBACK(&Impl::on_second_launch), impl.get());
  }
  return std::unique_ptr<GtkWindowShell>(new GtkWindowShell(std::move(impl)));
}

int GtkWindowShell::run(std::function<std::expected<void, std::string>()> setup) {
  bool failed = false;
  // Queued, not run at once: the setup belongs to the running loop.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>([&] {
    if (auto done = setup(); !done) {
      std::fprintf(stderr, "erreur au lancement de MolavestraViza : %s\n", done.error().c_str());
      failed = true;
      gtk_main_quit();
      return;
    }
    impl_->event("setup-done");
  }), delete_posted);
  gtk_main();
  impl_->exiting = true;
  if (failed) return 1;
  impl_->event("exit " + std::to_string(impl_->exit_code));
  return impl_->exit_code;
}

std::expected<void, std::string> GtkWindowShell::create_window(const WindowSettings& settings) {
  if (impl_->find(settings.label)) return std::unexpected("Une fenetre porte deja le nom " + settings.label);
  auto window = std::make_unique<Window>();
  window->impl = impl_.get();
  window->label = settings.label;
  window->download_handler = settings.download_handler;

  window->content = webkit_user_content_manager_new();
  const std::string embedded_pages = std::string(kPageScheme) + "://*/*";
  const char* allow[] = {embedded_pages.c_str(), nullptr};
  for (const std::string& source : impl_->options.page_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
  }
  // The first page is an embedded one.
  if (!Impl::set_bridge(window.get(), true)) return std::unexpected(std::string("Pont de commandes indisponible"));
  const std::string message_signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(window->content, message_signal.c_str(), G_CALLBACK(&Impl::on_message), window.get());

  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                              "user-content-manager", window->content, "settings",
                                              impl_->settings, nullptr));
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), window.get());
  g_signal_connect(window->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), window.get());
  g_signal_connect(window->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), window.get());
  if (impl_->events.is_open()) g_signal_connect(window->view, "notify::title", G_CALLBACK(&Impl::on_title), window.get());

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_win = GTK_WINDOW(window->window);
  gtk_window_set_title(gtk_win, settings.title.c_str());
  gtk_window_set_default_size(gtk_win, settings.width, settings.height);
  gtk_window_set_resizable(gtk_win, settings.resizable);
  if (settings.centered) gtk_window_set_position(gtk_win, GTK_WIN_POS_CENTER);
  if (impl_->options.window_icon) {
    if (GdkPixbuf* icon = pixbuf_from_icon(*impl_->options.window_icon)) {
      gtk_window_set_icon(gtk_win, icon);
      g_object_unref(icon);
    }
  }
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  g_signal_connect(window->window, "delete-event", G_CALLBACK(&Impl::on_delete), window.get());
  g_signal_connect(window->window, "show", G_CALLBACK(&Impl::on_show), window.get());
  g_signal_connect(window->window, "hide", G_CALLBACK(&Impl::on_hide), window.get());

  std::string uri = std::string(kPageOrigin) + settings.page;
  webkit_web_view_load_uri(window->view, uri.c_str());
  gtk_widget_show_all(window->window);
  if (settings.maximized) gtk_window_maximize(gtk_win);
  gtk_window_present(gtk_win);

  impl_->windows.emplace(settings.label, std::move(window));
  return {};
}

bool GtkWindowShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool GtkWindowShell::show_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_widget_show(window->window);
  return true;
}

bool GtkWindowShell::hide_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_widget_hide(window->window);
  return true;
}

bool GtkWindowShell::unminimize_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_window_deiconify(GTK_WINDOW(window->window));
  return true;
}

bool GtkWindowShell::focus_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  gtk_window_present(GTK_WINDOW(window->window));
  gtk_widget_grab_focus(GTK_WIDGET(window->view));
  return true;
}

bool GtkWindowShell::run_script(std::string_view label, std::string script) {
  if (impl_->exiting) return false;
  // Callers are on worker threads: look the window up on the UI thread.
  post_to_ui([impl = impl_.get(), label = std::string(label), script = std::move(script)]() mutable {
    Window* window = impl->find(label);
    if (!window) return;
    if (!window->first_load_done) {
      window->pending_scripts.push_back(std::move(script));
      return;
    }
    Impl::evaluate(window, script);
  });
  return true;
}

std::expected<MenuEntryHandle, std::string> GtkWindowShell::create_menu_entry(const MenuEntry& entry) {
  GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
  if (!item) return std::unexpected("Entree de menu impossible : " + entry.label);
  g_object_ref_sink(item);
  if (!entry.separator) {
    g_object_set_data(G_OBJECT(item), "molavestra-shell", impl_.get());
    g_object_set_data_full(G_OBJECT(item), "molavestra-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_menu_item), item);
  }
  impl_->entries.emplace_back(entry.id, item);
  return MenuEntryHandle{impl_->entries.size() - 1};
}

std::expected<MenuHandle, std::string> GtkWindowShell::create_menu(std::span<const MenuEntryHandle> entries) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (MenuEntryHandle handle : entries) {
    if (handle.index >= impl_->entries.size()) return std::unexpected(std::string("Entree de menu inconnue"));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), impl_->entries[handle.index].second);
  }
  gtk_widget_show_all(menu);
  if (impl_->events.is_open()) {
    g_signal_connect(menu, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<Impl*>(data)->event("menu-shown");
                     }),
                     impl_.get());
  }
  impl_->menus.push_back(menu);
  return MenuHandle{impl_->menus.size() - 1};
}

std::expected<void, std::string> GtkWindowShell::create_tray(const TraySettings& settings) {
  if (settings.menu.index >= impl_->menus.size()) return std::unexpected(std::string("Menu inconnu"));
  GtkWidget* menu = impl_->menus[settings.menu.index];
  GdkPixbuf* pixbuf = pixbuf_from_icon(settings.icon);
  if (!pixbuf) return std::unexpected(std::string("Icone de l'application introuvable"));

  if (has_sni_watcher()) {
    // StatusNotifierItem hosts take the icon by file: keep a copy in the data folder.
    std::filesystem::path icon_dir = impl_->options.data_dir / "icons";
    std::error_code ignored;
    std::filesystem::create_directories(icon_dir, ignored);
    std::string icon_path = (icon_dir / (settings.id + ".png")).string();
    gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", nullptr, nullptr);
    impl_->indicator = app_indicator_new_with_path(settings.id.c_str(), settings.id.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    app_indicator_set_title(impl_->indicator, settings.tooltip.c_str());
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    // Hosts open the menu on a click; the middle button shows the main window.
    if (!impl_->entries.empty()) app_indicator_set_secondary_activate_target(impl_->indicator, impl_->entries[0].second);
    impl_->event("tray-indicator");
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    impl_->status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_name(impl_->status_icon, settings.id.c_str());
    gtk_status_icon_set_title(impl_->status_icon, settings.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(impl_->status_icon, settings.tooltip.c_str());
    gtk_status_icon_set_visible(impl_->status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(impl_->status_icon, "button-press-event", G_CALLBACK(&Impl::on_status_button), impl_.get());
    g_signal_connect(impl_->status_icon, "button-release-event", G_CALLBACK(&Impl::on_status_button), impl_.get());
    g_signal_connect(impl_->status_icon, "popup-menu", G_CALLBACK(&Impl::on_status_popup), menu);
    if (settings.menu_on_left_click) {
      g_signal_connect(impl_->status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer data) {
                         Impl::on_status_popup(icon, 1, gtk_get_current_event_time(), data);
                       }),
                       menu);
    }
    g_signal_connect(impl_->status_icon, "notify::embedded", G_CALLBACK(&Impl::on_status_embedded), impl_.get());
  }
  g_object_unref(pixbuf);
  return {};
}

bool GtkWindowShell::post_to_ui(std::function<void()> work) {
  if (impl_->exiting) return false;
  post_main(std::move(work));
  return true;
}

bool GtkWindowShell::request_exit(int code) {
  if (impl_->exiting) return false;
  post_main([impl = impl_.get(), code] {
    impl->exit_code = code;
    gtk_main_quit();
  });
  return true;
}

}  // namespace molavestra::webview
