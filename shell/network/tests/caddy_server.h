#pragma once
// Debian's Caddy serving as a main PC does on the practice network, here on 127.0.0.2
// at a free port: `tls internal` with its authority kept in a temporary folder, its
// root served at the fixed path, and the application (or a dead one) behind it.

#include "network/main_pc_check.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace molavestra::test {

// A TCP port nobody listens on at `address` right now.
inline std::uint16_t free_port(const char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &where.sin_addr);
  socklen_t size = sizeof where;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(where.sin_port);
}

class CaddyServer {
 public:
  // `answer`: the Caddyfile directive that stands for the application.
  explicit CaddyServer(const std::string& answer = "respond \"application\" 200") : port_(free_port("127.0.0.2")) {
    const std::string site =
        "https://pcprincipal:" + std::to_string(port_) + ", https://127.0.0.2:" + std::to_string(port_);
    write_file(dir_ / "Caddyfile",
               "{\n\tadmin off\n\tskip_install_trust\n\tauto_https disable_redirects\n"
               "\tstorage file_system {\n\t\troot " +
                   (dir_ / "store").string() + "\n\t}\n}\n" + site + " {\n\tbind 127.0.0.2\n\ttls internal\n\thandle " +
                   std::string(kRootCertificatePath) + " {\n\t\troot * " +
                   (dir_ / "store/pki/authorities/local").string() +
                   "\n\t\trewrite * /root.crt\n\t\tfile_server\n\t}\n\thandle {\n\t\t" + answer + "\n\t}\n}\n");
    start();
  }
  ~CaddyServer() { stop(); }
  CaddyServer(const CaddyServer&) = delete;
  CaddyServer& operator=(const CaddyServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string root_pem() const { return read_file(dir_ / "store/pki/authorities/local/root.crt"); }
  Fingerprint fingerprint() const {
    auto der = der_from_pem(root_pem());
    if (!der) throw std::runtime_error("no root");
    return sha256_of(*der);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    const std::string config = (dir_ / "Caddyfile").string();
    const std::string log = (dir_ / "caddy.log").string();
    const std::string home = "HOME=" + dir_.path().string();
    const std::string xdg = "XDG_DATA_HOME=" + (dir_ / "data").string();
    const char* argv[] = {"caddy", "run", "--config", config.c_str(), "--adapter", "caddyfile", nullptr};
    const char* envp[] = {home.c_str(), xdg.c_str(), "PATH=/usr/bin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "caddy", &actions, nullptr, const_cast<char**>(argv), const_cast<char**>(envp));
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("caddy cannot start: is Debian's caddy installed?");
    // Ready once its root is served; a slow machine only makes this wait longer.
    for (int attempt = 0; attempt < 600; ++attempt) {
      auto answer =
          https_probe(HttpsRequest{.host = "127.0.0.2", .port = port_, .path = std::string(kRootCertificatePath)});
      if (answer.stage == HttpsProbeStage::answered && answer.status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("caddy did not answer: " + read_file(dir_ / "caddy.log"));
  }

  TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace molavestra::test
