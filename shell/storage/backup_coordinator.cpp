/*
 * Keeps two flags under one mutex: the quit, set once and never cleared, and the automatic
 * backup's turn, whose end wakes anyone waiting on ended_.
 */
#include "storage/backup_coordinator.h"

namespace molavestra {

bool BackupCoordinator::begin_quit() {
  const std::lock_guard lock(mutex_);
  if (quit_) return false;
  quit_ = true;
  return true;
}

bool BackupCoordinator::quit_begun() const {
  const std::lock_guard lock(mutex_);
  return quit_;
}

void BackupCoordinator::wait_for_automatic() const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !automatic_; });
}

bool BackupCoordinator::try_begin_automatic() {
  const std::lock_guard lock(mutex_);
  if (quit_ || automatic_) return false;
  automatic_ = true;
  return true;
}

void BackupCoordinator::end_automatic() {
  {
    const std::lock_guard lock(mutex_);
    automatic_ = false;
  }
  // Notified after the lock is released, so a waiter in wait_for_automatic can take the mutex as
  // soon as it wakes.
  ended_.notify_all();
}

}  // namespace molavestra
