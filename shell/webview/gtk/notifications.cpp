// Desktop notifications through the freedesktop notification service on the session
// bus (org.freedesktop.Notifications), with one action each at most. Without a
// session bus or a service on it, notifications are dropped.

#include "webview/gtk/gtk_shell_impl.h"

#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace molavestra::webview {

namespace gtk_backend {

namespace {

// Sends notifications over D-Bus through a Notifier that the first notification creates once a
// session bus is found, and that lives in Impl::notifier. The Notifier subscribes to the service's
// signals and asks for its capabilities once, in the background. Notifications queue in `waiting`
// until that answer arrives; from then on each goes straight to Notify. Async replies hold weak
// pointers, so a reply that arrives after the notifier is dropped does nothing. Actions are stored
// under the id that Notify returns and are dropped when the service reports that notification
// closed.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Sent as the action key in Notify; an ActionInvoked signal fires the stored action only when it
// carries this key.
constexpr const char* kActionKey = "ouvrir";

}  // namespace

// on_signal gets a raw pointer to it, while the async calls get weak pointers to it.
struct Notifier {
  GtkWindowShell::Impl* impl = nullptr;
  GDBusConnection* bus = nullptr;  // one reference
  guint subscription = 0;
  // The state goes from unknown to asking when GetCapabilities is sent, then to known when the
  // reply comes, even a failed reply.
  enum class Capabilities { unknown, asking, known } capabilities = Capabilities::unknown;
  bool body_markup = false;
  std::vector<Notification> waiting;  // until the service's capabilities are known
  // Keyed by the id the service returned from Notify; only notifications that carry an action have
  // an entry.
  std::map<guint32, std::function<void()>> actions;

  // Unsubscribing before the bus reference is dropped keeps on_signal from reaching a freed
  // Notifier.
  ~Notifier() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) g_object_unref(bus);
  }
};

namespace {

using WeakNotifier = std::weak_ptr<Notifier>;

// Only an existing session bus: asking GLib for one when none is set would autolaunch
// a bus daemon that outlives the program.
bool session_bus_configured() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  // With no address set, the per-user socket "$XDG_RUNTIME_DIR/bus" still counts as a running bus.
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir) return false;
  GCharPtr socket(g_build_filename(runtime_dir, "bus", nullptr));
  return g_file_test(socket.get(), G_FILE_TEST_EXISTS);
}

// The three characters that the services' small markup reads; others (quotes) stay,
// as not every service knows their entities.
std::string escape_markup(const std::string& text) {
  // For example, "a<b & c" becomes "a&lt;b &amp; c".
  std::string escaped;
  for (char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               gpointer data) {
  auto* notifier = static_cast<Notifier*>(data);
  guint32 id = 0;
  // The signature is checked first so that g_variant_get only reads parameters of the shape it
  // asks for.
  if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    auto it = notifier->actions.find(id);
    // Ids this notifier never stored, or other action keys, are ignored.
    if (it == notifier->actions.end() || g_strcmp0(key, kActionKey) != 0) return;
    auto action = it->second;  // the action may notify again
    notifier->impl->event("notification-action " + std::to_string(id));
    if (action) action();
  } else if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    g_variant_get(parameters, "(uu)", &id, nullptr);
    // Once the notification is closed its action can no longer be invoked, so the entry is erased.
    notifier->actions.erase(id);
  }
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  // Adopting the heap pair from send frees it on every return path below.
  std::unique_ptr<std::pair<WeakNotifier, std::function<void()>>> call(
      static_cast<std::pair<WeakNotifier, std::function<void()>>*>(data));
  GError* error = nullptr;
  GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  GErrorPtr owned_error(error);
  auto notifier = call->first.lock();
  // The shell dropped the notifier before the reply came: nothing is left to record.
  if (!notifier) return;
  if (!answer) {
    notifier->impl->event("notification-failed " + one_line(error ? error->message : ""));
    return;
  }
  guint32 id = 0;
  g_variant_get(answer.get(), "(u)", &id);
  if (call->second) notifier->actions[id] = std::move(call->second);
  notifier->impl->event("notification-shown " + std::to_string(id));
}

void send(const std::shared_ptr<Notifier>& notifier, Notification notification) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // An action button is offered only when both the label and the callback are present.
  if (!notification.action_label.empty() && notification.action) {
    g_variant_builder_add(&actions, "s", kActionKey);
    g_variant_builder_add(&actions, "s", notification.action_label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.molavestra.viza"));
  // A service that reads markup in the text would take a file name's "&" or "<" for it.
  const std::string body = notifier->body_markup ? escape_markup(notification.body) : notification.body;
  notifier->impl->event("notification " + one_line(notification.title) + " | " + one_line(notification.body));
  // Freed by on_notified; only the action is moved out, so the title used below is still intact.
  auto* call = new std::pair<WeakNotifier, std::function<void()>>(notifier, std::move(notification.action));
  // replaces_id 0 asks for a new notification, and a timeout of -1 leaves its duration to the
  // service.
  g_dbus_connection_call(notifier->bus, kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", "MolavestraViza", 0u, "", notification.title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_notified, call);
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakNotifier> weak(static_cast<WeakNotifier*>(data));
  GError* error = nullptr;
  GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  GErrorPtr owned_error(error);
  auto notifier = weak->lock();
  if (!notifier) return;
  // Marked known even when the call failed, so later notifications go straight to send instead of
  // waiting forever.
  notifier->capabilities = Notifier::Capabilities::known;
  if (answer) {
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(answer.get(), "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &capability)) {
      if (g_strcmp0(capability, "body-markup") == 0) notifier->body_markup = true;
    }
    g_variant_iter_free(iter);
  }
  // No answer: the Notify calls that follow meet the same failure and say so.
  for (Notification& waiting : std::exchange(notifier->waiting, {})) send(notifier, std::move(waiting));
}

}  // namespace

void show_notification(GtkWindowShell::Impl& impl, Notification notification) {
  if (!impl.notifier) {
    if (!session_bus_configured()) {
      impl.event("notification-unavailable " + one_line(notification.title));
      return;
    }
    GError* error = nullptr;
    // The returned reference is handed to the Notifier, whose destructor drops it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      GErrorPtr dropped(error);
      impl.event("notification-unavailable " + one_line(notification.title));
      return;
    }
    auto notifier = std::make_shared<Notifier>();
    notifier->impl = &impl;
    notifier->bus = bus;
    notifier->subscription =
        g_dbus_connection_signal_subscribe(bus, kService, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &on_signal, notifier.get(), nullptr);
    impl.notifier = std::move(notifier);
  }
  std::shared_ptr<Notifier>& notifier = impl.notifier;
  if (notifier->capabilities == Notifier::Capabilities::known) {
    send(notifier, std::move(notification));
    return;
  }
  notifier->waiting.push_back(std::move(notification));
  // A notification that arrives while the question is pending is only queued, so GetCapabilities
  // is sent once.
  if (notifier->capabilities == Notifier::Capabilities::asking) return;
  notifier->capabilities = Notifier::Capabilities::asking;
  // The heap WeakNotifier is freed by on_capabilities.
  g_dbus_connection_call(notifier->bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_capabilities, new WeakNotifier(notifier));
}

}  // namespace gtk_backend

void GtkWindowShell::notify(Notification notification) {
  gtk_backend::show_notification(*impl_, std::move(notification));
}

}  // namespace molavestra::webview
