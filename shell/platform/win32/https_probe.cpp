// The HTTPS probe on Windows: WinHTTP with its certificate checks turned off for this
// one request, the server's certificates taken from the connection for the caller.
#include "platform/https_probe.h"

#include "platform/win32/win32_text.h"

#include <wincrypt.h>
#include <windows.h>
#include <winhttp.h>

#include <memory>

namespace molavestra {

namespace {

// Closes a WinHTTP handle. Because of the declaration order in https_probe, the request,
// connection and session close in the reverse order of their opening.
struct InternetDeleter {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// Maps a WinHTTP error to the stage at which the probe stopped. A failed name lookup or a TLS
// error always takes precedence. A connect or connection error gives no_answer, unless the
// fallback is already no_http_answer (the request was sent), in which case that stays. Any other
// code gives the fallback.
HttpsProbeStage stage_of(DWORD error, HttpsProbeStage otherwise) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return HttpsProbeStage::name_not_found;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return otherwise == HttpsProbeStage::no_http_answer ? otherwise : HttpsProbeStage::no_answer;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return HttpsProbeStage::tls_failed;
    default: return otherwise;
  }
}

HttpsProbeAnswer failure(HttpsProbeAnswer answer, DWORD error, HttpsProbeStage otherwise) {
  answer.stage = stage_of(error, otherwise);
  answer.system_message = win32::system_message(error);
  return answer;
}

// Fills answer.chain with the server's own certificate first, then every other certificate in the
// connection's store, skipping any equal to the leaf. It adds nothing when WinHTTP has no server
// certificate.
void collect_chain(HINTERNET request, HttpsProbeAnswer& answer) {
  PCCERT_CONTEXT leaf = nullptr;
  DWORD size = sizeof leaf;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf) return;
  answer.chain.emplace_back(leaf->pbCertEncoded, leaf->pbCertEncoded + leaf->cbCertEncoded);
  // The connection's store holds what the server sent besides its own certificate.
  PCCERT_CONTEXT other = nullptr;
  // Passing the previous context back lets the enumeration free it. The loop ends with other null,
  // so nothing is left held.
  while ((other = CertEnumCertificatesInStore(leaf->hCertStore, other)) != nullptr) {
    if (CertCompareCertificate(X509_ASN_ENCODING, other->pCertInfo, leaf->pCertInfo)) continue;
    answer.chain.emplace_back(other->pbCertEncoded, other->pbCertEncoded + other->cbCertEncoded);
  }
  // The context returned by the query is the caller's to free.
  CertFreeCertificateContext(leaf);
}

}  // namespace

HttpsProbeAnswer https_probe(const HttpsRequest& request) {
  HttpsProbeAnswer answer;
  Internet session(
      WinHttpOpen(L"MolavestraViza", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(std::move(answer), GetLastError(), HttpsProbeStage::no_answer);
  // The count is used as-is for all four WinHTTP timeouts (resolve, connect, send, receive), which
  // WinHTTP takes in milliseconds.
  const int timeout = static_cast<int>(request.timeout.count());
  WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout);
  Internet connection(WinHttpConnect(session.get(), win32::wide_from_utf8(request.host).c_str(), request.port, 0));
  if (!connection) return failure(std::move(answer), GetLastError(), HttpsProbeStage::no_answer);
  Internet http(WinHttpOpenRequest(connection.get(), L"GET", win32::wide_from_utf8(request.path).c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!http) return failure(std::move(answer), GetLastError(), HttpsProbeStage::no_answer);
  // The caller decides on the certificates: WinHTTP must let any through to us.
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  WinHttpSetOption(http.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  if (!WinHttpSendRequest(http.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return failure(std::move(answer), GetLastError(), HttpsProbeStage::no_answer);
  // The chain is taken after the TLS handshake in WinHttpSendRequest and before receiving, so it
  // is there even when no HTTP answer follows.
  collect_chain(http.get(), answer);
  if (!WinHttpReceiveResponse(http.get(), nullptr))
    return failure(std::move(answer), GetLastError(), HttpsProbeStage::no_http_answer);
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failure(std::move(answer), GetLastError(), HttpsProbeStage::no_http_answer);
  // From this point the stage stays answered, even if reading the body stops part way.
  answer.stage = HttpsProbeStage::answered;
  answer.status = static_cast<int>(status);
  char buffer[8192];
  DWORD read = 0;
  // Reads 8192-byte pieces until max_body is reached, the data ends (read is 0) or a read fails.
  // The last piece can go past the limit, so the body is trimmed afterwards.
  while (answer.body.size() < request.max_body && WinHttpReadData(http.get(), buffer, sizeof buffer, &read) && read > 0)
    answer.body.append(buffer, read);
  if (answer.body.size() > request.max_body) answer.body.resize(request.max_body);
  return answer;
}

}  // namespace molavestra
