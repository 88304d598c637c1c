#pragma once
// What the supervision tests of both systems share: a GET on the local server and a
// thread-safe collector of the lines a supervisor reports.

#include "server/server_supervisor.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace molavestra::test {

// One HTTP GET on the local server; the body, or empty on failure.
inline std::string http_get(const std::string& target) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address(SERVER_HOST), SERVER_PORT});
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string response;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
  } catch (const std::exception&) {
    return {};
  }
}

class Lines {
 public:
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace molavestra::test
