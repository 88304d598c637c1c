#include "platform/local_time.h"

#include <ctime>
#include <string>

namespace molavestra {

std::string format_local_time(std::chrono::system_clock::time_point when, std::string_view pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::_tzset();  // follow a TZ change made while the shell runs
  if (::localtime_s(&local, &seconds) != 0) return {};
  const std::string format(pattern);
  char buffer[256];
  const std::size_t size = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
  return std::string(buffer, size);
}

}  // namespace molavestra
