#include "server/server_clock.h"

#include "server/etat_initialisation.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace molavestra {
using namespace std::chrono_literals;

namespace {

// Between two attempts of a watch: the port's opening is noticed this late at most.
constexpr auto kWatchStep = 10ms;
// One attempt of a watch. On loopback a closed port refuses at once; on systems that
// retry a refused connection before reporting it, the attempt gives up at this limit
// and the next one starts.
constexpr auto kWatchAttemptLimit = 50ms;

bool connects_to_server_within(std::chrono::milliseconds limit) {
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

}  // namespace

std::chrono::steady_clock::time_point ServerClock::now() const { return std::chrono::steady_clock::now(); }

void ServerClock::pause(std::chrono::milliseconds length) const { std::this_thread::sleep_for(length); }

bool ServerClock::connects_within(std::chrono::milliseconds limit) const { return connects_to_server_within(limit); }

bool ServerClock::pause_until_port_opens(std::chrono::milliseconds length) const {
  const auto end = std::chrono::steady_clock::now() + length;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (connects_to_server_within(std::min<std::chrono::milliseconds>(left, kWatchAttemptLimit))) return true;
    const auto rest = end - std::chrono::steady_clock::now();
    if (rest <= 0ms) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(rest, kWatchStep));
  }
}

const ServerClock& system_server_clock() {
  static const ServerClock clock;
  return clock;
}

}  // namespace molavestra
