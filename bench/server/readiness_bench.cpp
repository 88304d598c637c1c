// How late does wait_until_ready notice a server that starts listening?
// A listener in this process opens 127.0.0.1:5051 after a random delay; the time
// from its listen() to the wait's answer is the latency. The wait watches the closed
// port between its full checks, so the goal is one watch step (10 ms) and a full check
// (the connection and the look at whose listener it is), rounded up to 25 ms, where
// plain 200 ms pauses gave up to 200 ms + one probe.
//
//   flock /tmp/molavestra-port5051.lock build/bench/server/bench_readiness [runs]
#include "server/server_supervisor.h"

#include "platform/process_control.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

using namespace molavestra;
using Clock = std::chrono::steady_clock;

// The machine's processes, where this benchmark's own listener counts as the server:
// the wait looks at the real table of sockets, as for the real server.
class BenchProcesses final : public ProcessControl {
 public:
  std::expected<bool, std::string> is_running(std::string_view name) override {
    return system_process_control().is_running(name);
  }
  std::expected<void, KillFailure> kill_all(std::string_view name) override {
    return system_process_control().kill_all(name);
  }
  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path& path) override {
    return system_process_control().open_output_file(path);
  }
  std::expected<std::vector<PortListener>, std::string> listeners_on(
      std::uint16_t port, const std::filesystem::path& server_program) override {
    auto listeners = system_process_control().listeners_on(port, server_program);
    if (listeners) {
      for (PortListener& listener : *listeners) {
        for (ListenerHolder& holder : listener.holders) {
          if (holder.name.starts_with("bench_readiness")) holder.is_server_program = true;
        }
      }
    }
    return listeners;
  }
  std::expected<void, std::string> spawn_detached(const SpawnRequest& request) override {
    return system_process_control().spawn_detached(request);
  }
};

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  InstallLayout layout;
  BenchProcesses processes;
  ServerSupervisor supervisor(layout, processes);
  if (supervisor.port_ready()) {
    std::fprintf(stderr, "port 5051 is in use; stop the server first\n");
    return 1;
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  std::vector<double> latencies;
  std::vector<double> probes;

  for (int run = 0; run < runs; ++run) {
    std::promise<Clock::time_point> listening;
    auto listening_at = listening.get_future();
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    std::promise<void> done;
    auto done_future = done.get_future();
    std::thread listener([&] {
      std::this_thread::sleep_for(delay);
      asio::io_context io;
      asio::ip::tcp::acceptor acceptor(io);
      asio::ip::tcp::endpoint endpoint(asio::ip::make_address(SERVER_HOST), SERVER_PORT);
      acceptor.open(endpoint.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
      listening.set_value(Clock::now());
      done_future.wait();  // keep the port open until the wait has answered
    });

    const bool ready = supervisor.wait_until_ready(std::chrono::seconds(15));
    const auto answered = Clock::now();
    const auto opened = listening_at.get();
    done.set_value();
    listener.join();
    if (!ready) {
      std::fprintf(stderr, "run %d: wait answered false\n", run);
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(answered - opened).count());

    // Cost of one refused probe, for the "+ one probe" part of the goal.
    const auto before = Clock::now();
    (void)supervisor.port_ready();
    probes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
  }

  std::sort(latencies.begin(), latencies.end());
  std::sort(probes.begin(), probes.end());
  auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("runs %d\n", runs);
  std::printf("listen -> ready (ms): median %.1f  p95 %.1f  max %.1f\n", at(latencies, 0.5), at(latencies, 0.95),
              latencies.back());
  std::printf("one refused probe (ms): median %.2f  max %.2f\n", at(probes, 0.5), probes.back());
  const double goal = 25.0;
  std::printf("goal <= %.0f ms (one watch step and a full check): %s\n", goal,
              latencies.back() <= goal ? "met" : "NOT met");
  return 0;
}
