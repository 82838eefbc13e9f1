// extmgr: the extension agent, its clients, and an in-process scan.
// Exit codes are in Exit.h and extmgr/README.md.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ExtensionMgr/Version.h"
#include "Kiv/Exception.h"
#include "agent/Agent.h"
#include "agent/Log.h"
#include "agent/Scanner.h"
#include "agent/Server.h"
#include "client/Commands.h"
#include "common/Exit.h"
#include "common/Print.h"
#include "common/Sys.h"
#include "common/Text.h"
#include "fleet/Commands.h"

namespace {

using namespace extmgr;

constexpr int kExitFault = exitcode::fault;
constexpr int kExitUsage = exitcode::usage;
constexpr int kExitState = exitcode::state;

std::string envOr(char const* name, std::string const& fallback) {
  char const* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string defaultStateDir() {
  if (::geteuid() == 0) return "/var/lib/extmgr";
  std::string const home = envOr("HOME", "/tmp");
  return envOr("XDG_STATE_HOME", home + "/.local/state") + "/extmgr";
}

// $EXTMGR_SOCKET; root's is the packaged service's.
std::string defaultSocket() {
  if (char const* e = std::getenv("EXTMGR_SOCKET"); e && *e) return e;
  if (::geteuid() == 0) return "/run/extmgr/extmgr.sock";
  if (char const* r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
    return std::string(r) + "/extmgr.sock";
  return "/tmp/extmgr-" + std::to_string(::geteuid()) + "/extmgr.sock";
}

// Runs the agent until SIGINT or SIGTERM.
int runAgent(AgentOptions const& opts, std::string const& socket,
             ServeLimits const& limits) {
  UniqueFd sig = stopSignalFd();
  // A log reader that went away must not stop the agent.
  ::signal(SIGPIPE, SIG_IGN);

  Agent agent(opts);
  try {
    // First the state directory's lock: a second agent stops here.
    agent.start();
  } catch (StateError const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitState;
  } catch (Error const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitFault;
  }
  auto const slash = socket.rfind('/');
  if (slash != std::string::npos && slash > 0)
    makeDirs(socket.substr(0, slash), 0700);
  serve(agent, socket, sig.get(), limits);
  return 0;
}

int runScan(std::string const& dir, bool json, bool full) {
  auto status = Extension::statusFactory("status");
  status->initializationStatusIs(Extension::Status::inProgress);
  Scanner scanner(status, nullptr);
  scanner.dirIs(dir);
  if (!scanner.dirError().empty() &&
      scanner.dirError().rfind("cannot read", 0) == 0)
    throw Error(scanner.dirError());
  status->initializationStatusIs(Extension::Status::completed);
  if (json)
    std::cout << toJson(*status).dump(2) << "\n";
  else
    printText(std::cout, *status, PrintOptions{full});
  return 0;
}

// CLI11 words a missing or unknown command as "A subcommand is required"
// or as an extra argument; say what is wrong instead.
std::optional<std::string> commandFault(CLI::App& app, int argc, char** argv) {
  std::string commands;
  for (CLI::App* sub : app.get_subcommands({}))
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (!a.empty() && a[0] == '-') continue;
    for (CLI::App* sub : app.get_subcommands({}))
      if (sub->get_name() == a) return std::nullopt;
    return "unknown command " + quote(a) + " (commands: " + commands + ")";
  }
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "-h" || a == "--help" || a == "--version") return std::nullopt;
  }
  return "a command is required (commands: " + commands + ")";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "extmgr: finds extension files, installs them and reports "
      "their status"};
  app.require_subcommand(1);
  app.set_version_flag("--version",
                       std::string("extmgr ") + EXTMGR_VERSION_STRING,
                       "Print the version and exit");
  bool verbose = false, quiet = false;
  app.add_flag("-v,--verbose", verbose,
               "Say more: notes about the connection; for the agent, "
               "--log-level debug");
  app.add_flag("-q,--quiet", quiet,
               "Say less: a change command prints nothing but errors; for "
               "the agent, --log-level warning");
  app.fallthrough();

  AgentOptions opts;
  std::string dir, socket = defaultSocket(), stateDir = defaultStateDir(), root,
                   installer;
  unsigned timeout = 300;
  CLI::App* agentCmd = app.add_subcommand(
      "agent",
      "Run the agent: scan the extensions directory, install what "
      "Config asks for, and watch the directory");
  agentCmd->add_option("--dir", dir,
                       "Extensions directory (default: Config's "
                       "extensionsDir, initially /mnt/flash/.extensions)");
  agentCmd->add_option("--socket", socket, "Unix socket clients connect to")
      ->capture_default_str();
  agentCmd
      ->add_option("--state-dir", stateDir,
                   "Where Config, install records and the install "
                   "journal are kept")
      ->capture_default_str();
  agentCmd->add_option("--install-root", root,
                       "Directory packages are unpacked into (default: / "
                       "for root, else STATE_DIR/root)");
  agentCmd
      ->add_option("--installer", installer,
                   "Executable run instead of the built-in installer, "
                   "as 'CMD install FILE ROOT' and 'CMD uninstall NAME "
                   "ROOT'; no shell is involved")
      ->check(CLI::ExistingFile);
  agentCmd
      ->add_option("--installer-timeout", timeout,
                   "Seconds an external installer may run")
      ->capture_default_str();
  std::string logLevel;
  agentCmd
      ->add_option("--log-level", logLevel,
                   "Lowest level logged: error, warning, info (default) "
                   "or debug")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  ServeLimits limits;
  double helloSeconds = 5, frameSeconds = 10, stallSeconds = 60,
         silenceSeconds = 60;
  agentCmd
      ->add_option("--hello-timeout", helloSeconds,
                   "Seconds a new connection has to say hello")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  agentCmd
      ->add_option("--frame-timeout", frameSeconds,
                   "Seconds a client may hold part of a message with "
                   "none completed")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  agentCmd
      ->add_option("--stall-timeout", stallSeconds,
                   "Seconds a client may leave what the agent sends "
                   "unread")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  agentCmd
      ->add_option("--silence-timeout", silenceSeconds,
                   "Seconds a client may send nothing (clients send "
                   "keepalives)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  agentCmd
      ->add_option("--connections-per-user", limits.perUser,
                   "Connections one user may hold at once")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  std::string scanDir;
  bool json = false;
  CLI::App* scanCmd = app.add_subcommand(
      "scan", "Scan a directory in this process and print the Status tree");
  scanCmd->add_option("DIR", scanDir, "Directory to scan")->required();
  scanCmd->add_flag("--json", json, "Print JSON instead of text");
  bool full = false;
  scanCmd->add_flag("--full", full, "Print long descriptions in full");

  // The clients. Every one takes the socket, a recording and a bound.
  ClientArgs client;
  client.socket = defaultSocket();
  unsigned clientTimeout = 60;
  auto clientOptions = [&](CLI::App* c, bool withJson) {
    c->add_option("--socket", client.socket, "Unix socket the agent serves")
        ->capture_default_str();
    c->add_option("--record", client.record,
                  "Write the bytes this connection receives to FILE "
                  "(read it with 'extmgr log FILE')");
    c->add_option("--timeout", clientTimeout,
                  "Seconds to wait for the agent's state, and for the "
                  "outcome of a change")
        ->capture_default_str();
    if (withJson)
      c->add_flag("--json", client.json, "Print JSON instead of text");
  };

  std::string showWhat = "status";
  CLI::App* showCmd = app.add_subcommand(
      "show", "Print the agent's Status or Config, from a replicated copy");
  showCmd->add_option("TREE", showWhat, "status or config")
      ->check(CLI::IsMember({"status", "config"}))
      ->capture_default_str();
  showCmd->add_flag("--full", client.full, "Print long descriptions in full");
  clientOptions(showCmd, true);

  CLI::App* listCmd = app.add_subcommand(
      "list",
      "One line per extension file: name, generation, format, "
      "presence, status and packages");
  clientOptions(listCmd, true);

  std::string infoFile;
  CLI::App* infoCmd = app.add_subcommand(
      "info", "Every generation of one extension file, in full detail");
  infoCmd->add_option("FILE", infoFile, "File name in the extensions directory")
      ->required();
  clientOptions(infoCmd, true);

  CLI::App* watchCmd = app.add_subcommand(
      "watch",
      "Print every change of Status and Config as it happens, with its "
      "origin, until interrupted; when the agent goes, connect again (exit "
      "code 7 when none answers within --timeout)");
  clientOptions(watchCmd, true);

  std::string file;
  bool force = false;
  Kiv::U32 index = 0;
  CLI::App* installCmd = app.add_subcommand(
      "install",
      "Ask the agent to install an extension file of its directory, and "
      "wait for the outcome");
  installCmd->add_option("FILE", file, "File name in the extensions directory")
      ->required();
  installCmd->add_flag("--force", force,
                       "Install even when another extension installed one "
                       "of its packages");
  CLI::Option* indexOpt = installCmd->add_option(
      "--index", index,
      "Position among Config's installations (default: after the last; a "
      "file already named keeps its position)");
  clientOptions(installCmd, true);

  CLI::App* uninstallCmd =
      app.add_subcommand("uninstall",
                         "Remove a file from Config's installations and wait "
                         "until the agent has uninstalled it");
  uninstallCmd
      ->add_option("FILE", file, "File name in the extensions directory")
      ->required();
  clientOptions(uninstallCmd, true);

  std::string newDir;
  CLI::App* dirCmd = app.add_subcommand(
      "dir",
      "Change Config's extensions directory and wait until the agent "
      "has scanned it");
  dirCmd->add_option("PATH", newDir, "The new directory (relative: to here)")
      ->required();
  clientOptions(dirCmd, true);

  std::string logFile;
  CLI::App* logCmd = app.add_subcommand(
      "log", "Print a recorded attribute-log stream (--record) as messages");
  logCmd->add_option("FILE", logFile, "The recording")->required();

  fleet::CommandSet fleetCommands(app, defaultSocket());

  if (auto fault = commandFault(app, argc, argv)) {
    std::fprintf(stderr, "extmgr: %s\n", fault->c_str());
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (CLI::CallForVersion const& e) {
    return app.exit(e);
  } catch (CLI::CallForHelp const& e) {
    return app.exit(e);
  } catch (CLI::CallForAllHelp const& e) {
    return app.exit(e);
  } catch (CLI::ParseError const& e) {
    std::fprintf(stderr, "extmgr: %s (see --help)\n", e.what());
    return kExitUsage;
  }

  client.timeout = std::chrono::seconds(clientTimeout);
  client.verbosity = quiet ? -1 : verbose ? 1 : 0;
  if (quiet && verbose) {
    std::fprintf(stderr, "extmgr: -q and -v exclude each other (see --help)\n");
    return kExitUsage;
  }
  try {
    if (*scanCmd) return runScan(scanDir, json, full);
    if (*showCmd) return runShow(client, showWhat);
    if (*listCmd) return runList(client);
    if (*infoCmd) return runInfo(client, infoFile);
    if (*watchCmd) return runWatch(client);
    if (*installCmd || *uninstallCmd) {
      if (file.empty() || file.find('/') != std::string::npos) {
        std::fprintf(stderr,
                     "extmgr: FILE is a file name in the agent's extensions "
                     "directory, not a path: %s\n",
                     escapeBytes(file).c_str());
        return kExitUsage;
      }
      if (*uninstallCmd) return runUninstall(client, file);
      return runInstall(
          client, file, force,
          *indexOpt ? std::optional<Kiv::U32>(index) : std::nullopt);
    }
    if (*dirCmd) return runDir(client, newDir);
    if (*logCmd) return runLog(logFile);
    if (auto code = fleetCommands.run()) return *code;
    opts.stateDir = stateDir;
    opts.installRoot =
        !root.empty() ? root : (::geteuid() == 0 ? "/" : stateDir + "/root");
    if (!dir.empty()) opts.extensionsDir = dir;
    opts.installerCommand = installer;
    opts.installerTimeout = std::chrono::seconds(timeout);
    if (!logLevel.empty())
      logLevelIs(*logLevelNamed(logLevel));
    else if (quiet || verbose)
      logLevelIs(quiet ? LogLevel::warning : LogLevel::debug);
    auto ms = [](double seconds) {
      return std::chrono::milliseconds(
          std::max(1LL, static_cast<long long>(seconds * 1000)));
    };
    limits.hello = ms(helloSeconds);
    limits.frame = ms(frameSeconds);
    limits.stall = ms(stallSeconds);
    limits.silence = ms(silenceSeconds);
    return runAgent(opts, socket, limits);
  } catch (CommandError const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return e.code();
  } catch (Error const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitFault;
  } catch (Kiv::Exception const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.message().c_str());
    return kExitFault;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitFault;
  }
}
