#pragma once
// What the tests of the backup listing, the copies off the machine and the restore
// share: backups made as real SQLite bases in the layout's folders.
#include "storage/backup_catalog.h"
#include "storage/backup_settings.h"
#include "storage/external_copy.h"
#include "storage/restore.h"
#include "storage_fixture.h"

#include <string>
#include <vector>

namespace molavestra::test {

// A base that SQLite's checks find damaged: pages in its middle overwritten.
inline void make_damaged_database(const fs::path& path) {
  make_database(path, 20000);
  damage(path, fs::file_size(path) / 2 / 4096 * 4096);
}

class BackupsTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    lines_.clear();
  }

  // The time the tests take as "now": noon on 2026-03-10, local time.
  static std::chrono::system_clock::time_point noon() { return *backup_moment("2026-03-10_12-00-00"); }

  fs::path local_backup(const std::string& name) const { return layout_.backups_dir() / name; }

  // A sound backup with `rows` rows, in `folder` (the local backups folder by default).
  fs::path make_backup(const std::string& name, int rows = 10, fs::path folder = {}) const {
    if (folder.empty()) folder = layout_.backups_dir();
    make_database(folder / name / "molavestra.db", rows);
    return folder / name;
  }

  void set_external(const fs::path& destination) {
    BackupSettings settings;
    settings.external_copy = destination;
    ASSERT_TRUE(write_backup_settings(layout_, settings));
  }

  LineSink sink() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }

  std::vector<std::string> lines_;
};

// Each file of a folder tree with its size and a hash of its bytes: enough to tell a
// change, short enough to print.
inline std::map<std::string, std::string> fingerprint(const fs::path& folder) {
  std::map<std::string, std::string> prints;
  for (const auto& [name, bytes] : contents_of(folder)) {
    prints[name] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return prints;
}

inline bool has_warning(const BackupState& state, std::string_view part) {
  for (const auto& warning : state.warnings) {
    if (warning.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace molavestra::test
