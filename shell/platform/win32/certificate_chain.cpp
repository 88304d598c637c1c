// CryptoAPI reads the certificates, as WebView2's own checks do on Windows.
#include "platform/certificate_chain.h"

#include "platform/win32/win32_text.h"

#include <bcrypt.h>
#include <wincrypt.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

namespace molavestra {

namespace {

// Lets Context free the CryptoAPI certificate context when it goes out of scope.
struct ContextDeleter {
  void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};
using Context = std::unique_ptr<const CERT_CONTEXT, ContextDeleter>;

// Parses DER bytes into a certificate context. It gives a null Context when CryptoAPI cannot
// decode them, and every caller checks for that.
Context make_context(std::span<const std::uint8_t> der) {
  return Context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size())));
}

std::string name_text(const CERT_NAME_BLOB& name) {
  const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  // The first call, with no buffer, returns the needed length in wide characters including the
  // terminating null. A size of 1 means an empty name. CERT_NAME_STR_REVERSE_FLAG lists the name's
  // parts in the reverse of their encoded order.
  DWORD size = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), type, nullptr, 0);
  if (size <= 1) return {};
  std::wstring text(size, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), type, text.data(), size);
  // Drops the terminating null that the second call writes.
  text.resize(size - 1);
  return win32::utf8_from_wide(text);
}

std::int64_t unix_seconds(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // FILETIME counts 100-nanosecond ticks from its own epoch. Dividing by 10^7 gives whole seconds,
  // truncating any fraction, and 11644473600 is the number of seconds between that epoch and the
  // Unix one. Example: 116444736000000000 ticks give 11644473600 − 11644473600 = 0.
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Decodes one extension with CryptoAPI's allocator; nullptr when absent or unreadable.
template <class T>
std::unique_ptr<T, decltype(&LocalFree)> decode_extension(const CERT_INFO& info, const char* oid, LPCSTR type) {
  std::unique_ptr<T, decltype(&LocalFree)> none(nullptr, &LocalFree);
  PCERT_EXTENSION extension = CertFindExtension(oid, info.cExtension, info.rgExtension);
  if (!extension) return none;
  void* decoded = nullptr;
  DWORD size = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes CryptoAPI allocate the decoded structure, which the returned
  // pointer frees with LocalFree.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, type, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
    return none;
  return std::unique_ptr<T, decltype(&LocalFree)>(static_cast<T*>(decoded), &LocalFree);
}

}  // namespace

std::expected<CertificateFacts, std::string> read_certificate(std::span<const std::uint8_t> der) {
  Context context = make_context(der);
  // Only an unparsable certificate is an error. A missing or unreadable extension leaves its
  // fields as CertificateFacts initialises them.
  if (!context) return std::unexpected(std::string("certificat illisible"));
  const CERT_INFO& info = *context->pCertInfo;
  CertificateFacts facts;
  facts.subject = name_text(info.Subject);
  facts.issuer = name_text(info.Issuer);
  facts.not_before = unix_seconds(info.NotBefore);
  facts.not_after = unix_seconds(info.NotAfter);
  // Without a readable basic-constraints extension, is_ca keeps its default.
  if (auto constraints =
          decode_extension<CERT_BASIC_CONSTRAINTS2_INFO>(info, szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2))
    facts.is_ca = constraints->fCA != FALSE;
  // Only DNS names and IP addresses of 4 or 16 bytes are kept. Other alternative-name kinds, and
  // IP entries of any other length, are skipped.
  if (auto names = decode_extension<CERT_ALT_NAME_INFO>(info, szOID_SUBJECT_ALT_NAME2, X509_ALTERNATE_NAME)) {
    for (DWORD i = 0; i < names->cAltEntry; ++i) {
      const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
      if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
        facts.dns_names.push_back(win32::utf8_from_wide(entry.pwszDNSName));
      } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                 (entry.IPAddress.cbData == 4 || entry.IPAddress.cbData == 16)) {
        // INET6_ADDRSTRLEN is large enough for the text of either family. An entry that inet_ntop
        // cannot format is left out.
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(entry.IPAddress.cbData == 4 ? AF_INET : AF_INET6, entry.IPAddress.pbData, text, sizeof text))
          facts.ip_addresses.emplace_back(text);
      }
    }
  }
  return facts;
}

// Gives true only when both certificates parse and the child's signature verifies against the
// issuer's public key. Names, dates and usage are not looked at.
bool is_signed_by(std::span<const std::uint8_t> child_der, std::span<const std::uint8_t> issuer_der) {
  Context child = make_context(child_der);
  Context issuer = make_context(issuer_der);
  if (!child || !issuer) return false;
  return CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                           const_cast<CERT_CONTEXT*>(child.get()), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                           const_cast<CERT_CONTEXT*>(issuer.get()), 0, nullptr) != FALSE;
}

// SHA-256 of the bytes exactly as given, through CryptoAPI. 32 bytes is the SHA-256 digest length.
std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  DWORD size = static_cast<DWORD>(digest.size());
  (void)CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, bytes.data(), static_cast<DWORD>(bytes.size()),
                              digest.data(), &size);
  return digest;
}

std::expected<DerBytes, std::string> der_from_pem(std::string_view pem) {
  DWORD size = 0;
  // Two passes. The first call, with no output buffer, reports the decoded size in bytes. The
  // second fills the buffer and may report fewer bytes, hence the resize afterwards.
  // CRYPT_STRING_BASE64HEADER expects the PEM "-----BEGIN" and "-----END" lines around the Base64
  // text.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return std::unexpected(std::string("certificat PEM illisible"));
  DerBytes der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return std::unexpected(std::string("certificat PEM illisible"));
  der.resize(size);
  return der;
}

}  // namespace molavestra
