// One writer process of gateway_processes_test: `count` inserts of worker `w`
// into `db` through the library. Prints the number of failed writes and the
// first failure, and exits with 1 when any write failed.
//   gateway_write_worker <db> <w> <count>
#include "molavestra_corvane.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: gateway_write_worker <db> <worker> <count>\n", stderr);
    return 2;
  }
  const std::string db = argv[1];
  const std::string worker = argv[2];
  const int count = std::atoi(argv[3]);
  int failed = 0;
  std::string first;
  for (int n = 0; n < count; ++n) {
    const std::string params = R"({":w":)" + worker + R"(,":n":)" + std::to_string(n) + "}";
    char* answer =
        corvane_execute_write(db.c_str(), nullptr, "INSERT INTO visit(worker, n) VALUES (:w, :n)", params.c_str());
    if (std::strstr(answer, R"("ok":true)") == nullptr && failed++ == 0) first = answer;
    corvane_free_string(answer);
  }
  if (failed != 0) std::printf("worker %s: %d failed, first %s\n", worker.c_str(), failed, first.c_str());
  return failed == 0 ? 0 : 1;
}
