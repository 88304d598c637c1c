#pragma once
// Processes of the local server as the operating system sees them: find them by
// program name, force-kill all of them, and start one detached from the shell.
// The shell keeps no handle to what it starts, so these operations are all it needs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molavestra {

// An open file that a spawned process receives as its standard output and error.
// Move-only; closed when destroyed (the child keeps its own copy).
class SpawnOutput {
 public:
  SpawnOutput() = default;
  explicit SpawnOutput(std::intptr_t native) : native_(native) {}
  SpawnOutput(SpawnOutput&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  SpawnOutput& operator=(SpawnOutput&& other) noexcept;
  SpawnOutput(const SpawnOutput&) = delete;
  SpawnOutput& operator=(const SpawnOutput&) = delete;
  ~SpawnOutput();

  bool valid() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program itself
  std::filesystem::path working_dir;
  // Added to (or replacing in) the shell's own environment, in this order.
  std::vector<std::pair<std::string, std::string>> added_environment;
  // Standard output and error share this file; the null device when it is not valid.
  // Standard input is always the null device.
  const SpawnOutput* output = nullptr;
};

// A process holding a listening socket, as far as this account may examine it.
struct ListenerHolder {
  std::uint32_t pid = 0;
  std::string name;                // as the system lists it; empty when it cannot be read
  bool is_server_program = false;  // it is the server program (see ProcessControl::listeners_on)
};

// A socket listening where a connection to 127.0.0.1:<port> may land.
struct PortListener {
  bool same_account = false;            // it belongs to the account running the shell
  std::vector<ListenerHolder> holders;  // the processes seen holding it
};

// Why a forced stop failed.
struct KillFailure {
  bool listing_failed = false;  // the process list itself could not be read
  std::string system_message;   // the system's text
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // True when a live process (not a zombie) carries `program_name`; an error when the
  // process list cannot be read.
  virtual std::expected<bool, std::string> is_running(std::string_view program_name) = 0;

  // Force-kills every process carrying `program_name` and waits briefly until they are
  // gone. None found is success; a refusal of the system is a failure.
  virtual std::expected<void, KillFailure> kill_all(std::string_view program_name) = 0;

  // Creates (or empties) `path` for writing, to be handed to spawn(). A symbolic link
  // in its place is a failure: it is neither followed nor emptied.
  virtual std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path& path) = 0;

  // The sockets listening on `port` that may take a connection to 127.0.0.1:<port>
  // (bound to the loopback address, to any address, or to any IPv6 address), with the
  // processes that hold them. A holder is the server program when it is
  // `server_program`: on Linux a process carrying its file name (as is_running
  // decides); on Windows a process whose image is that very file. An error when the
  // system's table of sockets cannot be read.
  virtual std::expected<std::vector<PortListener>, std::string> listeners_on(
      std::uint16_t port, const std::filesystem::path& server_program) = 0;

  // Starts the program detached (own session, no console, nothing kept by the shell).
  // The shell reaps it when it ends, so it never lingers as a zombie.
  virtual std::expected<void, std::string> spawn_detached(const SpawnRequest& request) = 0;
};

// The real machine.
ProcessControl& system_process_control();

}  // namespace molavestra
