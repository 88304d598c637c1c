// The HTTPS probe on Linux: the system's resolver, a plain socket and a GnuTLS client
// session that trusts nothing by itself.
#include "platform/https_probe.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace molavestra {

namespace {

// Owns one descriptor and closes it at scope end; -1 means none.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A name that parses as an IPv4 or IPv6 literal must not be sent as the TLS server name, which
// only takes DNS names.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Connects to one address within the timeout; the socket is left blocking with
// send and receive timeouts.
int connect_within(const addrinfo& address, std::chrono::milliseconds timeout, int& error) {
  // The socket starts non-blocking so that the connect can be bounded by poll; on any failure the
  // socket is closed, errno goes to `error`, and the result is -1. A connect that succeeds at once
  // skips the wait.
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      ::close(fd);
      return -1;
    }
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    int status = 0;
    socklen_t length = sizeof status;
    if (ready <= 0) {
      error = ready == 0 ? ETIMEDOUT : errno;
      ::close(fd);
      return -1;
    }
    // After POLLOUT, SO_ERROR holds the outcome of the connect, for example ECONNREFUSED from a
    // closed port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0 || status != 0) {
      error = status ? status : errno;
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // For example, 5000 ms becomes 5 s and 0 µs, and 1500 ms becomes 1 s and 500000 µs.
  timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

std::string host_header(const HttpsRequest& request) {
  // Only an IPv6 literal contains ':', so it gets brackets; the port is added only when it is not
  // 443. For example, "fe80::1" on port 8443 gives "[fe80::1]:8443".
  std::string host = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
  if (request.port != 443) host += ":" + std::to_string(request.port);
  return host;
}

// "HTTP/1.1 200 OK\r\n...\r\n\r\nbody": the status, the body (chunks joined).
void parse_http(const std::string& raw, HttpsProbeAnswer& answer) {
  // The status digits start at offset 9, after "HTTP/1.x ". As soon as the status is valid, the
  // stage is answered, even if the headers never end, in which case the body stays empty.
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12) return;
  const int status = std::atoi(raw.c_str() + 9);
  if (status < 100 || status > 599) return;
  answer.status = status;
  answer.stage = HttpsProbeStage::answered;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string headers = raw.substr(0, end);
  // Lowercased so the header matches in any case, though the text must still read exactly
  // "transfer-encoding: chunked" with one space.
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = raw.substr(end + 4);
  if (headers.find("transfer-encoding: chunked") == std::string::npos) {
    answer.body = std::move(body);
    return;
  }
  std::size_t at = 0;
  while (at < body.size()) {
    const auto line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    // Each chunk is a hex size line, then the data, then CRLF, so `at` skips all three; for
    // example "5\r\nhello\r\n0\r\n\r\n" yields "hello". A truncated last chunk keeps what arrived,
    // because substr clamps.
    const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
    if (size == 0) break;
    answer.body += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// Frees the session before the credentials it refers to.
struct TlsSession {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  ~TlsSession() {
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

}  // namespace

// The stage is set before each phase, so an early return reports the phase that failed.
HttpsProbeAnswer https_probe(const HttpsRequest& request) {
  HttpsProbeAnswer answer;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(request.port);
  if (int rc = ::getaddrinfo(request.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    answer.stage = HttpsProbeStage::name_not_found;
    answer.system_message = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return answer;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  Fd socket;
  int error = ECONNREFUSED;
  // Tries the resolved addresses in order until one connects; `error` keeps the failure of the
  // last one tried.
  for (const addrinfo* a = found; a && socket.fd < 0; a = a->ai_next)
    socket.fd = connect_within(*a, request.timeout, error);
  if (socket.fd < 0) {
    answer.stage = HttpsProbeStage::no_answer;
    answer.system_message = std::strerror(error);
    return answer;
  }

  answer.stage = HttpsProbeStage::tls_failed;
  TlsSession tls;
  if (gnutls_certificate_allocate_credentials(&tls.credentials) < 0 || gnutls_init(&tls.session, GNUTLS_CLIENT) < 0 ||
      gnutls_set_default_priority(tls.session) < 0 ||
      gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials) < 0) {
    answer.system_message = "GnuTLS indisponible";
    return answer;
  }
  if (!is_ip_literal(request.host))
    gnutls_server_name_set(tls.session, GNUTLS_NAME_DNS, request.host.data(), request.host.size());
  gnutls_transport_set_int(tls.session, socket.fd);
  gnutls_handshake_set_timeout(tls.session, static_cast<unsigned int>(request.timeout.count()));
  int rc = 0;
  do {
    rc = gnutls_handshake(tls.session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc < 0) {
    answer.system_message = gnutls_strerror(rc);
    return answer;
  }
  unsigned int count = 0;
  // No verification was configured, so the handshake succeeds whatever certificates are sent; they
  // are copied in the server's order while the session still owns them.
  if (const gnutls_datum_t* peers = gnutls_certificate_get_peers(tls.session, &count)) {
    for (unsigned int i = 0; i < count; ++i) answer.chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  }

  answer.stage = HttpsProbeStage::no_http_answer;
  const std::string query = "GET " + request.path + " HTTP/1.1\r\nHost: " + host_header(request) +
                            "\r\nUser-Agent: MolavestraViza\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < query.size();) {
    ssize_t n = gnutls_record_send(tls.session, query.data() + sent, query.size() - sent);
    // Both codes are retried without a limit; the socket's send timeout makes a stalled write
    // surface as an error rather than spin forever.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) {
      answer.system_message = gnutls_strerror(static_cast<int>(n));
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  // The cap leaves room for the headers beyond `max_body`, and can be passed by up to one buffer.
  while (raw.size() < request.max_body + 16384) {
    ssize_t n = gnutls_record_recv(tls.session, buffer, sizeof buffer);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // An expired SO_RCVTIMEO comes back as a retry code with errno set to EAGAIN; in that case
      // reading stops, while a signal interruption is retried.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // the receive timeout
      continue;
    }
    // Zero means the server closed cleanly; a negative code means the stream ended early.
    if (n <= 0) break;  // closed, or a premature end: what came is parsed
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  parse_http(raw, answer);
  // The fallback text is set only when no earlier phase left its own message.
  if (answer.stage != HttpsProbeStage::answered && answer.system_message.empty())
    answer.system_message = raw.empty() ? "aucune reponse HTTP" : "reponse HTTP illisible";
  // The limit applies after chunks are joined, so the body never exceeds `max_body`.
  if (answer.body.size() > request.max_body) answer.body.resize(request.max_body);
  return answer;
}

}  // namespace molavestra
