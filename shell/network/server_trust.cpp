/*
 * Decides whether a workstation trusts the certificates the main PC sent. decide_server_trust
 * reads the pinned root and the server's own certificate. It then walks up through the other sent
 * certificates, each step taking an unused authority that signed the current one. The walk stops
 * when is_signed_by accepts the current certificate against the pinned root, or after kMaxDepth
 * steps. Only after that come the validity dates, the rule that the server's own certificate is no
 * authority, and the host check by certificate_names_host, so a foreign chain is always refused as
 * an unknown signer first.
 */
#include "network/server_trust.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace molavestra {

namespace {

// Caddy's chain is its own certificate and one intermediate; a few more levels are
// allowed, never a loop.
constexpr int kMaxDepth = 6;

std::string refused(std::string_view why) { return "Certificat refuse : " + std::string(why); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

// Both bounds are inclusive: a certificate is still valid at the very second of not_after.
bool valid_at(const CertificateFacts& facts, std::int64_t now) {
  return facts.not_before <= now && now <= facts.not_after;
}

std::string expired_reason(const CertificateFacts& facts) {
  return refused("expire ou pas encore valide (" + facts.subject +
                 "). Verifiez la date et l'heure de ce PC et du PC principal.");
}

}  // namespace

bool certificate_names_host(const CertificateFacts& facts, std::string_view host) {
  if (host.empty()) return false;
  // A trailing dot is dropped and both sides are lower-cased, so "PC1.Cabinet.Lan." matches the
  // DNS name "pc1.cabinet.lan"; IP addresses are compared as plain strings.
  const std::string wanted = lower_ascii(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  if (std::ranges::find(facts.ip_addresses, wanted) != facts.ip_addresses.end()) return true;
  for (const std::string& name : facts.dns_names) {
    const std::string pattern = lower_ascii(name);
    if (pattern == wanted) return true;
    // "*.cabinet.lan" covers "pc1.cabinet.lan", never "cabinet.lan" nor "a.pc1.cabinet.lan".
    if (pattern.starts_with("*.") && pattern.size() > 2) {
      // The first dot splits off the host's own label; dot > 0 refuses a host such as
      // ".cabinet.lan" whose label is empty.
      const auto dot = wanted.find('.');
      if (dot != std::string::npos && dot > 0 && wanted.substr(dot) == pattern.substr(1)) return true;
    }
  }
  return false;
}

std::expected<void, std::string> decide_server_trust(std::span<const DerBytes> chain,
                                                     std::span<const std::uint8_t> root, std::string_view host,
                                                     std::int64_t now) {
  if (chain.empty()) return std::unexpected(refused("le PC principal n'a presente aucun certificat."));
  auto root_facts = read_certificate(root);
  if (!root_facts || !root_facts->is_ca)
    return std::unexpected(refused("le certificat racine garde sur ce PC est illisible."));
  auto leaf = read_certificate(chain.front());
  if (!leaf) return std::unexpected(refused("le certificat presente est illisible."));

  // used marks the certificates already on the path, the sender's own first, so no certificate is
  // taken twice and the walk cannot loop.
  std::vector<bool> used(chain.size(), false);
  used[0] = true;
  std::span<const std::uint8_t> current = chain.front();
  bool reached_root = false;
  for (int depth = 0; depth < kMaxDepth && !reached_root; ++depth) {
    if (!same_bytes(current, root) && is_signed_by(current, root)) {
      reached_root = true;
      break;
    }
    // The next link: an authority the server sent that signed the current certificate.
    std::size_t next = chain.size();
    for (std::size_t i = 1; i < chain.size() && next == chain.size(); ++i) {
      // A copy of the pinned root among the sent certificates is never taken as a link; reaching
      // the root is decided only by the check at the top of the loop.
      if (used[i] || same_bytes(chain[i], root)) continue;
      auto facts = read_certificate(chain[i]);
      if (!facts || !facts->is_ca || !is_signed_by(current, chain[i])) continue;
      // An expired authority on the path refuses at once, before the chain is known to reach the
      // root.
      if (!valid_at(*facts, now)) return std::unexpected(expired_reason(*facts));
      next = i;
    }
    if (next == chain.size()) break;
    used[next] = true;
    current = chain[next];
  }
  if (!reached_root)
    return std::unexpected(refused(
        "il n'est pas signe par l'autorite du cabinet dont l'empreinte a ete saisie sur ce PC. "
        "Ce n'est peut-etre pas le PC principal du cabinet : ne continuez pas, appelez la personne qui s'occupe de "
        "l'informatique."));
  if (!valid_at(*root_facts, now)) return std::unexpected(expired_reason(*root_facts));
  if (!valid_at(*leaf, now)) return std::unexpected(expired_reason(*leaf));
  // A certificate that may sign others is no server's own.
  if (leaf->is_ca) return std::unexpected(refused("le PC principal presente un certificat d'autorite."));
  if (!certificate_names_host(*leaf, host))
    return std::unexpected(refused("il n'est pas fait pour l'adresse " + std::string(host) +
                                   ". Verifiez le nom saisi avec molavestra-ctl poste."));
  return {};
}

}  // namespace molavestra
