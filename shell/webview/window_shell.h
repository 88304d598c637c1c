#pragma once
// Our small webview window shell, as the program logic sees it: windows by label,
// a tray icon with a menu, download and window events, a bridge from the shell's
// own pages to named native commands, posting work to the UI thread, the event
// loop and its exit. No toolkit type appears here; the GTK backend lives in gtk/.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra::webview {

// Origin of the embedded pages.
inline constexpr std::string_view kPageScheme = "molavestra";
inline constexpr std::string_view kPageOrigin = "molavestra://localhost/";

// An RGBA image, 8 bits per channel, rows without padding.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

// One file of the embedded page store.
struct Page {
  std::string mime_type;
  std::span<const std::uint8_t> bytes;
};
// Looks a page up by its absolute path ("/index.html").
using PageSource = std::function<std::optional<Page>(std::string_view path)>;

struct WindowSettings {
  std::string label;
  std::string page;  // path in the page store, relative to the page origin ("index.html")
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool maximized = false;
  bool centered = true;
  bool download_handler = false;  // downloads of this window go to the download handler
};

enum class WindowEventKind { close_requested, other };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  bool prevent_close = false;  // set by the handler to refuse a close request
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };
enum class TrayEventKind { click, double_click, enter, move, leave };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

struct MenuEntry {
  std::string id;
  std::string label;
  bool separator = false;
};
struct MenuEntryHandle {
  std::size_t index = 0;
};
struct MenuHandle {
  std::size_t index = 0;
};

struct TraySettings {
  std::string id;
  Icon icon;
  std::string tooltip;
  MenuHandle menu;
  bool menu_on_left_click = false;
  // The entry run by the tray host's secondary activation (a middle click on a
  // StatusNotifierItem; an XEmbed icon reports its clicks to `tray_event` instead).
  // Unset: the first entry of `menu`.
  std::optional<MenuEntryHandle> secondary_activate = std::nullopt;
};

// A download of a window that has the download handler.
struct DownloadEvent {
  enum class Kind { requested, finished } kind = Kind::requested;
  std::string url;
  // requested: the destination the webview proposes; the handler may replace it.
  // finished: the saved file when known.
  // The handler answers a requested download with true and a destination it has just
  // created for it (an empty file that the download replaces), or false to cancel it.
  std::optional<std::filesystem::path> path;
  bool success = false;   // finished only
  std::string mime_type;  // finished only: the type the server gave, when known
};

// A desktop notification: a title, a text and at most one action that the user can
// pick from it.
struct Notification {
  std::string title;
  std::string body;
  std::string action_label;      // empty: no action
  std::function<void()> action;  // run on the UI thread when the user picks it
};

// A server's certificates as it presented them, DER, its own first.
using CertificateChain = std::vector<std::vector<std::uint8_t>>;

// Bridge answers: the JSON text of the result, or a rejection text.
using BridgeAnswer = std::expected<std::string, std::string>;
using BridgeReply = std::function<void(BridgeAnswer)>;  // called once, from any thread

// What the program gives the shell before the loop runs. Every handler is called on
// the UI thread.
struct ShellHandlers {
  // Runs a command from an embedded page and answers it exactly once, an unknown name
  // with its rejection. Unset: every command is refused as an invalid message.
  std::function<void(std::string_view name, BridgeReply reply)> command;
  // The same with the page's arguments (a JSON object, "{}" when none); when set, it
  // takes every command instead of `command`.
  std::function<void(std::string_view name, std::string_view args_json, BridgeReply reply)> command_with_args;
  // Opens an address that passed `open_address_allowed` with the default program.
  std::function<void(std::string_view address)> open_address;
  std::function<void(std::string_view label, WindowEvent& event)> window_event;
  std::function<void(std::string_view entry_id)> tray_menu;
  std::function<void(const TrayEvent& event)> tray_event;
  std::function<bool(DownloadEvent& event)> download;
  // Another launch of the program in this user session asked this one to come forward.
  std::function<void()> second_launch;
  // The user's session ends (log off, shut down) or the system asks the program to end.
  std::function<void()> session_end;
  // Asked from outside (an installer about to replace the program) to quit as the tray's
  // "Quitter" does, backup included.
  std::function<void()> quit_request;
  // A page over HTTPS whose certificate the webview's own checks refused (an authority
  // the system does not know): the program decides from the chain and the host. Nothing
  // means this certificate is trusted for this host, in this program only, and the page
  // loads again; a French reason means the page stays refused and the window shows the
  // diagnostic page. The user is never asked. Unset: every such page is refused.
  std::function<std::expected<void, std::string>(std::string_view host, const CertificateChain& chain)>
      server_certificate;
  // A page of a window could not be loaded (the server does not answer; a cancelled load
  // or a download does not count): the embedded page to show in its place ("diagnostic.html"),
  // or none for the webview's own error page. Unset: none.
  std::function<std::optional<std::string>(std::string_view label, std::string_view uri)> page_failed;

  bool takes_commands() const { return command || command_with_args; }
  // Hands a routed command to the handler that takes it; call only when takes_commands().
  void run_command(std::string_view name, std::string_view args_json, BridgeReply reply) const {
    if (command_with_args) {
      command_with_args(name, args_json, std::move(reply));
    } else {
      command(name, std::move(reply));
    }
  }
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual std::expected<void, std::string> create_window(const WindowSettings& settings) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  // Runs `script` in the page of the window labelled `label`. False when there is no
  // such window (or the request could not be delivered); callers ignore it. May be
  // called from any thread.
  virtual bool run_script(std::string_view label, std::string script) = 0;

  virtual std::expected<MenuEntryHandle, std::string> create_menu_entry(const MenuEntry& entry) = 0;
  virtual std::expected<MenuHandle, std::string> create_menu(std::span<const MenuEntryHandle> entries) = 0;
  virtual std::expected<void, std::string> create_tray(const TraySettings& settings) = 0;

  // Shows `notification` where the desktop has a place for it; nothing otherwise. UI thread.
  virtual void notify(Notification notification) = 0;

  // Runs `work` on the UI thread (at once when called there). False when it cannot be delivered.
  virtual bool post_to_ui(std::function<void()> work) = 0;
  // Asks the event loop to end the program with `code`. False when the request could
  // not be delivered. May be called from any thread.
  virtual bool request_exit(int code) = 0;
};

// How this launch of the program goes on, decided before anything else is done.
enum class Launch {
  primary,    // this launch runs the program
  forwarded,  // another launch in this user session runs it and was asked to come forward
};

// Claims `application_id` for this user session; each backend does it its own way. When
// another launch holds it, asks that one to come forward (its `second_launch` handler)
// and answers `forwarded`: this launch has nothing more to do. Otherwise answers
// `primary`, and later launches reach this one's shell.
Launch claim_launch(const std::string& application_id);

// The shell's own rule for `open`: "mailto:", "tel:", "http://" or "https://", then
// one word character, then at least one more character.
bool open_address_allowed(std::string_view address);

// Why a tray cannot be made: the application has no icon.
inline constexpr std::string_view kNoIconText = "Icone de l'application introuvable";

// True for an address of the embedded pages: scheme "molavestra", host "localhost",
// no port and no user information.
bool is_embedded_page_uri(std::string_view uri);

}  // namespace molavestra::webview
