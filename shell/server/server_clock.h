#pragma once
// The supervisor's time: the clock its waits read, its pauses, and its connection
// attempts to the port, each bounded by a limit. The system's by default; a test puts
// a recording one in its place (server/testing/recording_server_clock.h) to see the
// waits asked for without waiting them.

#include <chrono>

namespace molavestra {

class ServerClock {
 public:
  virtual ~ServerClock() = default;

  virtual std::chrono::steady_clock::time_point now() const;
  // Blocks the calling thread for `length`.
  virtual void pause(std::chrono::milliseconds length) const;
  // True when a TCP connection to SERVER_HOST:SERVER_PORT completes within `limit`;
  // nothing is sent and the connection is closed at once.
  virtual bool connects_within(std::chrono::milliseconds limit) const;
};

// The steady clock, real pauses, real connections.
const ServerClock& system_server_clock();

}  // namespace molavestra
