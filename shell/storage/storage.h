#pragma once
// The data folder and the working database (copied from the seed on first run),
// and the time-stamped backups made by the quit sequence.

#include "runtime/task_runtime.h"
#include "server/install_layout.h"
#include "server/server_supervisor.h"
#include "webview/shell_host.h"

#include <expected>
#include <filesystem>
#include <string>

namespace molavestra {

std::expected<void, std::string> prepare_storage(const InstallLayout& layout);

// Whether the server may still be writing the working database during a backup.
enum class ServerActivity { stopped, may_be_writing };

// Copies the working database (and its -wal/-shm files) into a new time-stamped
// folder of the backups folder and keeps the 30 newest folders.
// With a server that may still be writing, copying the files could catch a
// half-written state; the database is then read through SQLite as one consistent
// snapshot into the same file name, and the -wal/-shm files are not copied.
// When the database file itself cannot be copied, the result is a failure
// ("Copie de la base : ..."), the empty folder is removed and nothing is pruned.
std::expected<std::filesystem::path, std::string> create_backup(
    const InstallLayout& layout, ServerActivity activity = ServerActivity::stopped);

inline constexpr std::size_t kBackupsKept = 30;

// Stop the server, pause, back up on a blocking worker, report one "[backup]" line,
// then ask the application to exit with status 0.
void quit_with_backup(const ServerSupervisor& supervisor, TaskRuntime& runtime,
                      ApplicationExit& exit, const LineSink& lines);

}  // namespace molavestra
