#pragma once
// The messages that the page-side bridge script posts to the native side, and the
// answers it expects back. Pure functions, no toolkit.
//
// Page -> native: {"kind":"invoke","name":"<command>","args":...} or {"kind":"open","url":"<address>"}.
// Native -> page: {"ok":true,"value":"<JSON text>"} or {"ok":false,"error":"<text>"}.

#include "webview/window_shell.h"

#include <string>
#include <string_view>
#include <variant>

namespace molavestra::webview {

struct InvokeMessage {
  std::string name;
  std::string args = "{}";  // the page's arguments, a JSON object ("{}" when none or not an object)
};
struct OpenMessage {
  std::string url;
};
struct BadMessage {
  std::string reason;
};
using BridgeMessage = std::variant<InvokeMessage, OpenMessage, BadMessage>;

BridgeMessage parse_bridge_message(std::string_view json_text);

// The JSON text of the object handed back to the page's promise.
std::string bridge_answer_json(const BridgeAnswer& answer);

// Name of the native script message handler the page-side script posts to
// (window.webkit.messageHandlers.<name>); scripts/bridge.js spells the same name.
inline constexpr std::string_view kBridgeHandlerName = "molavestra";

// Rejection texts of the bridge itself.
inline constexpr std::string_view kNotEmbeddedText = "Cette page n'a pas acces aux commandes de MolavestraViza";
inline constexpr std::string_view kOpenRefusedText = "Adresse refusee";
inline constexpr std::string_view kBadMessageText = "Message invalide";

// What a backend does with one message of a page; every backend routes the same way.
struct RunCommand {  // hand `name` to the command handler, which answers
  std::string name;
  std::string event;        // the test-event line of the message ("bridge <label> <name>")
  std::string args = "{}";  // the page's arguments, a JSON object
};
struct OpenAddress {  // hand `address` to the open handler, then answer null
  std::string address;
};
struct AnswerNow {  // answer at once
  BridgeAnswer answer;
};
using BridgeRoute = std::variant<RunCommand, OpenAddress, AnswerNow>;

// The route of `message`, sent by the page of the window labelled `label`. Only an
// embedded page is heard (a backend that cannot tell may pass any message with
// `from_embedded_page` false: it is not read); a command needs a command handler; an
// address must pass open_address_allowed.
BridgeRoute route_bridge_message(bool from_embedded_page, const BridgeMessage& message, std::string_view label,
                                 bool has_command_handler);

// `text` with its line breaks turned into spaces: one line of the test-event log.
std::string one_line(std::string text);

}  // namespace molavestra::webview
