// The end of the user's session (log off, shut down, restart) as the program's
// session-end event. Every top-level window of the program, the hidden one included,
// hears WM_QUERYENDSESSION and WM_ENDSESSION: the first of them starts the quit
// sequence and tells Windows why the program holds the session up; WM_ENDSESSION then
// waits, still pumping messages, until the sequence asked for the exit, because the
// process may be ended as soon as it returns.

#include "webview/win32/win32_shell_impl.h"

#include "platform/win32/win32_text.h"

#include <chrono>
#include <vector>

namespace molavestra::webview::win32_backend {

namespace {

// What Windows shows beside the program while the session waits for it.
constexpr const wchar_t* kBlockReason = L"Sauvegarde de la base en cours";
// The longest the end of a session waits for the quit sequence: a copy that hangs must
// not hold the machine up forever.
constexpr auto kEndSessionWait = std::chrono::minutes(5);

std::vector<HWND> program_windows(Win32WindowShell::Impl& impl) {
  std::vector<HWND> windows{impl.hidden};
  for (const auto& [label, window] : impl.windows) windows.push_back(window->hwnd);
  return windows;
}

void begin_session_end(Win32WindowShell::Impl& impl) {
  if (impl.session_ending) return;
  impl.session_ending = true;
  for (HWND window : program_windows(impl)) ShutdownBlockReasonCreate(window, kBlockReason);
  impl.event("session-blocked " + win32::utf8_from_wide(kBlockReason));
  impl.event("session-end");
  if (impl.handlers.session_end) impl.handlers.session_end();
}

}  // namespace

LRESULT on_query_end_session(Win32WindowShell::Impl& impl) {
  begin_session_end(impl);
  // Yes: the session may end; WM_ENDSESSION holds it until the backup is made.
  return TRUE;
}

void on_end_session(Win32WindowShell::Impl& impl, bool ending) {
  if (!ending) return;  // the session goes on; a quit already begun goes on too
  begin_session_end(impl);
  if (!impl.handlers.session_end) return;  // nothing will ask for the exit
  impl.event("session-waiting");
  const auto deadline = std::chrono::steady_clock::now() + kEndSessionWait;
  MSG message;
  while (true) {
    // The exit request comes as posted work; stop right after it ran, leaving its
    // WM_QUIT to the loop.
    while (!impl.quit_requested && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (impl.quit_requested) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Wakes for messages already in the queue as well as for new ones.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void end_session_block(Win32WindowShell::Impl& impl) {
  if (!impl.session_ending) return;
  for (HWND window : program_windows(impl)) ShutdownBlockReasonDestroy(window);
  impl.event("session-unblocked");
}

}  // namespace molavestra::webview::win32_backend
