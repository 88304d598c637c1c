// Local time on Windows: the machine's time-zone rules (as the system itself converts),
// and a zone given through TZ, followed when it changes while the program runs.
#include "platform/local_time.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace molavestra {
namespace {

using namespace std::chrono;

TEST(LocalTimeWin32, MachineRulesThenAZoneChangedWhileRunning) {
  const auto when = sys_days{year{2024} / 3 / 7} + hours{18} + minutes{5} + seconds{9};
  ASSERT_EQ(::_putenv("TZ="), 0);
  SYSTEMTIME utc{2024, 3, 4, 7, 18, 5, 9, 0};
  SYSTEMTIME local{};
  ASSERT_NE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local), 0);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%04u-%02u-%02u_%02u-%02u-%02u", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond);
  EXPECT_EQ(format_local_time(when, "%Y-%m-%d_%H-%M-%S"), expected);

  ASSERT_EQ(::_putenv("TZ=UTC0"), 0);
  EXPECT_EQ(format_local_time(when, "%Y-%m-%d %H:%M:%S"), "2024-03-07 18:05:09");
  ASSERT_EQ(::_putenv("TZ=CET-1"), 0);
  EXPECT_EQ(format_local_time(when, "%Y-%m-%d_%H-%M-%S"), "2024-03-07_19-05-09");
  ASSERT_EQ(::_putenv("TZ="), 0);
}

}  // namespace
}  // namespace molavestra
