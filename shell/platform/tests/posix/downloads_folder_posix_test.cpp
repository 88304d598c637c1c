// The desktop's own download folder, read from a real user-dirs.dirs in a home folder
// of the test's own. GLib reads that file once per process: each case asks in a child
// process of its own.
#include "platform/downloads_folder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// user_downloads_folder() in a child with HOME=`home` and no XDG_CONFIG_HOME:
// "<none>" when it answers nothing.
std::string answer_in_child(const fs::path& home) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto folder = user_downloads_folder();
    const std::string text = folder ? folder->string() : "<none>";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(DownloadsFolderPosix, TheDesktopsOwnFolderElseNone) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // the file's text; none: no file
    std::string expected;                  // "$HOME" stands for the case's home folder
  };
  const Case cases[] = {
      {"moved", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n",
       "$HOME/Telechargements"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/partage/telechargements\"\n", "/srv/partage/telechargements"},
      {"accents",
       "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9"
       "chargements\"\n",
       "$HOME/T\xC3\xA9l\xC3\xA9"
       "chargements"},
      // "$HOME/" is how user-dirs says "no such folder": GLib answers the home folder.
      {"disabled", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "<none>"},
      {"unset", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "<none>"},
      {"nofile", std::nullopt, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    if (c.user_dirs) test::write_file(home / ".config" / "user-dirs.dirs", *c.user_dirs);
    std::string expected = c.expected;
    if (expected.starts_with("$HOME")) expected.replace(0, 5, home.path().string());
    EXPECT_EQ(answer_in_child(home.path()), expected);
  }
}

}  // namespace
}  // namespace molavestra
