#include "server/server_clock.h"

#include "server/etat_initialisation.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>
#include <thread>

namespace molavestra {

std::chrono::steady_clock::time_point ServerClock::now() const { return std::chrono::steady_clock::now(); }

void ServerClock::pause(std::chrono::milliseconds length) const { std::this_thread::sleep_for(length); }

bool ServerClock::connects_within(std::chrono::milliseconds limit) const {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(SERVER_HOST), SERVER_PORT);
  bool connected = false;
  socket.async_connect(endpoint, [&](const std::error_code& ec) { connected = !ec; });
  io.run_for(limit);
  if (!io.stopped()) {  // not finished within the limit
    std::error_code ignored;
    socket.close(ignored);
    io.run();
    connected = false;
  }
  std::error_code ignored;
  socket.close(ignored);  // nothing is sent
  return connected;
}

const ServerClock& system_server_clock() {
  static const ServerClock clock;
  return clock;
}

}  // namespace molavestra
