/*
 * Loads the WebView2 loader DLL from a given folder and finds its environment-creating entry
 * point. It then asks that entry point for an environment on the given data folder and pumps the
 * calling thread's messages until the completion handler reports. Every failure along the way
 * comes back as a RuntimeFailure that carries the failing HRESULT and a text adding the system's
 * message for it. The completion handler writes into locals of create_environment, which stay
 * alive while the message loop waits for it.
 */
#include "webview/webview2/webview2_runtime.h"

#include "platform/win32/win32_text.h"
#include "webview/webview2/com_callback.h"

#include <cstdio>
#include <optional>

namespace molavestra::webview::webview2 {

namespace {

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                   ICoreWebView2EnvironmentOptions* options,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// Formats the code as eight hex digits, for example E_FAIL as 0x80004005, followed by the system's
// text for it in parentheses.
std::string hresult_text(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string(code) + " (" + win32::system_message(static_cast<DWORD>(result)) + ")";
}

}  // namespace

std::expected<Microsoft::WRL::ComPtr<ICoreWebView2Environment>, RuntimeFailure> create_environment(
    const std::filesystem::path& loader_dir, const std::filesystem::path& user_data) {
  // The program's own copy of the loader, never one found on the search path.
  const std::filesystem::path loader_path = loader_dir / L"WebView2Loader.dll";
  // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the loader's own dependencies be looked
  // up from its folder first.
  HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) {
    const HRESULT result = HRESULT_FROM_WIN32(::GetLastError());
    return std::unexpected(RuntimeFailure{result, "WebView2Loader.dll : " + hresult_text(result)});
  }
  // Kept loaded for the program's lifetime: the environment lives in it.
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) {
    return std::unexpected(
        RuntimeFailure{E_NOINTERFACE, "WebView2Loader.dll sans CreateCoreWebView2EnvironmentWithOptions"});
  }

  // Empty until the completion handler runs. Apart from the end of the message loop, it is the
  // wait loop's only exit condition.
  std::optional<HRESULT> answered;
  Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment;
  auto done = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
        answered = result;
        if (SUCCEEDED(result) && created) environment = created;
        return S_OK;
      });
  // A null browser folder leaves the choice of installed runtime to the loader, and no environment
  // options are passed. A failure here means the request never started.
  HRESULT started = create(nullptr, user_data.c_str(), nullptr, done.Get());
  if (FAILED(started)) return std::unexpected(RuntimeFailure{started, "WebView2 : " + hresult_text(started)});

  // The answer comes through this thread's message queue.
  MSG message;
  while (!answered) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      // WM_QUIT was taken off the queue here. Posting it again lets the caller's own message loop
      // still see the exit request with its code.
      if (got == 0) ::PostQuitMessage(static_cast<int>(message.wParam));  // not ours to swallow
      return std::unexpected(RuntimeFailure{E_ABORT, "WebView2 : la boucle de messages s'est arretee"});
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  // A success code that comes with no environment still counts as a failure and is reported as
  // E_POINTER.
  if (FAILED(*answered) || !environment) {
    const HRESULT result = FAILED(*answered) ? *answered : E_POINTER;
    return std::unexpected(RuntimeFailure{result, "WebView2 : " + hresult_text(result)});
  }
  return environment;
}

}  // namespace molavestra::webview::webview2
