#pragma once
// The private messages of the shell's hidden window. Later launches of the program
// post kSecondLaunchMessage to it from another process, so these numbers are part of
// how launches of the same build talk to each other.

#include <windows.h>

namespace molavestra::webview::win32_backend {

// lParam: a std::function<void()>* to run on the UI thread, then delete.
inline constexpr UINT kPostedMessage = WM_APP + 1;
// The notification-area icon's callback (NOTIFYICON_VERSION_4 layout: LOWORD(lParam) is
// the mouse or notification message, wParam the anchor point in screen coordinates).
inline constexpr UINT kTrayMessage = WM_APP + 2;
// Another launch in this user session asks this one to come forward.
inline constexpr UINT kSecondLaunchMessage = WM_APP + 3;
// Something outside the program (its installer, through `molavestra-viza.exe --quitter`)
// asks it to quit as its tray's "Quitter" does.
inline constexpr UINT kQuitRequestMessage = WM_APP + 4;

// The hidden window's class; its title is the application id claimed by claim_launch.
// The installer looks for this class to tell whether the program runs.
inline constexpr const wchar_t* kHiddenWindowClass = L"MolavestraVizaShell";
inline constexpr const wchar_t* kWindowClass = L"MolavestraVizaWindow";

// The identifier of our single notification-area icon.
inline constexpr UINT kTrayIconId = 1;

}  // namespace molavestra::webview::win32_backend
