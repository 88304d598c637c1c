// One program per user session: a named mutex in the session's namespace marks the
// running launch; a later launch finds that one's hidden window (by its class and the
// application id as title) and asks it to come forward.

#include "platform/win32/win32_text.h"
#include "webview/win32/win32_shell_impl.h"

namespace molavestra::webview {

namespace {

// The mutex of a primary launch, owned by its thread and kept for the program's
// lifetime, as the claim is; and the id it was claimed under.
HANDLE claimed_mutex = nullptr;
std::wstring claimed_id;

// How long a later launch waits for the running one's window: that one may have
// claimed the id a moment ago and still be setting up (100 tries, 100 ms apart).
constexpr int kWindowTries = 100;
constexpr DWORD kWindowTryPause = 100;

}  // namespace

Launch claim_launch(const std::string& application_id) {
  std::wstring id = win32::wide_from_utf8(application_id);
  // A backslash would name another namespace.
  for (wchar_t& c : id) {
    if (c == L'\\') c = L'_';
  }
  const std::wstring name = L"Local\\" + id;
  // Owned by this thread when made here: it is released, and the next launch may claim
  // it, when this launch ends in any way.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex) return Launch::primary;  // cannot tell: run rather than not start at all
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    claimed_mutex = mutex;
    claimed_id = id;
    return Launch::primary;
  }
  for (int attempt = 0; attempt < kWindowTries; ++attempt) {
    // The running launch ended meanwhile: this one takes over.
    const DWORD taken = WaitForSingleObject(mutex, 0);
    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
      claimed_mutex = mutex;
      claimed_id = id;
      return Launch::primary;
    }
    if (HWND running = FindWindowW(win32_backend::kHiddenWindowClass, id.c_str())) {
      // Lets it take the foreground, which Windows grants only to the launch the user
      // just started.
      DWORD process = 0;
      GetWindowThreadProcessId(running, &process);
      if (process != 0) AllowSetForegroundWindow(process);
      if (PostMessageW(running, win32_backend::kSecondLaunchMessage, 0, 0)) break;
    }
    Sleep(kWindowTryPause);
  }
  // Also when it never showed its window: it is starting, and shows its own.
  CloseHandle(mutex);
  return Launch::forwarded;
}

namespace win32_backend {

std::wstring claimed_title() { return claimed_id; }

void on_second_launch(Win32WindowShell::Impl& impl) {
  impl.event("second-launch");
  if (impl.handlers.second_launch) impl.handlers.second_launch();
}

}  // namespace win32_backend

}  // namespace molavestra::webview
