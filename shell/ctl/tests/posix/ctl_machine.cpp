// molavestra-ctl on a POSIX system: the program from the build, pointed by
// MOLAVESTRA_BIN_DIR at the demo installation (its stand-in serves with PHP under the
// name frankenphp); server processes read from /proc.
#include "ctl_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The current environment, which environment_with copies for each spawned process.
extern char** environ;

namespace molavestra::test {

namespace fs = std::filesystem;

namespace {

const fs::path kDemo = MV_DEMO_INSTALL;

// Keeps each NAME=VALUE entry whose name is not in `changes`, then appends each change that holds
// a value. A change without a value removes the variable; {PROGRAMDATA: "/t/pd"} replaces any
// existing PROGRAMDATA.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Starts `args` with stdin from /dev/null and stdout and stderr truncated into `out` and `err`.
// Returns the child's id, or -1 if posix_spawnp fails. The char pointers point into args and
// env_strings, which outlive the call.
pid_t spawn(const std::vector<std::string>& args, const EnvChanges& changes, const fs::path& out, const fs::path& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = environment_with(changes);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A helper process of a test, ended (by its id) with the test.
struct Background {
  // Stays -1 when the spawn failed, so stop() then does nothing.
  pid_t pid = -1;
  Background(const std::vector<std::string>& args, const fs::path& dir) {
    pid = spawn(args, {}, dir / "bg.out", dir / "bg.err");
  }
  ~Background() { stop(); }
  // Kills and reaps the process, then resets pid. A second call, including the destructor's, does
  // nothing.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

}  // namespace

// tmp holds ctl's output files; env is the base environment of every run; background processes
// live until the state is destroyed.
struct CtlMachine::State {
  fs::path tmp;
  EnvChanges env;
  std::vector<std::unique_ptr<Background>> background;
};

// Number of lines in this system's diagnostic report.
const std::size_t CtlMachine::kReportLines = 11;
const char* const CtlMachine::kServingLogLine = "frankenphp: http://127.0.0.1:5051/";

CtlMachine::CtlMachine(const fs::path& tmp) : state_(std::make_unique<State>()) {
  state_->tmp = tmp;
  // Data root under tmp; the server is taken from the demo installation's bin.
  state_->env = {{"PROGRAMDATA", (tmp / "ProgramData").string()}, {"MOLAVESTRA_BIN_DIR", (kDemo / "bin").string()}};
  EXPECT_TRUE(fs::exists(kDemo / "bin" / "frankenphp")) << "demo installation not built: " << kDemo;
}

CtlMachine::~CtlMachine() = default;

fs::path CtlMachine::root() const { return state_->tmp / "ProgramData" / "MolavestraViza"; }

fs::path CtlMachine::bin() const { return kDemo / "bin"; }

CtlRun CtlMachine::ctl(const std::vector<std::string>& args, const EnvChanges& more) {
  std::vector<std::string> argv{MV_CTL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges changes = state_->env;
  for (const auto& [k, v] : more) changes[k] = v;
  const fs::path out = state_->tmp / "ctl.out", err = state_->tmp / "ctl.err";
  const pid_t pid = spawn(argv, changes, out, err);
  CtlRun run;
  if (pid < 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus its number: SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

void CtlMachine::install_database() {
  fs::create_directories(root() / "data");
  fs::copy_file(kDemo / "htdocs" / "app" / "db" / "molavestra.db", root() / "data" / "molavestra.db");
}

// Points the server folder at tmp, which holds no server program.
void CtlMachine::lose_the_installation() { state_->env["MOLAVESTRA_BIN_DIR"] = state_->tmp.string(); }

std::vector<ProcessId> CtlMachine::servers() const {
  // Processes whose argv[0] is the server's name, its workers (their children) left out.
  std::map<ProcessId, ProcessId> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only numeric entries under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    // cmdline is NUL-separated; its first field is argv[0], and only its file name is compared.
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() != "frankenphp") continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    // rfind because the name in parentheses may contain ')'. After ") " comes the state letter,
    // then the parent id. Zombies ('Z') and truncated lines are skipped.
    if (close == std::string::npos || stat.size() < close + 5 || stat[close + 2] == 'Z') continue;
    parents[std::stoull(name)] = std::stoull(stat.substr(close + 4));
  }
  std::vector<ProcessId> masters;
  for (const auto& [pid, parent] : parents) {
    // A process whose parent is not itself a listed server is a master: pids 100 (parent 1) and
    // 101 (parent 100) give [100].
    if (!parents.contains(parent)) masters.push_back(pid);
  }
  return masters;
}

bool CtlMachine::port_open() {
  // SOCK_CLOEXEC keeps this socket out of any process spawned meanwhile.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5051);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void CtlMachine::start_silent_server() {
  state_->background.push_back(
      std::make_unique<Background>(std::vector<std::string>{"bash", "-c", "exec -a frankenphp sleep 60"}, state_->tmp));
  EXPECT_GT(state_->background.back()->pid, 0);
}

std::vector<std::string> CtlMachine::start_foreign_listener() {
  fs::create_directories(state_->tmp / "www");
  state_->background.push_back(std::make_unique<Background>(
      std::vector<std::string>{"php", "-S", "127.0.0.1:5051", "-t", (state_->tmp / "www").string()}, state_->tmp));
  EXPECT_GT(state_->background.back()->pid, 0);
  // The owner description the port error is expected to name.
  return {"php, pid " + std::to_string(state_->background.back()->pid)};
}

void CtlMachine::stop_foreign_listener() {
  // Stops every background process, the silent server included.
  for (auto& process : state_->background) process->stop();
}

}  // namespace molavestra::test
