// Windows on a small screen (run under an Xvfb of 1366x768, a common laptop size): the
// size a window takes when restored and its place stay inside the work area of its
// monitor, however large the size asked for.

#include "webview/gtk/gtk_window_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace molavestra::webview {
namespace {

namespace fs = std::filesystem;

// One window as read back from the display: its title, used to tell the three apart, its frame
// extents (the outer rectangle, decorations included) and the work area of the monitor it sits on.
struct Geometry {
  std::string title;
  GdkRectangle frame{};
  GdkRectangle area{};
};

// Three windows go through the shell: one asked maximized, one whose 900x700 fits the screen, and
// one asking 4000x3000 with centring turned off. Each must end up wholly inside its monitor's work
// area.
TEST(GtkScreen, RestoredSizeAndPlaceFitTheWorkArea) {
  const fs::path data = fs::temp_directory_path() / ("mv-gtk-screen-" + std::to_string(::getpid()));
  GtkShellOptions options;
  // Every path gets an empty HTML page, since only where the windows land is checked here.
  options.pages = [](std::string_view) -> std::optional<Page> { return Page{"text/html", {}}; };
  options.data_dir = data / "data";
  options.cache_dir = data / "cache";
  auto created = GtkWindowShell::create(std::move(options), {});
  ASSERT_TRUE(created) << created.error();
  GtkWindowShell& shell = **created;

  const WindowSettings windows[] = {
      {.label = "main", .page = "m.html", .title = "main", .width = 1280, .height = 800, .maximized = true},
      {.label = "diagnostic", .page = "d.html", .title = "diagnostic", .width = 900, .height = 700},
      {.label = "huge", .page = "h.html", .title = "huge", .width = 4000, .height = 3000, .centered = false},
  };
  std::vector<Geometry> seen;
  // Handed to the timeout as its user data. The timeout writes the geometries through the vector
  // pointer and asks the shell pointer to exit.
  std::pair<GtkWindowShell*, std::vector<Geometry>*> state{&shell, &seen};
  int code = shell.run([&]() -> std::expected<void, std::string> {
    for (const auto& settings : windows) {
      if (auto made = shell.create_window(settings); !made) return made;
    }
    // Once the windows are mapped, read where the X server put them.
    g_timeout_add(
        100,
        [](gpointer pointer) -> gboolean {
          // Runs every 100 ms until it removes itself. A pass counts only when all three titled
          // toplevels are mapped, so a partly placed set is never kept.
          auto* shared = static_cast<std::pair<GtkWindowShell*, std::vector<Geometry>*>*>(pointer);
          GList* toplevels = gtk_window_list_toplevels();
          std::vector<Geometry> found;
          bool all_mapped = true;
          for (GList* item = toplevels; item; item = item->next) {
            GtkWindow* window = GTK_WINDOW(item->data);
            const char* title = gtk_window_get_title(window);
            // Untitled windows and anything that is not a toplevel window are left out of the
            // count.
            if (!title || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
            // A window with no GdkWindow yet or not yet mapped makes this pass retry, even if
            // three others were found.
            if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
              all_mapped = false;
              continue;
            }
            Geometry g{.title = title};
            gdk_window_get_frame_extents(gdk, &g.frame);
            // The work area is the monitor's usable rectangle as GDK reports it, read for the
            // monitor holding this window.
            gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &g.area);
            found.push_back(g);
          }
          g_list_free(toplevels);
          // Fewer than three means a window is not listed yet, so the timeout keeps polling.
          if (!all_mapped || found.size() < 3) return G_SOURCE_CONTINUE;
          *shared->second = found;
          shared->first->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &state);
    return {};
  });
  // The shell is destroyed before its data and cache folders are removed.
  created->reset();
  fs::remove_all(data);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(seen.size(), 3u);
  for (const Geometry& g : seen) {
    SCOPED_TRACE(g.title);
    EXPECT_GT(g.area.width, 0);
    // The four checks below keep every frame edge inside the work area. For the 4000x3000 window,
    // that means its size was cut down rather than kept.
    EXPECT_LE(g.frame.width, g.area.width);
    EXPECT_LE(g.frame.height, g.area.height);
    EXPECT_GE(g.frame.x, g.area.x);
    EXPECT_GE(g.frame.y, g.area.y);
    EXPECT_LE(g.frame.x + g.frame.width, g.area.x + g.area.width);
    EXPECT_LE(g.frame.y + g.frame.height, g.area.y + g.area.height);
    if (g.title == "diagnostic") {
      // A size that fits is kept, centred.
      EXPECT_EQ(g.frame.width, 900);
      EXPECT_EQ(g.frame.height, 700);
      // Centres are compared in halves so odd sizes are not rounded. Example: frame x 233, width
      // 900 gives 683.0, and area x 0, width 1366 gives 683.0.
      EXPECT_NEAR(g.frame.x + g.frame.width / 2.0, g.area.x + g.area.width / 2.0, 1.0);
      EXPECT_NEAR(g.frame.y + g.frame.height / 2.0, g.area.y + g.area.height / 2.0, 1.0);
    }
  }
}

}  // namespace
}  // namespace molavestra::webview
