// Supervision scenarios that only Windows has: the texts of a taskkill that refuses.
#include "supervision_fixture.h"

#include "console_text.h"
#include "platform/win32/win32_process_control.h"
#include "test_programs.h"

#include <optional>

namespace molavestra {
namespace {

using test::Supervision;

// Each case sets the fake taskkill's exit code and error text through the MV_FAKE_TASKKILL_*
// variables, calls stop(), and checks either success or the exact message; the variables are
// cleared afterwards so later tests see the default behaviour.
TEST_F(Supervision, StopFailureTexts) {
  auto refusing = win32::make_process_control({test::fake_tasklist(), test::fake_taskkill()});
  const ServerSupervisor sup(layout_, *refusing, lines_.sink());
  // A refusal's error line comes back trimmed and as UTF-8; error text of only whitespace gives
  // the "code inconnu" fallback; exit 128 and exit 0 both count as stopped.
  const struct {
    const wchar_t* exit_code;
    const wchar_t* errors;
    std::optional<std::string> message;
  } cases[] = {
      {L"1", L"  ERREUR : Acc\u00E8s refus\u00E9.\r\n", "ERREUR : Acc\xC3\xA8s refus\xC3\xA9."},
      {L"1", L" \r\n", "Arret echoue (code inconnu)."},
      {L"128", L"ERREUR : processus introuvable.\r\n", std::nullopt},
      {L"0", L"", std::nullopt},
  };
  for (const auto& c : cases) {
    ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_EXIT", c.exit_code);
    ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_ERRORS", c.errors);
    auto stopped = sup.stop();
    if (c.message) {
      ASSERT_FALSE(stopped) << test::utf8_from_wide(c.errors);
      EXPECT_EQ(stopped.error(), *c.message);
    } else {
      EXPECT_TRUE(stopped) << stopped.error();
    }
  }
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_EXIT", nullptr);
  ::SetEnvironmentVariableW(L"MV_FAKE_TASKKILL_ERRORS", nullptr);

  // A taskkill path that does not exist must fail with its own prefix, not with a refusal text.
  auto missing = win32::make_process_control({test::fake_tasklist(), base_ / "no-taskkill.exe"});
  auto stopped = ServerSupervisor(layout_, *missing, lines_.sink()).stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("Impossible d'executer taskkill : ")) << stopped.error();
}

}  // namespace
}  // namespace molavestra
