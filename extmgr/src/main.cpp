// extmgr: the extension agent and, for now, an in-process scan command.
//
// Exit codes: 0 success; 1 a runtime fault (directory, install root or
// state directory unusable); 2 bad command line; 3 the state file is
// corrupt or unreadable (it is left as it was).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Agent.h"
#include "Print.h"
#include "Scanner.h"
#include "Sys.h"

namespace {

using namespace extmgr;

constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;
constexpr int kExitState = 3;

std::string envOr(char const* name, std::string const& fallback) {
  char const* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string defaultStateDir() {
  if (::geteuid() == 0) return "/var/lib/extmgr";
  std::string const home = envOr("HOME", "/tmp");
  return envOr("XDG_STATE_HOME", home + "/.local/state") + "/extmgr";
}

std::string defaultSocket() {
  if (char const* r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
    return std::string(r) + "/extmgr.sock";
  return "/tmp/extmgr-" + std::to_string(::geteuid()) + "/extmgr.sock";
}

// Runs the agent until SIGINT or SIGTERM.
int runAgent(AgentOptions const& opts, std::string const& socket) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  UniqueFd sig(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!sig) throwErrno("cannot create a signal descriptor", errno);

  auto const slash = socket.rfind('/');
  if (slash != std::string::npos && slash > 0)
    makeDirs(socket.substr(0, slash), 0700);

  Agent agent(opts);
  try {
    agent.start();
  } catch (Error const& e) {
    // A state fault is reported by the file's name; anything else is a
    // runtime fault.
    std::string const m = e.what();
    std::fprintf(stderr, "extmgr: %s\n", m.c_str());
    return m.rfind("state file ", 0) == 0 ? kExitState : kExitFault;
  }
  std::fprintf(stderr, "extmgr: agent %s (%s); socket %s not served yet\n",
               Extension::stringValue(agent.status()->initializationStatus())
                   .c_str(),
               agent.status()->initializationStatusDetail().empty()
                   ? "no faults"
                   : agent.status()->initializationStatusDetail().c_str(),
               socket.c_str());

  for (;;) {
    pollfd fds[3] = {{agent.watchFd(), POLLIN, 0},
                     {agent.wakeFd(), POLLIN, 0},
                     {sig.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll", errno);
    }
    if (fds[2].revents) return 0;
    if (fds[0].revents) agent.handleWatch();
    if (fds[1].revents) agent.handleWake();
  }
}

int runScan(std::string const& dir, bool json) {
  auto status = Extension::statusFactory("status");
  status->initializationStatusIs(Extension::Status::inProgress);
  Scanner scanner(status, nullptr);
  scanner.dirIs(dir);
  if (!scanner.dirError().empty() && scanner.dirError().rfind("cannot read", 0) == 0)
    throw Error(scanner.dirError());
  status->initializationStatusIs(Extension::Status::completed);
  if (json)
    std::cout << toJson(*status).dump(2) << "\n";
  else
    printText(std::cout, *status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"extmgr: finds extension files, installs them and reports "
               "their status"};
  app.require_subcommand(1);

  AgentOptions opts;
  std::string dir, socket = defaultSocket(), stateDir = defaultStateDir(),
                   root, installer;
  unsigned timeout = 300;
  CLI::App* agentCmd = app.add_subcommand(
      "agent", "Run the agent: scan the extensions directory, install what "
               "Config asks for, and watch the directory");
  agentCmd->add_option("--dir", dir,
                       "Extensions directory (default: Config's "
                       "extensionsDir, initially /mnt/flash/.extensions)");
  agentCmd->add_option("--socket", socket, "Unix socket clients connect to")
      ->capture_default_str();
  agentCmd->add_option("--state-dir", stateDir,
                       "Where Config, install records and the install "
                       "journal are kept")
      ->capture_default_str();
  agentCmd->add_option("--install-root", root,
                       "Directory packages are unpacked into (default: / "
                       "for root, else STATE_DIR/root)");
  agentCmd->add_option("--installer", installer,
                       "Executable run instead of the built-in installer, "
                       "as 'CMD install FILE ROOT' and 'CMD uninstall NAME "
                       "ROOT'; no shell is involved")
      ->check(CLI::ExistingFile);
  agentCmd->add_option("--installer-timeout", timeout,
                       "Seconds an external installer may run")
      ->capture_default_str();

  std::string scanDir;
  bool json = false;
  CLI::App* scanCmd = app.add_subcommand(
      "scan", "Scan a directory in this process and print the Status tree");
  scanCmd->add_option("DIR", scanDir, "Directory to scan")->required();
  scanCmd->add_flag("--json", json, "Print JSON instead of text");

  try {
    app.parse(argc, argv);
  } catch (CLI::CallForHelp const& e) {
    return app.exit(e);
  } catch (CLI::CallForAllHelp const& e) {
    return app.exit(e);
  } catch (CLI::ParseError const& e) {
    std::fprintf(stderr, "extmgr: %s (see --help)\n", e.what());
    return kExitUsage;
  }

  try {
    if (*scanCmd) return runScan(scanDir, json);
    opts.stateDir = stateDir;
    opts.installRoot =
        !root.empty() ? root : (::geteuid() == 0 ? "/" : stateDir + "/root");
    if (!dir.empty()) opts.extensionsDir = dir;
    opts.installerCommand = installer;
    opts.installerTimeout = std::chrono::seconds(timeout);
    return runAgent(opts, socket);
  } catch (Error const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitFault;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitFault;
  }
}
