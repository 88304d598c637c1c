#pragma once
// The WebView2 runtime of this machine, reached through WebView2Loader.dll beside the
// program: the one environment that every window's webview is made from.

#include <windows.h>
#include <wrl/client.h>

#include "WebView2.h"

#include <expected>
#include <filesystem>
#include <string>

namespace molavestra::webview::webview2 {

// What a practice PC without the runtime shows, in a native message box.
inline constexpr const wchar_t* kMissingRuntimeTitle = L"MolavestraViza";
inline constexpr const wchar_t* kMissingRuntimeText =
    L"MolavestraViza ne peut pas s'ouvrir : le composant Microsoft Edge WebView2 Runtime "
    L"n'est pas installe sur cet ordinateur.\n\n"
    L"Installez Microsoft Edge WebView2 Runtime (gratuit, sur "
    L"https://go.microsoft.com/fwlink/p/?LinkId=2124703), puis relancez MolavestraViza.\n\n"
    L"Les donnees du cabinet ne sont pas touchees.";

struct RuntimeFailure {
  HRESULT result = E_FAIL;
  std::string detail;  // for standard error
};

// Creates the environment with `user_data` as the webview's data folder (cookies,
// cache), loading WebView2Loader.dll from `loader_dir`. Runs the calling thread's
// message loop until the runtime answers; the thread must be the UI thread, with COM
// initialised single-threaded.
std::expected<Microsoft::WRL::ComPtr<ICoreWebView2Environment>, RuntimeFailure> create_environment(
    const std::filesystem::path& loader_dir, const std::filesystem::path& user_data);

}  // namespace molavestra::webview::webview2
