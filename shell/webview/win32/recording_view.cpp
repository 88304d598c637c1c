/*
 * Stands in for a real window view: each call it gets becomes one line handed to the host's event
 * callback, built from the event name, the window's label and any detail, and recording_views
 * makes one such view per window, all sharing one page source.
 */
#include "webview/win32/recording_view.h"

#include "webview/bridge_protocol.h"

#include <utility>

namespace molavestra::webview {

namespace {

class RecordingView final : public WindowView {
 public:
  RecordingView(const ViewHost& host, const PageSource& pages) : label_(host.label), event_(host.event) {
    add("view-page", host.page);
    // The page source's answer is thrown away; only the request is recorded.
    if (pages) (void)pages("/" + host.page);
  }

  void resize(const RECT& client) override {
    // A client rect from left 10 to right 810 and top 0 to bottom 600 gives "800x600".
    add("view-size", std::to_string(client.right - client.left) + "x" + std::to_string(client.bottom - client.top));
  }
  void set_visible(bool visible) override { add(visible ? "view-visible" : "view-hidden", ""); }
  void moved() override { add("view-moved", ""); }
  void focus() override { add("view-focus", ""); }
  // A script may hold line breaks: the events file has one event per line.
  void run_script(const std::string& script) override { add("view-script", one_line(script)); }

 private:
  void add(std::string_view what, const std::string& detail) {
    if (!event_) return;
    std::string line = std::string(what) + " " + label_;
    // An empty detail adds no trailing space, giving e.g. "view-focus main".
    if (!detail.empty()) line += " " + detail;
    event_(line);
  }

  std::string label_;
  std::function<void(const std::string&)> event_;
};

}  // namespace

ViewFactory recording_views(PageSource pages) {
  return [pages = std::move(pages)](const ViewHost& host) -> std::expected<std::unique_ptr<WindowView>, std::string> {
    return std::make_unique<RecordingView>(host, pages);
  };
}

}  // namespace molavestra::webview
