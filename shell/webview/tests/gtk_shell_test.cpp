// The WebKitGTK backend in a real display (run under Xvfb): embedded pages with the
// real page-side bridge script, a dispatcher stand-in answering from other threads,
// the native re-check of `open`, early window scripts, the refusal of frames from
// another origin inside an embedded page, no native handler at all for a page of
// another origin, and many messages with the test hook on.

#include "pages/page_store.h"
#include "webview/gtk/gtk_window_shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace molavestra::webview {
namespace {

namespace fs = std::filesystem;

// A loopback HTTP server answering every request with `body`; counts the requests.
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      if (::recv(client, buffer, sizeof buffer, 0) > 0) {
        ++requests_;
        std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n" + body_;
        (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kBridgePage = R"JS(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const r = [];
  try { r.push("echo=" + JSON.stringify(await molavestra.invoke("echo"))); } catch (e) { r.push("echo!" + e); }
  try { r.push("Echo=" + JSON.stringify(await molavestra.invoke("Echo"))); } catch (e) { r.push("Echo!" + e); }
  try { r.push("fails=" + JSON.stringify(await molavestra.invoke("fails"))); } catch (e) { r.push("fails!" + e); }
  const handler = window.webkit.messageHandlers.molavestra;
  // Straight to the native side, past the page script's own check of the rule.
  for (const url of ["https://example.org/x", "mailto:a", "file:///etc/passwd", "javascript:alert(1)", "tel:0123"]) {
    const answer = await handler.postMessage({kind: "open", url: url});
    r.push(url + "=" + answer.ok);
  }
  const bad = await handler.postMessage({kind: "run", name: "echo"});
  r.push("bad=" + bad.ok);
  molavestra.invoke("report", {}).catch(() => {});
  window.__report = r;
})();
</script>)JS";

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<std::string> opened;
  std::set<std::string> seen() {
    std::lock_guard lock(mutex);
    return {commands.begin(), commands.end()};
  }
};

TEST(GtkWindowShell, BridgeOpenRuleEarlyScriptsAndForeignFrames) {
  TinyHttpServer foreign(
      "<script>window.webkit.messageHandlers.molavestra.postMessage({kind:'invoke',name:'from_iframe'})</script>");
  const std::string frame_page =
      "<!doctype html><iframe src=\"http://127.0.0.1:" + std::to_string(foreign.port()) +
      "/evil.html\"></iframe><script>setTimeout(() => molavestra.invoke('frame_done'), 1500)</script>";

  std::map<std::string, std::string> pages = {{"/bridge.html", kBridgePage}, {"/frame.html", frame_page}};
  fs::path data = fs::temp_directory_path() / ("mv-gtk-test-" + std::to_string(::getpid()));

  GtkShellOptions options;
  options.pages = [&pages](std::string_view path) -> std::optional<Page> {
    auto it = pages.find(std::string(path));
    if (it == pages.end()) return std::nullopt;
    return Page{"text/html", bytes_of(it->second)};
  };
  for (std::string_view key : {"/scripts/bridge.js", "/scripts/links.js"}) {
    auto file = find_page(key);
    ASSERT_TRUE(file) << key;
    options.page_scripts.emplace_back(file->text());
  }
  options.data_dir = data / "data";
  options.cache_dir = data / "cache";

  Recorder recorder;
  WindowShell* shell_ptr = nullptr;
  std::string report;
  ShellHandlers handlers;
  handlers.command = [&](std::string_view name, BridgeReply reply) {
    {
      std::lock_guard lock(recorder.mutex);
      recorder.commands.emplace_back(name);
    }
    if (name == "echo") {  // answered later, from another thread
      std::thread([reply] { reply(std::string(R"({"a":[1,"\u00e9"],"b":null})")); }).detach();
      return true;
    }
    if (name == "fails") {
      std::thread([reply] { reply(std::unexpected(std::string("Le serveur n'a pas redemarre dans les temps."))); })
          .detach();
      return true;
    }
    if (name == "report" || name == "frame_done" || name == "from_script" || name == "from_iframe") {
      reply(std::string("null"));
      auto seen = recorder.seen();
      if (seen.contains("report") && seen.contains("frame_done") && seen.contains("from_script")) {
        shell_ptr->run_script("bridge", "molavestra.invoke('report_text:' + JSON.stringify(window.__report))");
      }
      return true;
    }
    if (name.starts_with("report_text:")) {
      report = std::string(name.substr(12));
      reply(std::string("null"));
      shell_ptr->request_exit(0);
      return true;
    }
    return false;  // the shell answers with its no-such-command text
  };
  handlers.open_address = [&](std::string_view address) { recorder.opened.emplace_back(address); };

  auto created = GtkWindowShell::create(std::move(options), std::move(handlers));
  ASSERT_TRUE(created) << created.error();
  GtkWindowShell& shell = **created;
  shell_ptr = &shell;

  int code = shell.run([&]() -> std::expected<void, std::string> {
    if (auto made = shell.create_window({.label = "bridge", .page = "bridge.html", .title = "t"}); !made) return made;
    // Asked before the page exists: must run in the page, not in the empty first document.
    shell.run_script("bridge", "molavestra.invoke('from_script')");
    if (auto made = shell.create_window({.label = "frame", .page = "frame.html", .title = "f"}); !made) return made;
    // Only a hang guard: the checks above end the loop long before.
    g_timeout_add_seconds(60, [](gpointer s) { static_cast<GtkWindowShell*>(s)->request_exit(2); return G_SOURCE_REMOVE; },
                          &shell);
    return {};
  });
  fs::remove_all(data);
  ASSERT_EQ(code, 0) << "timed out";

  EXPECT_EQ(report,
            R"(["echo={\"a\":[1,\"é\"],\"b\":null}","Echo!Commande inconnue : Echo",)"
            R"("fails!Le serveur n'a pas redemarre dans les temps.","https://example.org/x=true","mailto:a=false",)"
            R"("file:///etc/passwd=false","javascript:alert(1)=false","tel:0123=true","bad=false"])");
  EXPECT_EQ(recorder.opened, (std::vector<std::string>{"https://example.org/x", "tel:0123"}));
  EXPECT_GE(foreign.requests(), 1) << "the frame was never requested: the test proves nothing";
  EXPECT_FALSE(recorder.seen().contains("from_iframe")) << "a frame of another origin reached the bridge";
}

// Options serving `pages` (path -> HTML) with the real page scripts.
GtkShellOptions options_for(const std::map<std::string, std::string>& pages, const fs::path& data) {
  GtkShellOptions options;
  options.pages = [&pages](std::string_view path) -> std::optional<Page> {
    auto it = pages.find(std::string(path));
    if (it == pages.end()) return std::nullopt;
    return Page{"text/html", bytes_of(it->second)};
  };
  for (std::string_view key : {"/scripts/bridge.js", "/scripts/links.js"}) {
    if (auto file = find_page(key)) options.page_scripts.emplace_back(file->text());
  }
  options.data_dir = data / "data";
  options.cache_dir = data / "cache";
  return options;
}

fs::path scratch_folder(std::string_view name) {
  return fs::temp_directory_path() / ("mv-gtk-test-" + std::string(name) + "-" + std::to_string(::getpid()));
}

TEST(GtkWindowShell, APageOfAnotherOriginFindsNoNativeHandler) {
  // It posts in a loop for a second, then reports whether the handler exists and goes
  // to an embedded page, which must have the bridge again at once.
  TinyHttpServer foreign(R"(<!doctype html><script>
const flood = setInterval(() => {
  for (let i = 0; i < 100; i++) {
    try { window.webkit.messageHandlers.molavestra.postMessage({kind: "invoke", name: "from_foreign", args: {}}); }
    catch (e) {}
  }
}, 10);
setTimeout(() => {
  clearInterval(flood);
  const handlers = window.webkit && window.webkit.messageHandlers;
  location.href = "molavestra://localhost/back.html#" + typeof (handlers && handlers.molavestra);
}, 1000);
</script>)");
  const std::map<std::string, std::string> pages = {
      {"/start.html", "<!doctype html><script>molavestra.invoke('start').then(() => { location.href = "
                      "'http://127.0.0.1:" + std::to_string(foreign.port()) + "/'; })</script>"},
      {"/back.html", "<!doctype html><script>molavestra.invoke('back:' + location.hash.slice(1))</script>"},
  };
  fs::path data = scratch_folder("foreign");
  std::vector<std::string> commands;
  WindowShell* shell_ptr = nullptr;
  ShellHandlers handlers;
  handlers.command = [&](std::string_view name, BridgeReply reply) {
    commands.emplace_back(name);
    reply(std::string("null"));
    if (name.starts_with("back:")) shell_ptr->request_exit(0);
    return true;
  };
  auto created = GtkWindowShell::create(options_for(pages, data), std::move(handlers));
  ASSERT_TRUE(created) << created.error();
  GtkWindowShell& shell = **created;
  shell_ptr = &shell;
  int code = shell.run([&]() -> std::expected<void, std::string> {
    g_timeout_add_seconds(60, [](gpointer s) { static_cast<GtkWindowShell*>(s)->request_exit(2); return G_SOURCE_REMOVE; },
                          &shell);
    return shell.create_window({.label = "main", .page = "start.html", .title = "t"});
  });
  fs::remove_all(data);
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_GE(foreign.requests(), 1);
  EXPECT_EQ(commands, (std::vector<std::string>{"start", "back:undefined"}));
}

TEST(GtkWindowShell, ManyMessagesWithTheTestHookOn) {
  // 50,000 answered commands make JavaScriptCore collect garbage in this process; its
  // collector suspends the UI thread with a signal that the test hook must leave alone.
  const std::map<std::string, std::string> pages = {{"/many.html", R"(<!doctype html><script>
(async () => {
  for (let round = 0; round < 100; round++) {
    const batch = [];
    for (let i = 0; i < 500; i++) batch.push(molavestra.invoke("ping"));
    await Promise.all(batch);
  }
  molavestra.invoke("done");
})();
</script>)"}};
  fs::path data = scratch_folder("many");
  GtkShellOptions options = options_for(pages, data);
  fs::create_directories(data);
  options.test_events = data / "events";
  int pings = 0;
  WindowShell* shell_ptr = nullptr;
  ShellHandlers handlers;
  handlers.command = [&](std::string_view name, BridgeReply reply) {
    reply(std::string("null"));
    if (name == "ping") ++pings;
    if (name == "done") shell_ptr->request_exit(0);
    return true;
  };
  auto created = GtkWindowShell::create(std::move(options), std::move(handlers));
  ASSERT_TRUE(created) << created.error();
  GtkWindowShell& shell = **created;
  shell_ptr = &shell;
  int code = shell.run([&]() -> std::expected<void, std::string> {
    return shell.create_window({.label = "main", .page = "many.html", .title = "t"});
  });
  fs::remove_all(data);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(pings, 50000);
}

}  // namespace
}  // namespace molavestra::webview
