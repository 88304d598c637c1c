// Supervision scenarios that only a POSIX system can set up: links, FIFOs and modes in
// the data root, and a listener under another account.
#include "posix/supervision_posix.h"
#include "supervision_fixture.h"

#include <sys/stat.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file;
using test::Supervision;
using test::write_file;

TEST_F(Supervision, LogThatIsALinkIsNotFollowedAndTheServerStartsWithoutIt) {
  // A link planted in the log's place would let a start empty any file and fill it
  // with the server's output: it is refused like a log that cannot be opened.
  install_quiet_server();
  const fs::path target = base_ / "someone-elses.conf";
  write_file(target, "precious\n");
  fs::create_directories(pd() / "logs");
  fs::create_symlink(target, pd() / "logs" / "frankenphp.log");

  ASSERT_TRUE(supervisor().start());
  test::expect_server_output_in(one_server(), {});  // the server starts anyway
  EXPECT_EQ(read_file(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(pd() / "logs" / "frankenphp.log"));
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, LogThatIsAFifoHoldsNoStart) {
  // Opening a FIFO for writing waits for a reader: planted in the log's place, it
  // would hang every start (and `initialiser`, and the splash page behind it).
  install_quiet_server();
  fs::create_directories(pd() / "logs");
  ASSERT_EQ(::mkfifo((pd() / "logs" / "frankenphp.log").c_str(), 0666), 0);

  ASSERT_TRUE(supervisor().start());
  test::expect_server_output_in(one_server(), {});  // the server starts anyway
  EXPECT_EQ(fs::status(pd() / "logs" / "frankenphp.log").type(), fs::file_type::fifo);
  EXPECT_TRUE(lines_.all().empty());
}

TEST_F(Supervision, CopiedLogosAreWritableByWhoeverMayWriteTheLogoFolder) {
  install_quiet_server();
  const fs::path installed = base_ / "install" / "htdocs" / "logo" / "logo.png";
  write_file(installed, "logo");
  const fs::perms file_mode =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms shared =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  const fs::perms private_to_owner = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  struct Case {
    fs::perms folder;
    fs::perms copy;
  };
  for (const Case& c : {Case{shared, file_mode | fs::perms::group_write}, Case{private_to_owner, file_mode}}) {
    fs::permissions(installed, file_mode);
    fs::remove_all(pd() / "logo");
    fs::create_directories(pd() / "logo");
    fs::permissions(pd() / "logo", c.folder);
    ASSERT_TRUE(supervisor().start());
    EXPECT_EQ(fs::status(pd() / "logo" / "logo.png").permissions(), c.copy)
        << "logo folder " << static_cast<int>(c.folder);
  }
}

TEST_F(Supervision, TheServersNameUnderAnotherAccountIsNotOurs) {
  // A program that takes the server's name under another account is not this
  // installation's server either. These tests run as root, whose stop kills every
  // process of the server's name, whoever runs it (another account's refusal is a stop
  // failure of its own).
  test::start_listener(base_, kServerProgramName, 65534);
  auto sup = supervisor();
  PortVerdict verdict;
  ASSERT_TRUE(eventually([&] {
    verdict = sup.probe_port();
    return verdict.holder == PortHolder::foreign;
  }));
  EXPECT_TRUE(verdict.problem.starts_with("Le port 5051 est occupe par un autre programme (frankenphp, pid "))
      << verdict.problem;
  EXPECT_NE(verdict.problem.find(", autre compte)"), std::string::npos) << verdict.problem;
  EXPECT_FALSE(sup.port_ready());
  EXPECT_FALSE(sup.wait_until_ready(1s));
  ASSERT_TRUE(sup.stop());
  EXPECT_EQ(sup.probe_port(), PortVerdict{});
}

}  // namespace
}  // namespace molavestra
