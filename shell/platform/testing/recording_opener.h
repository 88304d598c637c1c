#pragma once
// A stand-in desktop handler for machines without a desktop: an `xdg-open` in `bin`
// that writes its argument count, then each argument on a line, into `record`. The
// file appears whole (written aside, then renamed), so a reader never sees half of it.

#include <filesystem>
#include <fstream>

namespace molavestra::test {

inline void write_recording_opener(const std::filesystem::path& bin, const std::filesystem::path& record) {
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" << record.string()
           << ".part'\nmv '" << record.string() << ".part' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

}  // namespace molavestra::test
