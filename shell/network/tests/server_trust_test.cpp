// The workstation's trust in the main PC, decided on real certificates.
#include "network/server_trust.h"
#include "network/main_pc_check.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace molavestra {
namespace {

// One set of test certificates shared by every test here; the function-local static is built on
// the first call and kept for the program's life.
const test::TestCertificates& certificates() {
  static const test::TestCertificates made;
  return made;
}

// Every case is judged at one fixed moment taken from the certificates themselves (the leaf's
// not_before plus an hour), so results never depend on today's date.
std::int64_t now_seconds() { return certificates().made_at(); }

struct TrustCase {
  const char* what;
  std::vector<const char*> chain;
  const char* root;
  const char* host;
  // Seconds added to that moment: 3 * kDay judges the chain three days later, -2 * kDay two days
  // before it.
  std::int64_t shift_s;  // from now
  const char* refusal;   // nullptr: allowed; else a part of the reason
};

// Each row gives the chain in the order the server sends it, the root pinned on this PC, the host
// asked for, a time shift and the expected refusal text.
TEST(ServerTrust, TableOfChains) {
  constexpr std::int64_t kDay = 86400;
  const std::vector<TrustCase> cases = {
      {"leaf and intermediate, by name", {"leaf", "inter"}, "root", "pcprincipal", 0, nullptr},
      {"names compare without case, final dot", {"leaf", "inter"}, "root", "PCPrincipal.Local.", 0, nullptr},
      {"by IP address", {"leaf", "inter"}, "root", "127.0.0.2", 0, nullptr},
      {"root sent as well", {"leaf", "inter", "root"}, "root", "pcprincipal", 0, nullptr},
      {"authorities in another order", {"leaf", "root", "inter"}, "root", "pcprincipal", 0, nullptr},
      {"leaf signed by the root itself", {"direct_leaf"}, "root", "pcprincipal", 0, nullptr},
      {"intermediate missing", {"leaf"}, "root", "pcprincipal", 0, "pas signe par l'autorite du cabinet"},
      {"another practice's chain", {"other_leaf", "other_inter"}, "root", "pcprincipal", 0, "pas signe"},
      {"our chain, another pinned root", {"leaf", "inter"}, "other_root", "pcprincipal", 0, "pas signe"},
      {"another root's intermediate beside ours", {"other_leaf", "inter"}, "root", "pcprincipal", 0, "pas signe"},
      {"self-signed leaf", {"self"}, "root", "pcprincipal", 0, "pas signe"},
      {"signer that is no authority", {"under_notca", "notca_inter"}, "root", "pcprincipal", 0, "pas signe"},
      {"another name", {"leaf", "inter"}, "root", "autrepc", 0, "pas fait pour l'adresse autrepc"},
      {"another address", {"leaf", "inter"}, "root", "127.0.0.3", 0, "pas fait pour l'adresse 127.0.0.3"},
      {"a longer name", {"leaf", "inter"}, "root", "x.pcprincipal", 0, "pas fait pour"},
      {"leaf expired",
       {"leaf", "inter"},
       "root",
       "pcprincipal",
       3 * kDay,
       "expire ou pas encore valide (CN=pcprincipal)"},
      {"intermediate expired", {"leaf", "inter"}, "root", "pcprincipal", 60 * kDay, "expire"},
      {"not yet valid", {"leaf", "inter"}, "root", "pcprincipal", -2 * kDay, "expire ou pas encore valide"},
      {"root alone as the server's", {"root"}, "root", "pcprincipal", 0, "pas signe"},
      {"nothing presented", {}, "root", "pcprincipal", 0, "aucun certificat"},
  };
  for (const TrustCase& c : cases) {
    // All rows run in one test, so the row's description is attached to any failure to show which
    // case broke.
    SCOPED_TRACE(c.what);
    std::vector<DerBytes> chain;
    // der() throws on a name with no file, so a mistyped name fails the test with an exception
    // instead of quietly sending a shorter chain.
    for (const char* name : c.chain) chain.push_back(certificates().der(name));
    const DerBytes root = certificates().der(c.root);
    auto decision = decide_server_trust(chain, root, c.host, now_seconds() + c.shift_s);
    if (!c.refusal) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only when the decision really holds a refusal.
      EXPECT_TRUE(decision.has_value()) << decision.error();
      continue;
    }
    // ASSERT ends the whole test, not just this row, so error() is never read from an accepted
    // decision; later rows are then skipped.
    ASSERT_FALSE(decision.has_value());
    // Every refusal shares this prefix; the row's own text only has to appear somewhere in the
    // message.
    EXPECT_TRUE(decision.error().starts_with("Certificat refuse : ")) << decision.error();
    EXPECT_NE(decision.error().find(c.refusal), std::string::npos) << decision.error();
  }
}

TEST(ServerTrust, UnreadablePinnedRootOrLeafIsRefused) {
  const std::vector<DerBytes> chain = {certificates().der("leaf"), certificates().der("inter")};
  // A short byte sequence that the tests use as a certificate that cannot be read, both as the
  // pinned root and as the first certificate of a chain.
  const DerBytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  auto bad_root = decide_server_trust(chain, garbage, "pcprincipal", now_seconds());
  ASSERT_FALSE(bad_root);
  EXPECT_NE(bad_root.error().find("racine garde sur ce PC est illisible"), std::string::npos);
  // A leaf (no authority) pinned in place of the root.
  EXPECT_FALSE(decide_server_trust(chain, certificates().der("leaf"), "pcprincipal", now_seconds()));
  const std::vector<DerBytes> unreadable = {garbage, certificates().der("inter")};
  // An unreadable first certificate must be refused even though the rest of the chain and the
  // pinned root are good.
  EXPECT_FALSE(decide_server_trust(unreadable, certificates().der("root"), "pcprincipal", now_seconds()));
}

TEST(ServerTrust, PagesOfTheMainPcOnly) {
  const WorkstationSettings settings{.host = "pcprincipal", .port = 5443, .fingerprint = {}};
  const std::vector<DerBytes> chain = {certificates().der("leaf"), certificates().der("inter")};
  const std::optional<DerBytes> root = certificates().der("root");
  // The host is compared without case against settings.host: "PCPRINCIPAL" is accepted for
  // "pcprincipal".
  EXPECT_TRUE(decide_main_pc_page(settings, root, "PCPRINCIPAL", chain, now_seconds()));
  // The certificate also names 127.0.0.2, but that is not the host this PC was told.
  auto other_host = decide_main_pc_page(settings, root, "127.0.0.2", chain, now_seconds());
  ASSERT_FALSE(other_host);
  EXPECT_NE(other_host.error().find("n'est pas le PC principal du cabinet (pcprincipal)"), std::string::npos);
  // With no pinned root yet, a page is refused whatever the chain.
  auto no_root = decide_main_pc_page(settings, std::nullopt, "pcprincipal", chain, now_seconds());
  ASSERT_FALSE(no_root);
  EXPECT_NE(no_root.error().find("pas encore ete verifiee"), std::string::npos);
  // A correct chain is still refused when the pinned root belongs to another practice.
  EXPECT_FALSE(decide_main_pc_page(settings, certificates().der("other_root"), "pcprincipal", chain, now_seconds()));
}

// certificate_names_host is checked directly on hand-made facts, so no certificate has to be read.
TEST(ServerTrust, HostNames) {
  CertificateFacts facts;
  // The wildcard covers exactly one label: "pc1.cabinet.lan" matches, while "cabinet.lan",
  // "a.pc1.cabinet.lan" and ".cabinet.lan" do not.
  facts.dns_names = {"pcprincipal", "*.cabinet.lan"};
  facts.ip_addresses = {"127.0.0.2", "::1"};
  const std::vector<std::pair<const char*, bool>> cases = {
      {"pcprincipal", true},
      {"PCPRINCIPAL", true},
      {"pcprincipal.", true},
      {"pc1.cabinet.lan", true},
      {"cabinet.lan", false},
      {"a.pc1.cabinet.lan", false},
      {".cabinet.lan", false},
      {"127.0.0.2", true},
      {"::1", true},
      {"127.0.0.20", false},
      {"", false},
      {"pcprincipal.evil", false},
  };
  for (auto [host, expected] : cases) EXPECT_EQ(certificate_names_host(facts, host), expected) << host;
}

}  // namespace
}  // namespace molavestra
