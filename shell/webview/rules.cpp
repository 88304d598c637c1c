/*
 * Toolkit-free decisions of the webview bridge: which addresses may be handed outside, how a
 * page's JSON text becomes a BridgeMessage variant, where such a message is routed, and how an
 * answer is serialised. route_bridge_message works on the result of parse_bridge_message, and
 * every answer goes out through bridge_answer_json. No state is kept between calls.
 */
#include "webview/bridge_protocol.h"
#include "webview/hosted_pages.h"
#include "webview/window_shell.h"

#include <nlohmann/json.hpp>

namespace molavestra::webview {

namespace {

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool open_address_allowed(std::string_view address) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.starts_with(prefix)) {
      auto rest = address.substr(prefix.size());
      return rest.size() >= 2 && is_word_char(static_cast<unsigned char>(rest[0]));
    }
  }
  return false;
}

bool is_embedded_page_uri(std::string_view uri) { return is_page_of_origin(uri, kPageOrigin); }

BridgeRoute route_bridge_message(bool from_embedded_page, const BridgeMessage& message, std::string_view label,
                                 bool has_command_handler) {
  // A page that is not embedded gets an error answer for every message, whatever its kind.
  if (!from_embedded_page) return AnswerNow{std::unexpected(std::string(kNotEmbeddedText))};
  if (const auto* invoke = std::get_if<InvokeMessage>(&message)) {
    if (!has_command_handler) return AnswerNow{std::unexpected(std::string(kBadMessageText))};
    // The second field is a log line; one_line keeps a newline inside the command name from
    // splitting it.
    return RunCommand{invoke->name, "bridge " + std::string(label) + " " + one_line(invoke->name), invoke->args};
  }
  if (const auto* open = std::get_if<OpenMessage>(&message)) {
    if (!open_address_allowed(open->url)) return AnswerNow{std::unexpected(std::string(kOpenRefusedText))};
    return OpenAddress{open->url};
  }
  return AnswerNow{std::unexpected(std::string(kBadMessageText))};
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

BridgeMessage parse_bridge_message(std::string_view json_text) {
  auto message = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return BadMessage{"not an object"};
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return BadMessage{"no kind"};
  if (*kind == "invoke") {
    auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return BadMessage{"no name"};
    InvokeMessage invoke{name->get<std::string>()};
    auto args = message.find("args");
    // args is kept only when it is a JSON object; any other value leaves the default. The replace
    // handler turns invalid UTF-8 into replacement characters instead of throwing.
    if (args != message.end() && args->is_object()) {
      invoke.args = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return invoke;
  }
  if (*kind == "open") {
    auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return BadMessage{"no url"};
    return OpenMessage{url->get<std::string>()};
  }
  return BadMessage{"unknown kind"};
}

std::string bridge_answer_json(const BridgeAnswer& answer) {
  nlohmann::json out;
  if (answer) {
    out = {{"ok", true}, {"value", *answer}};
  } else {
    out = {{"ok", false}, {"error", answer.error()}};
  }
  // Invalid UTF-8 from a command must not break the answer.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace molavestra::webview
