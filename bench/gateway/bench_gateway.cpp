// Cost of one write through the gateway, side by side with its floor and with
// what PHP would do without it. Configurations are interleaved in one run so
// that a noisy shared machine weighs on all of them alike:
//   a  the SQLite calls of a write in plain C, open/close per write (floor)
//   b  corvane_execute_write from C
//   c  the gateway from PHP through FFI (the Corvane class)
//   d  PHP PDO opening a connection per write
// on tmpfs and on disk, with the rollback journal and in WAL mode.
//
// Then the same writes under concurrent load: several processes, half from C
// and half from PHP through FFI, inserting at once into one base; every call
// is timed, and the failures are listed with how long each had waited.
//
//   molavestra_bench_gateway [--part all|cost|load] [--rounds N] [--batch N] [--procs N] [--writes N]
//                            [--disk DIR] [--tmpfs DIR] [--php PATH] [--library PATH]
// --library runs the load against another build of the library (C workers
// load it with dlopen), to compare two builds on the same machine at once.
#include "molavestra_corvane.h"
#include "raw_write.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The statement uses named parameters. The C floor binds them by name, while the gateway receives
// them as JSON keys that keep the leading colon. The same text is passed as an argument to the PHP
// script.
constexpr const char* kInsertSql =
    "INSERT INTO rendez_vous(patient_id, praticien_id, debut, duree_min, motif, notes) "
    "VALUES (:patient, :praticien, :debut, :duree, :motif, :notes)";

// The values of one inserted row. duree defaults to 30, and every row shares the same motif.
struct Visit {
  std::int64_t patient = 0, praticien = 0, duree = 30;
  std::string debut, motif = "D\xC3\xA9tartrage et contr\xC3\xB4le", notes;
};

// Builds row values from the index alone, so a run can be repeated. For i = 37 it gives patient
// 38, praticien 3, day 10, hour 15 and minute 15. Days run from 1 to 28, hours from 8 to 17, and
// minutes are only 0, 15, 30 or 45.
Visit visit(long i) {
  Visit v;
  v.patient = i % 1000 + 1;
  v.praticien = i % 5 + 1;
  char debut[32];
  std::snprintf(debut, sizeof debut, "2026-12-%02ld %02ld:%02ld", i % 28 + 1, 8 + i % 10, (i * 15) % 60);
  v.debut = debut;
  v.notes = "Rendez-vous n\xC2\xB0" + std::to_string(i) + ", patient pr\xC3\xA9venu par SMS";
  return v;
}

// Keys are the SQL parameter names, colon included. Strings are concatenated without escaping, so
// the JSON is valid only while the values hold no quote or backslash, which is true of what
// visit() produces.
std::string params_json(const Visit& v) {
  return "{\":patient\":" + std::to_string(v.patient) + ",\":praticien\":" + std::to_string(v.praticien) +
         ",\":debut\":\"" + v.debut + "\",\":duree\":" + std::to_string(v.duree) + ",\":motif\":\"" + v.motif +
         "\",\":notes\":\"" + v.notes + "\"}";
}

// Ends the whole process with status 1. Temporary folders made by make_dir are not removed on this
// path.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void create_db(const std::string& path, const char* journal) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  std::ifstream schema_file(MOLAVESTRA_BENCH_SOURCE_DIR "/schema.sql");
  std::stringstream schema;
  schema << schema_file.rdbuf();
  if (!schema_file) die("cannot read schema.sql");
  const std::string sql = std::string("PRAGMA journal_mode=") + journal + ";" + schema.str();
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err != nullptr ? err : "schema");
  sqlite3_close(db);
}

using Clock = std::chrono::steady_clock;

// Runs writes for indices first to first+count-1. Only the write itself is timed, not building the
// Visit. For 'b' the timing also covers checking and freeing the answer, which is part of one
// gateway call. Any failure aborts the benchmark.
std::vector<double> run_c(char impl, const std::string& db, long first, int count) {
  std::vector<double> times;
  for (long i = first; i < first + count; ++i) {
    const Visit v = visit(i);
    if (impl == 'a') {
      const raw_visit rv{v.patient, v.praticien, v.debut.c_str(), v.duree, v.motif.c_str(), v.notes.c_str()};
      sqlite3_int64 last_id = 0;
      const auto start = Clock::now();
      // raw_write opens and closes the base on each call, like the gateway.
      const int rc = raw_write(db.c_str(), kInsertSql, &rv, &last_id);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (rc != SQLITE_OK) die("raw write failed: " + std::string(sqlite3_errstr(rc)));
    } else {
      const std::string params = params_json(v);
      const auto start = Clock::now();
      char* answer = corvane_execute_write(db.c_str(), nullptr, kInsertSql, params.c_str());
      // A write counts as a success only on this exact suffix, the one-row answer that
      // answer_error also expects.
      const bool ok = std::string_view(answer).ends_with(",\"ok\":true,\"rows\":1}");
      corvane_free_string(answer);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!ok) die("gateway write failed");
    }
  }
  return times;
}

// Runs a batch in a PHP child that times its own calls and prints one number per line. The parent
// divides each number by 1000 so the figures match run_c's microseconds.
std::vector<double> run_php(const std::string& php, char impl, const std::string& db, long first, int count) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  const std::string script = MOLAVESTRA_BENCH_SOURCE_DIR "/php_writes.php";
  const std::string first_s = std::to_string(first), count_s = std::to_string(count);
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // The child's stdout becomes the pipe. Both original ends are then closed, so the parent's
    // read reaches EOF when the child exits.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Mode "ffi" for configuration c and "pdo" for d. The library path, base, SQL, count and first
    // index follow as arguments.
    execl(php.c_str(), php.c_str(), "-d", "ffi.enable=1", script.c_str(), impl == 'c' ? "ffi" : "pdo",
          MOLAVESTRA_CORVANE_PATH, db.c_str(), kInsertSql, count_s.c_str(), first_s.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. The status 127 then trips the exit check in the parent.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop below never sees EOF.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reads everything before waitpid, so a child that fills the pipe cannot block forever.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string("php batch failed (") + impl + ")");
  std::vector<double> times;
  // The last line may lack a newline, and the npos case handles it.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    times.push_back(std::stod(text.substr(pos, end - pos)) / 1000.0);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  // Fires on any count other than the requested one, too many included.
  if (times.size() != static_cast<std::size_t>(count)) die("php batch gave too few times");
  return times;
}

// --- Concurrent load ---------------------------------------------------------

// One timed call of a load worker.
struct Call {
  // 'C' for a C worker and 'P' for a PHP worker. ms is the call's duration in milliseconds.
  char who;  // 'C' or 'P'
  double ms;
  std::string error;  // empty when the write landed
};

// Retries reads interrupted by a signal. It stops on EOF or on any other error.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  return text;
}

// The error text of a failure answer, or empty for a one-row success.
std::string answer_error(std::string_view answer) {
  // For example, {"error":"database is locked","ok":false} yields "database is locked". JSON
  // escapes inside the error text are left as they are.
  if (answer.ends_with(",\"ok\":true,\"rows\":1}")) return {};
  constexpr std::string_view head = "{\"error\":\"", tail = "\",\"ok\":false}";
  if (answer.starts_with(head) && answer.ends_with(tail))
    return std::string(answer.substr(head.size(), answer.size() - head.size() - tail.size()));
  return "unexpected answer " + std::string(answer);
}

// A C worker, in a forked child: says it is ready, waits for the start (the
// parent closes `go`), writes, then reports "<ns>\t<error>" per call.
[[noreturn]] void c_load_worker(const std::string& library, const std::string& db, long first, int count, int go,
                                int out) {
  using Execute = char* (*)(const char*, const char*, const char*, const char*);
  using Free = void (*)(char*);
  // By default the worker uses the functions linked into this program.
  Execute execute = corvane_execute_write;
  Free release = corvane_free_string;
  // Compared as strings, so a different spelling of the same file is still loaded through dlopen.
  if (library != MOLAVESTRA_CORVANE_PATH) {
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) _exit(2);
    execute = reinterpret_cast<Execute>(dlsym(lib, "corvane_execute_write"));
    release = reinterpret_cast<Free>(dlsym(lib, "corvane_free_string"));
    if (execute == nullptr || release == nullptr) _exit(2);
  }
  // Exactly 6 bytes, which is the count run_load reads from each worker.
  if (write(out, "ready\n", 6) != 6) _exit(1);
  char c;
  // read returns 0 only once every write end of `go` is closed. Each child closes its own copy and
  // the parent closes the last one, so all workers leave this loop together.
  while (read(go, &c, 1) > 0) {
  }
  // Results stay in memory until every call is done. Pipe writes therefore neither add to the
  // timings nor block mid-run.
  std::string report;
  for (long i = first; i < first + count; ++i) {
    const std::string params = params_json(visit(i));
    const auto start = Clock::now();
    char* answer = execute(db.c_str(), nullptr, kInsertSql, params.c_str());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // One line per call: nanoseconds, a tab, then the error text, which is empty on success.
    report += std::to_string(ns) + "\t" + answer_error(answer) + "\n";
    release(answer);
  }
  // Loops over partial writes until the whole report is sent.
  for (std::size_t done = 0; done < report.size();) {
    const ssize_t n = write(out, report.data() + done, report.size() - done);
    if (n <= 0) _exit(1);
    done += static_cast<std::size_t>(n);
  }
  // _exit skips the parent's atexit handlers and stdio buffers copied by fork.
  _exit(0);
}

// Forks the workers, waits for each to report ready, releases them all at once through the `go`
// pipe, then collects and checks their per-call lines.
std::vector<Call> run_load(const std::string& php, const std::string& library, const std::string& db, int procs,
                           int writes) {
  int go[2];
  if (pipe(go) != 0) die("pipe");
  struct Worker {
    pid_t pid;
    int out;
    char who;
  };
  std::vector<Worker> workers;
  for (int w = 0; w < procs; ++w) {
    // Even indices are C and odd are PHP, so an odd count gets one extra C worker.
    const char who = w % 2 == 0 ? 'C' : 'P';
    int out[2];
    if (pipe(out) != 0) die("pipe");
    // Index ranges start 1,000,000 apart: 1000000 for worker 0, 2000000 for worker 1. Workers
    // never share an index unless writes exceeds that gap.
    const long first = 1000000L * (w + 1);
    // Flushing before fork keeps buffered output from being printed again by the children.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      // The child must drop the start pipe's write end, or the release at go[1] would never reach
      // EOF. It also closes the read ends inherited from earlier workers.
      close(go[1]);
      close(out[0]);
      for (const auto& other : workers) close(other.out);
      if (who == 'C') c_load_worker(library, db, first, writes, go[0], out[1]);
      // A PHP worker gets the start pipe as stdin and the result pipe as stdout. It must send the
      // same 6 ready bytes.
      dup2(go[0], 0);
      dup2(out[1], 1);
      close(go[0]);
      close(out[1]);
      const std::string script = MOLAVESTRA_BENCH_SOURCE_DIR "/php_writes.php";
      const std::string first_s = std::to_string(first), count_s = std::to_string(writes);
      execl(php.c_str(), php.c_str(), "-d", "ffi.enable=1", script.c_str(), "load", library.c_str(), db.c_str(),
            kInsertSql, count_s.c_str(), first_s.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    workers.push_back({pid, out[0], who});
  }
  // From here the parent holds only go[1], the last write end.
  close(go[0]);
  // Start every worker at once, PHP's start-up included.
  for (const auto& w : workers) {
    char line[6];
    std::size_t got = 0;
    while (got < sizeof line) {
      const ssize_t n = read(w.out, line + got, sizeof line - got);
      if (n <= 0) die("a load worker did not start");
      got += static_cast<std::size_t>(n);
    }
  }
  // Closing the last write end gives every waiting worker EOF at the same moment.
  close(go[1]);
  std::vector<Call> calls;
  for (const auto& w : workers) {
    // Workers are read in spawn order. One that fills its pipe meanwhile is blocked only on its
    // report, after its calls are already timed.
    const std::string text = read_all(w.out);
    close(w.out);
    int status = 0;
    waitpid(w.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string("load worker failed (") + w.who + ")");
    int lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) die("bad load line: " + line);
      // Nanoseconds divided by 1e6 give milliseconds.
      calls.push_back({w.who, std::stod(line.substr(0, tab)) / 1e6, line.substr(tab + 1)});
      ++lines;
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    // The lines must match the requested writes exactly.
    if (lines != writes) die("a load worker reported too few calls");
  }
  return calls;
}

// Sorts a copy. The vector must not be empty. Example: {3, 1, 2, 4} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// mkdtemp replaces the XXXXXX in place, so the pattern becomes the new folder's path.
std::string make_dir(const std::string& base) {
  std::string pattern = base + "/corvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot create a folder in " + base);
  return pattern;
}

struct Place {
  const char* name;
  std::string dir;
};

// Returns -1 if opening, preparing or stepping fails. Finalize and close also accept null handles.
long count_rows(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  long n = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM rendez_vous", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    n = static_cast<long>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// Prints one load configuration: per client kind, the calls, their median and
// longest time, the failures and the shortest and longest wait of a failed
// call; then each failure.
void report_load(const std::string& name, const std::vector<Call>& calls, long rows_in_db) {
  // Set from the '*' pass, which covers every call.
  std::size_t ok_total = 0;
  // Three passes over the calls: C only, PHP only, then all of them.
  for (const char who : {'C', 'P', '*'}) {
    std::vector<double> all, failed;
    for (const auto& c : calls) {
      if (who != '*' && c.who != who) continue;
      all.push_back(c.ms);
      if (!c.error.empty()) failed.push_back(c.ms);
    }
    if (who == '*') ok_total = all.size() - failed.size();
    const char* label = who == 'C' ? "C" : who == 'P' ? "PHP FFI" : "all";
    std::printf("%-14s %-8s %6zu calls, median %8.2f ms, longest %8.1f ms, %4zu failed", name.c_str(), label,
                all.size(), all.empty() ? 0.0 : median(all),
                all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()), failed.size());
    if (!failed.empty())
      std::printf(", failed after %.1f to %.1f ms", *std::min_element(failed.begin(), failed.end()),
                  *std::max_element(failed.begin(), failed.end()));
    std::printf("\n");
  }
  // Every answered success should be one row. For example, 4000 calls with 12 failures should
  // leave 3988 rows; anything else prints MISMATCH.
  std::printf("%-14s rows in the base %ld, successes answered %zu%s\n", name.c_str(), rows_in_db, ok_total,
              rows_in_db == static_cast<long>(ok_total) ? "" : "  MISMATCH");
  int shown = 0;
  for (const auto& c : calls) {
    if (c.error.empty()) continue;
    // At most 40 failures are printed, then an ellipsis.
    if (++shown > 40) {
      std::printf("%-14s   ...\n", name.c_str());
      break;
    }
    std::printf("%-14s   failure (%s) after %.1f ms: %s\n", name.c_str(), c.who == 'C' ? "C" : "PHP", c.ms,
                c.error.c_str());
  }
}

// Each place, journal and configuration gets its own base file, so configurations never write into
// each other's tables.
void run_cost(const std::vector<Place>& places, const std::vector<const char*>& journals, int rounds, int batch,
              const std::string& php) {
  const std::string impls = "abcd";
  std::map<std::string, std::string> dbs;
  for (const auto& p : places)
    for (const char* j : journals)
      for (const char impl : impls) {
        const std::string path = p.dir + "/" + j + "-" + impl + ".db";
        create_db(path, j);
        dbs[std::string(p.name) + "/" + j + "/" + impl] = path;
      }

  std::printf("Cost per write: %d rounds of %d writes per configuration\n", rounds, batch);

  std::map<std::string, std::vector<double>> times;
  // Grows across every batch and round, so no two writes use the same index.
  long next_id = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& p : places)
      for (const char* j : journals)
        for (std::size_t k = 0; k < impls.size(); ++k) {
          // Rotate the order of the four from round to round.
          const char impl = impls[(k + static_cast<std::size_t>(r)) % impls.size()];
          const std::string key = std::string(p.name) + "/" + j + "/" + impl;
          // a and b run in this process. c and d run in a PHP child, with its start-up outside the
          // timings it prints.
          auto batch_times = impl == 'a' || impl == 'b' ? run_c(impl, dbs[key], next_id, batch)
                                                        : run_php(php, impl, dbs[key], next_id, batch);
          next_id += batch;
          auto& all = times[key];
          all.insert(all.end(), batch_times.begin(), batch_times.end());
        }
    std::fprintf(stderr, "\rround %d/%d", r + 1, rounds);
  }
  std::fprintf(stderr, "\n");

  std::printf("\n%-14s %-34s %10s %10s\n", "place/journal", "configuration", "min us", "median us");
  const std::map<char, const char*> names = {{'a', "a  C, SQLite calls (floor)"},
                                             {'b', "b  C, corvane_execute_write"},
                                             {'c', "c  PHP, gateway through FFI"},
                                             {'d', "d  PHP, PDO connection per write"}};
  for (const auto& p : places)
    for (const char* j : journals) {
      const std::string base = std::string(p.name) + "/" + j;
      std::map<char, std::pair<double, double>> s;
      for (const char impl : impls) {
        const auto& t = times[base + "/" + impl];
        // Minimum and median per configuration. The ratios below divide them pairwise.
        s[impl] = {*std::min_element(t.begin(), t.end()), median(t)};
        std::printf("%-14s %-34s %10.1f %10.1f\n", base.c_str(), names.at(impl), s[impl].first, s[impl].second);
      }
      // The gateway from C against the plain SQLite floor.
      std::printf("%-14s %-34s %10.3f %10.3f\n", base.c_str(), "ratio b/a", s['b'].first / s['a'].first,
                  s['b'].second / s['a'].second);
      // PHP through the gateway against PHP PDO.
      std::printf("%-14s %-34s %10.3f %10.3f\n\n", base.c_str(), "ratio c/d", s['c'].first / s['d'].first,
                  s['c'].second / s['d'].second);
    }
}
}  // namespace

int main(int argc, char** argv) {
  // Defaults used when no option overrides them.
  int rounds = 12, batch = 40, procs = 8, writes = 500;
  std::string part = "all", disk = "/var/tmp", tmpfs = "/dev/shm", php = MOLAVESTRA_PHP,
              library = MOLAVESTRA_CORVANE_PATH;
  // Options are read in pairs, so a last option with no value is ignored. Numeric values go
  // through std::stoi, which throws on text that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--part") part = val;
    else if (opt == "--procs") procs = std::stoi(val);
    else if (opt == "--writes") writes = std::stoi(val);
    else if (opt == "--rounds") rounds = std::stoi(val);
    else if (opt == "--batch") batch = std::stoi(val);
    else if (opt == "--disk") disk = val;
    else if (opt == "--tmpfs") tmpfs = val;
    else if (opt == "--php") php = val;
    else if (opt == "--library") library = val;
    else die("unknown option " + opt);
  }
  if (part != "all" && part != "cost" && part != "load") die("--part is all, cost or load");

  // Both folders are created whatever the part, and both are removed at the end.
  std::vector<Place> places = {{"tmpfs", make_dir(tmpfs)}, {"disk", make_dir(disk)}};
  const std::vector<const char*> journals = {"delete", "wal"};

  std::printf(
      "%s, SQLite %s\n",
      [] {
        // The version text is copied into a static string before being freed, so the pointer given
        // to printf stays valid.
        char* v = corvane_version();
        static std::string s = v;
        corvane_free_string(v);
        return s.c_str();
      }(),
      sqlite3_libversion());

  // "all" runs both the cost part and the load part.
  if (part != "load") run_cost(places, journals, rounds, batch, php);

  if (part != "cost") {
    std::printf("\nConcurrent load: %d processes (half C, half PHP through FFI) x %d inserts each, one base, %s\n",
                procs, writes, library.c_str());
    for (const auto& p : places)
      for (const char* j : journals) {
        // A fresh base for each place and journal.
        const std::string path = p.dir + "/load-" + j + ".db";
        create_db(path, j);
        const auto calls = run_load(php, library, path, procs, writes);
        report_load(std::string(p.name) + "/" + j, calls, count_rows(path));
      }
  }

  // Only reached when nothing called die.
  for (const auto& p : places) std::filesystem::remove_all(p.dir);
  return 0;
}
