#include "platform/process_control.h"

#include "platform/win32/win32_process_control.h"
#include "platform/win32/win32_text.h"

// After windows.h (win32_text.h): the socket tables.
#include <winsock2.h>
// The order matters: ws2tcpip.h and iphlpapi.h build on winsock2.h.
#include <ws2tcpip.h>
// The TCP tables with their owning processes.
#include <iphlpapi.h>
// The process list, where the table names no owner.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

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

namespace win32 {
namespace {

namespace fs = std::filesystem;

// taskkill's exit code when no process matches.
constexpr DWORD kNothingToKill = 128;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// The null device, inheritable: the standard streams a child gets when it has no other.
Handle open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string from_oem(const std::string& bytes) {
  if (bytes.empty()) return {};
  // Console programs write in the OEM code page ("introuvable" messages of a French
  // Windows carry accents in code page 850), not in UTF-8.
  const int size = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), size);
  return utf8_from_wide(wide);
}

std::string read_all(HANDLE pipe) {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) bytes.append(buffer, got);
  return bytes;
}

// The calling process's environment, with `added` put in place of same-named entries
// (names compare without case on Windows), as a UTF-16 block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> names;
  for (const auto& entry : added) names.push_back(wide_from_utf8(entry.first));
  std::wstring block;
  if (wchar_t* current = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view item(entry);
      // "=C:=C:\..." entries (the current folder of each drive) have an empty name.
      const auto equals = item.find(L'=', 1);
      const std::wstring_view name = item.substr(0, equals);
      const bool replaced = std::ranges::any_of(names, [&](const std::wstring& n) {
        return ::CompareStringOrdinal(n.data(), static_cast<int>(n.size()), name.data(), static_cast<int>(name.size()),
                                      TRUE) == CSTR_EQUAL;
      });
      if (!replaced) block.append(item).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(current);
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    block.append(names[i]).append(L"=").append(wide_from_utf8(added[i].second)).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct Launch {
  fs::path program;
  std::wstring command_line;
  const wchar_t* working_dir = nullptr;
  std::wstring* environment = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE errors = nullptr;
};

// CreateProcessW with no window and exactly the three standard handles inherited:
// the handle list keeps out every other inheritable handle of the shell, including
// those that another thread creates at the same moment for a child of its own.
std::expected<PROCESS_INFORMATION, std::string> launch(const Launch& l) {
  std::vector<HANDLE> inherited;
  for (HANDLE h : {l.input, l.output, l.errors}) {
    if (std::ranges::find(inherited, h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (::InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0) return std::unexpected(last_error_message());
  struct Release {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Release() { ::DeleteProcThreadAttributeList(list); }
  } release{attributes};
  if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
    return std::unexpected(last_error_message());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = l.input;
  startup.StartupInfo.hStdOutput = l.output;
  startup.StartupInfo.hStdError = l.errors;
  startup.lpAttributeList = attributes;

  std::wstring command_line = l.command_line;  // CreateProcessW may write into it
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (l.environment != nullptr) flags |= CREATE_UNICODE_ENVIRONMENT;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(l.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                       l.environment != nullptr ? l.environment->data() : nullptr, l.working_dir, &startup.StartupInfo,
                       &process) == 0) {
    return std::unexpected(last_error_message());
  }
  return process;
}

std::wstring command_line_for(const fs::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = quote_argument(program.wstring());
  for (const auto& argument : arguments) line.append(L" ").append(quote_argument(wide_from_utf8(argument)));
  return line;
}

fs::path program_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) return {};
    if (got < buffer.size()) return fs::path(std::wstring(buffer.data(), got)).parent_path();
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

fs::path system_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT got = ::GetSystemDirectoryW(buffer, MAX_PATH);
  if (got == 0 || got >= MAX_PATH) return fs::path(L"C:\\Windows\\System32");
  return fs::path(std::wstring(buffer, got));
}

fs::path find_tool(const wchar_t* name) {
  const fs::path beside = program_folder();
  if (!beside.empty()) {
    const DWORD attributes = ::GetFileAttributesW((beside / name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return beside / name;
  }
  return system_folder() / name;
}

std::wstring lower(std::wstring text) {
  if (!text.empty()) ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The identity of a file: the same file whatever path, case or short name names it.
std::optional<std::tuple<DWORD, DWORD, DWORD>> file_identity(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || ::GetFileInformationByHandle(file.get(), &info) == 0) return std::nullopt;
  return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The user a process runs as; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &raw) == 0) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || ::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size) == 0) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (::IsValidSid(sid) == 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// Listening rows of one address family's table on `port` that take connections made
// to 127.0.0.1: bound to it, to any address, to any IPv6 address (dual stack) or to the
// IPv4-mapped loopback. Their owning process ids.
std::expected<std::vector<DWORD>, std::string> listening_pids(ULONG family, std::uint16_t port) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(std::max<DWORD>(size, 1));
    size = static_cast<DWORD>(table.size());
    result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) return std::unexpected(system_message(result));
  std::vector<DWORD> pids;
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      const std::uint32_t address = ::ntohl(row.dwLocalAddr);
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      if (address != INADDR_LOOPBACK && address != INADDR_ANY) continue;
      pids.push_back(row.dwOwningPid);
    }
  } else {
    static constexpr unsigned char kAny[16] = {};
    static constexpr unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
      if (std::memcmp(row.ucLocalAddr, kAny, 16) != 0 && std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) != 0) {
        continue;
      }
      pids.push_back(row.dwOwningPid);
    }
  }
  return pids;
}

class Win32ProcessControl final : public ProcessControl {
 public:
  explicit Win32ProcessControl(ProcessTools tools) : tools_(std::move(tools)) {}

  std::expected<bool, std::string> is_running(std::string_view program_name) override {
    const std::string name(program_name);
    auto listed = run_tool(tools_.listing, {"/FI", "IMAGENAME eq " + name, "/NH"});
    if (!listed) return std::unexpected(listed.error());
    // The exit code says nothing useful; the image name in the output, whatever its
    // case, does. "No task matches" never contains it.
    return lower(wide_from_utf8(listed->output)).find(lower(wide_from_utf8(name))) != std::wstring::npos;
  }

  std::expected<void, KillFailure> kill_all(std::string_view program_name) override {
    const std::string name(program_name);
    auto killed = run_tool(tools_.killing, {"/F", "/IM", name});
    if (!killed) return std::unexpected(KillFailure{true, killed.error()});
    if (killed->exit_code != 0 && killed->exit_code != kNothingToKill) {
      return std::unexpected(KillFailure{false, killed->errors});
    }
    // taskkill returns once the kill is asked; a caller that goes on to bind the port
    // or copy the database waits until no process of that name is listed (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      auto running = is_running(program_name);
      if (!running || !*running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  std::expected<std::vector<PortListener>, std::string> listeners_on(
      std::uint16_t port, const std::filesystem::path& server_program) override {
    std::vector<DWORD> pids;
    for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
      auto found = listening_pids(family, port);
      if (!found) return std::unexpected(found.error());
      pids.insert(pids.end(), found->begin(), found->end());
    }
    std::vector<PortListener> listeners;
    if (pids.empty()) return listeners;
    std::error_code absolute_ec;
    const fs::path program = fs::absolute(server_program, absolute_ec);
    const auto server = absolute_ec ? std::nullopt : file_identity(program);
    const std::vector<unsigned char> self = token_user(::GetCurrentProcess());
    // Process 0 is the table's "unknown": Wine names no owner at all. Then the processes
    // of the server's image in our bin folder stand for it, each examined as below;
    // Windows itself always names the owner.
    std::vector<DWORD> owners;
    for (DWORD pid : pids) {
      if (pid != 0 || !server) {
        owners.push_back(pid);
        continue;
      }
      std::vector<DWORD> found;
      Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof entry;
      for (BOOL more = snapshot ? ::Process32FirstW(snapshot.get(), &entry) : FALSE; more != 0;
           more = ::Process32NextW(snapshot.get(), &entry)) {
        Handle candidate(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        std::vector<wchar_t> image(32768);
        DWORD length = static_cast<DWORD>(image.size());
        if (candidate && ::QueryFullProcessImageNameW(candidate.get(), 0, image.data(), &length) != 0 &&
            file_identity(fs::path(std::wstring(image.data(), length))) == server) {
          found.push_back(entry.th32ProcessID);
        }
      }
      owners.push_back(found.size() == 1 ? found.front() : 0);
    }
    for (DWORD pid : owners) {
      PortListener listener;
      // Process 0 is the table's "unknown" (and the system idle process): no holder seen.
      Handle process(pid == 0 ? nullptr : ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      ListenerHolder holder;
      holder.pid = pid;
      if (process) {
        // Ours when this account runs it, and its image is the server in our bin folder.
        const std::vector<unsigned char> user = token_user(process.get());
        listener.same_account = !self.empty() && user == self;
        std::vector<wchar_t> image(32768);
        DWORD length = static_cast<DWORD>(image.size());
        if (::QueryFullProcessImageNameW(process.get(), 0, image.data(), &length) != 0) {
          const fs::path image_path(std::wstring(image.data(), length));
          holder.name = utf8_from_wide(image_path.filename().wstring());
          holder.is_server_program = server && file_identity(image_path) == server;
        }
      }
      // A process this account may not open (another account's) is named by its id only.
      if (pid != 0) listener.holders.push_back(std::move(holder));
      listeners.push_back(std::move(listener));
    }
    return listeners;
  }

  std::expected<SpawnOutput, std::string> open_output_file(const std::filesystem::path& path) override {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself: it is refused before anything
    // is emptied. Shared for reading and deleting, so that the diagnostics can read it.
    // Not inheritable: a start hands it to its one child explicitly.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_message());
    SpawnOutput output(reinterpret_cast<std::intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) return std::unexpected(last_error_message());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return std::unexpected(system_message(ERROR_CANT_ACCESS_FILE));
    }
    if (::SetEndOfFile(h) == 0) return std::unexpected(last_error_message());
    return output;
  }

  std::expected<void, std::string> spawn_detached(const SpawnRequest& request) override {
    std::error_code absolute_ec;
    const fs::path program = fs::absolute(request.program, absolute_ec);
    if (absolute_ec) return std::unexpected(absolute_ec.message());
    Handle input = open_null(false);
    Handle output;
    if (request.output != nullptr && request.output->valid()) {
      // An inheritable duplicate for the child alone (the handle list below); ours is
      // not inheritable.
      HANDLE duplicate = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(request.output->native()),
                            ::GetCurrentProcess(), &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS) != 0) {
        output = Handle(duplicate);
      }
    }
    if (!output) output = open_null(true);
    if (!input || !output) return std::unexpected(last_error_message());
    std::wstring environment = environment_block(request.added_environment);
    const std::wstring working_dir = request.working_dir.wstring();
    Launch l;
    l.program = program;
    l.command_line = command_line_for(program, request.arguments);
    l.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
    l.environment = &environment;
    l.input = input.get();
    // One handle for both streams: one file position, the lines of both in order.
    l.output = output.get();
    l.errors = output.get();
    auto process = launch(l);
    if (!process) return std::unexpected(process.error());
    // Nothing is kept: the server is found again by its image name.
    ::CloseHandle(process->hThread);
    ::CloseHandle(process->hProcess);
    return {};
  }

 private:
  ProcessTools tools_;
};

}  // namespace

std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      quoted.append(backslashes * 2, L'\\');  // doubled: the closing quote follows
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

std::expected<ToolResult, std::string> run_tool(const fs::path& program, const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  if (::CreatePipe(&out_read, &out_write, &inherit, 0) == 0) return std::unexpected(last_error_message());
  Handle out_r(out_read);
  Handle out_w(out_write);
  if (::CreatePipe(&err_read, &err_write, &inherit, 0) == 0) return std::unexpected(last_error_message());
  Handle err_r(err_read);
  Handle err_w(err_write);
  // Our ends stay here.
  ::SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle input = open_null(false);
  if (!input) return std::unexpected(last_error_message());

  Launch l;
  l.program = program;
  l.command_line = command_line_for(program, arguments);
  l.input = input.get();
  l.output = out_w.get();
  l.errors = err_w.get();
  auto process = launch(l);
  if (!process) return std::unexpected(process.error());
  Handle process_handle(process->hProcess);
  ::CloseHandle(process->hThread);
  // Only the child holds the writing ends now: the reads end when it does.
  out_w.reset();
  err_w.reset();
  input.reset();

  std::string errors;
  std::thread error_reader([&] { errors = read_all(err_r.get()); });
  std::string output = read_all(out_r.get());
  error_reader.join();
  ::WaitForSingleObject(process_handle.get(), INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process_handle.get(), &code) == 0) return std::unexpected(last_error_message());
  return ToolResult{code, from_oem(output), from_oem(errors)};
}

ProcessTools system_process_tools() { return ProcessTools{find_tool(L"tasklist.exe"), find_tool(L"taskkill.exe")}; }

std::unique_ptr<ProcessControl> make_process_control(ProcessTools tools) {
  return std::make_unique<Win32ProcessControl>(std::move(tools));
}

}  // namespace win32

ProcessControl& system_process_control() {
  static const std::unique_ptr<ProcessControl> control = win32::make_process_control(win32::system_process_tools());
  return *control;
}

}  // namespace molavestra
