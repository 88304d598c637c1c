// Opening with the desktop's default program, with a real stand-in opener found first
// on PATH: what it inherits from the caller.
#include "platform/open_default.h"
#include "eventually.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// "<fd> <target>" lines of the stand-in's record.
std::map<std::string, std::string> descriptors(const std::string& record) {
  std::map<std::string, std::string> fds;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg ")) continue;
    const auto space = line.find(' ');
    fds[line.substr(0, space)] = line.substr(space + 1);
  }
  return fds;
}

TEST(OpenDefault, HandlerInheritsNoDescriptorAndWritesNothingOnTheCallersOutput) {
  test::TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::copy_file(MV_FD_RECORDER, tmp / "bin" / "xdg-open");
  const fs::path record = tmp / "record";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((tmp / "bin").string() + ":" + old_path).c_str(), 1);
  ::setenv("MV_FD_RECORD", record.c_str(), 1);

  // A descriptor without close-on-exec, as a lock file that a caller keeps open, and
  // the caller's standard output and error captured in files.
  const int kept = ::open((tmp / "port.lock").c_str(), O_RDWR | O_CREAT, 0644);
  const int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int out = ::open((tmp / "caller.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);

  const auto started = open_with_default_app((tmp / "Mes logs").string());
  (void)test::eventually([&] { return fs::exists(record); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the opener has ended by now

  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_out, saved_err, out, kept}) ::close(fd);
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("MV_FD_RECORD");

  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(fs::exists(record)) << "the stand-in opener did not run";
  const std::string text = test::read_file(record);
  EXPECT_EQ(descriptors(text),
            (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}))
      << text;
  EXPECT_NE(text.find("arg " + (tmp / "Mes logs").string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(test::read_file(tmp / "caller.out"), "") << "the opener wrote on the caller's output";
}

}  // namespace
}  // namespace molavestra
