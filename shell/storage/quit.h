#pragma once
// The quit sequence: stop the server, back up, end the program.

#include "runtime/task_runtime.h"
#include "server/server_supervisor.h"

#include <functional>

namespace molavestra {

// Asks the event loop to end the program with the given status; false when the request
// could not be delivered. May be called from any thread.
using ExitRequest = std::function<bool(int code)>;

// Stop the server, pause, back up on a blocking worker, report one "[backup]" line,
// then ask the application to exit with status 0.
void quit_with_backup(const ServerSupervisor& supervisor, TaskRuntime& runtime, const ExitRequest& request_exit,
                      const LineSink& lines);

}  // namespace molavestra
