// Opening with the desktop's handler, against a recording stand-in on PATH: the
// POSIX form (xdg-open, no shell, no zombie left).
#include "eventually.h"
#include "platform/open_default.h"
#include "recording_opener.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// Children of this process that ended but were not reaped.
int zombie_children() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') {
      ++count;
    }
  }
  return count;
}

// The default handler is started with the target as one argument, never through a
// shell, and reaped. A stand-in xdg-open records what it received.
TEST(OpenDefault, TargetIsOneArgumentAndNoShellRunsIt) {
  test::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path record = tmp.path() / "argv.txt";
  test::write_recording_opener(bin, record);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  const std::string target = (tmp.path() / "Mes logs; $(touch pwned) `touch pwned2`").string();
  auto started = open_with_default_app(target);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(started.has_value()) << started.error();

  EXPECT_TRUE(test::eventually([&] { return fs::exists(record); }));
  std::ifstream in(record);
  std::string count, argument;
  std::getline(in, count);
  std::getline(in, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, target);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
  EXPECT_TRUE(test::eventually([] { return zombie_children() == 0; })) << zombie_children();
}

TEST(OpenDefault, MissingHandlerIsReportedNotThrown) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto started = open_with_default_app("/tmp");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace molavestra
