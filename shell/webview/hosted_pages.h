#pragma once
// Rules of a webview that serves the embedded pages itself at a virtual https host and
// talks to them by posted messages (WebView2): which addresses are embedded pages, which
// page an address asks for, the envelope of a posted message and of its answer, scripts
// kept to the embedded pages, and frames kept out of them. Pure functions, no toolkit,
// so that the Linux tests cover every decision of that backend.

#include "webview/bridge_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra::webview {

// Origin of the embedded pages in a webview that cannot register a scheme of its own.
// ".localhost" names never leave the machine, and the webview answers them itself.
inline constexpr std::string_view kHostedPageOrigin = "https://molavestra.localhost/";

// True for an address of `origin` ("scheme://host/"): same scheme and host, no port,
// no user information, then the end, a path, a query or a fragment.
bool is_page_of_origin(std::string_view uri, std::string_view origin);

// The page-store path an address of `origin` asks for ("/index.html" for the root),
// without its query or fragment; none for another origin.
std::optional<std::string> hosted_page_path(std::string_view uri, std::string_view origin);

// The host an address names, as a certificate must carry it: lower case, an IPv6
// address without its brackets; empty when the address has none.
std::string host_of_address(std::string_view uri);

// The Content-Type of a page of the store: text types say they are UTF-8.
std::string page_content_type(std::string_view mime_type);

// A message posted by the page-side transport: {"id":<n>,"message":{...}}. The id
// comes back with the answer so that the page settles the right promise.
struct PostedMessage {
  std::uint64_t id = 0;
  BridgeMessage message;
};
// None when the envelope itself is unreadable (no answer can be addressed).
std::optional<PostedMessage> parse_posted_message(std::string_view json_text);
// {"id":<n>,"answer":{"ok":...}}, posted back to the page.
std::string posted_answer_json(std::uint64_t id, const BridgeAnswer& answer);

// `script` wrapped so that it runs only in a document of `origin` (the webview injects
// scripts into every document; these belong to the embedded pages alone).
std::string script_for_origin_only(std::string_view script, std::string_view origin);

// Whether a frame inside the top document may go to `frame_uri`: a frame of an
// embedded page may only hold another embedded page; other documents are not ours.
bool frame_navigation_allowed(std::string_view top_uri, std::string_view frame_uri, std::string_view origin);

}  // namespace molavestra::webview
