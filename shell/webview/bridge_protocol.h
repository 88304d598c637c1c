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

}  // namespace molavestra::webview
