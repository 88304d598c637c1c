// The presence check and write probe where only a POSIX system can set the scene:
// symbolic links made freely, a file size limit, an immutable file.
#include "diagnostic/presence.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace molavestra {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A link whose target is gone counts as missing: links are followed.
TEST(VerifierPresence, DanglingLinkCountsAsMissing) {
  TempDir tmp;
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  const auto p = verifier_presence("lien", tmp / "dangling", true);
  EXPECT_FALSE(p.line.ok);
  EXPECT_EQ(p.error, "lien introuvable : " + (tmp / "dangling").string());
}

TEST(TesterEcriture, LinkUnderTheProbeNameIsNotFollowed) {
  TempDir tmp;
  write_file(tmp / "precious", "keep me");
  fs::create_directories(tmp / "data");
  fs::create_symlink(tmp / "precious", tmp / "data" / ".molavestra_write_probe");
  EXPECT_FALSE(tester_ecriture(tmp / "data"));
  EXPECT_EQ(test::read_file(tmp / "precious"), "keep me");
}

// A write refused after the file was created: the answer is false and the empty
// probe file stays. The file size limit makes the kernel refuse the write for real;
// it is set in a child process so that the test process keeps its limits.
TEST(TesterEcriture, RefusedWriteAnswersFalseAndLeavesTheProbe) {
  TempDir tmp;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(tester_ecriture(tmp.path()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the probe answered true";
  ASSERT_TRUE(fs::exists(tmp / ".molavestra_write_probe"));
  EXPECT_EQ(fs::file_size(tmp / ".molavestra_write_probe"), 0u);
}

// The Linux form of a read-only left-over probe: an immutable file, which even
// root cannot open for writing.
TEST(TesterEcriture, ImmutableLeftoverProbeAnswersFalse) {
  TempDir tmp;
  const auto probe = tmp / ".molavestra_write_probe";
  write_file(probe, "");
  const std::string set = "chattr +i '" + probe.string() + "' 2>/dev/null";
  if (std::system(set.c_str()) != 0) GTEST_SKIP() << "this file system has no immutable attribute";
  const bool answer = tester_ecriture(tmp.path());
  const std::string unset = "chattr -i '" + probe.string() + "'";
  ASSERT_EQ(std::system(unset.c_str()), 0);
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace molavestra
