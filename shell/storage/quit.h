#pragma once
// The quit sequence: stop the server, back up, end the program.

#include "runtime/task_runtime.h"
#include "server/server_supervisor.h"
#include "storage/backup_coordinator.h"

#include <functional>

namespace molavestra {

// Asks the event loop to end the program with the given status; false when the request
// could not be delivered. May be called from any thread.
using ExitRequest = std::function<bool(int code)>;

// Stop the server, pause, back up on a blocking worker, report one "[backup]" line,
// then ask the application to exit with status 0.
// With a coordinator, only the first request runs the sequence: a later one (a second
// "Quitter", a session end) returns at once, so no copy is cut short by an exit and no
// two copies share a folder; an automatic backup under way is waited for, and none
// starts after this one. `after_sound_backup` runs before the exit when the backup is sound.
void quit_with_backup(const ServerSupervisor& supervisor, TaskRuntime& runtime, const ExitRequest& request_exit,
                      const LineSink& lines, BackupCoordinator* coordinator = nullptr,
                      const SoundBackupHook& after_sound_backup = {});

}  // namespace molavestra
