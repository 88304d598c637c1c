// One program per user session: a named mutex in the session's namespace marks the
// running launch; a later launch finds that one's hidden window (by its class and the
// application id as title) and asks it to come forward.

#include "platform/win32/win32_text.h"
#include "webview/win32/win32_shell_impl.h"

#include <algorithm>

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

// The id as the mutex and the hidden window's title carry it.
std::wstring session_id(const std::string& application_id) {
  std::wstring id = win32::wide_from_utf8(application_id);
  // A backslash would name another namespace.
  for (wchar_t& c : id) {
    if (c == L'\\') c = L'_';
  }
  return id;
}

// Has the holder of `mutex` let it go (ended)? Takes it and gives it back at once.
bool released(HANDLE mutex) {
  const DWORD taken = WaitForSingleObject(mutex, 0);
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return false;
  ReleaseMutex(mutex);
  return true;
}

}  // namespace

Launch claim_launch(const std::string& application_id) {
  const std::wstring id = session_id(application_id);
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

QuitOutcome ask_running_to_quit(const std::string& application_id, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  const auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
  };
  const std::wstring id = session_id(application_id);
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (L"Local\\" + id).c_str());
  // Refused (the program runs under another account in this session): its window is
  // still there to be asked.
  if (!mutex && GetLastError() != ERROR_ACCESS_DENIED) return QuitOutcome::not_running;

  // The running launch may still be starting: its window comes a moment after its claim.
  HANDLE process = nullptr;
  bool asked = false;
  for (;;) {
    if (mutex && released(mutex)) {
      CloseHandle(mutex);
      return QuitOutcome::ended;
    }
    if (HWND running = FindWindowW(win32_backend::kHiddenWindowClass, id.c_str())) {
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      if (pid != 0) process = OpenProcess(SYNCHRONIZE, FALSE, pid);
      asked = PostMessageW(running, win32_backend::kQuitRequestMessage, 0, 0) != 0;
      if (asked) break;
      if (process) CloseHandle(process);
      process = nullptr;
    }
    if (left() == 0) break;
    Sleep(std::min<DWORD>(kWindowTryPause, left()));
  }

  QuitOutcome outcome = QuitOutcome::still_running;
  if (asked && process) {
    // Its files stay locked until the whole process is gone, not just its first thread.
    if (WaitForSingleObject(process, left()) == WAIT_OBJECT_0) outcome = QuitOutcome::ended;
  } else if (asked && mutex) {
    const DWORD taken = WaitForSingleObject(mutex, left());
    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
      ReleaseMutex(mutex);
      outcome = QuitOutcome::ended;
    }
  }
  if (process) CloseHandle(process);
  if (mutex) CloseHandle(mutex);
  return outcome;
}

namespace win32_backend {

std::wstring claimed_title() { return claimed_id; }

void on_second_launch(Win32WindowShell::Impl& impl) {
  impl.event("second-launch");
  if (impl.handlers.second_launch) impl.handlers.second_launch();
}

void on_quit_request(Win32WindowShell::Impl& impl) {
  impl.event("quit-request");
  if (impl.handlers.quit_request) impl.handlers.quit_request();
}

}  // namespace win32_backend

}  // namespace molavestra::webview
