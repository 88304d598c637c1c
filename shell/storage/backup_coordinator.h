#pragma once
// One backup at a time, and the quit's backup the last of all. The quit sequence, a
// session end and the automatic backups all go through one coordinator, so that two
// copies never share a folder at once and no copy is cut short by the exit of another
// sequence.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

namespace molavestra {

// Runs after every sound backup, automatic or the quit's, with its folder, on the
// worker that made it and before the sequence goes on (the quit waits for it).
using SoundBackupHook = std::function<void(const std::filesystem::path& folder)>;

class BackupCoordinator {
 public:
  // The first call wins and answers true: that caller runs the quit sequence. Later
  // calls (a second "Quitter", a session end during the quit) answer false and must
  // start nothing. From then on no automatic backup starts.
  bool begin_quit();
  bool quit_begun() const;

  // Waits until the automatic backup under way, if any, has ended. Call after
  // begin_quit, before the quit's own backup.
  void wait_for_automatic() const;

  // Whether an automatic backup may start now: false once the quit has begun or while
  // another automatic backup runs. A true answer must be matched by end_automatic.
  bool try_begin_automatic();
  void end_automatic();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  bool quit_ = false;
  bool automatic_ = false;
};

// Holds the automatic backup's turn for the scope; empty when the turn was refused.
class AutomaticBackupTurn {
 public:
  explicit AutomaticBackupTurn(BackupCoordinator& coordinator)
      : coordinator_(coordinator.try_begin_automatic() ? &coordinator : nullptr) {}
  ~AutomaticBackupTurn() {
    if (coordinator_) coordinator_->end_automatic();
  }
  AutomaticBackupTurn(const AutomaticBackupTurn&) = delete;
  AutomaticBackupTurn& operator=(const AutomaticBackupTurn&) = delete;
  explicit operator bool() const { return coordinator_ != nullptr; }

 private:
  BackupCoordinator* coordinator_;
};

}  // namespace molavestra
