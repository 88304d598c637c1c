#include "storage/quit.h"

#include "platform/utf8_path.h"
#include "storage/backup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

namespace molavestra {
using namespace std::chrono_literals;

namespace {

constexpr auto kPauseAfterStop = 800ms;

}  // namespace

void quit_with_backup(const ServerSupervisor& supervisor, TaskRuntime& runtime, const ExitRequest& request_exit,
                      const LineSink& lines, BackupCoordinator* coordinator,
                      const SoundBackupHook& after_sound_backup) {
  if (coordinator && !coordinator->begin_quit()) return;  // the first request's sequence runs
  (void)supervisor.stop();
  supervisor.clock().pause(kPauseAfterStop);
  if (coordinator) coordinator->wait_for_automatic();

  // A stop that failed leaves a server that may still write the database.
  const ServerActivity activity = server_activity(supervisor);
  const InstallLayout* layout = &supervisor.layout();
  auto backup = runtime.spawn_blocking([layout, activity] { return create_backup(*layout, activity); });
  std::optional<std::filesystem::path> sound;
  try {
    auto made = backup.get();
    if (!made) {
      lines("[backup] echec : " + made.error());
    } else if (made->damage) {
      lines("[backup] base endommagee, copie gardee : " + utf8_from_path(made->folder) + " (" + *made->damage + ")");
    } else {
      lines("[backup] sauvegarde creee : " + utf8_from_path(made->folder));
      sound = made->folder;
    }
  } catch (const std::exception& failure) {
    lines(std::string("[backup] tache annulee : ") + failure.what());
  } catch (...) {
    lines("[backup] tache annulee : erreur inconnue");
  }
  if (sound && after_sound_backup) {
    // Blocking work, on a blocking worker; whatever it does, the program ends after it.
    auto after = runtime.spawn_blocking([&after_sound_backup, &sound] { after_sound_backup(*sound); });
    try {
      after.get();
    } catch (...) {
    }
  }

  if (!request_exit || !request_exit(0)) {
    // No event loop to end: flush what was written and end here. Not std::exit, which
    // would run static destructors while this worker's own pool is still running.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace molavestra
