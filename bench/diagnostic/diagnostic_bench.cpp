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

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
  double command, report, listing, probe, log_read, write_probe, hop;
};

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What `cat` does: the file once, through a 64 KiB block.
std::size_t read_sequentially(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char block[65536];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// A server log of about `bytes` bytes, in lines like the server's own, written block by block.
void write_log(const fs::path& file, std::size_t bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string chunk;
  std::size_t written = 0;
  for (std::size_t line = 0; written < bytes; ++line) {
    chunk += "[Sun Dec 13 10:00:00 2026] 127.0.0.1:" + std::to_string(40000 + line % 20000) +
             " [200]: GET /patients.php?page=" + std::to_string(line % 97) + " - requete servie\n";
    if (chunk.size() >= 60000 || written + chunk.size() >= bytes) {
      const std::size_t n = std::min(chunk.size(), bytes - written);
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
      written += n;
      chunk.clear();
    }
  }
  ::close(fd);
}

Figures measure(const mv::ServerSupervisor& supervisor, mv::TaskRuntime& runtime, mv::CommandDispatcher& dispatcher,
                int runs) {
  std::vector<double> command, report, listing, probe, log_read, write_probe, hop;
  const fs::path logs = supervisor.layout().logs_dir();
  const fs::path log = logs / "frankenphp.log";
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
    log_read.push_back(time_ms([&] { sink += read_sequentially(log); }));
    write_probe.push_back(time_ms([&] { sink += mv::tester_ecriture(logs); }));
    hop.push_back(time_ms([&] {
      std::promise<int> done;
      runtime.spawn([&] { done.set_value(1); });
      sink += static_cast<std::size_t>(done.get_future().get());
    }));
  }
  if (sink == 0) std::puts("");
  return {median(command),  median(report),      median(listing), median(probe),
          median(log_read), median(write_probe), median(hop)};
}

void print(const std::string& state, const Figures& f, int runs, long rss_growth_kib) {
  const double sum = f.listing + f.probe + f.log_read;
  std::printf(
      "%-20s runs %3d  listing %6.3f ms  probe %6.3f ms  log read %7.3f ms  report %7.3f ms (ratio %.2f)"
      "  command %7.3f ms (ratio %.2f)  peak memory +%ld KiB  [one write probe %6.3f ms, empty task hop %6.3f ms]\n",
      state.c_str(), runs, f.listing, f.probe, f.log_read, f.report, f.report / sum, f.command, f.command / sum,
      rss_growth_kib, f.write_probe, f.hop);
  std::fflush(stdout);
}

// Measures and prints one state; the peak memory growth is that of these runs.
void measure_and_print(const std::string& state, const mv::ServerSupervisor& supervisor, mv::TaskRuntime& runtime,
                       mv::CommandDispatcher& dispatcher, int runs) {
  const long before = max_rss_kib();
  const Figures f = measure(supervisor, runtime, dispatcher, runs);
  print(state, f, runs, max_rss_kib() - before);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::vector<double> sizes_mb;
  for (int i = 2; i < argc; ++i) sizes_mb.push_back(std::atof(argv[i]));
  if (sizes_mb.empty()) sizes_mb = {0.01, 1, 10, 100};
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
    const fs::path log = layout.logs_dir() / "frankenphp.log";
    fs::create_directories(layout.logs_dir());
    // One report first, so that the peak memory of the first size holds no start-up cost.
    (void)mv::diagnostic_complet(supervisor);
    for (const double mb : sizes_mb) {
      write_log(log, static_cast<std::size_t>(mb * 1e6));
      char state[64];
      std::snprintf(state, sizeof state, "port closed, log %g MB", mb);
      measure_and_print(state, supervisor, runtime, dispatcher, runs);
    }
    if (auto started = supervisor.start(); !started || !supervisor.wait_until_ready(std::chrono::seconds(15))) {
      std::fprintf(stderr, "the demo server did not start\n");
      status = 1;
    } else {
      measure_and_print("server up", supervisor, runtime, dispatcher, runs);
    }
    (void)supervisor.stop();
  }
  runtime.join();
  std::error_code ignored;
  fs::remove_all(tmp, ignored);
  return status;
}
