// A workstation's check of the main PC against Debian's real Caddy on 127.0.0.2.
#include "network/main_pc_check.h"
#include "caddy_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace molavestra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wall-clock seconds since the epoch, given to the checks as their now.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The workstation's kept root, in memory.
struct KeptRoot {
  // none: no root kept yet; each keep_root replaces it.
  std::optional<std::string> pem;
  // The real probe, with reading and keeping bound to this object; the lambdas capture this, so
  // the KeptRoot must outlive every use of the returned services.
  MainPcServices services() {
    return MainPcServices{.probe = https_probe,
                          .read_kept_root = [this] { return pem; },
                          .keep_root = [this](std::string_view kept) { pem = std::string(kept); },
                          .now = now_seconds};
  }
};

// The pin is passed to check_main_pc on its own, so the settings' fingerprint is left empty.
MainPcTarget target_at(const std::string& host, std::uint16_t port) {
  return main_pc_target(WorkstationSettings{.host = host, .port = port, .fingerprint = {}});
}

TEST(MainPcCheck, PinnedRootIsFetchedKeptAndTrusted) {
  test::CaddyServer caddy;
  KeptRoot kept;
  // A first check with nothing kept: the test expects the root to be fetched, kept as the exact
  // PEM Caddy serves, and the application's 200 reported.
  MainPcCheck check = check_main_pc(target_at("127.0.0.2", caddy.port()), caddy.fingerprint(), kept.services());
  EXPECT_EQ(check.stage, MainPcStage::ready) << check.message << " / " << check.detail;
  EXPECT_EQ(check.http_status, 200);
  ASSERT_TRUE(kept.pem);
  EXPECT_EQ(*kept.pem, caddy.root_pem());

  // Next time the kept root is enough, even if the main PC stopped serving it.
  MainPcServices no_fetch = kept.services();
  // Any request for a path other than "/" fails the expectation, so the second check passes only
  // if it uses the kept root instead of fetching it.
  no_fetch.probe = [&](const HttpsRequest& request) {
    EXPECT_EQ(request.path, "/");
    return https_probe(request);
  };
  EXPECT_EQ(check_main_pc(target_at("127.0.0.2", caddy.port()), caddy.fingerprint(), no_fetch).stage,
            MainPcStage::ready);
}

TEST(MainPcCheck, AnotherFingerprintIsRefusedAndNothingKept) {
  test::CaddyServer caddy;
  Fingerprint other = caddy.fingerprint();
  // One bit of one byte is flipped: the pin differs from the real root's fingerprint as little as
  // possible.
  other[5] ^= 0x01;
  KeptRoot kept;
  MainPcCheck check = check_main_pc(target_at("127.0.0.2", caddy.port()), other, kept.services());
  EXPECT_EQ(check.stage, MainPcStage::certificate_refused);
  EXPECT_THAT(check.message, StartsWith("Certificat refuse : "));
  EXPECT_THAT(check.message, HasSubstr("n'a pas l'empreinte saisie"));
  // A fetched root whose fingerprint does not match the pin is not kept.
  EXPECT_FALSE(kept.pem);
}

TEST(MainPcCheck, KeptRootOfAnotherPracticeIsNotUsed) {
  test::CaddyServer ours;
  test::CaddyServer theirs;
  // A root kept earlier (another practice's) does not have the pinned fingerprint: the
  // right one is fetched instead, and then a server of the other practice is refused.
  KeptRoot kept{.pem = theirs.root_pem()};
  EXPECT_EQ(check_main_pc(target_at("127.0.0.2", ours.port()), ours.fingerprint(), kept.services()).stage,
            MainPcStage::ready);
  EXPECT_EQ(*kept.pem, ours.root_pem());
  MainPcCheck impostor = check_main_pc(target_at("127.0.0.2", theirs.port()), ours.fingerprint(), kept.services());
  EXPECT_EQ(impostor.stage, MainPcStage::certificate_refused);
  EXPECT_THAT(impostor.message, HasSubstr("pas signe par l'autorite du cabinet"));
}

TEST(MainPcCheck, NameTheCertificateDoesNotCarry) {
  test::CaddyServer caddy;
  KeptRoot kept{.pem = caddy.root_pem()};
  // localhost reaches 127.0.0.1, where nothing of this server listens; 127.0.0.2 by a
  // name its certificate lacks is the case to see: the probe is pointed there.
  MainPcServices services = kept.services();
  // The request is taken by value so its host can be rewritten: the check still asks for
  // "autrepc", while the connection goes to Caddy, whose certificate names only pcprincipal and
  // 127.0.0.2.
  services.probe = [](HttpsRequest request) {
    request.host = "127.0.0.2";
    return https_probe(request);
  };
  MainPcTarget target = target_at("autrepc", caddy.port());
  MainPcCheck check = check_main_pc(target, caddy.fingerprint(), services);
  EXPECT_EQ(check.stage, MainPcStage::certificate_refused);
  EXPECT_THAT(check.message, HasSubstr("pas fait pour l'adresse autrepc"));
}

TEST(MainPcCheck, MainPcOffIsUnreachable) {
  std::uint16_t port = 0;
  Fingerprint pin{};
  std::string root;
  {
    test::CaddyServer caddy;
    port = caddy.port();
    pin = caddy.fingerprint();
    root = caddy.root_pem();
  }
  // Once with no kept root and once with the right one kept: both must end as unreachable, not as
  // a certificate problem.
  for (std::optional<std::string> kept_pem : {std::optional<std::string>(), std::optional<std::string>(root)}) {
    KeptRoot kept{.pem = kept_pem};
    MainPcCheck check = check_main_pc(target_at("127.0.0.2", port), pin, kept.services());
    EXPECT_EQ(check.stage, MainPcStage::unreachable);
    EXPECT_THAT(check.message, StartsWith("PC principal injoignable : 127.0.0.2 (port "));
    EXPECT_THAT(check.message, HasSubstr("allume"));
  }
}

TEST(MainPcCheck, ApplicationBehindTheServerSilent) {
  // The application's own server is down: Caddy answers 502.
  test::CaddyServer caddy("reverse_proxy 127.0.0.2:" + std::to_string(test::free_port("127.0.0.2")));
  KeptRoot kept;
  MainPcCheck check = check_main_pc(target_at("127.0.0.2", caddy.port()), caddy.fingerprint(), kept.services());
  EXPECT_EQ(check.stage, MainPcStage::application_silent);
  EXPECT_THAT(check.message, HasSubstr("L'application du PC principal ne repond pas"));
  EXPECT_EQ(check.detail, "HTTP 502");
}

TEST(MainPcCheck, PlainListenerIsNoPracticeServer) {
  // Something that accepts and speaks no TLS on the port.
  const std::uint16_t port = test::free_port("127.0.0.2");
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.2", &where.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // One client at most: the thread accepts once, writes the plain answer and closes.
  std::thread server([listener] {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return;
    constexpr std::string_view kAnswer = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)::write(client, kAnswer.data(), kAnswer.size());
    ::close(client);
  });
  KeptRoot kept;
  // The test expects the refusal to come from the missing TLS, whatever pin is given.
  MainPcCheck check = check_main_pc(target_at("127.0.0.2", port), Fingerprint{}, kept.services());
  ::shutdown(listener, SHUT_RDWR);
  // The listener is shut down before the join; on Linux this ends a pending accept with an error,
  // so the thread returns even if no client came.
  server.join();
  ::close(listener);
  EXPECT_EQ(check.stage, MainPcStage::certificate_refused);
  EXPECT_THAT(check.message, HasSubstr("n'ouvre pas de connexion securisee"));
}

TEST(MainPcCheck, ProbeFailuresToldTheUsersWay) {
  // A name that does not resolve would ask the network's name server: the probe's
  // answer for it is given here.
  struct Case {
    HttpsProbeStage probe;
    MainPcStage expected;
    const char* text;
  };
  // Each probe failure stage is paired with the check stage and the message part the user should
  // see; read_kept_root and keep_root are left empty in every case.
  const std::vector<Case> cases = {
      {HttpsProbeStage::name_not_found, MainPcStage::name_not_found, "Nom introuvable : pcprincipal n'est pas connu"},
      {HttpsProbeStage::no_answer, MainPcStage::unreachable, "PC principal injoignable : pcprincipal (port 5443)"},
      {HttpsProbeStage::tls_failed, MainPcStage::certificate_refused, "Certificat refuse"},
      {HttpsProbeStage::no_http_answer, MainPcStage::application_silent, "l'application du PC principal"},
  };
  for (const Case& c : cases) {
    MainPcServices services{.probe =
                                [&](const HttpsRequest&) {
                                  HttpsProbeAnswer answer;
                                  answer.stage = c.probe;
                                  answer.system_message = "systeme";
                                  return answer;
                                },
                            .read_kept_root = {},
                            .keep_root = {},
                            .now = now_seconds};
    MainPcCheck check = check_main_pc(target_at("pcprincipal", 5443), Fingerprint{}, services);
    EXPECT_EQ(check.stage, c.expected) << c.text;
    // The table's text for no_http_answer is the lower-case phrase, but the message should carry
    // it with a capital L, so that one case is switched here.
    EXPECT_THAT(
        check.message,
        HasSubstr(c.text == std::string("l'application du PC principal") ? "L'application du PC principal" : c.text));
    // The probe's system_message is expected back unchanged as the detail.
    EXPECT_EQ(check.detail, "systeme");
  }
}

TEST(MainPcCheck, StoredFingerprintAsBytes) {
  // The grouped form as stored: 16 groups of 4 upper-case digits.
  const std::string grouped = "78B1 6275 B845 9FA4 9514 337C C7B1 00F0 7DAD 9E76 6816 31F8 5FFB 0061 EAAD 5BCF";
  auto bytes = fingerprint_bytes(grouped);
  ASSERT_TRUE(bytes);
  // The first two digits give byte 0 and the last two give byte 31: 32 bytes in the order written.
  EXPECT_EQ((*bytes)[0], 0x78);
  EXPECT_EQ((*bytes)[31], 0xCF);
  // The same digits, lower-case and colon-separated, give the same bytes.
  EXPECT_EQ(fingerprint_bytes("78:b1:62:75:b8:45:9f:a4:95:14:33:7c:c7:b1:00:f0:7d:ad:9e:76:68:16:31:f8:5f:fb:00:61:ea:"
                              "ad:5b:cf"),
            bytes);
  // Refused: one digit short, one digit more, a non-hex letter, and the empty string.
  for (const std::string& bad :
       {grouped.substr(0, grouped.size() - 1), grouped + "0", std::string("78G1"), std::string()})
    EXPECT_FALSE(fingerprint_bytes(bad)) << bad;
}

}  // namespace
}  // namespace molavestra
