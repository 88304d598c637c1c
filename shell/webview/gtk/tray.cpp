// The tray icon and its menu: a StatusNotifierItem when a watcher is on the session
// bus, otherwise an XEmbed status icon.

#include "webview/gtk/gtk_shell_impl.h"

#include <gio/gio.h>

#include <filesystem>
#include <system_error>

namespace molavestra::webview {

namespace gtk_backend {

namespace {

constexpr const char* kShellKey = "molavestra-shell";
constexpr const char* kEntryIdKey = "molavestra-id";

bool has_sni_watcher() {
  // Only an existing session bus: asking GLib for one when none is set would
  // autolaunch a bus daemon that outlives the program.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  if (!address || !*address) {
    if (!runtime_dir) return false;
    GCharPtr socket(g_build_filename(runtime_dir, "bus", nullptr));
    if (!g_file_test(socket.get(), G_FILE_TEST_EXISTS)) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    GErrorPtr dropped(error);
    return false;
  }
  GVariantPtr answer(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error));
  GErrorPtr dropped(error);
  bool owned = false;
  if (answer) {
    gboolean value = FALSE;
    g_variant_get(answer.get(), "(b)", &value);
    owned = value;
  }
  // The connection is GLib's shared session bus, which the tray library asks for
  // right after this. Dropping our reference here can leave it being disposed on
  // GDBus's worker thread at the very moment the library is handed it (the icon
  // then never registers), so the program keeps it for its lifetime.
  static GDBusConnection* const kept_session_bus = bus;
  (void)kept_session_bus;
  return owned;
}

void on_menu_item(GtkMenuItem* item, gpointer) {
  auto* self = static_cast<GtkWindowShell::Impl*>(g_object_get_data(G_OBJECT(item), kShellKey));
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryIdKey));
  if (self && id && self->handlers.tray_menu) self->handlers.tray_menu(id);
}

TrayEvent tray_event_of(const GdkEventButton* button) {
  TrayEvent event;
  event.kind = button->type == GDK_2BUTTON_PRESS || button->type == GDK_3BUTTON_PRESS ? TrayEventKind::double_click
                                                                                      : TrayEventKind::click;
  event.button = button->button == 1   ? MouseButton::left
                 : button->button == 3 ? MouseButton::right
                                       : MouseButton::middle;
  event.state = button->type == GDK_BUTTON_RELEASE ? ButtonState::released : ButtonState::pressed;
  return event;
}

gboolean on_status_button(GtkStatusIcon*, GdkEventButton* button, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  TrayEvent event = tray_event_of(button);
  if (self->handlers.tray_event) self->handlers.tray_event(event);
  return FALSE;
}

void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* menu = GTK_MENU(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_status_left_click(GtkStatusIcon* icon, gpointer data) {
  on_status_popup(icon, 1, gtk_get_current_event_time(), data);
}

void on_status_embedded(GObject* icon, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowShell::Impl*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  bool embedded = gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon));
  G_GNUC_END_IGNORE_DEPRECATIONS
  self->event(embedded ? "tray-embedded" : "tray-unembedded");
}

// StatusNotifierItem hosts take the icon by file: a copy goes to the data folder.
void show_indicator(GtkWindowShell::Impl& impl, const TraySettings& settings, GdkPixbuf* pixbuf, GtkWidget* menu,
                    GtkWidget* secondary_target) {
  std::filesystem::path icon_dir = impl.options.data_dir / "icons";
  std::error_code ignored;
  std::filesystem::create_directories(icon_dir, ignored);
  std::string icon_path = (icon_dir / (settings.id + ".png")).string();
  gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", nullptr, nullptr);
  impl.indicator.reset(app_indicator_new_with_path(settings.id.c_str(), settings.id.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str()));
  AppIndicator* indicator = impl.indicator.get();
  app_indicator_set_title(indicator, settings.tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Hosts open the menu on a click; the secondary activation (the middle button) runs an entry.
  if (secondary_target) app_indicator_set_secondary_activate_target(indicator, secondary_target);
  impl.event("tray-indicator");
}

void show_status_icon(GtkWindowShell::Impl& impl, const TraySettings& settings, GdkPixbuf* pixbuf, GtkWidget* menu) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  impl.status_icon.reset(gtk_status_icon_new_from_pixbuf(pixbuf));
  GtkStatusIcon* icon = impl.status_icon.get();
  // No gtk_status_icon_set_name: on an icon already made (always, here) it unrealizes
  // and re-shows the icon's window while the tray host may be embedding it, and GDK
  // then reports a toplevel thawed more often than frozen. The name is only a sort
  // key for some tray hosts; the window class stays the program's own.
  gtk_status_icon_set_title(icon, settings.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, settings.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(icon, "button-press-event", G_CALLBACK(&on_status_button), &impl);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(&on_status_button), &impl);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(&on_status_popup), menu);
  if (settings.menu_on_left_click) g_signal_connect(icon, "activate", G_CALLBACK(&on_status_left_click), menu);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(&on_status_embedded), &impl);
}

}  // namespace

}  // namespace gtk_backend

std::expected<MenuEntryHandle, std::string> GtkWindowShell::create_menu_entry(const MenuEntry& entry) {
  GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
  if (!item) return std::unexpected("Entree de menu impossible : " + entry.label);
  gtk_backend::GObjectPtr<GtkWidget> owned(GTK_WIDGET(g_object_ref_sink(item)));
  if (!entry.separator) {
    g_object_set_data(G_OBJECT(item), gtk_backend::kShellKey, impl_.get());
    g_object_set_data_full(G_OBJECT(item), gtk_backend::kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(&gtk_backend::on_menu_item), nullptr);
  }
  impl_->entries.push_back({entry.id, std::move(owned)});
  return MenuEntryHandle{impl_->entries.size() - 1};
}

std::expected<MenuHandle, std::string> GtkWindowShell::create_menu(std::span<const MenuEntryHandle> entries) {
  gtk_backend::Menu menu{gtk_backend::GObjectPtr<GtkWidget>(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))), {}};
  for (MenuEntryHandle handle : entries) {
    if (handle.index >= impl_->entries.size()) return std::unexpected(std::string("Entree de menu inconnue"));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.widget.get()), impl_->entries[handle.index].widget.get());
    menu.entries.push_back(handle.index);
  }
  gtk_widget_show_all(menu.widget.get());
  if (impl_->events.is_open()) gtk_backend::watch_menu(*impl_, menu.widget.get());
  impl_->menus.push_back(std::move(menu));
  return MenuHandle{impl_->menus.size() - 1};
}

std::expected<void, std::string> GtkWindowShell::create_tray(const TraySettings& settings) {
  if (settings.menu.index >= impl_->menus.size()) return std::unexpected(std::string("Menu inconnu"));
  const gtk_backend::Menu& menu = impl_->menus[settings.menu.index];
  GtkWidget* secondary = menu.entries.empty() ? nullptr : impl_->entries[menu.entries.front()].widget.get();
  if (settings.secondary_activate) {
    if (settings.secondary_activate->index >= impl_->entries.size()) {
      return std::unexpected(std::string("Entree de menu inconnue"));
    }
    secondary = impl_->entries[settings.secondary_activate->index].widget.get();
  }
  auto pixbuf = gtk_backend::pixbuf_from_icon(settings.icon);
  if (!pixbuf) return std::unexpected(std::string(kNoIconText));
  if (gtk_backend::has_sni_watcher()) {
    gtk_backend::show_indicator(*impl_, settings, pixbuf.get(), menu.widget.get(), secondary);
  } else {
    gtk_backend::show_status_icon(*impl_, settings, pixbuf.get(), menu.widget.get());
  }
  return {};
}

}  // namespace molavestra::webview
