// New-window requests and webview process failures: one rule for both backends.
#include "webview/view_policies.h"

#include <gtest/gtest.h>

namespace molavestra::webview {
namespace {

constexpr std::string_view kApplication = "http://127.0.0.1:5051/";

TEST(NewWindowRule, TheApplicationStaysInItsWindowTheWebGoesOutsideTheRestIsRefused) {
  using enum NewWindowAction;
  struct Case {
    std::string_view uri;
    NewWindowAction action;
  };
  const Case cases[] = {
      // The practice application: its documents and pages open where its downloads are handled.
      {"http://127.0.0.1:5051/factures/12.pdf", load_here},
      {"http://127.0.0.1:5051/", load_here},
      {"http://127.0.0.1:5051?x=1", load_here},
      {"http://127.0.0.1:5051", load_here},
      // Another port, host or scheme is not the application.
      {"http://127.0.0.1:50510/x", open_outside},
      {"http://127.0.0.1:5051.evil.org/x", open_outside},
      {"https://127.0.0.1:5051/x", open_outside},
      {"http://localhost:5051/x", open_outside},
      {"https://www.ameli.fr/", open_outside},
      {"mailto:cabinet@example.fr", open_outside},
      {"tel:0102030405", open_outside},
      // The embedded pages carry the bridge.
      {"molavestra://localhost/diagnostic.html", refuse},
      {"https://molavestra.localhost/diagnostic.html", refuse},
      // Nothing the default program should be handed.
      {"about:blank", refuse},
      {"", refuse},
      {"file:///C:/Windows/win.ini", refuse},
      {"javascript:alert(1)", refuse},
      {"data:text/html,<b>x</b>", refuse},
      {"blob:http://127.0.0.1:5051/1f2e", refuse},
      {"mailto:a", refuse},  // the open rule: a word character and at least one more
  };
  for (const Case& c : cases) EXPECT_EQ(new_window_action(c.uri, kApplication), c.action) << c.uri;
  // Without a known application origin nothing is loaded in place.
  EXPECT_EQ(new_window_action("http://127.0.0.1:5051/x", ""), open_outside);
  // A page's own request, without the user: no program started for it; the application
  // may still go to its own pages, as it could by navigating.
  EXPECT_EQ(new_window_action("https://www.ameli.fr/", kApplication, false), refuse);
  EXPECT_EQ(new_window_action("mailto:cabinet@example.fr", kApplication, false), refuse);
  EXPECT_EQ(new_window_action("http://127.0.0.1:5051/factures/12.pdf", kApplication, false), load_here);
}

TEST(ViewRecovery, ReloadsAPageThatFailedThenSaysSoAndRecreatesALostView) {
  using enum ViewProcessFailure;
  using enum ViewRecovery;
  struct Case {
    ViewProcessFailure failure;
    int reloads;
    ViewRecovery recovery;
  };
  const Case cases[] = {
      {browser_exited, 0, recreate_view},
      {browser_exited, 5, recreate_view},
      {page_exited, 0, reload},
      {page_exited, kReloadsBeforeFailurePage - 1, reload},
      {page_exited, kReloadsBeforeFailurePage, show_failure_page},
      {page_unresponsive, 0, reload},
      {page_unresponsive, kReloadsBeforeFailurePage + 3, show_failure_page},
      {frame_exited, 0, none},
      {helper_exited, 0, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view_recovery(c.failure, c.reloads), c.recovery)
        << static_cast<int>(c.failure) << " after " << c.reloads << " reloads";
  }
}

TEST(ViewRecovery, TheFailurePageOffersToReloadTheFailedAddressOnly) {
  const std::string fallback = "https://molavestra.localhost/index.html";
  struct Case {
    std::string_view address;
    std::string link;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5051/patients.php?id=3&vue=2", "href=\"http://127.0.0.1:5051/patients.php?id=3&amp;vue=2\""},
      {"http://127.0.0.1:5051/\"><script>x()</script>",
       "href=\"http://127.0.0.1:5051/&quot;&gt;&lt;script&gt;x()&lt;/script&gt;\""},
      {"javascript:alert(1)", "href=\"" + fallback + "\""},
      {"", "href=\"" + fallback + "\""},
  };
  for (const Case& c : cases) {
    const std::string page = failure_page_html(c.address, fallback);
    EXPECT_NE(page.find(c.link + ">Recharger</a>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("lang=\"fr\""), std::string::npos);
  }
}

}  // namespace
}  // namespace molavestra::webview
