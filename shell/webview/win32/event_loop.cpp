// The UI thread: the shell's hidden window, hopping onto the thread from any other,
// the message loop and its exit.
//
// The hidden window is an ordinary top-level window that is never shown, not a
// message-only one: message-only windows get no broadcasts, and the notification
// area announces a restarted Explorer ("TaskbarCreated") by broadcast only. It also
// owns the tray menu, and later launches find it by class and title.

#include "platform/win32/win32_text.h"
#include "webview/win32/win32_shell_impl.h"

#include <cstdio>
#include <utility>

namespace molavestra::webview {

namespace win32_backend {

namespace {

void run_posted(LPARAM lparam) {
  std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
  if (work && *work) (*work)();
}

LRESULT CALLBACK hidden_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<Win32WindowShell::Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!impl) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case kPostedMessage: run_posted(lparam); return 0;
    case kTrayMessage: on_tray_message(*impl, wparam, lparam); return 0;
    case kSecondLaunchMessage: on_second_launch(*impl); return 0;
    case WM_QUERYENDSESSION: return on_query_end_session(*impl);
    case WM_ENDSESSION: on_end_session(*impl, wparam != FALSE); return 0;
    case kQuitRequestMessage: on_quit_request(*impl); return 0;
    // Never closed by anyone but the shell itself (Alt+F4 cannot reach a hidden window,
    // but a task manager's "close" can).
    case WM_CLOSE: return 0;
    case WM_NCDESTROY: SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); break;
    default:
      if (impl->taskbar_created != 0 && message == impl->taskbar_created) {
        on_taskbar_created(*impl);
        return 0;
      }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

std::expected<void, std::string> make_hidden_window(Win32WindowShell::Impl& impl) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &hidden_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kHiddenWindowClass;
  // Registered once per process; a later shell finds the class there.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected("Fenetre de service impossible : " + win32::last_error_message());
  }
  const std::wstring title = claimed_title();
  // WS_EX_TOOLWINDOW: never on the taskbar nor in Alt+Tab, even if something shows it.
  impl.hidden = CreateWindowExW(WS_EX_TOOLWINDOW, kHiddenWindowClass, title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, instance, &impl);
  if (!impl.hidden) return std::unexpected("Fenetre de service impossible : " + win32::last_error_message());
  impl.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // A program started elevated (by its installer, say) still hears Explorer and the
  // launches of the same user that are not.
  if (impl.taskbar_created != 0) ChangeWindowMessageFilterEx(impl.hidden, impl.taskbar_created, MSGFLT_ALLOW, nullptr);
  ChangeWindowMessageFilterEx(impl.hidden, kSecondLaunchMessage, MSGFLT_ALLOW, nullptr);
  // Not the quit request: the installer that sends it runs elevated, and a process of
  // lower integrity has no business making the program quit.
  return {};
}

void destroy_hidden_window(Win32WindowShell::Impl& impl) {
  if (!impl.hidden) return;
  // Work posted but never run is dropped, not leaked.
  MSG message;
  while (PeekMessageW(&message, impl.hidden, kPostedMessage, kPostedMessage, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(message.lParam);
  }
  DestroyWindow(impl.hidden);
  impl.hidden = nullptr;
}

bool queue_ui(Win32WindowShell::Impl& impl, std::function<void()> work) {
  auto* posted = new std::function<void()>(std::move(work));
  if (!PostMessageW(impl.hidden, kPostedMessage, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return false;
  }
  return true;
}

}  // namespace win32_backend

int Win32WindowShell::run(std::function<std::expected<void, std::string>()> setup) {
  bool failed = false;
  // Queued, not run at once: the setup belongs to the running loop.
  win32_backend::queue_ui(*impl_, [&] {
    if (auto done = setup(); !done) {
      std::fprintf(stderr, "erreur au lancement de MolavestraViza : %s\n", done.error().c_str());
      std::fflush(stderr);
      failed = true;
      PostQuitMessage(1);
      return;
    }
    impl_->event("setup-done");
  });
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  impl_->exiting = true;
  win32_backend::end_session_block(*impl_);
  win32_backend::remove_tray(*impl_);
  if (failed) return 1;
  impl_->event("exit " + std::to_string(impl_->exit_code));
  return impl_->exit_code;
}

bool Win32WindowShell::post_to_ui(std::function<void()> work) {
  if (impl_->exiting) return false;
  if (impl_->on_ui_thread()) {
    work();
    return true;
  }
  return win32_backend::queue_ui(*impl_, std::move(work));
}

bool Win32WindowShell::request_exit(int code) {
  if (impl_->exiting) return false;
  return post_to_ui([impl = impl_.get(), code] {
    // The first request decides: work already queued still runs before the loop sees
    // the quit message, and may ask again.
    if (impl->quit_requested) return;
    impl->quit_requested = true;
    impl->exit_code = code;
    PostQuitMessage(code);
  });
}

}  // namespace molavestra::webview
