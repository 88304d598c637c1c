// Windows: top-level frames known by their label, each holding the view its factory
// made. A close request goes to the program's handler, which may refuse it.

#include "platform/win32/win32_text.h"
#include "webview/win32/win32_shell_impl.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace molavestra::webview {

namespace win32_backend {

namespace {

Window* window_of(HWND hwnd) { return reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Removes the window from the shell: its view first (its own child windows are still
// there), then the frame. The frame stops reaching this object before it goes.
void forget_window(Win32WindowShell::Impl& impl, const std::string& label) {
  auto it = impl.windows.find(label);
  if (it == impl.windows.end()) return;
  std::unique_ptr<Window> window = std::move(it->second);
  impl.windows.erase(it);
  window->view.reset();
  SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
  DestroyWindow(window->hwnd);
  impl.event("window-destroyed " + label);
}

void on_close(Window& window) {
  Win32WindowShell::Impl& impl = *window.impl;
  const std::string label = window.label;  // the handler may not outlive it, but be safe
  WindowEvent event{.kind = WindowEventKind::close_requested};
  if (impl.handlers.window_event) impl.handlers.window_event(label, event);
  if (event.prevent_close) return;
  forget_window(impl, label);
}

void client_changed(Window& window) {
  if (!window.view) return;
  RECT client{};
  GetClientRect(window.hwnd, &client);
  window.view->resize(client);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  Window* window = window_of(hwnd);
  if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE: on_close(*window); return 0;
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        // Out of sight in the taskbar: the view stops drawing, as when hidden.
        window->minimised = true;
        if (window->view) window->view->set_visible(false);
      } else {
        if (std::exchange(window->minimised, false) && window->view) window->view->set_visible(IsWindowVisible(hwnd));
        client_changed(*window);
      }
      return 0;
    case WM_MOVE:
      if (window->view && !IsIconic(hwnd)) window->view->moved();
      return 0;
    case WM_WINDOWPOSCHANGED: {
      // Every show and hide passes here (WM_SHOWWINDOW is skipped for some of them).
      const auto* position = reinterpret_cast<const WINDOWPOS*>(lparam);
      if (position->flags & SWP_SHOWWINDOW) {
        // Shown again while minimised: still out of sight until restored.
        if (window->view) window->view->set_visible(!IsIconic(hwnd));
        window->impl->event("window-shown " + window->label);
      } else if (position->flags & SWP_HIDEWINDOW) {
        if (window->view) window->view->set_visible(false);
        window->impl->event("window-hidden " + window->label);
      }
      break;  // DefWindowProc turns it into WM_SIZE and WM_MOVE
    }
    case WM_SETFOCUS:
      // The frame got the keyboard: the content takes it.
      if (window->view) window->view->focus();
      return 0;
    case WM_QUERYENDSESSION: return win32_backend::on_query_end_session(*window->impl);
    case WM_ENDSESSION: win32_backend::on_end_session(*window->impl, wparam != FALSE); return 0;
    case WM_NCDESTROY: SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); break;
    default: break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

std::expected<void, std::string> register_window_class() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected("Fenetre impossible : " + win32::last_error_message());
  }
  return {};
}

// The work area (without the taskbar) of the primary monitor.
RECT primary_work_area() {
  RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) area = info.rcWork;
  return area;
}

// Cuts the window's frame to the work area of its monitor (the screen less the
// taskbar) and, for a centred window, centres it there: on a small screen the asked
// size would put the caption or the bottom edge out of reach. The size set here is
// also the one a maximised window takes when restored.
void fit_to_work_area(HWND hwnd, int width, int height, bool centered) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) return;
  const RECT area = info.rcWork;
  const int area_width = area.right - area.left;
  const int area_height = area.bottom - area.top;
  if (area_width <= 0 || area_height <= 0) return;
  const int fitted_width = std::min(width, area_width);
  const int fitted_height = std::min(height, area_height);
  RECT now{};
  GetWindowRect(hwnd, &now);
  int x =
      std::clamp(static_cast<int>(now.left), static_cast<int>(area.left), static_cast<int>(area.right) - fitted_width);
  int y =
      std::clamp(static_cast<int>(now.top), static_cast<int>(area.top), static_cast<int>(area.bottom) - fitted_height);
  if (centered) {
    x = area.left + (area_width - fitted_width) / 2;
    y = area.top + (area_height - fitted_height) / 2;
  }
  SetWindowPos(hwnd, nullptr, x, y, fitted_width, fitted_height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

IconPtr icon_from_rgba(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  // A top-down 32-bit colour image with alpha; the system takes its alpha as the shape.
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = icon.width;
  header.bV5Height = -icon.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    out[i + 0] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i + 0];
    out[i + 3] = icon.rgba[i + 3];
  }
  // The mask is required but unused with an alpha channel: all zero (opaque).
  const std::size_t mask_stride = ((static_cast<std::size_t>(icon.width) + 15) / 16) * 2;
  std::vector<std::uint8_t> mask_bits(mask_stride * static_cast<std::size_t>(icon.height), 0);
  HBITMAP mask = CreateBitmap(icon.width, icon.height, 1, 1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON made = mask ? CreateIconIndirect(&info) : nullptr;
  if (mask) DeleteObject(mask);
  DeleteObject(color);
  return IconPtr(made);
}

IconPtr icon_from_resource(int id, int metric_x, int metric_y) {
  // LoadImage picks the image of the .ico nearest that size; 0 flags: a copy of its
  // own, not a shared one, so that DestroyIcon may free it.
  HANDLE image = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, GetSystemMetrics(metric_x),
                            GetSystemMetrics(metric_y), 0);
  return IconPtr(static_cast<HICON>(image));
}

void destroy_windows(Win32WindowShell::Impl& impl) {
  std::vector<std::string> labels;
  for (const auto& [label, window] : impl.windows) labels.push_back(label);
  for (const std::string& label : labels) forget_window(impl, label);
}

}  // namespace win32_backend

using win32_backend::Window;

Window* Win32WindowShell::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> Win32WindowShell::create_window(const WindowSettings& settings) {
  if (impl_->find(settings.label)) return std::unexpected("Une fenetre porte deja le nom " + settings.label);
  if (auto registered = win32_backend::register_window_class(); !registered) return registered;

  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  const DWORD ex_style = 0;
  // The settings give the inner (client) size; the frame adds its borders and caption.
  RECT outer{0, 0, std::max(settings.width, 1), std::max(settings.height, 1)};
  AdjustWindowRectEx(&outer, style, FALSE, ex_style);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (settings.centered) {
    const RECT area = win32_backend::primary_work_area();
    // Larger than the work area: its top-left corner stays on screen.
    x = std::max(area.left, area.left + (area.right - area.left - width) / 2);
    y = std::max(area.top, area.top + (area.bottom - area.top - height) / 2);
  }

  auto window = std::make_unique<Window>();
  window->impl = impl_.get();
  window->label = settings.label;
  const std::wstring title = win32::wide_from_utf8(settings.title);
  window->hwnd = CreateWindowExW(ex_style, win32_backend::kWindowClass, title.c_str(), style, x, y, width, height,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), window.get());
  if (!window->hwnd) return std::unexpected("Fenetre impossible : " + win32::last_error_message());
  HWND hwnd = window->hwnd;
  win32_backend::fit_to_work_area(hwnd, width, height, settings.centered);
  // The caption and Alt+Tab take the small and the large icon, each at the size the
  // system asks for when the program carries them; else the one image, scaled.
  HICON big = impl_->resource_icon_big ? impl_->resource_icon_big.get() : impl_->window_icon.get();
  HICON small = impl_->resource_icon_small ? impl_->resource_icon_small.get() : impl_->window_icon.get();
  if (big) SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

  if (impl_->options.views) {
    Impl* impl = impl_.get();
    ViewHost host{.window = hwnd,
                  .label = settings.label,
                  .page = settings.page,
                  .download_handler = settings.download_handler,
                  .application_origin = impl_->options.application_origin,
                  .handlers = &impl_->handlers,
                  .event = [impl](const std::string& line) { impl->event(line); },
                  .post_to_ui = [this](std::function<void()> work) { return post_to_ui(std::move(work)); }};
    auto view = impl_->options.views(host);
    if (!view) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      DestroyWindow(hwnd);
      return std::unexpected(view.error());
    }
    window->view = std::move(*view);
    win32_backend::client_changed(*window);
  }

  impl_->windows.emplace(settings.label, std::move(window));
  // Shown, active and focused at creation; a maximised window keeps the given size as
  // the one it takes when restored.
  ShowWindow(hwnd, settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  return {};
}

bool Win32WindowShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool Win32WindowShell::show_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  // SW_SHOW keeps the state it was hidden in (maximised, minimised).
  ShowWindow(window->hwnd, SW_SHOW);
  return true;
}

bool Win32WindowShell::hide_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  ShowWindow(window->hwnd, SW_HIDE);
  return true;
}

bool Win32WindowShell::unminimize_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  // SW_RESTORE on a window that is not minimised would un-maximise it.
  if (IsIconic(window->hwnd)) ShowWindow(window->hwnd, SW_RESTORE);
  return true;
}

bool Win32WindowShell::focus_window(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window) return false;
  SetForegroundWindow(window->hwnd);
  if (window->view) {
    window->view->focus();
  } else {
    SetFocus(window->hwnd);
  }
  return true;
}

bool Win32WindowShell::run_script(std::string_view label, std::string script) {
  if (impl_->exiting) return false;
  auto deliver = [impl = impl_.get(), label = std::string(label), script = std::move(script)] {
    Window* window = impl->find(label);
    if (!window) return false;
    if (window->view) window->view->run_script(script);
    return true;
  };
  if (impl_->on_ui_thread()) return deliver();
  // Callers are on worker threads: look the window up on the UI thread.
  return win32_backend::queue_ui(*impl_, [deliver = std::move(deliver)] { (void)deliver(); });
}

}  // namespace molavestra::webview
