#pragma once
// The certificates of the trust tests, made at build time by make_test_certificates.sh
// (the openssl tool) into MV_TEST_CERTIFICATES: read here on every system.

#include "platform/certificate_chain.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace molavestra::test {

class TestCertificates {
 public:
  DerBytes der(const std::string& name) const {
    auto der = der_from_pem(pem(name));
    if (!der) throw std::runtime_error("certificate " + name + ": " + der.error());
    return *der;
  }
  std::string pem(const std::string& name) const {
    std::ifstream in(std::filesystem::path(MV_TEST_CERTIFICATES) / (name + ".crt"), std::ios::binary);
    if (!in) throw std::runtime_error("no test certificate " + name + " in " MV_TEST_CERTIFICATES);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A moment when every certificate made together is valid (an hour after the
  // server's own was made), so that the cases never depend on today's date.
  std::int64_t made_at() const {
    auto leaf = read_certificate(der("leaf"));
    if (!leaf) throw std::runtime_error("unreadable leaf");
    return leaf->not_before + 3600;
  }
};

}  // namespace molavestra::test
