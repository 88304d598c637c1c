// Cost of the diagnostic_complet command against its two system queries.
//
// The report is built from a handful of file-system checks, one port probe and one
// process listing; the probe and the listing are the expensive parts. This program
// times, interleaved in the same run, the whole command through the dispatcher (JSON
// text included), the same report built on the calling thread, the bare listing and
// the bare probe, with the port closed and with the demo server up, and prints the
// medians and the ratios (and, to explain them, the median of one write probe, of
// which the report makes two, and of an empty task sent to a worker and awaited)
//   report / (listing + probe)     goal: <= 1.2
//   command / (listing + probe)    the same plus the hop to a worker thread and back
//
// Usage: flock /tmp/molavestra-port5051.lock bench_diagnostic [runs]
// Uses the demo installation of the build and a temporary program-data folder; stops
// every server process at the start and at the end.

#include "commands/dispatcher.h"
#include "commands/system_diagnostic.h"
#include "diagnostic/presence.h"
#include "platform/process_control.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace mv = molavestra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  double command, report, listing, probe, write_probe, hop;
};

Figures measure(const mv::ServerSupervisor& supervisor, mv::TaskRuntime& runtime, mv::CommandDispatcher& dispatcher,
                int runs) {
  std::vector<double> command, report, listing, probe, write_probe, hop;
  const fs::path logs = supervisor.layout().logs_dir();
  std::size_t sink = 0;
  for (int i = 0; i < runs; ++i) {
    report.push_back(time_ms([&] { sink += mv::report_to_json(mv::diagnostic_complet(supervisor)).size(); }));
    command.push_back(time_ms([&] {
      std::promise<mv::CommandAnswer> done;
      dispatcher.dispatch_command("diagnostic_complet", [&](mv::CommandAnswer a) { done.set_value(std::move(a)); });
      sink += done.get_future().get()->size();
    }));
    listing.push_back(time_ms([&] { sink += supervisor.is_process_running(); }));
    probe.push_back(time_ms([&] { sink += supervisor.port_ready(); }));
    write_probe.push_back(time_ms([&] { sink += mv::tester_ecriture(logs); }));
    hop.push_back(time_ms([&] {
      std::promise<int> done;
      runtime.spawn([&] { done.set_value(1); });
      sink += static_cast<std::size_t>(done.get_future().get());
    }));
  }
  if (sink == 0) std::puts("");
  return {median(command), median(report), median(listing), median(probe), median(write_probe), median(hop)};
}

void print(const char* state, const Figures& f, int runs) {
  const double sum = f.listing + f.probe;
  std::printf(
      "%-12s runs %3d  listing %6.3f ms  probe %6.3f ms  report %6.3f ms (ratio %.2f)  command %6.3f ms (ratio %.2f)"
      "  [one write probe %6.3f ms, empty task hop %6.3f ms]\n",
      state, runs, f.listing, f.probe, f.report, f.report / sum, f.command, f.command / sum, f.write_probe, f.hop);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string pattern = (fs::temp_directory_path() / "mv-bench-diag-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path tmp = pattern;
  setenv("PROGRAMDATA", tmp.c_str(), 1);
  setenv("MOLAVESTRA_BIN_DIR", MV_DEMO_INSTALL "/bin", 1);
  fs::create_directories(tmp / "MolavestraViza" / "data");
  fs::copy_file(MV_DEMO_INSTALL "/htdocs/app/db/molavestra.db", tmp / "MolavestraViza" / "data" / "molavestra.db");

  const mv::InstallLayout layout;
  const mv::ServerSupervisor supervisor(layout, mv::system_process_control(), [](std::string_view) {});
  mv::TaskRuntime runtime(2, 1);
  mv::CommandDispatcher dispatcher(mv::CommandServices{supervisor, runtime});

  int status = 0;
  (void)supervisor.stop();
  if (supervisor.port_ready()) {
    std::fprintf(stderr, "port 5051 is answered by another program\n");
    status = 1;
  } else {
    print("port closed", measure(supervisor, runtime, dispatcher, runs), runs);
    if (auto started = supervisor.start(); !started || !supervisor.wait_until_ready(std::chrono::seconds(15))) {
      std::fprintf(stderr, "the demo server did not start\n");
      status = 1;
    } else {
      print("server up", measure(supervisor, runtime, dispatcher, runs), runs);
    }
    (void)supervisor.stop();
  }
  runtime.join();
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  return status;
}
