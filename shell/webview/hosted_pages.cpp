/*
 * Implements the embedded-page rules as plain string checks on addresses, plus JSON envelopes
 * through nlohmann::json. is_page_of_origin is the base test that hosted_page_path and
 * frame_navigation_allowed build on. parse_posted_message hands the inner message to
 * parse_bridge_message, and posted_answer_json wraps bridge_answer_json, so posted messages follow
 * the same message rules as the other bridge. No function keeps state.
 */
#include "webview/hosted_pages.h"

#include <nlohmann/json.hpp>

namespace molavestra::webview {

bool is_page_of_origin(std::string_view uri, std::string_view origin) {
  if (origin.ends_with('/')) origin.remove_suffix(1);
  if (!uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  // Anything but the end of the authority (a port, "localhost.other", ...) is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> hosted_page_path(std::string_view uri, std::string_view origin) {
  if (!is_page_of_origin(uri, origin)) return std::nullopt;
  std::string_view trimmed = origin.ends_with('/') ? origin.substr(0, origin.size() - 1) : origin;
  std::string_view path = uri.substr(trimmed.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") return std::string("/index.html");
  return std::string(path);
}

std::string host_of_address(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view authority = uri.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // rfind keeps only what follows the last '@', so user information is dropped. Lower-casing below
  // touches ASCII letters only.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string page_content_type(std::string_view mime_type) {
  std::string type(mime_type);
  bool textual = type.starts_with("text/") || type.find("javascript") != std::string::npos ||
                 type.find("json") != std::string::npos || type.find("svg") != std::string::npos;
  // The charset is added only for textual types that name none: "image/svg+xml" becomes
  // "image/svg+xml; charset=utf-8", while "image/png" is returned unchanged.
  if (textual && type.find("charset") == std::string::npos) type += "; charset=utf-8";
  return type;
}

std::optional<PostedMessage> parse_posted_message(std::string_view json_text) {
  auto envelope = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!envelope.is_object()) return std::nullopt;
  auto id = envelope.find("id");
  if (id == envelope.end() || !id->is_number_unsigned()) return std::nullopt;
  auto message = envelope.find("message");
  // A readable envelope with an unsigned id but no "message" still yields a PostedMessage whose
  // message is BadMessage, so the page gets an error answer under that id rather than no answer at
  // all.
  PostedMessage posted{id->get<std::uint64_t>(), BadMessage{"no message"}};
  if (message != envelope.end()) posted.message = parse_bridge_message(message->dump());
  return posted;
}

std::string posted_answer_json(std::uint64_t id, const BridgeAnswer& answer) {
  return R"({"id":)" + std::to_string(id) + R"(,"answer":)" + bridge_answer_json(answer) + "}";
}

std::string script_for_origin_only(std::string_view script, std::string_view origin) {
  if (origin.ends_with('/')) origin.remove_suffix(1);
  // location.origin is what the document really is, whatever its address says.
  return "if (window.location.origin === " + nlohmann::json(std::string(origin)).dump() + ") {\n" +
         std::string(script) + "\n}\n";
}

bool frame_navigation_allowed(std::string_view top_uri, std::string_view frame_uri, std::string_view origin) {
  // Frames are restricted only under an embedded top page; under any other top document, every
  // frame address is allowed.
  if (!is_page_of_origin(top_uri, origin)) return true;
  return is_page_of_origin(frame_uri, origin);
}

}  // namespace molavestra::webview
