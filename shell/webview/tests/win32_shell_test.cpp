// The Win32 backend of the window shell with a display (under Wine, run inside
// xvfb-run): real top-level windows with a view that records what the shell asks of it,
// the notification icon's callback messages and its real popup menu driven by the
// keyboard, the loop's hop from other threads and its exit, a later launch in a
// process of its own, and the program's own logic end to end on this backend.

#include "app/shell_app.h"
#include "webview/win32/win32_messages.h"
#include "webview/win32/win32_window_shell.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace molavestra::webview {
namespace {

namespace fs = std::filesystem;
using win32_backend::kTrayIconId;
using win32_backend::kTrayMessage;

// What the views were asked, in order, as "<label> <call>"; and the hosts they were made
// for. UI thread only.
struct ViewLog {
  // Each entry is "<label> <call>", appended by RecordingView in the order the shell drove the
  // views. The destructor adds "destroyed", so a removed window's view leaves a trace.
  std::vector<std::string> calls;
  // Every host passed to the factory, including one whose view was refused, in creation order;
  // Harness::window looks labels up here.
  std::vector<ViewHost> hosts;

  bool has(const std::string& call) const { return std::ranges::find(calls, call) != calls.end(); }
  // Returns one window's calls with the label and its space removed, so of("main") turns "main
  // resize 10x10" into "resize 10x10". The space stops label "w" from matching calls of a window
  // named "wide".
  std::vector<std::string> of(const std::string& label) const {
    std::vector<std::string> mine;
    for (const std::string& call : calls) {
      if (call.starts_with(label + " ")) mine.push_back(call.substr(label.size() + 1));
    }
    return mine;
  }
};

// A WindowView that draws nothing and records each request, so the tests see what the shell asked
// of a view without any browser engine.
class RecordingView final : public WindowView {
 public:
  RecordingView(ViewLog& log, std::string label) : log_(log), label_(std::move(label)) {}
  ~RecordingView() override { add("destroyed"); }
  void resize(const RECT& client) override {
    // Logs the client rectangle's width and height: a rect {0, 0, 400, 300} logs "resize 400x300".
    add("resize " + std::to_string(client.right - client.left) + "x" + std::to_string(client.bottom - client.top));
  }
  void set_visible(bool visible) override { add(visible ? "visible" : "hidden"); }
  void moved() override { add("moved"); }
  void focus() override { add("focus"); }
  void run_script(const std::string& script) override { add("script " + script); }

 private:
  void add(const std::string& call) { log_.calls.push_back(label_ + " " + call); }
  // Harness declares its ViewLog before the shell, so the shell and the views it owns are
  // destroyed first and the destructor's "destroyed" still has a log to write to.
  ViewLog& log_;
  std::string label_;
};

// Handlers with one of them set (the rest stay empty).
template <typename Handler>
ShellHandlers with(Handler ShellHandlers::*member, Handler handler) {
  // Lets a test set a single handler in one expression: with(&ShellHandlers::second_launch, f)
  // gives handlers whose only set member is second_launch.
  ShellHandlers handlers;
  handlers.*member = std::move(handler);
  return handlers;
}

ViewFactory recording_views(ViewLog& log) {
  // Every host is recorded first. The label "refused" then gets the error "vue refusee", which
  // lets tests check that a failed view leaves no window behind.
  return [&log](const ViewHost& host) -> std::expected<std::unique_ptr<WindowView>, std::string> {
    log.hosts.push_back(host);
    if (host.label == "refused") return std::unexpected(std::string("vue refusee"));
    return std::make_unique<RecordingView>(log, host.label);
  };
}

std::vector<std::string> read_lines(const fs::path& file) {
  // A missing file gives an empty list, since the first getline fails at once.
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file name of this process's own for the test hook, removed at the end.
class EventsFile {
 public:
  // The process id keeps concurrent runs of the test binary from sharing a file. Removing the file
  // first means leftover lines cannot add to the counts.
  explicit EventsFile(std::string_view name)
      : path_(fs::temp_directory_path() /
              ("mv-win32-test-" + std::string(name) + "-" + std::to_string(GetCurrentProcessId()) + ".events")) {
    fs::remove(path_);
  }
  ~EventsFile() {
    // The error_code overload is used because a destructor must not throw; a file that was never
    // written is simply absent.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> lines() const { return read_lines(path_); }
  // Reads the file afresh on each call, so it also sees lines the shell writes while the loop
  // runs.
  long long count(const std::string& line) const { return std::ranges::count(lines(), line); }

 private:
  fs::path path_;
};

// The shell that a hang guard ends with status 2 after a minute (the checks end their
// run long before; this only turns a hang into a failure with a reason).
Win32WindowShell* guarded_shell = nullptr;
void CALLBACK end_hung_run(HWND, UINT, UINT_PTR, DWORD) {
  // A TIMERPROC receives no context, so the shell is reached through the global set by
  // run_guarded.
  if (guarded_shell) guarded_shell->request_exit(2);
}

using Setup = std::function<std::expected<void, std::string>()>;

int run_guarded(Win32WindowShell& shell, const Setup& setup) {
  // The global and the timer last only for this run(), so a later test's timer cannot reach a
  // shell that is gone.
  guarded_shell = &shell;
  // With no window, the system picks the timer id and the timer belongs to this thread, so it
  // fires only while this thread's loop dispatches messages.
  const UINT_PTR guard = SetTimer(nullptr, 0, 60'000, &end_hung_run);
  const int code = shell.run(setup);
  KillTimer(nullptr, guard);
  guarded_shell = nullptr;
  return code;
}

// A shell with recording views; `shell` is there before any handler can run.
struct Harness {
  ViewLog views;
  std::unique_ptr<Win32WindowShell> shell;

  explicit Harness(ShellHandlers handlers = {}, Win32ShellOptions options = {}) {
    // A view factory given in the options is kept; otherwise the views record into this harness's
    // log.
    if (!options.views) options.views = recording_views(views);
    auto made = Win32WindowShell::create(std::move(options), std::move(handlers));
    // On a failed create the failure is reported and shell stays empty. Because shell is assigned
    // before run() is called, handlers that read it from inside the loop find it set.
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    shell = std::move(*made);
  }
  // Runs the checks of `body` inside the loop, then ends it with 0.
  int run(const std::function<void()>& body) {
    // The body runs as the setup step inside run(), so its checks see windows that can take
    // messages. An ASSERT failure only returns from the body, so request_exit(0) is still reached
    // and the loop ends.
    return run_guarded(*shell, [&]() -> std::expected<void, std::string> {
      body();
      shell->request_exit(0);
      return {};
    });
  }
  // Looks the label up in the recorded hosts, so a refused label also yields the handle its host
  // carried. A label that was never asked for yields nullptr.
  HWND window(std::string_view label) const {
    for (const ViewHost& host : views.hosts) {
      if (host.label == label) return host.window;
    }
    return nullptr;
  }
};

std::wstring window_text(HWND hwnd) {
  wchar_t text[256] = {};
  // At most 255 wide characters plus the terminator are read, enough for every title tested.
  GetWindowTextW(hwnd, text, 256);
  return text;
}

SIZE client_size(HWND hwnd) {
  RECT client{};
  GetClientRect(hwnd, &client);
  return {client.right - client.left, client.bottom - client.top};
}

RECT work_area() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  // The primary monitor's work area, the screen less any taskbars, which the tests expect windows
  // to be centred in and clipped to.
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

// The outer size of a frame of `hwnd`'s styles around a client area of width x height.
SIZE outer_size(HWND hwnd, int width, int height) {
  RECT rect{0, 0, width, height};
  // Grows a client rectangle by the frame of the window's current styles (no menu), giving the
  // outer size expected for a requested client size.
  AdjustWindowRectEx(&rect, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
  return {rect.right - rect.left, rect.bottom - rect.top};
}

std::vector<std::uint8_t> solid_rgba(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels;
  // RGBA bytes with full alpha, width*height*4 in all: 16x16 gives 1024 bytes.
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
  return pixels;
}

// Each window is created inside the loop and checked against its settings. WS_THICKFRAME and
// WS_MAXIMIZEBOX are present only when resizable. The restored frame must have the requested
// client size and be centred on the work area, and the view must be shown with a last resize equal
// to the client size.
TEST(Win32Windows, TitleInnerSizePlacementAndFrameFollowTheSettings) {
  struct Case {
    WindowSettings settings;
    std::wstring title;
  };
  const Case cases[] = {
      {{.label = "main",
        .page = "index.html",
        .title = "MolavestraViza",
        .width = 1280,
        .height = 800,
        .maximized = true,
        .download_handler = true},
       L"MolavestraViza"},
      {{.label = "diagnostic",
        .page = "diagnostic.html",
        .title = "Caf\u00e9 \u2014 essai",
        .width = 900,
        .height = 700},
       L"Caf\u00e9 \u2014 essai"},
      {{.label = "fixed", .page = "p.html", .title = "fixe", .width = 400, .height = 300, .resizable = false}, L"fixe"},
  };
  bool second_launch_reached = false;
  // second_launch is set only to show that the ViewHost's handlers pointer leads to the shell's
  // own handlers.
  Harness h(with(&ShellHandlers::second_launch, std::function<void()>([&] { second_launch_reached = true; })));
  const int code = h.run([&] {
    for (const Case& c : cases) {
      const WindowSettings& s = c.settings;
      ASSERT_TRUE(h.shell->create_window(s)) << s.label;
      HWND hwnd = h.window(s.label);
      ASSERT_TRUE(hwnd && IsWindow(hwnd)) << s.label;
      EXPECT_TRUE(h.shell->has_window(s.label));
      EXPECT_TRUE(IsWindowVisible(hwnd)) << s.label;
      EXPECT_EQ(window_text(hwnd), c.title);
      const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
      EXPECT_EQ((style & WS_THICKFRAME) != 0, s.resizable) << s.label;
      EXPECT_EQ((style & WS_MAXIMIZEBOX) != 0, s.resizable) << s.label;
      // IsZoomed returns BOOL, so it is compared with FALSE to get a bool.
      EXPECT_EQ(IsZoomed(hwnd) != FALSE, s.maximized) << s.label;

      // The restored frame: the inner size asked for, centred on the work area.
      WINDOWPLACEMENT placement{};
      placement.length = sizeof placement;
      ASSERT_TRUE(GetWindowPlacement(hwnd, &placement));
      // rcNormalPosition holds the restored frame even while maximised, so the size and centre are
      // checked for the maximised case too. The client area itself is compared only when not
      // maximised.
      const RECT normal = placement.rcNormalPosition;
      const SIZE outer = outer_size(hwnd, s.width, s.height);
      EXPECT_EQ(normal.right - normal.left, outer.cx) << s.label;
      EXPECT_EQ(normal.bottom - normal.top, outer.cy) << s.label;
      const RECT area = work_area();
      // Centres are compared as doubles within 1.0 because an odd leftover between area and frame
      // cannot split into whole pixels.
      EXPECT_NEAR((normal.left + normal.right) / 2.0, (area.left + area.right) / 2.0, 1.0) << s.label;
      EXPECT_NEAR((normal.top + normal.bottom) / 2.0, (area.top + area.bottom) / 2.0, 1.0) << s.label;
      if (!s.maximized) {
        const SIZE client = client_size(hwnd);
        EXPECT_EQ(client.cx, s.width) << s.label;
        EXPECT_EQ(client.cy, s.height) << s.label;
      }

      // The view: made for this window, then told its size and that it is shown; the
      // last size it heard is the window's.
      const ViewHost& host = h.views.hosts.back();
      EXPECT_EQ(host.label, s.label);
      EXPECT_EQ(host.page, s.page);
      EXPECT_EQ(host.download_handler, s.download_handler);
      ASSERT_NE(host.handlers, nullptr);
      // The last resize is searched for backwards, since showing or maximising may resize the view
      // more than once.
      const std::vector<std::string> calls = h.views.of(s.label);
      EXPECT_TRUE(std::ranges::find(calls, "visible") != calls.end()) << s.label;
      const SIZE client = client_size(hwnd);
      auto last_resize = std::ranges::find_if(calls.rbegin(), calls.rend(),
                                              [](const std::string& call) { return call.starts_with("resize "); });
      ASSERT_NE(last_resize, calls.rend()) << s.label;
      EXPECT_EQ(*last_resize, "resize " + std::to_string(client.cx) + "x" + std::to_string(client.cy));
    }
    // The host's handlers are the shell's.
    h.views.hosts.front().handlers->second_launch();

    // A label is one window; a view that cannot be made is no window.
    auto again = h.shell->create_window({.label = "main", .page = "x.html", .title = "t"});
    // A second window with a label already in use is refused with its own error, and the first
    // window is kept.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Une fenetre porte deja le nom main");
    auto refused = h.shell->create_window({.label = "refused", .page = "x.html", .title = "t"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "vue refusee");
    // The refused view's host was recorded with a window handle, and the check shows that window
    // did not survive the failure.
    EXPECT_FALSE(h.shell->has_window("refused"));
    EXPECT_FALSE(IsWindow(h.window("refused")));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(second_launch_reached);
}

// A request 400 by 300 larger than the work area is cut to exactly its size, so the restored frame
// fills it and its corner lies inside it. The maximised window's restored frame is held to the
// same rule.
TEST(Win32Windows, AWindowLargerThanTheWorkAreaIsCutToItAndCentredThere) {
  const RECT area = work_area();
  const int area_width = area.right - area.left;
  const int area_height = area.bottom - area.top;
  Harness h;
  const int code = h.run([&] {
    for (bool maximized : {false, true}) {
      const std::string label = maximized ? "large-maximized" : "large";
      ASSERT_TRUE(h.shell->create_window({.label = label,
                                          .page = "p.html",
                                          .title = label,
                                          .width = area_width + 400,
                                          .height = area_height + 300,
                                          .maximized = maximized}));
      WINDOWPLACEMENT placement{};
      placement.length = sizeof placement;
      ASSERT_TRUE(GetWindowPlacement(h.window(label), &placement));
      const RECT normal = placement.rcNormalPosition;  // the frame when restored
      EXPECT_EQ(normal.right - normal.left, area_width) << label;
      EXPECT_EQ(normal.bottom - normal.top, area_height) << label;
      EXPECT_GE(normal.left, area.left) << label;
      EXPECT_GE(normal.top, area.top) << label;
    }
  });
  EXPECT_EQ(code, 0);
}

// Minimising must hide the view and restoring must show it. The third step checks that SW_HIDE
// then SW_SHOW on a minimised window leave the view hidden, because the window is still minimised.
TEST(Win32Windows, TheViewIsOutOfSightWhileMinimisedAndToldOfEveryMove) {
  Harness h;
  const int code = h.run([&] {
    ASSERT_TRUE(h.shell->create_window({.label = "w", .page = "p.html", .title = "t", .width = 400, .height = 300}));
    HWND hwnd = h.window("w");
    struct Step {
      const char* what;
      std::function<void()> act;
      std::string last_visibility;  // the view's last "visible" or "hidden"
    };
    const Step steps[] = {
        {"minimise", [&] { ShowWindow(hwnd, SW_MINIMIZE); }, "hidden"},
        {"restore", [&] { ShowWindow(hwnd, SW_RESTORE); }, "visible"},
        {"minimise, hide, show",
         [&] {
           ShowWindow(hwnd, SW_MINIMIZE);
           ShowWindow(hwnd, SW_HIDE);
           ShowWindow(hwnd, SW_SHOW);
         },
         "hidden"},
        {"restore", [&] { ShowWindow(hwnd, SW_RESTORE); }, "visible"},
        {"maximise", [&] { ShowWindow(hwnd, SW_MAXIMIZE); }, "visible"},
    };
    for (const Step& step : steps) {
      step.act();
      const std::vector<std::string> calls = h.views.of("w");
      // Only the latest visible or hidden entry matters; one step may log several.
      auto last = std::ranges::find_if(calls.rbegin(), calls.rend(),
                                       [](const std::string& c) { return c == "visible" || c == "hidden"; });
      ASSERT_NE(last, calls.rend()) << step.what;
      EXPECT_EQ(*last, step.last_visibility) << step.what;
    }

    // A move that keeps the size: the view hears of it, not of a new size.
    ShowWindow(hwnd, SW_RESTORE);
    RECT before{};
    GetWindowRect(hwnd, &before);
    // The count before the move marks where to start, so only the calls the move caused are
    // examined.
    const std::size_t heard = h.views.of("w").size();
    // SWP_NOSIZE keeps the size, so any resize entry afterwards would tell the view of a size
    // change that did not happen.
    SetWindowPos(hwnd, nullptr, before.left + 37, before.top + 21, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    const std::vector<std::string> calls = h.views.of("w");
    const std::vector<std::string> after(calls.begin() + static_cast<std::ptrdiff_t>(heard), calls.end());
    EXPECT_TRUE(std::ranges::find(after, "moved") != after.end());
    EXPECT_TRUE(std::ranges::none_of(after, [](const std::string& c) { return c.starts_with("resize "); }));
  });
  EXPECT_EQ(code, 0);
}

// The handler hides "kept" and sets prevent_close, as the program does, so WM_CLOSE leaves that
// window and its view alive. "gone" is not prevented, so its window and view are destroyed and its
// label is free again.
TEST(Win32Windows, ACloseRequestGoesToTheHandlerWhichMayRefuseIt) {
  std::vector<std::string> asked;
  // The handler needs the shell, but the shell is made from the handlers. The pointer is filled in
  // right after the harness exists, before the loop can deliver any close.
  Win32WindowShell* shell = nullptr;
  ShellHandlers handlers;
  handlers.window_event = [&](std::string_view label, WindowEvent& event) {
    asked.push_back(std::string(label) + (event.kind == WindowEventKind::close_requested ? " close" : " other"));
    // As the program does: hide, and refuse.
    if (label == "kept") {
      shell->hide_window(label);
      event.prevent_close = true;
    }
  };
  Harness h(std::move(handlers));
  shell = h.shell.get();
  const int code = h.run([&] {
    ASSERT_TRUE(h.shell->create_window({.label = "kept", .page = "a.html", .title = "t"}));
    ASSERT_TRUE(h.shell->create_window({.label = "gone", .page = "b.html", .title = "t"}));
    HWND kept = h.window("kept");
    HWND gone = h.window("gone");

    // SendMessageW runs the window procedure on this thread before returning, so the effects can
    // be checked on the next line.
    SendMessageW(kept, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(kept));
    EXPECT_FALSE(IsWindowVisible(kept));
    EXPECT_TRUE(h.shell->has_window("kept"));
    EXPECT_TRUE(h.views.has("kept hidden"));
    EXPECT_FALSE(h.views.has("kept destroyed"));

    SendMessageW(gone, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(gone));
    EXPECT_FALSE(h.shell->has_window("gone"));
    EXPECT_TRUE(h.views.has("gone destroyed"));
    EXPECT_FALSE(h.shell->show_window("gone"));
    // The label is free again.
    EXPECT_TRUE(h.shell->create_window({.label = "gone", .page = "b.html", .title = "t"}));

    // The kept window comes back as it was.
    EXPECT_TRUE(h.shell->show_window("kept"));
    EXPECT_TRUE(IsWindowVisible(kept));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"kept close", "gone close"}));
}

// show_window brings a hidden window back in the state it had, here maximised. unminimize_window
// leaves a window that is not minimised unchanged and still answers true. Labels match exactly, so
// "Main" and "" are unknown and every call answers false.
TEST(Win32Windows, ShowHideUnminimizeAndFocusOnRealWindowsUnknownLabelsAnswerFalse) {
  Harness h;
  const int code = h.run([&] {
    ASSERT_TRUE(h.shell->create_window({.label = "main", .page = "a.html", .title = "t", .maximized = true}));
    ASSERT_TRUE(h.shell->create_window({.label = "other", .page = "b.html", .title = "t"}));
    HWND main = h.window("main");
    HWND other = h.window("other");

    EXPECT_TRUE(h.shell->hide_window("main"));
    EXPECT_FALSE(IsWindowVisible(main));
    EXPECT_TRUE(h.shell->show_window("main"));
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_TRUE(IsZoomed(main)) << "shown again as it was hidden: maximised";

    // Un-minimising restores a minimised window to its maximised state and leaves a
    // window that is not minimised as it is.
    ShowWindow(main, SW_MINIMIZE);
    ASSERT_TRUE(IsIconic(main));
    EXPECT_TRUE(h.shell->unminimize_window("main"));
    EXPECT_FALSE(IsIconic(main));
    EXPECT_TRUE(IsZoomed(main));
    EXPECT_TRUE(h.shell->unminimize_window("main"));
    EXPECT_TRUE(IsZoomed(main)) << "a maximised window stays maximised";

    // Clearing the log lets has() see only what the focus requests below cause.
    h.views.calls.clear();
    EXPECT_TRUE(h.shell->focus_window("other"));
    // A focus request must both make the window the foreground window and pass focus to its view.
    EXPECT_EQ(GetForegroundWindow(), other);
    EXPECT_TRUE(h.views.has("other focus"));
    EXPECT_TRUE(h.shell->focus_window("main"));
    EXPECT_EQ(GetForegroundWindow(), main);
    EXPECT_TRUE(h.views.has("main focus"));

    for (std::string_view absent : {"absent", "Main", ""}) {
      EXPECT_FALSE(h.shell->has_window(absent)) << absent;
      EXPECT_FALSE(h.shell->show_window(absent)) << absent;
      EXPECT_FALSE(h.shell->hide_window(absent)) << absent;
      EXPECT_FALSE(h.shell->unminimize_window(absent)) << absent;
      EXPECT_FALSE(h.shell->focus_window(absent)) << absent;
      EXPECT_FALSE(h.shell->run_script(absent, "x()")) << absent;
    }
    EXPECT_TRUE(h.shell->run_script("main", "here()"));
    EXPECT_TRUE(h.views.has("main script here()"));
  });
  EXPECT_EQ(code, 0);
}

// The icon is given as RGBA. The test reads the big icon's colour bitmap back as a top-down 32-bit
// DIB and expects the first pixel in memory as B, G, R, A = 0, 0, 255, 255.
TEST(Win32Windows, TheWindowIconIsTheRgbaImage) {
  const std::vector<std::uint8_t> red = solid_rgba(16, 16, 255, 0, 0);
  Win32ShellOptions options;
  options.window_icon = Icon{16, 16, red};
  Harness h({}, std::move(options));
  const int code = h.run([&] {
    ASSERT_TRUE(h.shell->create_window({.label = "main", .page = "a.html", .title = "t"}));
    auto icon = reinterpret_cast<HICON>(SendMessageW(h.window("main"), WM_GETICON, ICON_BIG, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = 16;
    // A negative height asks GetDIBits for rows from the top down.
    format.bmiHeader.biHeight = -16;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(16 * 16 * 4);
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, info.hbmColor, 0, 16, bgra.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    // GetIconInfo hands back bitmaps that the caller must delete.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    // GetDIBits answers the number of rows copied, so 16 means the whole bitmap was read.
    ASSERT_EQ(rows, 16);
    // Blue, green, red, alpha in memory: the image is red and opaque.
    EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.begin() + 4), (std::vector<std::uint8_t>{0, 0, 255, 255}));
  });
  EXPECT_EQ(code, 0);
}

// ---- the notification-area icon

const std::vector<std::uint8_t> kTrayPixels = solid_rgba(16, 16, 0, 128, 255);

// The program's entries: three, a separator, one more.
std::expected<MenuHandle, std::string> program_menu(WindowShell& shell) {
  // Entries are made one by one and the first failure is returned; the separator has an empty id
  // and label. The keyboard tests below rely on this order.
  std::vector<MenuEntryHandle> entries;
  for (const MenuEntry& entry :
       {MenuEntry{.id = "open_main", .label = "Ouvrir Molavestra"},
        MenuEntry{.id = "restart_server", .label = "Redemarrer le serveur"},
        MenuEntry{.id = "open_diagnostic", .label = "Diagnostic"}, MenuEntry{.id = "", .label = "", .separator = true},
        MenuEntry{.id = "quit", .label = "Quitter"}}) {
    auto made = shell.create_menu_entry(entry);
    if (!made) return std::unexpected(made.error());
    entries.push_back(*made);
  }
  return shell.create_menu(entries);
}

std::expected<void, std::string> program_tray(WindowShell& shell) {
  // The tray is created with a 16x16 image and this menu, so a right click has entries to choose
  // from.
  auto menu = program_menu(shell);
  if (!menu) return std::unexpected(menu.error());
  return shell.create_tray(
      {.id = "molavestra-tray", .icon = Icon{16, 16, kTrayPixels}, .tooltip = "MolavestraViza", .menu = *menu});
}

// What the notification area sends for an event on our icon (NOTIFYICON_VERSION_4).
void tray_callback(HWND hidden, UINT what) {
  // wParam carries a position (40, 40); lParam carries the event in its low word and the icon id
  // in its high word.
  SendMessageW(hidden, kTrayMessage, MAKEWPARAM(40, 40), MAKELPARAM(what, kTrayIconId));
}

std::string text_of(const TrayEvent& e) {
  // Renders an event as "<kind> <button> <state>". Any kind other than the four named prints as
  // leave, and any button other than left and right prints as middle.
  std::string kind = e.kind == TrayEventKind::click          ? "click"
                     : e.kind == TrayEventKind::double_click ? "double"
                     : e.kind == TrayEventKind::enter        ? "enter"
                     : e.kind == TrayEventKind::move         ? "move"
                                                             : "leave";
  std::string button = e.button == MouseButton::left ? "left" : e.button == MouseButton::right ? "right" : "middle";
  return kind + " " + button + " " + (e.state == ButtonState::pressed ? "pressed" : "released");
}

// Mouse messages become tray events, and a move is reported as left released. NIN_SELECT and
// NIN_KEYSELECT give no event. No message here may open the menu, so the hook file must show no
// menu-shown line.
TEST(Win32Tray, IconEventsReachTheHandlerAndOnlyTheRightButtonOpensTheMenu) {
  struct Case {
    UINT message;
    std::string expected;  // empty: no tray event
  };
  const Case cases[] = {
      {WM_LBUTTONDOWN, "click left pressed"},
      {WM_LBUTTONUP, "click left released"},
      {WM_RBUTTONDOWN, "click right pressed"},
      {WM_RBUTTONUP, "click right released"},
      {WM_MBUTTONUP, "click middle released"},
      {WM_LBUTTONDBLCLK, "double left pressed"},
      {WM_MOUSEMOVE, "move left released"},
      {NIN_SELECT, ""},
      {NIN_KEYSELECT, ""},
  };
  // The shell writes hook lines such as tray-created and menu-shown to this file, which is read
  // after the loop has ended.
  EventsFile events("tray-events");
  std::vector<std::string> seen;
  Win32ShellOptions options;
  options.test_events = events.path();
  Harness h(with(&ShellHandlers::tray_event,
                 std::function<void(const TrayEvent&)>([&](const TrayEvent& e) { seen.push_back(text_of(e)); })),
            std::move(options));
  const int code = h.run([&] {
    ASSERT_TRUE(program_tray(*h.shell));
    for (const Case& c : cases) {
      seen.clear();
      tray_callback(h.shell->message_window(), c.message);
      EXPECT_EQ(seen, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected})
          << c.message;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.count("tray-created"), 1) << "added with NOTIFYICON_VERSION_4";
  EXPECT_EQ(events.count("menu-shown"), 0) << "no left click or mouse button opens the menu";
}

// The popup menu on screen that this process shows (other programs may show theirs).
HWND open_menu_of_this_process() {
  // #32768 is the class of system popup menus. Walking every top-level window of that class and
  // keeping the visible one of this process avoids taking another program's menu.
  for (HWND menu = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); menu;
       menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) {
    DWORD process = 0;
    GetWindowThreadProcessId(menu, &process);
    if (process == GetCurrentProcessId() && IsWindowVisible(menu)) return menu;
  }
  return nullptr;
}

// Opens the tray menu as a right click does, and types `keys` into it from another
// thread once it is on screen. Returns when the menu has closed (at once when it never
// opened).
void choose_in_menu(HWND hidden, std::vector<WPARAM> keys) {
  // The context-menu callback blocks this thread in the menu's own modal loop, so the keys must
  // come from another thread that polls every 10 ms until the menu appears. over ends the polling
  // when the callback returns with no menu shown, so join cannot wait forever.
  std::atomic<bool> over = false;
  std::thread typist([&] {
    while (!over) {
      HWND menu = open_menu_of_this_process();
      if (menu) {
        for (WPARAM key : keys) {
          // Keys are posted, not sent, so they queue in order for the menu loop running on the UI
          // thread.
          PostMessageW(menu, WM_KEYDOWN, key, 0);
          PostMessageW(menu, WM_KEYUP, key, 0);
        }
        return;
      }
      Sleep(10);
    }
  });
  tray_callback(hidden, WM_CONTEXTMENU);  // the menu's own loop runs inside
  over = true;
  typist.join();
}

// Each case opens the menu afresh and types its keys. Escape closes the menu with no choice, so
// the handler hears nothing; a menu-shown line is still expected for every case.
TEST(Win32Tray, TheMenuOpensOnTheContextMenuEventAndAChoiceReachesTheMenuHandler) {
  struct Case {
    std::vector<WPARAM> keys;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{VK_DOWN, VK_RETURN}, {"open_main"}},
      {{VK_DOWN, VK_DOWN, VK_RETURN}, {"restart_server"}},
      // The separator is passed over.
      {{VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, {"quit"}},
      {{VK_ESCAPE}, {}},
  };
  EventsFile events("tray-menu");
  std::vector<std::string> chosen;
  Win32ShellOptions options;
  options.test_events = events.path();
  Harness h(with(&ShellHandlers::tray_menu,
                 std::function<void(std::string_view)>([&](std::string_view id) { chosen.emplace_back(id); })),
            std::move(options));
  const int code = h.run([&] {
    ASSERT_TRUE(program_tray(*h.shell));
    for (const Case& c : cases) {
      chosen.clear();
      choose_in_menu(h.shell->message_window(), c.keys);
      // The number of keys identifies the failing case.
      EXPECT_EQ(chosen, c.expected) << c.keys.size() << " keys";
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.count("menu-shown"), static_cast<long long>(std::size(cases)));
}

// No loop is run, since create_tray and create_menu answer at once. An icon with no pixels, one
// byte short of width*height*4 (2*2*4-1 = 15), or a zero width gives kNoIconText. A menu handle
// one past the only one made, and entry handle 99, are unknown.
TEST(Win32Tray, NoTrayWithoutAWholeIconOrAKnownMenu) {
  const std::vector<std::uint8_t> short_pixels(2 * 2 * 4 - 1, 255);
  const std::vector<std::uint8_t> pixels(2 * 2 * 4, 255);
  Harness h;
  auto menu = program_menu(*h.shell);
  ASSERT_TRUE(menu);
  struct Case {
    TraySettings settings;
    std::string error;
  };
  const Case cases[] = {
      {{.id = "t", .icon = Icon{}, .tooltip = "t", .menu = *menu}, std::string(kNoIconText)},
      {{.id = "t", .icon = Icon{2, 2, short_pixels}, .tooltip = "t", .menu = *menu}, std::string(kNoIconText)},
      {{.id = "t", .icon = Icon{0, 2, pixels}, .tooltip = "t", .menu = *menu}, std::string(kNoIconText)},
      {{.id = "t", .icon = Icon{2, 2, pixels}, .tooltip = "t", .menu = MenuHandle{menu->index + 1}}, "Menu inconnu"},
  };
  for (const Case& c : cases) {
    auto made = h.shell->create_tray(c.settings);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
  }
  const MenuEntryHandle unknown[] = {{99}};
  auto bad_menu = h.shell->create_menu(unknown);
  ASSERT_FALSE(bad_menu);
  EXPECT_EQ(bad_menu.error(), "Entree de menu inconnue");
}

bool tray_icon_exists(HWND hidden) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hidden;
  data.uID = kTrayIconId;
  data.uFlags = NIF_TIP;
  wcscpy_s(data.szTip, L"MolavestraViza");
  // NIM_MODIFY fails for an icon that is not in the notification area, so a tooltip change that
  // succeeds shows the icon is there.
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// A notification before the tray exists only writes notification-unavailable. Once the icon
// exists, a balloon click runs the action once and clears it, and a balloon timeout also drops the
// action, so a later click runs nothing.
TEST(Win32Tray, ANotificationIsTheIconsBalloonAndAClickOnItRunsItsAction) {
  EventsFile events("tray-balloon");
  Win32ShellOptions options;
  options.test_events = events.path();
  Harness h({}, std::move(options));
  HWND hidden = h.shell->message_window();
  int opened = 0;
  const int code = h.run([&] {
    // No icon yet: no place for a balloon, nothing shown.
    h.shell->notify({.title = "Serveur redemarre",
                     .body = "Le serveur local repond de nouveau.",
                     .action_label = "",
                     .action = nullptr});
    ASSERT_TRUE(program_tray(*h.shell));
    h.shell->notify({.title = "Telechargement termine",
                     .body = "facture-2026-0002 (1).pdf enregistre dans C:\\Users\\x\\Downloads",
                     .action_label = "Ouvrir le dossier",
                     .action = [&] { ++opened; }});
    tray_callback(hidden, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(opened, 1);
    tray_callback(hidden, NIN_BALLOONUSERCLICK);  // the same balloon does not run it twice
    EXPECT_EQ(opened, 1);
    // A balloon that went away unclicked forgets its action.
    h.shell->notify(
        {.title = "Telechargement termine", .body = "b", .action_label = "Ouvrir le dossier", .action = [&] {
           ++opened;
         }});
    tray_callback(hidden, NIN_BALLOONTIMEOUT);
    tray_callback(hidden, NIN_BALLOONUSERCLICK);
    EXPECT_EQ(opened, 1);
  });
  EXPECT_EQ(code, 0);
  // The hook file must hold one unavailable line, one shown notification with title and body
  // joined by " | ", and one action run.
  EXPECT_EQ(events.count("notification-unavailable Serveur redemarre"), 1);
  EXPECT_EQ(events.count("notification Telechargement termine | facture-2026-0002 (1).pdf enregistre dans "
                         "C:\\Users\\x\\Downloads"),
            1);
  EXPECT_EQ(events.count("notification-action"), 1);
}

// The registered TaskbarCreated message must make the shell add its icon again, so tray-created is
// written twice. The icon must be gone once the loop has ended.
TEST(Win32Tray, TheIconComesBackWhenExplorerRestartsAndGoesAtExit) {
  EventsFile events("tray-restart");
  Win32ShellOptions options;
  options.test_events = events.path();
  Harness h({}, std::move(options));
  HWND hidden = h.shell->message_window();
  const int code = h.run([&] {
    ASSERT_TRUE(program_tray(*h.shell));
    EXPECT_TRUE(tray_icon_exists(hidden));
    // The message is sent straight to the hidden window, as the system broadcast would deliver it.
    SendMessageW(hidden, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(tray_icon_exists(hidden));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events.count("tray-created"), 2);
  EXPECT_FALSE(tray_icon_exists(hidden)) << "removed when the loop ended";
}

// ---- the end of the session

TEST(Win32Session, TheFirstEndSessionMessageRunsTheQuitAndTheEndWaitsForItsExit) {
  // The shell must answer TRUE to both WM_QUERYENDSESSION messages, call session_end once, and
  // hold WM_ENDSESSION until the quit has asked for the exit. The expected hook lines give the
  // order: blocked with a reason, session-end, waiting inside WM_ENDSESSION, unblocked, then the
  // exit code.
  EventsFile events("session-end");
  Win32ShellOptions options;
  options.test_events = events.path();
  std::atomic<int> session_ends = 0;
  std::atomic<bool> exit_asked = false;
  std::thread quit;  // the quit sequence's worker
  Win32WindowShell* shell = nullptr;
  ShellHandlers handlers;
  handlers.session_end = [&] {
    // The counter keeps a second call from starting a second worker, and the test expects only one
    // call.
    if (++session_ends > 1) return;
    quit = std::thread([&] {
      // As a quit that is still copying when the session ends: the exit comes only
      // once WM_ENDSESSION waits for it.
      for (int i = 0; i < 6000 && events.count("session-waiting") == 0; ++i) Sleep(10);
      exit_asked = true;
      shell->request_exit(0);
    });
  };
  Harness h(std::move(handlers), std::move(options));
  shell = h.shell.get();
  std::thread session;  // Windows' side of the end of the session
  LRESULT query_hidden = FALSE;
  LRESULT query_main = FALSE;
  std::atomic<bool> asked_when_ended = false;
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    if (auto made = h.shell->create_window({.label = "main", .page = "a.html", .title = "t"}); !made) return made;
    // The session thread is not the UI thread, so each SendMessageW blocks it while the UI thread
    // handles the message in its loop. This is how WM_ENDSESSION can keep the sender waiting until
    // the exit is asked.
    session = std::thread([&, hidden = h.shell->message_window(), main = h.window("main")] {
      query_hidden = SendMessageW(hidden, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
      query_main = SendMessageW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
      SendMessageW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
      // Read as soon as WM_ENDSESSION returns, so it is true only if the exit had been asked while
      // the message was being handled.
      asked_when_ended = exit_asked.load();
    });
    return {};
  });
  // Both threads are joined after run() returns, since their lambdas refer to this test's locals.
  session.join();
  if (quit.joinable()) quit.join();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(query_hidden, TRUE);
  EXPECT_EQ(query_main, TRUE);
  EXPECT_EQ(session_ends.load(), 1) << "one quit for every window that heard the session end";
  EXPECT_TRUE(asked_when_ended) << "WM_ENDSESSION returned before the quit asked for the exit";
  // The reason stays until the loop has ended, the work done.
  std::vector<std::string> seen;
  for (const auto& line : events.lines()) {
    if (line.starts_with("session-") || line.starts_with("exit ")) seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"session-blocked Sauvegarde de la base en cours", "session-end",
                                            "session-waiting", "session-unblocked", "exit 0"}));
}

// A FALSE WM_ENDSESSION with no query before it starts no quit. A query followed by a cancel keeps
// the quit the query began and unblocks. Without a session_end handler, the query still blocks and
// unblocks. In every case the session thread asks for the exit itself, so run() must end with 0.
TEST(Win32Session, ACancelledEndOrNoSessionHandlerNeverHoldsTheLoop) {
  struct Case {
    const char* name;
    bool query;
    BOOL ending;
    bool handler;
    int session_ends;
  };
  const Case cases[] = {
      {"an end of session cancelled without a query", false, FALSE, true, 0},
      {"queried then cancelled: the quit begun goes on", true, FALSE, true, 1},
      {"no session handler: nothing to wait for", true, TRUE, false, 0},
  };
  for (const auto& c : cases) {
    // Adds the case name to every failure reported in this iteration.
    SCOPED_TRACE(c.name);
    // Each iteration has its own harness and events file. The file name repeats, but the previous
    // file is removed when its EventsFile leaves scope.
    EventsFile events("session-cancelled");
    Win32ShellOptions options;
    options.test_events = events.path();
    int session_ends = 0;
    ShellHandlers handlers;
    if (c.handler) handlers.session_end = [&] { ++session_ends; };
    Harness h(std::move(handlers), std::move(options));
    std::thread session;
    const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
      // The case is copied into the thread, and the shell pointer is read there only while the
      // harness exists.
      session = std::thread([&, c, hidden = h.shell->message_window()] {
        if (c.query) SendMessageW(hidden, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        SendMessageW(hidden, WM_ENDSESSION, c.ending, ENDSESSION_LOGOFF);
        h.shell->request_exit(0);
      });
      return {};
    });
    session.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(session_ends, c.session_ends);
    EXPECT_EQ(events.count("session-blocked Sauvegarde de la base en cours"), c.query ? 1 : 0);
    EXPECT_EQ(events.count("session-unblocked"), c.query ? 1 : 0);
  }
}

// ---- the loop

TEST(Win32Loop, WorkPostedFromAnotherThreadRunsOnTheUiThreadInOrderAndExitEndsTheRunWithItsCode) {
  // Two hundred closures are posted from a worker while the loop runs. Each must run on the thread
  // that called run(), in posting order, and request_exit(7) must make run() return 7. The hook
  // file must hold only setup-done, then exit 7.
  EventsFile events("loop");
  Win32ShellOptions options;
  options.test_events = events.path();
  Harness h({}, std::move(options));
  // run() is called on this thread, so this id is the UI thread's.
  const DWORD ui_thread = GetCurrentThreadId();
  std::vector<int> order;
  std::atomic<bool> all_on_ui = true;
  std::atomic<bool> posted = true;
  std::thread worker;
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    worker = std::thread([&] {
      for (int i = 0; i < 200; ++i) {
        // The && short-circuits, so after one refusal no further post is tried and posted stays
        // false.
        posted = posted && h.shell->post_to_ui([&, i] {
          if (GetCurrentThreadId() != ui_thread) all_on_ui = false;
          // order is touched only on the UI thread and read after run() has returned, so no lock
          // is needed.
          order.push_back(i);
        });
      }
      posted = posted && h.shell->request_exit(7);
    });
    return {};
  });
  worker.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"setup-done", "exit 7"}));
  EXPECT_TRUE(posted);
  EXPECT_TRUE(all_on_ui);
  ASSERT_EQ(order.size(), 200u);
  EXPECT_TRUE(std::ranges::is_sorted(order));
  // Once the loop has ended nothing more is taken.
  EXPECT_FALSE(h.shell->post_to_ui([] {}));
  EXPECT_FALSE(h.shell->request_exit(0));
  EXPECT_FALSE(h.shell->run_script("main", "x()"));
}

// The worker is joined inside setup, on the UI thread, before the loop turns. run_script from
// another thread therefore cannot wait for the UI thread, and its script reaches the view only
// once the loop runs. A script for an unknown label reaches no view.
TEST(Win32Loop, ScriptsFromAWorkerReachTheViewOfTheirWindowOnly) {
  Harness h;
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    if (auto made = h.shell->create_window({.label = "main", .page = "a.html", .title = "t"}); !made) return made;
    std::thread([&] {
      h.shell->run_script("main", "window.location.replace('x')");
      h.shell->run_script("absent", "lost()");
      h.shell->request_exit(0);
    }).join();
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(h.views.has("main script window.location.replace('x')"));
  // No recorded call mentions lost, so the script for "absent" went to no view.
  EXPECT_EQ(std::ranges::count_if(h.views.calls, [](const std::string& c) { return c.find("lost") != c.npos; }), 0);
}

TEST(Win32Loop, AFailedSetupEndsTheRunWith1) {
  EventsFile events("setup-failed");
  Win32ShellOptions options;
  options.test_events = events.path();
  Harness h({}, std::move(options));
  // A setup that returns an error makes run() return 1, and setup-done is never written.
  const int code = run_guarded(*h.shell, [] { return std::expected<void, std::string>(std::unexpected("non")); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(events.count("setup-done"), 0);
}

// ---- single instance

fs::path test_program(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  // mv_claim_launch.exe is looked for in the directory of the running test executable.
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / name;
}

// Starts mv_claim_launch with `id`; null when it did not start.
HANDLE start_later_launch(const std::string& id) {
  // The path is quoted so that a directory with spaces stays one argument. The id is widened byte
  // by byte, which keeps ASCII ids such as those built here intact.
  std::wstring command =
      L"\"" + test_program(L"mv_claim_launch.exe").wstring() + L"\" " + std::wstring(id.begin(), id.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, so a mutable buffer is passed.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return nullptr;
  }
  // Only the process handle is kept; the thread handle is closed at once.
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits for a launch started above and answers its exit code (-1 when it did not start).
int exit_code_of(HANDLE process) {
  if (!process) return -1;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

// Starts a later launch and waits for it. The tests read exit code 3 as forwarded, and 0 as a
// launch that found no running program under its id.
int later_launch(const std::string& id) { return exit_code_of(start_later_launch(id)); }

// mv_claim_launch --quitter: 0 none runs, 4 it ended, 5 it still runs.
int quitter(const std::string& id, int milliseconds) {
  std::wstring command = L"\"" + test_program(L"mv_claim_launch.exe").wstring() + L"\" --quitter " +
                         std::wstring(id.begin(), id.end()) + L" " + std::to_wstring(milliseconds);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    // -1 when the quitter could not be started.
    return -1;
  }
  CloseHandle(process.hThread);
  return exit_code_of(process.hProcess);
}

TEST(Win32Launch, ALaterLaunchWithTheSameIdIsForwardedToTheRunningOne) {
  // The id includes the process id, so concurrent runs do not meet. A later launch with the same
  // id must exit 3 after the running shell's second_launch has run once. One with another id exits
  // 0.
  const std::string id = "com.molavestra.test-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(claim_launch(id), Launch::primary);
  EventsFile events("launch");
  Win32ShellOptions options;
  options.test_events = events.path();
  int second_launches = 0;
  Harness h(with(&ShellHandlers::second_launch, std::function<void()>([&] { ++second_launches; })), std::move(options));
  int same = -2;
  int other = -2;
  std::thread launcher;
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    // Later launches from another thread: this one keeps taking messages meanwhile.
    launcher = std::thread([&] {
      same = later_launch(id);
      other = later_launch(id + ".autre");
      h.shell->request_exit(0);
    });
    return {};
  });
  launcher.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(same, 3) << "forwarded";
  EXPECT_EQ(other, 0) << "another id is its own program";
  EXPECT_EQ(second_launches, 1);
  EXPECT_EQ(events.count("second-launch"), 1);
}

TEST(Win32Launch, ALaterLaunchWaitsForTheRunningOneToMakeItsShell) {
  // The id is claimed before the shell exists. The later launch must not give up in the meantime:
  // once the shell is made, the launch is forwarded, exits 3, and second_launch runs once.
  const std::string id = "com.molavestra.test-early-" + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(claim_launch(id), Launch::primary);
  // The later launch comes while this one has claimed the id but has no shell yet.
  HANDLE later = start_later_launch(id);
  ASSERT_NE(later, nullptr);
  Sleep(300);  // on a slow machine the shell may come first: the case then holds as well
  int second_launches = 0;
  Harness h(with(&ShellHandlers::second_launch, std::function<void()>([&] { ++second_launches; })));
  int code_of_later = -2;
  std::thread waiter;
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    waiter = std::thread([&] {
      code_of_later = exit_code_of(later);
      h.shell->request_exit(0);
    });
    return {};
  });
  waiter.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(code_of_later, 3) << "forwarded";
  EXPECT_EQ(second_launches, 1);
}

TEST(Win32Launch, AQuitRequestReachesTheRunningLaunchAndItsEndIsAwaited) {
  const std::string id = "com.molavestra.test-quit-" + std::to_string(GetCurrentProcessId());
  // The quitter exits 0 while nothing runs under the id. Once the id is claimed, the request must
  // reach quit_request once and not second_launch, and the quitter must exit 5 because this
  // process keeps running.
  EXPECT_EQ(quitter(id, 200), 0) << "nothing runs under that id: nothing to quit";

  ASSERT_EQ(claim_launch(id), Launch::primary);
  EventsFile events("quit");
  Win32ShellOptions options;
  options.test_events = events.path();
  int requests = 0;
  int second_launches = 0;
  ShellHandlers handlers = with(&ShellHandlers::quit_request, std::function<void()>([&] { ++requests; }));
  handlers.second_launch = [&] { ++second_launches; };
  Harness h(std::move(handlers), std::move(options));
  int asked = -2;
  std::thread asker;
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    asker = std::thread([&] {
      // This process stays: the request is heard, and the wait ends without its end.
      asked = quitter(id, 500);
      h.shell->request_exit(0);
    });
    return {};
  });
  asker.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, 5) << "still running after the wait";
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(second_launches, 0) << "a quit request is not a launch";
  EXPECT_EQ(events.count("quit-request"), 1);
}

// ---- the program's logic on this backend

TEST(Win32ShellApp, CloseHidesTheMainWindowAndALeftClickOnTheIconBringsItBack) {
  // Runs ShellApp's setup on this backend with services that do nothing, then acts as a user
  // would. Closing hides main, and a left-button release on the icon brings it back maximised and
  // focused. Choosing Diagnostic twice from the menu makes one diagnostic window.
  const std::vector<std::uint8_t> icon = solid_rgba(16, 16, 200, 40, 40);
  std::vector<std::string> lines;
  ShellServices services;
  services.prepare_storage = [] { return std::expected<void, std::string>(); };
  services.startup_server_task = [](std::function<void()>) {};
  services.restart_server = [] { return std::expected<void, std::string>(); };
  services.quit_with_backup = [](std::function<bool(int)>) {};
  services.spawn = [](std::function<void()>) {};  // the server task is not this test's business
  services.open_default = [](const fs::path&) {};
  services.environment = [](std::string_view) { return std::optional<std::string>(); };
  // Every line the app writes is collected, and the test ends by expecting none.
  services.lines = [&](std::string_view line) { lines.emplace_back(line); };

  std::optional<ShellApp> app;
  // The shell's handlers need the app and the app needs the shell, so shell_handlers takes a
  // getter. The handlers reach app only when an event arrives, by which time emplace has run.
  Harness h(shell_handlers([&]() -> ShellApp& { return *app; }));
  app.emplace(*h.shell, std::move(services), Icon{16, 16, icon});
  const int code = run_guarded(*h.shell, [&]() -> std::expected<void, std::string> {
    if (auto done = app->setup_shell(); !done) return done;
    HWND main = h.window("main");
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_TRUE(IsZoomed(main));

    SendMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(main));
    EXPECT_FALSE(IsWindowVisible(main));

    // A press does nothing; the release brings it back, maximised and focused.
    tray_callback(h.shell->message_window(), WM_LBUTTONDOWN);
    EXPECT_FALSE(IsWindowVisible(main));
    h.views.calls.clear();
    tray_callback(h.shell->message_window(), WM_LBUTTONUP);
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_TRUE(IsZoomed(main));
    EXPECT_EQ(GetForegroundWindow(), main);
    EXPECT_TRUE(h.views.has("main focus"));

    // "Diagnostic" from the real menu: the diagnostic window, once.
    for (int time = 0; time < 2; ++time) {
      // Three DOWNs pick the third entry, Diagnostic, each time the menu opens.
      choose_in_menu(h.shell->message_window(), {VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN});
    }
    EXPECT_TRUE(h.shell->has_window("diagnostic"));
    // hosts logs every view request, so a count of one shows the second choice made no second
    // diagnostic window.
    EXPECT_EQ(std::ranges::count_if(h.views.hosts, [](const ViewHost& host) { return host.label == "diagnostic"; }), 1);
    h.shell->request_exit(0);
    return {};
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace molavestra::webview
