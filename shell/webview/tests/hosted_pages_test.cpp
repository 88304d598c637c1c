// The decisions of the webview that serves the embedded pages at a virtual https host
// (the Windows backend): they are taken here, where they can be tested.
#include "webview/hosted_pages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace molavestra::webview {
namespace {

constexpr std::string_view kOrigin = kHostedPageOrigin;

// Each address goes to both hosted_page_path and is_page_of_origin, so the two must agree: an
// address has a page path exactly when it belongs to the origin. A bare origin or a fragment alone
// maps to /index.html, and the query and fragment are dropped, so diagnostic.html?x=1#top gives
// /diagnostic.html.
TEST(HostedPages, AddressesOfTheOriginAndThePageTheyAskFor) {
  struct Case {
    std::string_view uri;
    std::optional<std::string> path;  // none: not an embedded page
  };
  const Case cases[] = {
      {"https://molavestra.localhost/", "/index.html"},
      {"https://molavestra.localhost", "/index.html"},
      {"https://molavestra.localhost/index.html", "/index.html"},
      {"https://molavestra.localhost/diagnostic.html?x=1#top", "/diagnostic.html"},
      {"https://molavestra.localhost/#top", "/index.html"},
      {"https://molavestra.localhost/scripts/bridge.js", "/scripts/bridge.js"},
      {"https://molavestra.localhost:443/index.html", std::nullopt},  // a port is another origin
      {"https://molavestra.localhost.evil.org/index.html", std::nullopt},
      {"https://molavestra.localhostx/index.html", std::nullopt},
      {"https://user@molavestra.localhost/index.html", std::nullopt},
      {"http://molavestra.localhost/index.html", std::nullopt},
      {"http://127.0.0.1:5051/login.php", std::nullopt},
      {"https://evil.org/https://molavestra.localhost/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming c.uri into each expectation puts the failing address in the report.
    EXPECT_EQ(hosted_page_path(c.uri, kOrigin), c.path) << c.uri;
    EXPECT_EQ(is_page_of_origin(c.uri, kOrigin), c.path.has_value()) << c.uri;
  }
}

// host_of_address is expected to lower-case the host and to drop user info, port, path and query.
// It also strips the brackets of an IPv6 literal. An unclosed bracket, a missing scheme or empty
// input give an empty host.
TEST(HostedPages, HostOfAnAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://pcprincipal:5443/login.php", "pcprincipal"},
      {"https://PCPrincipal.Local:5443/", "pcprincipal.local"},
      {"https://127.0.0.2:5443", "127.0.0.2"},
      {"https://[fe80::1]:5443/a", "fe80::1"},
      {"https://user:pw@pcprincipal:5443/", "pcprincipal"},
      {"https://pcprincipal?x=1", "pcprincipal"},
      {"https://[fe80::1/", ""},
      {"pcprincipal:5443", ""},
      {"", ""},
  };
  for (auto [uri, host] : cases) EXPECT_EQ(host_of_address(uri), host) << uri;
}

TEST(HostedPages, TextTypesSayTheyAreUtf8) {
  EXPECT_EQ(page_content_type("text/html"), "text/html; charset=utf-8");
  EXPECT_EQ(page_content_type("application/javascript"), "application/javascript; charset=utf-8");
  EXPECT_EQ(page_content_type("image/svg+xml"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(page_content_type("text/css; charset=iso-8859-1"), "text/css; charset=iso-8859-1");
  EXPECT_EQ(page_content_type("image/png"), "image/png");
}

TEST(HostedPages, PostedMessagesCarryTheirIdToTheAnswer) {
  // A posted message is an envelope {id, message}, and the id is what lets the answer settle the
  // page's waiting promise.
  auto invoke = parse_posted_message(R"({"id":7,"message":{"kind":"invoke","name":"etat_serveur","args":{}}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->id, 7u);
  ASSERT_TRUE(std::holds_alternative<InvokeMessage>(invoke->message));
  EXPECT_EQ(std::get<InvokeMessage>(invoke->message).name, "etat_serveur");

  auto open = parse_posted_message(R"({"id":8,"message":{"kind":"open","url":"mailto:ab"}})");
  ASSERT_TRUE(open);
  ASSERT_TRUE(std::holds_alternative<OpenMessage>(open->message));

  // A readable envelope around a bad message is answered (the page's promise settles).
  for (std::string_view text :
       {R"({"id":9})", R"({"id":9,"message":"invoke"})", R"({"id":9,"message":{"kind":"x"}})"}) {
    // With a usable id, a missing message, a message that is not an object, or an unknown kind
    // still parses, as BadMessage, so an error answer can be sent back.
    auto bad = parse_posted_message(text);
    ASSERT_TRUE(bad) << text;
    EXPECT_TRUE(std::holds_alternative<BadMessage>(bad->message)) << text;
  }
  // Without a usable id there is nobody to answer.
  for (std::string_view text :
       {"", "[]", "{", R"({"message":{}})", R"({"id":"7","message":{}})", R"({"id":-1})", R"({"id":1.5})"}) {
    // No id, a string id, a negative or fractional id, or text that is not a JSON object give no
    // value at all.
    EXPECT_FALSE(parse_posted_message(text)) << text;
  }

  // The command's result travels as a JSON string inside value, not as a nested object: {"a":1}
  // comes back as the text "{\"a\":1}".
  auto answer = nlohmann::json::parse(posted_answer_json(7, std::string(R"({"a":1})")));
  EXPECT_EQ(answer, nlohmann::json::parse(R"({"id":7,"answer":{"ok":true,"value":"{\"a\":1}"}})"));
  // A refusal carries ok false and the error text in place of a value.
  auto refusal = nlohmann::json::parse(posted_answer_json(8, std::unexpected(std::string("Adresse refusee"))));
  EXPECT_EQ(refusal, nlohmann::json::parse(R"({"id":8,"answer":{"ok":false,"error":"Adresse refusee"}})"));
  // Invalid UTF-8 from a command still gives a readable answer.
  EXPECT_EQ(nlohmann::json::parse(posted_answer_json(1, std::string("\xff")))["answer"]["value"], "\xEF\xBF\xBD");
}

TEST(HostedPages, ScriptsRunOnlyInDocumentsOfTheOrigin) {
  // The script is wrapped in an if on window.location.origin, so a document of any other origin
  // that receives it runs nothing.
  const std::string wrapped = script_for_origin_only("window.x = 1;", kOrigin);
  EXPECT_EQ(wrapped, "if (window.location.origin === \"https://molavestra.localhost\") {\nwindow.x = 1;\n}\n");
}

// Inside a top document of the origin, a frame may only hold another page of that origin, so
// another port or about:blank is refused. A top document from elsewhere is not restricted, even
// when its frame is an embedded page.
TEST(HostedPages, FramesOfAnEmbeddedPageHoldOnlyEmbeddedPages) {
  struct Case {
    std::string_view top, frame;
    bool allowed;
  };
  const Case cases[] = {
      {"https://molavestra.localhost/index.html", "https://molavestra.localhost/diagnostic.html", true},
      {"https://molavestra.localhost/index.html", "http://127.0.0.1:5051/login.php", false},
      {"https://molavestra.localhost/index.html", "https://molavestra.localhost:8443/x.html", false},
      {"https://molavestra.localhost/index.html", "about:blank", false},
      {"http://127.0.0.1:5051/patients.php", "http://127.0.0.1:5051/frame.php", true},  // not ours to police
      {"http://127.0.0.1:5051/patients.php", "https://molavestra.localhost/index.html", true},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_navigation_allowed(c.top, c.frame, kOrigin), c.allowed) << c.frame;
}

}  // namespace
}  // namespace molavestra::webview
