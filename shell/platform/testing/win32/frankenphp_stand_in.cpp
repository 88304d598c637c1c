// A stand-in for frankenphp.exe in the Windows tests: accepts exactly
// `run -c <config>` (exit 2 otherwise, 1 when the file is missing), says on its
// outputs what it was given, then serves HTTP on 127.0.0.1:5051 and writes one line per
// request to its standard output. A configuration holding the word "quiet" makes it
// stay alive without listening. Everything it writes goes straight to the handles
// (no buffering), so a test reads it at once. With the word "count" it first adds a
// line "started" to the file "starts" of its working folder.
//
//   GET /login.php   "login"
//   GET /env.php     the four MOLAVESTRA_*_DIR variables, one "NAME=value" line each
#include "console_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace molavestra::test;

namespace {

constexpr const wchar_t* kFolders[] = {L"MOLAVESTRA_LOG_DIR", L"MOLAVESTRA_DOCUMENTS_DIR", L"MOLAVESTRA_TMP_DIR",
                                       L"MOLAVESTRA_LOGO_DIR"};

void out(const std::string& line) { write_raw(STD_OUTPUT_HANDLE, line + "\n"); }

// What the test asked about: the current folder, the arguments, standard input, the
// added variables in the order of the environment, and whether the handle named by
// MV_STAND_IN_LEAK_PROBE (a file of the test's, made inheritable) came along.
void report_start(const std::vector<std::string>& args) {
  wchar_t cwd[MAX_PATH];
  const DWORD got = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  out("cwd=" + utf8_from_wide(std::wstring(cwd, got)));
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  out("args=" + joined);
  out(std::string("stdin=") + (::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR ? "null" : "other"));
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
      const std::string entry = utf8_from_wide(e);
      if (entry.starts_with("MOLAVESTRA_")) out("env:" + entry);
    }
    ::FreeEnvironmentStringsW(env);
  }
  if (auto probe = variable(L"MV_STAND_IN_LEAK_PROBE")) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(*probe)));
    wchar_t name[MAX_PATH] = L"";
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(handle, &flags) != 0 &&
                      ::GetFinalPathNameByHandleW(handle, name, MAX_PATH, 0) != 0 &&
                      std::wstring(name).find(L"leak-marker") != std::wstring::npos;
    out(std::string("leaked=") + (open ? "yes" : "no"));
  }
  write_raw(STD_ERROR_HANDLE, "on-stderr\n");
}

std::string body_for(const std::string& target, int& status) {
  status = 200;
  if (target == "/login.php") return "login";
  if (target == "/env.php") {
    std::string body;
    for (const wchar_t* name : kFolders) body += utf8_from_wide(name) + "=" + variable(name).value_or("") + "\n";
    return body;
  }
  status = 404;
  return "not found";
}

int serve() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(5051);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    write_raw(STD_ERROR_HANDLE, "cannot listen on 127.0.0.1:5051: " + std::to_string(::WSAGetLastError()) + "\n");
    return 1;
  }
  out("listening on 127.0.0.1:5051");
  for (;;) {
    const SOCKET client = ::accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const int got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream first_line(request.substr(0, request.find("\r\n")));
    std::string method;
    std::string target;
    first_line >> method >> target;
    if (!method.empty()) {
      out(method + " " + target);
      int status = 200;
      const std::string body = body_for(target, status);
      const std::string response = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                                   "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
      ::send(client, response.data(), static_cast<int>(response.size()), 0);
    }
    ::shutdown(client, SD_BOTH);
    ::closesocket(client);
  }
}

}  // namespace

int main() {
  const std::vector<std::string> args = arguments();
  if (args.size() != 3 || args[0] != "run" || args[1] != "-c") {
    write_raw(STD_ERROR_HANDLE, "usage: frankenphp run -c <Caddyfile>\n");
    return 2;
  }
  std::ifstream config(std::filesystem::path(wide_from_utf8(args[2])), std::ios::binary);
  if (!config) {
    write_raw(STD_ERROR_HANDLE, "cannot read " + args[2] + "\n");
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  if (text.find("count") != std::string::npos) std::ofstream("starts", std::ios::app | std::ios::binary) << "started\n";
  report_start(args);
  if (text.find("quiet") != std::string::npos) {
    ::Sleep(INFINITE);
    return 0;
  }
  return serve();
}
