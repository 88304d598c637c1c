#pragma once
// The Win32 process control with the programs it runs named: the process listing
// ("tasklist") and the forced stop ("taskkill"). The shell uses the system's own;
// tests give it others (Wine's tasklist lists nothing).

#include "platform/process_control.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace molavestra::win32 {

struct ProcessTools {
  std::filesystem::path listing;  // run as: listing /FI "IMAGENAME eq <name>" /NH
  std::filesystem::path killing;  // run as: killing /F /IM <name>
};

// tasklist.exe and taskkill.exe, each from the program's own folder when it holds one
// (as Windows itself looks there first), else from the system folder. The current
// folder is never searched: a file dropped there must not run in their place.
ProcessTools system_process_tools();

std::unique_ptr<ProcessControl> make_process_control(ProcessTools tools);

// What a program run to completion gave back.
struct ToolResult {
  unsigned long exit_code = 0;
  std::string output;  // standard output, decoded from the console's OEM code page
  std::string errors;  // standard error, likewise
};

// Runs `program` with `arguments` (quoted for it), no window, standard input from the
// null device, its two outputs captured; waits for its end. An error when it cannot
// be started.
std::expected<ToolResult, std::string> run_tool(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments);

// One argument as the C runtime of the started program will split it back.
std::wstring quote_argument(const std::wstring& argument);

}  // namespace molavestra::win32
