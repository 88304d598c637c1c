#pragma once
// What the trust decision needs to know of X.509 certificates, read by the system's
// own library (GnuTLS on Linux, CryptoAPI on Windows): their facts, whether one is
// signed by another, and their SHA-256.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

using DerBytes = std::vector<std::uint8_t>;

struct CertificateFacts {
  std::string subject;  // the distinguished name, for messages
  std::string issuer;
  std::int64_t not_before = 0;  // seconds since 1970-01-01 UTC
  std::int64_t not_after = 0;
  bool is_ca = false;                     // basic constraints say it may sign certificates
  std::vector<std::string> dns_names;     // subject alternative names of DNS type, as written
  std::vector<std::string> ip_addresses;  // those of IP type, as text ("127.0.0.2", "::1")
};

// The facts of one certificate in DER form; a French message when it cannot be read.
std::expected<CertificateFacts, std::string> read_certificate(std::span<const std::uint8_t> der);

// Whether `issuer_der`'s key made the signature of `child_der` (names are not compared here).
bool is_signed_by(std::span<const std::uint8_t> child_der, std::span<const std::uint8_t> issuer_der);

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> bytes);

// The first certificate of a PEM text, in DER form.
std::expected<DerBytes, std::string> der_from_pem(std::string_view pem);

}  // namespace molavestra
