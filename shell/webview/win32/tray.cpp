// The notification-area icon and its menu. Clicks on the icon come to the hidden
// window as the icon's callback message; the menu opens on the right button (or the
// keyboard's context-menu key) and its choice goes to the program's menu handler.

#include "platform/win32/win32_text.h"
#include "webview/win32/win32_shell_impl.h"

#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <utility>

namespace molavestra::webview {

namespace win32_backend {

namespace {

// "&" marks a keyboard accelerator in a menu label; the entries have none.
std::wstring menu_label(const std::string& label) {
  std::wstring text;
  for (wchar_t c : win32::wide_from_utf8(label)) {
    if (c == L'&') text += L'&';
    text += c;
  }
  return text;
}

// A menu command id is the entry's index plus one: TrackPopupMenuEx answers 0 for
// "nothing chosen".
UINT command_of(std::size_t entry) { return static_cast<UINT>(entry + 1); }

bool add_icon(Win32WindowShell::Impl& impl, Tray& tray) {
  tray.data.uVersion = 0;
  if (!Shell_NotifyIconW(NIM_ADD, &tray.data)) return false;
  tray.added = true;
  tray.data.uVersion = NOTIFYICON_VERSION_4;
  tray.version4 = Shell_NotifyIconW(NIM_SETVERSION, &tray.data) != FALSE;
  impl.event(tray.version4 ? "tray-created" : "tray-created version-0");
  return true;
}

void report(Win32WindowShell::Impl& impl, TrayEventKind kind, MouseButton button, ButtonState state) {
  if (impl.handlers.tray_event) impl.handlers.tray_event(TrayEvent{.kind = kind, .button = button, .state = state});
}

void choose(Win32WindowShell::Impl& impl, UINT command) {
  if (command == 0 || command > impl.entries.size()) return;
  const MenuItem& item = impl.entries[command - 1];
  if (item.separator) return;
  const std::string id = item.id;  // the handler may add entries
  impl.event("menu-chosen " + id);
  if (impl.handlers.tray_menu) impl.handlers.tray_menu(id);
}

void open_menu(Win32WindowShell::Impl& impl, POINT at) {
  if (!impl.tray || impl.tray->menu >= impl.menus.size()) return;
  HMENU menu = impl.menus[impl.tray->menu].handle.get();
  impl.event("menu-shown");
  // The menu closes when the user clicks elsewhere only if its owner is in front.
  SetForegroundWindow(impl.hidden);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const UINT command =
      static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align,
                                         at.x, at.y, impl.hidden, nullptr));
  // Lets the owner lose the foreground normally afterwards (the menu would otherwise
  // not open again at the next click).
  PostMessageW(impl.hidden, WM_NULL, 0, 0);
  choose(impl, command);
}

// Copies `text` into a fixed field of NOTIFYICONDATAW, cut to fit with its terminator.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = win32::wide_from_utf8(text);
  std::size_t length = std::min(wide.size(), N - 1);
  // Never cut between the two halves of a surrogate pair.
  if (length > 0 && length < wide.size() && wide[length - 1] >= 0xD800 && wide[length - 1] <= 0xDBFF) --length;
  std::wmemcpy(field, wide.data(), length);
  field[length] = L'\0';
}

}  // namespace

void on_tray_message(Win32WindowShell::Impl& impl, WPARAM wparam, LPARAM lparam) {
  if (!impl.tray) return;
  const bool version4 = impl.tray->version4;
  // Version 4 puts the event in the low word and the anchor point in wparam; before
  // it, lparam is the mouse message itself.
  const UINT what = version4 ? LOWORD(lparam) : static_cast<UINT>(lparam);
  POINT at{};
  if (version4) {
    at = POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  } else {
    GetCursorPos(&at);
  }
  using enum TrayEventKind;
  switch (what) {
    case WM_LBUTTONDOWN: report(impl, click, MouseButton::left, ButtonState::pressed); break;
    case WM_LBUTTONUP:
      report(impl, click, MouseButton::left, ButtonState::released);
      if (!version4 && impl.tray && impl.tray->menu_on_left_click) open_menu(impl, at);
      break;
    case WM_RBUTTONDOWN: report(impl, click, MouseButton::right, ButtonState::pressed); break;
    case WM_RBUTTONUP:
      report(impl, click, MouseButton::right, ButtonState::released);
      // Version 4 follows it with WM_CONTEXTMENU, which opens the menu.
      if (!version4) open_menu(impl, at);
      break;
    case WM_MBUTTONDOWN: report(impl, click, MouseButton::middle, ButtonState::pressed); break;
    case WM_MBUTTONUP: report(impl, click, MouseButton::middle, ButtonState::released); break;
    case WM_LBUTTONDBLCLK: report(impl, double_click, MouseButton::left, ButtonState::pressed); break;
    case WM_RBUTTONDBLCLK: report(impl, double_click, MouseButton::right, ButtonState::pressed); break;
    case WM_MBUTTONDBLCLK: report(impl, double_click, MouseButton::middle, ButtonState::pressed); break;
    case WM_MOUSEMOVE: report(impl, move, MouseButton::left, ButtonState::released); break;
    case NIN_POPUPOPEN: report(impl, enter, MouseButton::left, ButtonState::released); break;
    case NIN_POPUPCLOSE: report(impl, leave, MouseButton::left, ButtonState::released); break;
    case WM_CONTEXTMENU: open_menu(impl, at); break;
    case NIN_BALLOONUSERCLICK:
      if (impl.tray) {
        if (auto action = std::exchange(impl.tray->balloon_action, nullptr)) {
          impl.event("notification-action");
          action();
        }
      }
      break;
    case NIN_BALLOONTIMEOUT:
    case NIN_BALLOONHIDE:
      if (impl.tray) impl.tray->balloon_action = nullptr;
      break;
    case NIN_SELECT:
    case NIN_KEYSELECT:
      if (impl.tray && impl.tray->menu_on_left_click) open_menu(impl, at);
      break;
    default: break;
  }
}

void on_taskbar_created(Win32WindowShell::Impl& impl) {
  if (!impl.tray) return;
  // A new notification area starts empty; whatever it was told before is gone (and
  // removing what it no longer has is harmless).
  Shell_NotifyIconW(NIM_DELETE, &impl.tray->data);
  impl.tray->added = false;
  (void)add_icon(impl, *impl.tray);
}

void remove_tray(Win32WindowShell::Impl& impl) {
  if (!impl.tray) return;
  if (impl.tray->added) Shell_NotifyIconW(NIM_DELETE, &impl.tray->data);
  impl.tray.reset();
}

}  // namespace win32_backend

void Win32WindowShell::notify(Notification notification) {
  // The balloon belongs to the notification icon: without one there is no place for it.
  if (!impl_->tray || !impl_->tray->added) {
    impl_->event("notification-unavailable " + notification.title);
    return;
  }
  win32_backend::Tray& tray = *impl_->tray;
  NOTIFYICONDATAW data = tray.data;
  // Only the balloon changes: the icon, tip and callback stay as they are.
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  std::string body = notification.body;
  // A balloon has no buttons: a click on it is the action.
  if (!notification.action_label.empty() && notification.action)
    body += "\n" + notification.action_label + " : cliquer ici.";
  win32_backend::copy_field(data.szInfoTitle, notification.title);
  win32_backend::copy_field(data.szInfo, body);
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
    impl_->event("notification-failed " + notification.title);
    return;
  }
  tray.balloon_action = std::move(notification.action);
  impl_->event("notification " + notification.title + " | " + notification.body);
}

std::expected<MenuEntryHandle, std::string> Win32WindowShell::create_menu_entry(const MenuEntry& entry) {
  impl_->entries.push_back({entry.id, entry.label, entry.separator});
  return MenuEntryHandle{impl_->entries.size() - 1};
}

std::expected<MenuHandle, std::string> Win32WindowShell::create_menu(std::span<const MenuEntryHandle> entries) {
  win32_backend::Menu menu{win32_backend::MenuPtr(CreatePopupMenu()), {}};
  if (!menu.handle) return std::unexpected("Menu impossible : " + win32::last_error_message());
  for (MenuEntryHandle handle : entries) {
    if (handle.index >= impl_->entries.size()) return std::unexpected(std::string("Entree de menu inconnue"));
    const win32_backend::MenuItem& item = impl_->entries[handle.index];
    const std::wstring label = win32_backend::menu_label(item.label);
    const BOOL added = item.separator ? AppendMenuW(menu.handle.get(), MF_SEPARATOR, 0, nullptr)
                                      : AppendMenuW(menu.handle.get(), MF_STRING,
                                                    win32_backend::command_of(handle.index), label.c_str());
    if (!added) return std::unexpected("Entree de menu impossible : " + item.label);
    menu.entries.push_back(handle.index);
  }
  impl_->menus.push_back(std::move(menu));
  return MenuHandle{impl_->menus.size() - 1};
}

std::expected<void, std::string> Win32WindowShell::create_tray(const TraySettings& settings) {
  if (settings.menu.index >= impl_->menus.size()) return std::unexpected(std::string("Menu inconnu"));
  win32_backend::IconPtr icon = win32_backend::icon_from_rgba(settings.icon);
  if (!icon) return std::unexpected(std::string(kNoIconText));
  // The notification area shows small icons: the program's own, drawn at that size,
  // rather than the given image scaled.
  if (impl_->resource_icon_small) {
    if (HICON own = CopyIcon(impl_->resource_icon_small.get())) icon.reset(own);
  }
  // One icon per shell: a new one takes the place of the old.
  win32_backend::remove_tray(*impl_);

  win32_backend::Tray tray;
  tray.icon = std::move(icon);
  tray.menu = settings.menu.index;
  tray.menu_on_left_click = settings.menu_on_left_click;
  NOTIFYICONDATAW& data = tray.data;
  data.cbSize = sizeof data;
  data.hWnd = impl_->hidden;
  data.uID = win32_backend::kTrayIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = win32_backend::kTrayMessage;
  data.hIcon = tray.icon.get();
  // The tip holds at most 127 characters and its terminator.
  const std::wstring tip = win32::wide_from_utf8(settings.tooltip);
  const std::size_t length = std::min(tip.size(), std::size(data.szTip) - 1);
  std::wmemcpy(data.szTip, tip.data(), length);
  data.szTip[length] = L'\0';

  impl_->tray = std::move(tray);
  if (!win32_backend::add_icon(*impl_, *impl_->tray)) {
    impl_->tray.reset();
    // Shell_NotifyIconW sets no error code to report.
    return std::unexpected(std::string("Icone de la zone de notification impossible a ajouter"));
  }
  return {};
}

}  // namespace molavestra::webview
