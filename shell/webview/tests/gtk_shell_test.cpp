// The WebKitGTK backend in a real display (run under Xvfb): embedded pages with the
// real page-side bridge script, a dispatcher stand-in answering from other threads,
// the native re-check of `open`, early window scripts, the refusal of frames from
// another origin inside an embedded page, no native handler at all for a page of
// another origin, many messages with the test hook on, and the tray's secondary
// activation through a real session bus.

#include "pages/page_store.h"
#include "platform/downloads_folder.h"
#include "webview/gtk/gtk_window_shell.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace molavestra::webview {
namespace {

namespace fs = std::filesystem;

// A loopback HTTP server answering every request with `body`; counts the requests.
class TinyHttpServer {
 public:
  // Binds to loopback with port 0 left in the address, so the kernel picks a free port. Each test
  // can then run its own server.
  explicit TinyHttpServer(std::string body, std::string headers = "Content-Type: text/html\r\n")
      : body_(std::move(body)), headers_(std::move(headers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket is listening and port_ is set.
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyHttpServer() {
    // Set before the shutdown, so the loop stops after the blocked accept fails.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined only after the socket is shut down, since that ends the accept the thread may be
    // blocked in.
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  // One read of up to 4096 bytes per connection, with no parsing. Any non-empty read counts as a
  // request and gets the same body, whatever path was asked.
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      if (::recv(client, buffer, sizeof buffer, 0) > 0) {
        // Counted before answering, so a request the client dropped is still seen.
        ++requests_;
        // Content-Length and Connection: close tell the client where the body ends. MSG_NOSIGNAL
        // keeps a client that already hung up from raising SIGPIPE in the test.
        std::string response = "HTTP/1.1 200 OK\r\n" + headers_ +
                               "Connection: close\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                               body_;
        (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::string body_;
  std::string headers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  // Atomic because the serving thread increments it while the test thread reads it.
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

// A view over the string's own bytes with no copy. It stays valid only while that string lives.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Options serving `pages` (path -> HTML) with the real page scripts.
GtkShellOptions options_for(const std::map<std::string, std::string>& pages, const fs::path& data) {
  GtkShellOptions options;
  // Captures the map by reference, so the map must outlive the shell built from these options. An
  // unknown path answers no page.
  options.pages = [&pages](std::string_view path) -> std::optional<Page> {
    auto it = pages.find(std::string(path));
    if (it == pages.end()) return std::nullopt;
    return Page{"text/html", bytes_of(it->second)};
  };
  // Both bridge scripts come from the program's page store. One that cannot be found is skipped
  // without an error.
  for (std::string_view key : {"/scripts/bridge.js", "/scripts/links.js"}) {
    if (auto file = find_page(key)) options.page_scripts.emplace_back(file->text());
  }
  options.data_dir = data / "data";
  options.cache_dir = data / "cache";
  return options;
}

fs::path scratch_folder(std::string_view name) {
  // The process id in the name keeps parallel test processes out of each other's folders.
  return fs::temp_directory_path() / ("mv-gtk-test-" + std::string(name) + "-" + std::to_string(::getpid()));
}

// A run that hangs ends with code 2 after a minute instead of holding the test until its time-out.
guint exit_after_a_minute(GtkWindowShell& shell) {
  // Returns the source id so a caller whose loop ended otherwise can remove the timer before the
  // shell goes away.
  return g_timeout_add_seconds(
      60,
      [](gpointer s) {
        static_cast<GtkWindowShell*>(s)->request_exit(2);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// False declines the name: run_pages then answers it at once, on the UI thread, as the
// program's dispatcher does.
using CommandHandler = std::function<bool(WindowShell& shell, std::string_view name, BridgeReply reply)>;
using Setup = std::function<std::expected<void, std::string>(GtkWindowShell& shell)>;

// Runs a shell serving `pages` until a handler asks it to exit, and answers its exit
// code; 2 when nothing ended it within a minute (a hang guard only: the checks end the
// loop long before).
int run_pages(std::string_view name, const std::map<std::string, std::string>& pages, const CommandHandler& command,
              const Setup& setup, ShellHandlers handlers = {}) {
  fs::path data = scratch_folder(name);
  WindowShell* shell_ptr = nullptr;
  // shell_ptr is set before run starts, so it is never null when a message arrives. A name the
  // test declines is answered at once with the unknown-command error.
  handlers.command = [&](std::string_view command_name, BridgeReply reply) {
    if (!command(*shell_ptr, command_name, reply))
      reply(std::unexpected("Commande inconnue : " + std::string(command_name)));
  };
  auto created = GtkWindowShell::create(options_for(pages, data), std::move(handlers));
  if (!created) {
    ADD_FAILURE() << created.error();
    return -1;
  }
  GtkWindowShell& shell = **created;
  shell_ptr = &shell;
  // Stays 0 if setup never ran, so no removal is tried then.
  guint guard = 0;
  int code = shell.run([&]() -> std::expected<void, std::string> {
    guard = exit_after_a_minute(shell);
    return setup(shell);
  });
  // The guard must not outlive this shell.
  if (code != 2 && guard) g_source_remove(guard);
  fs::remove_all(data);
  return code;
}

// A setup that opens a single window labelled "main" on the given page.
Setup one_window(std::string page) {
  return [page = std::move(page)](GtkWindowShell& shell) {
    return shell.create_window({.label = "main", .page = page, .title = "t"});
  };
}

// A page sends its findings as the command "result:<JSON array>"; the run keeps them
// and ends there.
struct Result {
  std::string json;
  // 7 is the length of "result:". For example, "result:[1,2]" keeps "[1,2]". The page is answered
  // "null" before the exit is asked, so its promise settles.
  bool take(WindowShell& shell, std::string_view name, const BridgeReply& reply) {
    if (!name.starts_with("result:")) return false;
    json = std::string(name.substr(7));
    reply(std::string("null"));
    shell.request_exit(0);
    return true;
  }
};

// Three names go in order. "echo" is answered from a detached thread with JSON holding an escaped
// é. "Echo" is declined, since names are matched exactly, so run_pages answers the unknown-command
// error. "fails" gets an error from another thread.
TEST(GtkWindowShell, CommandsAnsweredFromOtherThreadsOrAtOnceReachThePage) {
  const std::map<std::string, std::string> pages = {{"/commands.html", R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const r = [];
  for (const name of ["echo", "Echo", "fails"]) {
    try { r.push(name + "=" + JSON.stringify(await molavestra.invoke(name))); } catch (e) { r.push(name + "!" + e); }
  }
  molavestra.invoke("result:" + JSON.stringify(r));
})();
</script>)"}};
  Result result;
  auto command = [&](WindowShell& shell, std::string_view name, BridgeReply reply) {
    if (name == "echo") {
      // The reply is copied into the thread and the thread detached, so the handler returns before
      // the answer is sent.
      std::thread([reply] { reply(std::string(R"({"a":[1,"\u00e9"],"b":null})")); }).detach();
      return true;
    }
    if (name == "fails") {
      std::thread([reply] {
        reply(std::unexpected(std::string("Le serveur n'a pas redemarre dans les temps.")));
      }).detach();
      return true;
    }
    return result.take(shell, name, reply);  // otherwise declined: answered at once
  };
  int code = run_pages("commands", pages, command, one_window("commands.html"));
  ASSERT_EQ(code, 0) << "timed out";
  // The é comes back as a real character: the page parsed the JSON answer and stringified it
  // again.
  EXPECT_EQ(result.json, R"(["echo={\"a\":[1,\"é\"],\"b\":null}","Echo!Commande inconnue : Echo",)"
                         R"("fails!Le serveur n'a pas redemarre dans les temps."])");
}

TEST(GtkWindowShell, TheNativeSideChecksTheOpenRuleAgain) {
  // Straight to the native handler, past the page script's own check of the rule.
  const std::map<std::string, std::string> pages = {{"/open.html", R"JS(<!doctype html><script>
(async () => {
  const r = [];
  for (const url of ["https://example.org/x", "mailto:a", "file:///etc/passwd", "javascript:alert(1)", "tel:0123"]) {
    const answer = await window.webkit.messageHandlers.molavestra.postMessage({kind: "open", url: url});
    r.push(url + "=" + (answer.ok ? "ok" : answer.error));
  }
  molavestra.invoke("result:" + JSON.stringify(r));
})();
</script>)JS"}};
  Result result;
  std::vector<std::string> opened;
  ShellHandlers handlers;
  // Records only the addresses the native side let through to be opened.
  handlers.open_address = [&](std::string_view address) { opened.emplace_back(address); };
  auto command = [&](WindowShell& shell, std::string_view name, const BridgeReply& reply) {
    return result.take(shell, name, reply);
  };
  int code = run_pages("open", pages, command, one_window("open.html"), std::move(handlers));
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_EQ(result.json,
            R"(["https://example.org/x=ok","mailto:a=Adresse refusee","file:///etc/passwd=Adresse refusee",)"
            R"("javascript:alert(1)=Adresse refusee","tel:0123=ok"])");
  // Only the two accepted addresses reach the handler, in the order the page sent them. The
  // refused schemes never get there.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/x", "tel:0123"}));
}

// A message with kind "run" must be answered with ok false and an error, and must not become a
// command.
TEST(GtkWindowShell, AMessageOfAnUnknownKindIsRefused) {
  const std::map<std::string, std::string> pages = {{"/bad.html", R"(<!doctype html><script>
(async () => {
  const answer = await window.webkit.messageHandlers.molavestra.postMessage({kind: "run", name: "echo"});
  molavestra.invoke("result:" + JSON.stringify([answer.ok, answer.error]));
})();
</script>)"}};
  Result result;
  std::vector<std::string> commands;
  auto command = [&](WindowShell& shell, std::string_view name, const BridgeReply& reply) {
    commands.emplace_back(name);
    return result.take(shell, name, reply);
  };
  int code = run_pages("bad", pages, command, one_window("bad.html"));
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_EQ(result.json, R"([false,"Message invalide"])");
  // The single command is the page's own result message, so the "run" message never reached the
  // handler.
  EXPECT_EQ(commands.size(), 1u) << "the message reached the command handler";
}

// The script is asked for right after the window is made, before any page has loaded. The command
// is named "from_script" only when it runs in /early.html.
TEST(GtkWindowShell, AScriptAskedForBeforeTheFirstPageLoadedRunsInThatPage) {
  // Run in the empty document a new view starts with, it would find no bridge, and a
  // navigation there would cancel the page's own load.
  const std::map<std::string, std::string> pages = {{"/early.html", "<!doctype html><p>early</p>"}};
  auto command = [](WindowShell& shell, std::string_view name, const BridgeReply& reply) {
    if (name != "from_script") return false;
    reply(std::string("null"));
    shell.request_exit(0);
    return true;
  };
  int code = run_pages("early", pages, command, [](GtkWindowShell& shell) -> std::expected<void, std::string> {
    if (auto made = shell.create_window({.label = "main", .page = "early.html", .title = "t"}); !made) return made;
    shell.run_script("main", "molavestra.invoke(location.pathname === '/early.html' ? 'from_script' : 'elsewhere')");
    return {};
  });
  EXPECT_EQ(code, 0) << "the early script never ran in the page";
}

// With test_events set, the shell writes lines of the form "time <ms> <point>". This test checks
// their order and that the times never go back.
TEST(GtkWindowShell, TheTestHookMarksTheLaunchTimelineInOrder) {
  const std::map<std::string, std::string> pages = {
      {"/t.html", "<!doctype html><script>molavestra.invoke('a').then(() => molavestra.invoke('b'))</script>"}};
  fs::path data = scratch_folder("timeline");
  fs::create_directories(data);
  GtkShellOptions options = options_for(pages, data);
  options.test_events = data / "events";
  WindowShell* shell_ptr = nullptr;
  ShellHandlers handlers;
  handlers.command = [&](std::string_view name, BridgeReply reply) {
    reply(std::string("null"));
    // Exit comes at "b", which the page sends only after "a" was answered.
    if (name == "b") shell_ptr->request_exit(0);
    return true;
  };
  auto created = GtkWindowShell::create(std::move(options), std::move(handlers));
  ASSERT_TRUE(created) << created.error();
  shell_ptr = created->get();
  int code = (*created)->run([&]() -> std::expected<void, std::string> {
    return (*created)->create_window({.label = "main", .page = "t.html", .title = "t"});
  });
  // The shell is destroyed before its events file is read.
  created->reset();
  ASSERT_EQ(code, 0);
  std::ifstream file(data / "events");
  std::vector<std::string> points;
  double last = 0;
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("time ")) continue;
    // Example: "time 12.5 page-served /t.html" gives ms 12.5 and point "page-served /t.html".
    // std::ws drops the space between them.
    std::istringstream fields(line.substr(5));
    double ms = 0;
    std::string point;
    fields >> ms;
    std::getline(fields >> std::ws, point);
    // Times must not decrease from one line to the next; equal times pass.
    EXPECT_GE(ms, last) << line;
    last = ms;
    points.push_back(point);
  }
  fs::remove_all(data);
  // One first-message for the page, however many commands it sends.
  EXPECT_EQ(points,
            (std::vector<std::string>{"shell-created", "setup-start", "load-requested main", "window-presented main",
                                      "setup-done", "page-started main", "page-served /t.html", "page-committed main",
                                      "first-message main", "page-loaded main"}));
}

// Polls the test events file from the loop until `wanted` is one of its lines.
struct EventWait {
  fs::path events;
  std::string wanted;
  GtkWindowShell* shell = nullptr;
  // Rereads the whole file on each tick and looks for an exact match of a full line. When it finds
  // one, it asks the shell to exit and stops polling.
  static gboolean poll(gpointer data) {
    auto* self = static_cast<EventWait*>(data);
    std::ifstream file(self->events);
    for (std::string line; std::getline(file, line);) {
      if (line == self->wanted) {
        self->shell->request_exit(0);
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_CONTINUE;
  }
};

// Six addresses go to window.open, and the events file records the decision for each. "outside"
// hands the address to open_address, "refused" drops it, and "here" loads it in the asking window.
// Only the application origin is loaded here.
TEST(GtkWindowShell, ANewWindowAskedByAPageFollowsTheShellsOneRule) {
  TinyHttpServer application("<!doctype html><title>application</title><p>application</p>");
  // The origin ends in a slash, so appending "facture.html" gives a full address under it.
  const std::string origin = "http://127.0.0.1:" + std::to_string(application.port()) + "/";
  const std::map<std::string, std::string> pages = {{"/w.html", "<!doctype html><p>w</p>"}};
  fs::path data = scratch_folder("new-window");
  fs::create_directories(data);
  GtkShellOptions options = options_for(pages, data);
  options.test_events = data / "events";
  options.application_origin = origin;
  std::vector<std::string> opened;
  ShellHandlers handlers;
  handlers.open_address = [&](std::string_view address) { opened.emplace_back(address); };
  auto created = GtkWindowShell::create(std::move(options), std::move(handlers));
  ASSERT_TRUE(created) << created.error();
  GtkWindowShell& shell = **created;
  const std::vector<std::string> asked = {
      "https://example.org/x", "file:///etc/passwd", "molavestra://localhost/w.html",
      "about:blank",           "mailto:a",           origin + "facture.html"};
  // Exits once the events file shows the application page loaded in "main" at that exact address.
  EventWait wait{data / "events", "page-loaded main " + origin + "facture.html", &shell};
  guint poll = 0;
  guint guard = 0;
  int code = shell.run([&]() -> std::expected<void, std::string> {
    if (auto made = shell.create_window({.label = "main", .page = "w.html", .title = "t"}); !made) return made;
    // From the native side, as the program runs its scripts: one request per script.
    for (const std::string& address : asked) shell.run_script("main", "window.open('" + address + "')");
    poll = g_timeout_add(50, &EventWait::poll, &wait);
    guard = exit_after_a_minute(shell);
    return {};
  });
  // With code 0 the poll removed itself, and with code 2 the guard did. In any other case both
  // timers are still live and are removed before the shell goes away.
  if (code != 0 && poll) g_source_remove(poll);
  if (code != 2 && guard) g_source_remove(guard);
  created->reset();
  std::vector<std::string> decided;
  std::ifstream file(data / "events");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("new-window ")) decided.push_back(line);
  }
  fs::remove_all(data);
  ASSERT_EQ(code, 0) << "the application's address never loaded in the window";
  EXPECT_EQ(decided, (std::vector<std::string>{
                         "new-window main outside https://example.org/x",
                         "new-window main refused file:///etc/passwd",
                         "new-window main refused molavestra://localhost/w.html",
                         "new-window main refused about:blank",
                         "new-window main refused mailto:a",
                         "new-window main here " + origin + "facture.html",
                     }));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});
}

TEST(GtkWindowShell, TheSameFileDownloadedTwiceGivesTwoFilesAndARefusedOneNone) {
  const std::string pdf = "%PDF-1.4\n% molavestra\n%%EOF\n";
  TinyHttpServer server(pdf,
                        "Content-Type: application/pdf\r\n"
                        "Content-Disposition: attachment; filename=\"facture-2026-0002.pdf\"\r\n");
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/facture";
  const fs::path folder = scratch_folder("downloads-folder");
  fs::create_directories(folder);
  const std::map<std::string, std::string> pages = {{"/d.html", "<!doctype html><p>d</p>"}};
  const std::string go = "location.href = '" + address + "'";

  // The program's way: each download gets a file of its own, made before it starts;
  // the third is refused.
  std::vector<std::string> outcomes;
  WindowShell* shell_ptr = nullptr;
  ShellHandlers handlers;
  // On a request, the handler either reserves a file of its own or refuses with false. It refuses
  // when two outcomes are already recorded or no suggested path came with the request.
  handlers.download = [&](DownloadEvent& event) {
    if (event.kind == DownloadEvent::Kind::requested) {
      if (outcomes.size() == 2 || !event.path) return false;
      // A second download of the same name gets a file with " (1)" before the extension, as the
      // expected names show.
      auto reserved = reserve_download_file(folder, event.path->filename());
      if (!reserved) return false;
      event.path = *reserved;
      return true;
    }
    // Each finished download records success, file name (or "-" with no path) and MIME type. The
    // handler then starts the next download until three outcomes are in.
    outcomes.push_back(std::string(event.success ? "saved " : "failed ") +
                       (event.path ? event.path->filename().string() : "-") + " " + event.mime_type);
    if (outcomes.size() < 3) {
      shell_ptr->run_script("main", go);
    } else {
      shell_ptr->request_exit(0);
    }
    return true;
  };
  auto command = [](WindowShell&, std::string_view, const BridgeReply&) { return false; };
  int code = run_pages(
      "downloads", pages, command,
      [&](GtkWindowShell& shell) -> std::expected<void, std::string> {
        // Set here so the download handler can reach the shell. The handler runs only once the
        // window exists.
        shell_ptr = &shell;
        if (auto made =
                shell.create_window({.label = "main", .page = "d.html", .title = "t", .download_handler = true});
            !made)
          return made;
        shell.run_script("main", go);
        return {};
      },
      std::move(handlers));
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"saved facture-2026-0002.pdf application/pdf",
                                      "saved facture-2026-0002 (1).pdf application/pdf", "failed - application/pdf"}));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
  std::ranges::sort(files);
  // Only two files exist: the refused third download left nothing in the folder.
  EXPECT_EQ(files, (std::vector<std::string>{"facture-2026-0002 (1).pdf", "facture-2026-0002.pdf"}));
  std::ifstream first(folder / "facture-2026-0002.pdf", std::ios::binary);
  // The first copy must still hold the served bytes after the second download, so the second did
  // not overwrite it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), pdf) << "the first copy was replaced or removed";
  std::ifstream second(folder / "facture-2026-0002 (1).pdf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), pdf);
  fs::remove_all(folder);
}

// A frame from the loopback server posts straight to the native handler. The embedding page waits
// 1.5 s, then sends "frame_done" to end the run.
TEST(GtkWindowShell, AFrameOfAnotherOriginInsideAnEmbeddedPageIsRefused) {
  TinyHttpServer foreign(
      "<script>window.webkit.messageHandlers.molavestra.postMessage({kind:'invoke',name:'from_iframe'})</script>");
  const std::map<std::string, std::string> pages = {
      {"/frame.html", "<!doctype html><iframe src=\"http://127.0.0.1:" + std::to_string(foreign.port()) +
                          "/evil.html\"></iframe><script>setTimeout(() => molavestra.invoke('frame_done'), 1500)"
                          "</script>"}};
  std::vector<std::string> commands;
  auto command = [&](WindowShell& shell, std::string_view name, const BridgeReply& reply) {
    commands.emplace_back(name);
    reply(std::string("null"));
    if (name == "frame_done") shell.request_exit(0);
    return true;
  };
  int code = run_pages("frame", pages, command, one_window("frame.html"));
  ASSERT_EQ(code, 0) << "timed out";
  // Proves the frame was loaded, so an empty list of frame commands means refusal rather than
  // absence.
  EXPECT_GE(foreign.requests(), 1) << "the frame was never requested: the test proves nothing";
  EXPECT_EQ(commands, (std::vector<std::string>{"frame_done"})) << "a frame of another origin reached the bridge";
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
  // "start" is answered first, then the page moves to the foreign server. That server floods the
  // handler for a second, then comes back to back.html with the handler's typeof in the hash.
  const std::map<std::string, std::string> pages = {
      {"/start.html",
       "<!doctype html><script>molavestra.invoke('start').then(() => { location.href = "
       "'http://127.0.0.1:" +
           std::to_string(foreign.port()) + "/'; })</script>"},
      {"/back.html", "<!doctype html><script>molavestra.invoke('back:' + location.hash.slice(1))</script>"},
  };
  std::vector<std::string> commands;
  auto command = [&](WindowShell& shell, std::string_view name, const BridgeReply& reply) {
    commands.emplace_back(name);
    reply(std::string("null"));
    if (name.starts_with("back:")) shell.request_exit(0);
    return true;
  };
  int code = run_pages("foreign", pages, command, one_window("start.html"));
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_GE(foreign.requests(), 1);
  // "back:undefined" means the foreign page saw no handler. The absence of "from_foreign" means
  // none of its posts became a command. The return to back.html shows the bridge present again.
  EXPECT_EQ(commands, (std::vector<std::string>{"start", "back:undefined"}));
}

// 100 rounds of 500 concurrent "ping" calls, each round awaited before the next, then "done".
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
  // Every one of the 100 × 500 pings was counted before "done" ended the run.
  EXPECT_EQ(pings, 50000);
}

// A private session bus (a real dbus-daemon) with a StatusNotifierWatcher stand-in
// served on its own thread: it asks every item that registers for its secondary
// activation, as a tray host does on a middle click.
class SniHost {
 public:
  // Starts a private dbus-daemon listening on a socket in this folder. It waits up to 200 × 50 ms,
  // i.e. 10 s, for the socket file, then up to 10 s more for the serving thread to own the watcher
  // name or fail. A failed spawn leaves ready() false.
  explicit SniHost(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path socket = folder / "bus";
    address_ = "unix:path=" + socket.string();
    std::string address_arg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address_arg.c_str(), nullptr};
    if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      daemon_ = 0;
      return;
    }
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !owned_ && !failed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SniHost() {
    // A GLib quit that comes before the loop runs would be lost, so the destructor waits until the
    // loop is running before quitting it.
    if (loop_) {
      while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      g_main_loop_quit(loop_);
    }
    if (thread_.joinable()) thread_.join();
    // The daemon is sent SIGTERM and then reaped.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool ready() const { return owned_; }
  const std::string& address() const { return address_; }

 private:
  static constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)";

  // The registered string is either an object path or a bus name. Example: "/x/Item" from sender
  // ":1.5" calls ":1.5" at "/x/Item", while "org.a.Item" is called at "/StatusNotifierItem". The
  // registration is answered first, then SecondaryActivate(0, 0) is sent without waiting for its
  // reply. Every other method gets an empty answer.
  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::string name = service[0] == '/' ? sender : service;
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_call(bus, name.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate",
                             g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                             nullptr);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Reports a host as registered and protocol version 0. Any other property, here the list of
  // items, reads as an empty string array.
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer) {
    std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // This thread's own context is made its default, so the connection and object callbacks are
    // dispatched by the loop run below on this thread.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&on_call, &on_get, nullptr, {}};
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // Asks for the watcher's well-known name with no flags and a 5 s timeout. Only a reply
      // arriving is checked before serving.
      GVariant* reply =
          g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        g_variant_unref(reply);
        // The loop is created before owned_ turns true, so a host reporting ready already has a
        // loop_ for the destructor to quit.
        loop_ = g_main_loop_new(context, FALSE);
        owned_ = true;
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
      }
      g_dbus_node_info_unref(node);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Also set after a normal end of the loop, but only as false there, since owned_ was true.
    failed_ = !owned_;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  pid_t daemon_ = 0;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> owned_ = false;
  std::atomic<bool> failed_ = false;
};

// One shell per process, as in the program: the tray library keeps state about the
// session bus that a second shell in the same process would inherit.
// `chosen`: index of the entry in the menu; `expected`: the entry that must run.
void secondary_activation_runs(std::optional<std::size_t> chosen, const std::string& expected) {
  fs::path data = scratch_folder("sni");
  SniHost host(data / "bus");
  ASSERT_TRUE(host.ready()) << "no private session bus with a watcher";
  // The current session bus address is saved for restoring after the test. An unset variable is
  // kept as an empty string.
  const char* previous_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string previous = previous_bus ? previous_bus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", host.address().c_str(), 1);

  // The menu holds "first", a separator and "show", in that order.
  std::vector<std::string> activated;
  WindowShell* running = nullptr;
  ShellHandlers handlers;
  // Records the id of the entry run and ends the shell's loop, so the run ends on the first
  // activation.
  handlers.tray_menu = [&](std::string_view id) {
    activated.emplace_back(id);
    running->request_exit(0);
  };
  static const std::map<std::string, std::string> kNoPages;
  // 64 bytes for the 4 by 4 icon given below, four bytes per pixel, all 0xff.
  static const std::vector<std::uint8_t> kPixel(4 * 4 * 4, 0xff);
  const int code = run_pages(
      "sni-shell", kNoPages, [](WindowShell&, std::string_view, BridgeReply) { return false; },
      [&](GtkWindowShell& shell) -> std::expected<void, std::string> {
        running = &shell;
        std::vector<MenuEntryHandle> entries;
        MenuEntry separator;
        separator.separator = true;
        // Menu indices: 0 is "first", 1 the separator, 2 "show".
        for (const MenuEntry& entry : {MenuEntry{"first", "Premier"}, separator, MenuEntry{"show", "Voir"}}) {
          auto made = shell.create_menu_entry(entry);
          if (!made) return std::unexpected(made.error());
          entries.push_back(*made);
        }
        auto menu = shell.create_menu(entries);
        if (!menu) return std::unexpected(menu.error());
        TraySettings tray{.id = "molavestra-test-tray", .icon = {4, 4, kPixel}, .tooltip = "t", .menu = *menu};
        // Without a chosen entry, secondary_activate stays unset, and the expected entry is then
        // "first".
        if (chosen) tray.secondary_activate = entries[*chosen];
        return shell.create_tray(tray);
      },
      std::move(handlers));
  EXPECT_EQ(code, 0) << "no secondary activation reached the shell (" << expected << ")";
  EXPECT_EQ(activated, (std::vector<std::string>{expected}));

  // The shell keeps GLib's session bus connection for the program's lifetime: it must
  // not end this process when the private bus goes away.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // Keeps the shell's session bus connection from ending this process once the private daemon is
    // killed at the end of scope.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  fs::remove_all(data);
}

// Index 2 is the "show" entry.
TEST(GtkWindowShell, TheTraysSecondaryActivationRunsTheEntryChosenForIt) { secondary_activation_runs(2, "show"); }

TEST(GtkWindowShell, WithoutAChoiceTheTraysSecondaryActivationRunsTheFirstEntry) {
  secondary_activation_runs(std::nullopt, "first");
}

}  // namespace
}  // namespace molavestra::webview
