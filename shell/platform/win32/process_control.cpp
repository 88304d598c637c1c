#include "platform/process_control.h"

#include "platform/win32/win32_text.h"

namespace molavestra {

SpawnOutput& SpawnOutput::operator=(SpawnOutput&& other) noexcept {
  if (this != &other) {
    if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

SpawnOutput::~SpawnOutput() {
  if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

namespace {

// Listing, killing and starting the server by its image name come with the Windows
// supervision; until then each says so instead of pretending.
constexpr const char* kNotAvailable = " non disponible sous Windows dans cette version";

class Win32ProcessControl final : public ProcessControl {
 public:
  std::expected<bool, std::string> is_running(std::string_view) override {
    return std::unexpected(std::string("Liste des processus") + kNotAvailable);
  }

  std::expected<void, KillFailure> kill_all(std::string_view) override {
    return std::unexpected(KillFailure{true, std::string("Arret des processus") + kNotAvailable});
  }

  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path& path) override {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself: it is refused before anything
    // is emptied. Shared for reading and deleting, so that the diagnostics can read it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error_message());
    SpawnOutput output(reinterpret_cast<std::intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) return std::unexpected(win32::last_error_message());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return std::unexpected(win32::system_message(ERROR_CANT_ACCESS_FILE));
    }
    if (::SetEndOfFile(h) == 0) return std::unexpected(win32::last_error_message());
    return output;
  }

  std::expected<void, std::string> spawn_detached(const SpawnRequest&) override {
    return std::unexpected(std::string("Demarrage du serveur") + kNotAvailable);
  }
};

}  // namespace

ProcessControl& system_process_control() {
  static Win32ProcessControl control;
  return control;
}

}  // namespace molavestra
