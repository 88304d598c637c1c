#pragma once
// One HTTPS request to another PC, without the system's trust: the caller decides
// about the certificates the server presented. Each stage that can fail is told apart,
// so that the user can be told what to do.

#include "platform/certificate_chain.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace molavestra {

enum class HttpsProbeStage {
  answered,        // the server answered with an HTTP status
  name_not_found,  // the name does not resolve
  no_answer,       // nothing accepts a connection (PC off, wrong port, firewall)
  tls_failed,      // the connection opened but no TLS session could be made
  no_http_answer,  // the TLS session opened but no HTTP answer came
};

struct HttpsProbeAnswer {
  HttpsProbeStage stage = HttpsProbeStage::no_answer;
  std::string system_message;   // the system's words for a failure, for the report's detail
  std::vector<DerBytes> chain;  // as the server sent it, its own certificate first
  int status = 0;
  std::string body;  // at most `max_body` bytes
};

struct HttpsRequest {
  std::string host;  // a name or an IP address (IPv6 without brackets)
  std::uint16_t port = 443;
  std::string path = "/";
  std::chrono::milliseconds timeout{5000};
  std::size_t max_body = 64 * 1024;
};

// A GET of `request.path`; the certificates are collected, never trusted or refused here.
HttpsProbeAnswer https_probe(const HttpsRequest& request);

}  // namespace molavestra
