// Stand-in for the desktop's opener (installed as "xdg-open" on a test's PATH): it
// says something on its standard output and error, then records in the file named by
// MV_FD_RECORD where each of its open descriptors leads ("<fd> <target>") and its
// arguments ("arg <text>"). The record appears whole, by a rename, once written.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("MV_FD_RECORD");
  if (record == nullptr) return 2;
  (void)!::write(STDOUT_FILENO, "opener on stdout\n", 17);
  (void)!::write(STDERR_FILENO, "opener on stderr\n", 17);

  std::string text;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(name) == own) continue;
    char target[4096];
    const ssize_t size = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
    text += name + " " + (size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "?") + "\n";
  }
  ::closedir(listing);
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";

  const std::string part = std::string(record) + ".part";
  std::FILE* out = std::fopen(part.c_str(), "w");
  if (out == nullptr) return 4;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return std::rename(part.c_str(), record) == 0 ? 0 : 5;
}
