// The shell object: its making and its end. Each concern lives in its own file
// beside this one (see win32_shell_impl.h).

#include "webview/win32/win32_window_shell.h"

#include "webview/win32/win32_shell_impl.h"

#include <utility>

namespace molavestra::webview {

Win32WindowShell::Win32WindowShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Win32WindowShell::~Win32WindowShell() {
  impl_->exiting = true;
  win32_backend::remove_tray(*impl_);
  // Windows (and their views) go first, while the hidden window they may post to is there.
  win32_backend::destroy_windows(*impl_);
  win32_backend::destroy_hidden_window(*impl_);
}

std::expected<std::unique_ptr<Win32WindowShell>, std::string> Win32WindowShell::create(Win32ShellOptions options,
                                                                                       ShellHandlers handlers) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handlers = std::move(handlers);
  impl->ui_thread = GetCurrentThreadId();
  if (!impl->options.test_events.empty()) impl->events.open(impl->options.test_events, std::ios::app);
  if (impl->options.window_icon) impl->window_icon = win32_backend::icon_from_rgba(*impl->options.window_icon);
  if (impl->options.icon_resource != 0) {
    impl->resource_icon_big = win32_backend::icon_from_resource(impl->options.icon_resource, SM_CXICON, SM_CYICON);
    impl->resource_icon_small =
        win32_backend::icon_from_resource(impl->options.icon_resource, SM_CXSMICON, SM_CYSMICON);
  }
  if (auto made = win32_backend::make_hidden_window(*impl); !made) return std::unexpected(made.error());
  return std::unique_ptr<Win32WindowShell>(new Win32WindowShell(std::move(impl)));
}

HWND Win32WindowShell::message_window() const { return impl_->hidden; }

}  // namespace molavestra::webview
