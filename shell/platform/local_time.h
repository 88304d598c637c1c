#pragma once
// Local date and time with the machine's time-zone rules, formatted with a
// strftime pattern ("%Y-%m-%d_%H-%M-%S").

#include <chrono>
#include <string>
#include <string_view>

namespace molavestra {

std::string format_local_time(std::chrono::system_clock::time_point when, std::string_view pattern);

}  // namespace molavestra
