// GnuTLS reads the certificates: the library WebKitGTK's network stack already uses.
#include "platform/certificate_chain.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace molavestra {

namespace {

// Lets a unique_ptr own a GnuTLS certificate handle, so every early return below releases it.
struct CertDeleter {
  void operator()(gnutls_x509_crt_t cert) const { gnutls_x509_crt_deinit(cert); }
};
using Cert = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertDeleter>;

// Returns null both when no handle can be made and when the bytes do not parse in `format`;
// callers treat either case as an unreadable certificate. The bytes are only read, and the
// const_cast exists only to fit the datum type.
Cert import_certificate(std::span<const std::uint8_t> bytes, gnutls_x509_crt_fmt_t format) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return nullptr;
  Cert cert(raw);
  gnutls_datum_t datum{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
  if (gnutls_x509_crt_import(cert.get(), &datum, format) < 0) return nullptr;
  return cert;
}

// Copies a datum the library allocated, then frees it, so the datum must not be used after this
// call.
std::string take_datum(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// An empty string stands for a name the library could not give; `issuer` picks the issuer's name
// instead of the subject's.
std::string distinguished_name(gnutls_x509_crt_t cert, bool issuer) {
  gnutls_datum_t dn{};
  int rc = issuer ? gnutls_x509_crt_get_issuer_dn2(cert, &dn) : gnutls_x509_crt_get_dn2(cert, &dn);
  if (rc < 0) return {};
  return take_datum(dn);
}

void read_alternative_names(gnutls_x509_crt_t cert, CertificateFacts& facts) {
  for (unsigned int index = 0;; ++index) {
    char buffer[512];
    size_t size = sizeof buffer;
    unsigned int critical = 0;
    int type = gnutls_x509_crt_get_subject_alt_name(cert, index, buffer, &size, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return;
    if (type < 0) continue;  // one name too long to be ours: skip it, read the others
    if (type == GNUTLS_SAN_DNSNAME) {
      facts.dns_names.emplace_back(buffer, size);
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer, text, sizeof text)) facts.ip_addresses.emplace_back(text);
    }
  }
}

}  // namespace

std::expected<CertificateFacts, std::string> read_certificate(std::span<const std::uint8_t> der) {
  Cert cert = import_certificate(der, GNUTLS_X509_FMT_DER);
  if (!cert) return std::unexpected(std::string("certificat illisible"));
  CertificateFacts facts;
  facts.subject = distinguished_name(cert.get(), false);
  facts.issuer = distinguished_name(cert.get(), true);
  facts.not_before = static_cast<std::int64_t>(gnutls_x509_crt_get_activation_time(cert.get()));
  facts.not_after = static_cast<std::int64_t>(gnutls_x509_crt_get_expiration_time(cert.get()));
  unsigned int critical = 0;
  // The call returns a positive value only when the constraint marks a CA, so a certificate
  // without that extension counts as not a CA.
  facts.is_ca = gnutls_x509_crt_get_basic_constraints(cert.get(), &critical, nullptr, nullptr) > 0;
  read_alternative_names(cert.get(), facts);
  return facts;
}

// Checks the child against `issuer` as the only trusted certificate. If either side is unreadable,
// the answer is false. DO_NOT_ALLOW_SAME refuses a child that is the issuer itself.
bool is_signed_by(std::span<const std::uint8_t> child_der, std::span<const std::uint8_t> issuer_der) {
  Cert child = import_certificate(child_der, GNUTLS_X509_FMT_DER);
  Cert issuer = import_certificate(issuer_der, GNUTLS_X509_FMT_DER);
  if (!child || !issuer) return false;
  gnutls_x509_crt_t trusted[] = {issuer.get()};
  unsigned int status = 0;
  // The signature alone: times and the signer's right to sign are the caller's checks.
  const unsigned int flags = GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS |
                             GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DO_NOT_ALLOW_SAME;
  if (gnutls_x509_crt_verify(child.get(), trusted, 1, flags, &status) < 0) return false;
  // A zero status means no verification flag was raised, so any problem the library reports here
  // makes the answer false.
  return status == 0;
}

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  (void)gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Turns PEM text into DER by importing it and exporting it again. Both failures give the same
// message, and the export buffer is freed once it has been copied.
std::expected<DerBytes, std::string> der_from_pem(std::string_view pem) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
  Cert cert = import_certificate(bytes, GNUTLS_X509_FMT_PEM);
  if (!cert) return std::unexpected(std::string("certificat PEM illisible"));
  gnutls_datum_t der{};
  if (gnutls_x509_crt_export2(cert.get(), GNUTLS_X509_FMT_DER, &der) < 0)
    return std::unexpected(std::string("certificat PEM illisible"));
  DerBytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  return out;
}

}  // namespace molavestra
