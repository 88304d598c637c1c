#pragma once
// Real certificates for the tests, made by the openssl tool in a temporary folder: a
// practice's root and intermediate as Caddy makes them, the main PC's own certificate,
// and the wrong ones a workstation must refuse.

#include "platform/certificate_chain.h"
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace molavestra::test {

class TestCertificates {
 public:
  TestCertificates() {
    write_file(dir_ / "ext.cnf",
               "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
               "[leaf]\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:pcprincipal,DNS:pcprincipal.local,IP:127.0.0.2\n"
               "[notca]\nbasicConstraints=critical,CA:FALSE\n");
    make_root("root", "Cabinet Root");
    make_root("other_root", "Autre Root");
    make_signed("inter", "Cabinet Intermediate", "root", "ca", 30);
    make_signed("leaf", "pcprincipal", "inter", "leaf", 1);
    make_signed("other_inter", "Autre Intermediate", "other_root", "ca", 30);
    make_signed("other_leaf", "pcprincipal", "other_inter", "leaf", 1);
    make_signed("direct_leaf", "pcprincipal", "root", "leaf", 1);
    // An intermediate that may not sign: a leaf under it must be refused.
    make_signed("notca_inter", "Pas une autorite", "root", "notca", 30);
    make_signed("under_notca", "pcprincipal", "notca_inter", "leaf", 1);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key -out self.crt "
        "-subj /CN=pcprincipal -days 1 -extensions leaf -config ext.cnf -batch 2>/dev/null");
  }

  DerBytes der(const std::string& name) const {
    auto der = der_from_pem(read_file(dir_ / (name + ".crt")));
    if (!der) throw std::runtime_error("certificate " + name + ": " + der.error());
    return *der;
  }
  std::string pem(const std::string& name) const { return read_file(dir_ / (name + ".crt")); }
  std::filesystem::path folder() const { return dir_.path(); }

 private:
  void run(const std::string& command) const {
    const std::string line = "cd '" + dir_.path().string() + "' && " + command;
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  void make_root(const std::string& name, const std::string& cn) const {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
        ".crt -subj '/CN=" + cn + "' -days 3650 -extensions ca -config ext.cnf -batch 2>/dev/null");
  }
  void make_signed(const std::string& name, const std::string& cn, const std::string& issuer, const std::string& kind,
                   int days) const {
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
        ".csr -subj '/CN=" + cn + "' -batch 2>/dev/null && openssl x509 -req -in " + name + ".csr -CA " + issuer +
        ".crt -CAkey " + issuer + ".key -CAcreateserial -days " + std::to_string(days) +
        " -extfile ext.cnf -extensions " + kind + " -out " + name + ".crt 2>/dev/null");
  }

  TempDir dir_;
};

}  // namespace molavestra::test
