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
  // Blocks the calling thread for `length` at most, watching the port meanwhile with
  // short connection attempts a few milliseconds apart; true as soon as one completes
  // (the pause then ends early), false when the whole length passed with the port
  // closed. A refused attempt on loopback costs a fraction of a millisecond: the
  // watch notices the port opening at once without keeping a core busy.
  virtual bool pause_until_port_opens(std::chrono::milliseconds length) const;
};

// The steady clock, real pauses, real connections.
const ServerClock& system_server_clock();

}  // namespace molavestra
