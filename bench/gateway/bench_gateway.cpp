// Cost of one write through the gateway, side by side with its floor and with
// what PHP would do without it. Configurations are interleaved in one run so
// that a noisy shared machine weighs on all of them alike:
//   a  the SQLite calls of a write in plain C, open/close per write (floor)
//   b  corvane_execute_write from C
//   c  the gateway from PHP through FFI (the Corvane class)
//   d  PHP PDO opening a connection per write
// on tmpfs and on disk, with the rollback journal and in WAL mode.
//
//   molavestra_bench_gateway [--rounds N] [--batch N] [--disk DIR] [--tmpfs DIR] [--php PATH]
#include "molavestra_corvane.h"
#include "raw_write.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char *schema = R"sql(
  CREATE TABLE praticien(id INTEGER PRIMARY KEY, nom TEXT NOT NULL, rpps TEXT NOT NULL UNIQUE);
  CREATE TABLE patient(id INTEGER PRIMARY KEY, nom TEXT NOT NULL, prenom TEXT NOT NULL, ne_le TEXT,
                       telephone TEXT, praticien_id INTEGER REFERENCES praticien(id));
  CREATE INDEX patient_nom ON patient(nom, prenom);
  CREATE TABLE rendez_vous(id INTEGER PRIMARY KEY,
                           patient_id INTEGER NOT NULL REFERENCES patient(id) ON DELETE CASCADE,
                           praticien_id INTEGER NOT NULL REFERENCES praticien(id),
                           debut TEXT NOT NULL, duree_min INTEGER NOT NULL, motif TEXT, notes TEXT,
                           cree_le TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
  CREATE INDEX rdv_patient ON rendez_vous(patient_id);
  CREATE INDEX rdv_praticien_debut ON rendez_vous(praticien_id, debut);
  CREATE TABLE acte(id INTEGER PRIMARY KEY, rendez_vous_id INTEGER NOT NULL REFERENCES rendez_vous(id),
                    code TEXT NOT NULL, montant REAL NOT NULL);
  CREATE INDEX acte_rdv ON acte(rendez_vous_id);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
    INSERT INTO praticien SELECT i, 'Praticien ' || i, printf('1000%07d', i) FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO patient SELECT i, 'Nom' || i, 'Prenom' || i, '1980-01-01', '0600000000', i % 5 + 1 FROM n;
)sql";

constexpr const char *insert_sql =
    "INSERT INTO rendez_vous(patient_id, praticien_id, debut, duree_min, motif, notes) "
    "VALUES (:patient, :praticien, :debut, :duree, :motif, :notes)";

struct Visit {
  std::int64_t patient = 0, praticien = 0, duree = 30;
  std::string debut, motif = "D\xC3\xA9tartrage et contr\xC3\xB4le", notes;
};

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

std::string params_json(const Visit &v) {
  return "{\":patient\":" + std::to_string(v.patient) + ",\":praticien\":" + std::to_string(v.praticien) +
         ",\":debut\":\"" + v.debut + "\",\":duree\":" + std::to_string(v.duree) + ",\":motif\":\"" + v.motif +
         "\",\":notes\":\"" + v.notes + "\"}";
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void create_db(const std::string &path, const char *journal) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  const std::string sql = std::string("PRAGMA journal_mode=") + journal + ";" + schema;
  char *err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err != nullptr ? err : "schema");
  sqlite3_close(db);
}

using Clock = std::chrono::steady_clock;

std::vector<double> run_c(char impl, const std::string &db, long first, int count) {
  std::vector<double> times;
  for (long i = first; i < first + count; ++i) {
    const Visit v = visit(i);
    if (impl == 'a') {
      const raw_visit rv{v.patient, v.praticien, v.debut.c_str(), v.duree, v.motif.c_str(), v.notes.c_str()};
      sqlite3_int64 last_id = 0;
      const auto start = Clock::now();
      const int rc = raw_write(db.c_str(), insert_sql, &rv, &last_id);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (rc != SQLITE_OK) die("raw write failed: " + std::string(sqlite3_errstr(rc)));
    } else {
      const std::string params = params_json(v);
      const auto start = Clock::now();
      char *answer = corvane_execute_write(db.c_str(), nullptr, insert_sql, params.c_str());
      const bool ok = std::string_view(answer).ends_with(",\"ok\":true,\"rows\":1}");
      corvane_free_string(answer);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!ok) die("gateway write failed");
    }
  }
  return times;
}

std::vector<double> run_php(const std::string &php, char impl, const std::string &db, long first, int count) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  const std::string script = MOLAVESTRA_BENCH_SOURCE_DIR "/php_writes.php";
  const std::string first_s = std::to_string(first), count_s = std::to_string(count);
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(php.c_str(), php.c_str(), "-d", "ffi.enable=1", script.c_str(), impl == 'c' ? "ffi" : "pdo",
          MOLAVESTRA_CORVANE_PATH, db.c_str(), insert_sql, count_s.c_str(), first_s.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string("php batch failed (") + impl + ")");
  std::vector<double> times;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    times.push_back(std::stod(text.substr(pos, end - pos)) / 1000.0);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  if (times.size() != static_cast<std::size_t>(count)) die("php batch gave too few times");
  return times;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::string make_dir(const std::string &base) {
  std::string pattern = base + "/corvane-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot create a folder in " + base);
  return pattern;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 12, batch = 40;
  std::string disk = "/var/tmp", tmpfs = "/dev/shm", php = MOLAVESTRA_PHP;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--rounds") rounds = std::stoi(val);
    else if (opt == "--batch") batch = std::stoi(val);
    else if (opt == "--disk") disk = val;
    else if (opt == "--tmpfs") tmpfs = val;
    else if (opt == "--php") php = val;
    else die("unknown option " + opt);
  }

  struct Place {
    const char *name;
    std::string dir;
  };
  std::vector<Place> places = {{"tmpfs", make_dir(tmpfs)}, {"disk", make_dir(disk)}};
  const std::vector<const char *> journals = {"delete", "wal"};
  const std::string impls = "abcd";

  std::map<std::string, std::string> dbs;
  for (const auto &p : places)
    for (const char *j : journals)
      for (const char impl : impls) {
        const std::string path = p.dir + "/" + j + "-" + impl + ".db";
        create_db(path, j);
        dbs[std::string(p.name) + "/" + j + "/" + impl] = path;
      }

  std::printf("%s, SQLite %s, %d rounds of %d writes per configuration\n", [] {
    char *v = corvane_version();
    static std::string s = v;
    corvane_free_string(v);
    return s.c_str();
  }(), sqlite3_libversion(), rounds, batch);

  std::map<std::string, std::vector<double>> times;
  long next_id = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto &p : places)
      for (const char *j : journals)
        for (std::size_t k = 0; k < impls.size(); ++k) {
          // Rotate the order of the four from round to round.
          const char impl = impls[(k + static_cast<std::size_t>(r)) % impls.size()];
          const std::string key = std::string(p.name) + "/" + j + "/" + impl;
          auto batch_times = impl == 'a' || impl == 'b' ? run_c(impl, dbs[key], next_id, batch)
                                                        : run_php(php, impl, dbs[key], next_id, batch);
          next_id += batch;
          auto &all = times[key];
          all.insert(all.end(), batch_times.begin(), batch_times.end());
        }
    std::fprintf(stderr, "\rround %d/%d", r + 1, rounds);
  }
  std::fprintf(stderr, "\n");

  std::printf("\n%-14s %-34s %10s %10s\n", "place/journal", "configuration", "min us", "median us");
  const std::map<char, const char *> names = {{'a', "a  C, SQLite calls (floor)"},
                                              {'b', "b  C, corvane_execute_write"},
                                              {'c', "c  PHP, gateway through FFI"},
                                              {'d', "d  PHP, PDO connection per write"}};
  for (const auto &p : places)
    for (const char *j : journals) {
      const std::string base = std::string(p.name) + "/" + j;
      std::map<char, std::pair<double, double>> s;
      for (const char impl : impls) {
        const auto &t = times[base + "/" + impl];
        s[impl] = {*std::min_element(t.begin(), t.end()), median(t)};
        std::printf("%-14s %-34s %10.1f %10.1f\n", base.c_str(), names.at(impl), s[impl].first, s[impl].second);
      }
      std::printf("%-14s %-34s %10.3f %10.3f\n", base.c_str(), "ratio b/a", s['b'].first / s['a'].first,
                  s['b'].second / s['a'].second);
      std::printf("%-14s %-34s %10.3f %10.3f\n\n", base.c_str(), "ratio c/d", s['c'].first / s['d'].first,
                  s['c'].second / s['d'].second);
    }

  for (const auto &p : places) std::filesystem::remove_all(p.dir);
  return 0;
}
