// The test hook: observable events appended to a file (see Win32ShellOptions::test_events).

#include "webview/win32/win32_shell_impl.h"

namespace molavestra::webview {

void Win32WindowShell::Impl::event(const std::string& line) {
  if (!events.is_open()) return;
  std::lock_guard lock(events_mutex);
  events << line << '\n';
  events.flush();
}

}  // namespace molavestra::webview
