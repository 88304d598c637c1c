#include "webview/bridge_protocol.h"
#include "webview/window_shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace molavestra::webview {
namespace {

TEST(OpenRule, AcceptsOnlyTheFourPrefixesWithAWordCharacterAndOneMore) {
  struct Case {
    std::string_view address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org", true},
      {"http://a/", true},
      {"mailto:ab", true},
      {"tel:0123", true},
      {"mailto:a", false},  // one word character and nothing after it
      {"https://", false},
      {"https:///etc/passwd", false},  // no word character after the prefix
      {"http://-x", false},
      {"http://_x", true},  // underscore counts as a word character
      {"file:///etc/passwd", false},
      {"ftp://host/file", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},  // the prefixes are matched as written
      {" https://example.org", false},
      {"", false},
  };
  // Each case checks one address, and the address is streamed into the report on failure.
  for (const auto& c : cases) EXPECT_EQ(open_address_allowed(c.address), c.allowed) << c.address;
}

// Only the scheme molavestra with the host exactly localhost and no port counts, whatever path,
// query or fragment follow. A longer host, or the same text inside another address's path, does
// not count.
TEST(EmbeddedOrigin, OnlyTheShellsOwnSchemeAndHost) {
  struct Case {
    std::string_view uri;
    bool embedded;
  };
  const Case cases[] = {
      {"molavestra://localhost/index.html", true},
      {"molavestra://localhost/diagnostic.html?x=1#top", true},
      {"molavestra://localhost", true},
      {"molavestra://localhost:8080/index.html", false},
      {"molavestra://localhost.evil.org/index.html", false},
      {"molavestra://localhostx/index.html", false},
      {"molavestra://other/index.html", false},
      {"http://127.0.0.1:5051/index.php", false},
      {"http://localhost/molavestra://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_embedded_page_uri(c.uri), c.embedded) << c.uri;
}

// args is kept as JSON text only when it is an object. A missing args, null, a string or an array
// all become "{}", so the command handler always receives an object.
TEST(BridgeMessages, InvokeCarriesItsArgumentsAsAJsonObjectOnly) {
  struct Case {
    const char* message;
    const char* args;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","name":"restaurer","args":{"dossier":"2026-03-09_18-00-00"}})",
       R"({"dossier":"2026-03-09_18-00-00"})"},
      {R"({"kind":"invoke","name":"restaurer"})", "{}"},
      {R"({"kind":"invoke","name":"restaurer","args":null})", "{}"},
      {R"({"kind":"invoke","name":"restaurer","args":"../data"})", "{}"},
      {R"({"kind":"invoke","name":"restaurer","args":["x"]})", "{}"},
  };
  for (const auto& c : cases) {
    auto invoke = parse_bridge_message(c.message);
    // Every case here is a valid invoke, so only the args text differs between cases.
    ASSERT_TRUE(std::holds_alternative<InvokeMessage>(invoke)) << c.message;
    EXPECT_EQ(std::get<InvokeMessage>(invoke).args, c.args) << c.message;
  }
}

// A message needs kind invoke with a string name, or kind open with a url. Any other kind, a
// missing field, a wrong field type or unparsable text yields BadMessage rather than failing.
TEST(BridgeMessages, ParsesInvokeAndOpenAndRejectsTheRest) {
  auto invoke = parse_bridge_message(R"({"kind":"invoke","name":"initialiser","args":{"x":1}})");
  ASSERT_TRUE(std::holds_alternative<InvokeMessage>(invoke));
  EXPECT_EQ(std::get<InvokeMessage>(invoke).name, "initialiser");

  auto open = parse_bridge_message(R"({"kind":"open","url":"https://example.org"})");
  ASSERT_TRUE(std::holds_alternative<OpenMessage>(open));
  EXPECT_EQ(std::get<OpenMessage>(open).url, "https://example.org");

  for (std::string_view bad : {"", "null", "[]", "\"invoke\"", R"({"kind":"invoke"})", R"({"kind":"invoke","name":3})",
                               R"({"kind":"open"})", R"({"kind":"run","name":"x"})", R"({"name":"x"})", "{broken"}) {
    EXPECT_TRUE(std::holds_alternative<BadMessage>(parse_bridge_message(bad))) << bad;
  }
}

TEST(BridgeMessages, AnswersCarryTheResultAsJsonTextOrTheRejectionText) {
  // The success value is the command's JSON text placed inside a string, so the page script
  // decodes it a second time.
  auto ok = nlohmann::json::parse(bridge_answer_json(std::string(R"({"port":5051})")));
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["value"], R"({"port":5051})");  // JSON text, decoded by the page script

  auto rejected =
      nlohmann::json::parse(bridge_answer_json(std::unexpected(std::string("Commande inconnue : Initialiser"))));
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_EQ(rejected["error"], "Commande inconnue : Initialiser");

  // Invalid UTF-8 in a message still gives a valid answer.
  auto repaired = nlohmann::json::parse(bridge_answer_json(std::unexpected(std::string("echec \xff"))));
  EXPECT_EQ(repaired["ok"], false);
}

// The route every backend follows; `route` is the expected decision written short:
// "run <name> | <event>", "open <address>", or "answer <ok|error> <text>".
std::string route_text(const BridgeRoute& route) {
  // Anything that is neither RunCommand nor OpenAddress is read as AnswerNow; std::get throws
  // std::bad_variant_access if the route holds some other alternative.
  if (const auto* command = std::get_if<RunCommand>(&route)) return "run " + command->name + " | " + command->event;
  if (const auto* open = std::get_if<OpenAddress>(&route)) return "open " + open->address;
  const BridgeAnswer& answer = std::get<AnswerNow>(route).answer;
  // A value prints as "answer ok <value>" and an error as "answer error <text>", matching the
  // expected strings in the cases below.
  return answer ? "answer ok " + *answer : "answer error " + answer.error();
}

// A page that is not embedded gets kNotEmbeddedText whatever it sent, even a BadMessage. From an
// embedded page, an invoke runs with the event "bridge <label> <name>", with newlines and carriage
// returns turned into spaces: "a\nmark x\r" gives "bridge main a mark x ". Without a handler, an
// invoke is answered with kBadMessageText. An open is checked by the open rule.
TEST(BridgeRoute, OnlyEmbeddedPagesReachCommandsAndAllowedAddresses) {
  struct Case {
    std::string_view what;
    bool embedded;
    BridgeMessage message;
    bool has_handler;
    std::string route;
  };
  // The expected refusals are built from the same constants the router answers with, so the
  // wording can change without touching the cases.
  const std::string not_embedded = "answer error " + std::string(kNotEmbeddedText);
  const std::string bad = "answer error " + std::string(kBadMessageText);
  const Case cases[] = {
      {"command", true, InvokeMessage{"initialiser"}, true, "run initialiser | bridge main initialiser"},
      {"any name goes to the handler, which answers unknown ones", true, InvokeMessage{"Initialiser"}, true,
       "run Initialiser | bridge main Initialiser"},
      {"a name cannot forge event lines", true, InvokeMessage{"a\nmark x\r"}, true,
       "run a\nmark x\r | bridge main a mark x "},
      {"no command handler", true, InvokeMessage{"initialiser"}, false, bad},
      {"allowed address", true, OpenMessage{"https://example.org"}, true, "open https://example.org"},
      {"refused address", true, OpenMessage{"file:///etc/passwd"}, true, "answer error Adresse refusee"},
      {"unreadable message", true, BadMessage{"no kind"}, true, bad},
      {"command from another page", false, InvokeMessage{"initialiser"}, true, not_embedded},
      {"address from another page", false, OpenMessage{"https://example.org"}, true, not_embedded},
      {"unread message from another page", false, BadMessage{"not read"}, true, not_embedded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route_text(route_bridge_message(c.embedded, c.message, "main", c.has_handler)), c.route) << c.what;
  }
}

}  // namespace
}  // namespace molavestra::webview
