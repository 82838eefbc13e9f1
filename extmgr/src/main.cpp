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

// Turns one command line into one exit code. The command objects register their subcommands and
// options with a CLI11 app that writes straight into their fields, so they are built before
// parsing and stay in place until the chosen command has run. parse() then either ends the program
// with a code or lets main() ask each command set in turn; a set whose command was not named
// answers nullopt, and the agent is what remains. Faults thrown while a command runs come back
// through reporting() as one line on stderr and a code.
constexpr int kExitFault = exitcode::fault;
constexpr int kExitUsage = exitcode::usage;
constexpr int kExitState = exitcode::state;

// A variable that is set but empty counts as unset, so HOME="" yields the fallback just as a
// missing HOME does.
std::string envOr(char const* name, std::string const& fallback) {
  char const* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The effective user decides. For another user with HOME=/home/u and no XDG_STATE_HOME the result
// is /home/u/.local/state/extmgr; with neither variable set it is /tmp/.local/state/extmgr.
std::string defaultStateDir() {
  if (::geteuid() == 0) return "/var/lib/extmgr";
  std::string const home = envOr("HOME", "/tmp");
  return envOr("XDG_STATE_HOME", home + "/.local/state") + "/extmgr";
}

// $EXTMGR_SOCKET; root's is the packaged service's.
std::string defaultSocket() {
  // The variable is looked at before the user, so it overrides root's path too. Agent and clients
  // both take their default from here, which is how they meet without --socket.
  if (char const* e = std::getenv("EXTMGR_SOCKET"); e && *e) return e;
  if (::geteuid() == 0) return "/run/extmgr/extmgr.sock";
  if (char const* r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
    return std::string(r) + "/extmgr.sock";
  // The user id in the directory name keeps the fallback sockets of different users apart: user
  // 1000 gets /tmp/extmgr-1000/extmgr.sock.
  return "/tmp/extmgr-" + std::to_string(::geteuid()) + "/extmgr.sock";
}

// -v and -q, for every command.
struct Verbosity {
  // Both flags are filled in by app.parse(), so they mean nothing before it; parse() refuses a
  // command line that sets both.
  bool verbose = false;
  bool quiet = false;
};

// Runs the agent until SIGINT or SIGTERM.
int runAgent(AgentOptions const& opts, std::string const& socket,
             ServeLimits const& limits) {
  // Owned here for the whole run, because serve() is only lent the raw descriptor. It is obtained
  // before the agent starts.
  UniqueFd sig = stopSignalFd();
  // A log reader that went away must not stop the agent.
  ::signal(SIGPIPE, SIG_IGN);

  Agent agent(opts);
  try {
    // First the state directory's lock: a second agent stops here.
    agent.start();
  } catch (StateError const& e) {
    // Only start() is inside this try. What makeDirs() or serve() throws further down passes on to
    // reporting().
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitState;
  } catch (Error const& e) {
    std::fprintf(stderr, "extmgr: %s\n", e.what());
    return kExitFault;
  }
  // The socket's directory is made only after start() has succeeded, so an agent turned away by
  // the state lock leaves none behind. "/run/extmgr/extmgr.sock" gives "/run/extmgr"; a bare name
  // has no slash and "/extmgr.sock" has it at 0, and neither needs a directory made.
  auto const slash = socket.rfind('/');
  if (slash != std::string::npos && slash > 0)
    makeDirs(socket.substr(0, slash), 0700);
  serve(agent, socket, sig.get(), limits);
  return 0;
}

// The bounds a client connection is held to, in seconds on the command
// line; the defaults are ServeLimits'.
struct LimitFlag {
  char const* name;
  // A pointer to member, so that one table row can serve both ways: addLimits() reads the default
  // through it and limits() stores the parsed value through it.
  std::chrono::milliseconds ServeLimits::*limit;
  char const* help;
};
// Row i belongs to seconds_[i] in AgentCommand. A new row is enough to add an option, since the
// array and both loops take their size from kLimits.
constexpr LimitFlag kLimitFlags[] = {
    {"--hello-timeout", &ServeLimits::hello,
     "Seconds a new connection has to say hello"},
    {"--frame-timeout", &ServeLimits::frame,
     "Seconds a client may hold part of a message with none completed"},
    {"--stall-timeout", &ServeLimits::stall,
     "Seconds a client may leave what the agent sends unread"},
    {"--silence-timeout", &ServeLimits::silence,
     "Seconds a client may send nothing (clients send keepalives)"},
};
constexpr std::size_t kLimits = std::size(kLimitFlags);

// `extmgr agent`.
class AgentCommand {
 public:
  explicit AgentCommand(CLI::App& app);
  int run(Verbosity const& v) const;

 private:
  void addLimits();
  AgentOptions options() const;
  ServeLimits limits() const;

  // Owned by the app, as CLI11 does with each subcommand it hands out; never deleted here.
  CLI::App* cmd_;
  // CLI11 keeps references to these fields, so the object must not be copied or moved between
  // construction and parsing. The defaults are set before the constructor body runs, in time for
  // capture_default_str() to show them in the help.
  std::string dir_, socket_ = defaultSocket(), stateDir_ = defaultStateDir(),
                    root_, installer_, logLevel_;
  unsigned installerTimeout_ = 300;
  unsigned perUser_ = ServeLimits{}.perUser;
  // Seconds as a double, so that fractions can be given: 0.5 becomes 500 ms in limits().
  double seconds_[kLimits] = {};
};

AgentCommand::AgentCommand(CLI::App& app) {
  cmd_ = app.add_subcommand(
      "agent",
      "Run the agent: scan the extensions directory, install what "
      "Config asks for, and watch the directory");
  cmd_->add_option("--dir", dir_,
                   "Extensions directory (default: Config's "
                   "extensionsDir, initially /mnt/flash/.extensions)");
  cmd_->add_option("--socket", socket_, "Unix socket clients connect to")
      ->capture_default_str();
  cmd_->add_option("--state-dir", stateDir_,
                   "Where Config, install records and the install "
                   "journal are kept")
      ->capture_default_str();
  cmd_->add_option("--install-root", root_,
                   "Directory packages are unpacked into (default: / "
                   "for root, else STATE_DIR/root)");
  cmd_->add_option("--installer", installer_,
                   "Executable run instead of the built-in installer, "
                   "as 'CMD install FILE ROOT' and 'CMD uninstall NAME "
                   "ROOT'; no shell is involved")
      ->check(CLI::ExistingFile);
  cmd_->add_option("--installer-timeout", installerTimeout_,
                   "Seconds an external installer may run")
      ->capture_default_str();
  // The names allowed here must all be known to logLevelNamed(), because run() dereferences its
  // result without testing it.
  cmd_->add_option("--log-level", logLevel_,
                   "Lowest level logged: error, warning, info (default) "
                   "or debug")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  addLimits();
}

void AgentCommand::addLimits() {
  ServeLimits const defaults;
  for (std::size_t i = 0; i < kLimits; ++i) {
    // Goes from milliseconds to seconds, so a default of 1500 ms would be shown as 1.5. It must
    // come before add_option(), whose capture_default_str() reads the value at once.
    seconds_[i] =
        std::chrono::duration<double>(defaults.*kLimitFlags[i].limit).count();
    cmd_->add_option(kLimitFlags[i].name, seconds_[i], kLimitFlags[i].help)
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
  }
  cmd_->add_option("--connections-per-user", perUser_,
                   "Connections one user may hold at once")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
}

AgentOptions AgentCommand::options() const {
  AgentOptions opts;
  opts.stateDir = stateDir_;
  // An explicit --install-root wins. Otherwise root unpacks into the real file system, and other
  // users into a directory beneath their state directory, following --state-dir when that is
  // given.
  opts.installRoot =
      !root_.empty() ? root_ : (::geteuid() == 0 ? "/" : stateDir_ + "/root");
  // Without --dir the field keeps its initial value, which leaves the choice to Config.
  if (!dir_.empty()) opts.extensionsDir = dir_;
  opts.installerCommand = installer_;
  opts.installerTimeout = std::chrono::seconds(installerTimeout_);
  return opts;
}

ServeLimits AgentCommand::limits() const {
  ServeLimits limits;
  // The cast drops any fraction of a millisecond, so 0.0004 s would become 0; the lower bound of 1
  // keeps a positive setting from turning into a zero limit.
  for (std::size_t i = 0; i < kLimits; ++i)
    limits.*kLimitFlags[i].limit = std::chrono::milliseconds(
        std::max(1LL, static_cast<long long>(seconds_[i] * 1000)));
  limits.perUser = perUser_;
  return limits;
}

int AgentCommand::run(Verbosity const& v) const {
  // An explicit --log-level beats -q and -v. With none of the three the level is left as it
  // stands.
  if (!logLevel_.empty())
    logLevelIs(*logLevelNamed(logLevel_));
  else if (v.quiet || v.verbose)
    logLevelIs(v.quiet ? LogLevel::warning : LogLevel::debug);
  return runAgent(options(), socket_, limits());
}

// `extmgr scan`: the scanner in this process, no agent.
class ScanCommand {
 public:
  explicit ScanCommand(CLI::App& app);
  std::optional<int> run() const;

 private:
  CLI::App* cmd_;
  std::string dir_;
  bool json_ = false;
  bool full_ = false;
};

ScanCommand::ScanCommand(CLI::App& app) {
  cmd_ = app.add_subcommand(
      "scan", "Scan a directory in this process and print the Status tree");
  cmd_->add_option("DIR", dir_, "Directory to scan")->required();
  cmd_->add_flag("--json", json_, "Print JSON instead of text");
  cmd_->add_flag("--full", full_, "Print long descriptions in full");
}

std::optional<int> ScanCommand::run() const {
  // A CLI::App converts to true once it was named on the command line. The nullopt tells main() to
  // try the next command set.
  if (!*cmd_) return std::nullopt;
  auto status = Extension::statusFactory("status");
  status->initializationStatusIs(Extension::Status::inProgress);
  Scanner scanner(status, nullptr);
  scanner.dirIs(dir_);
  // rfind() at position 0 is a prefix test. Only an error that begins with "cannot read" ends the
  // command; with another one the tree is still printed. The test depends on the scanner's
  // wording, so the two must change together.
  if (!scanner.dirError().empty() &&
      scanner.dirError().rfind("cannot read", 0) == 0)
    throw Error(scanner.dirError());
  // Set before printing, so the printed tree shows a finished scan and not one in progress.
  status->initializationStatusIs(Extension::Status::completed);
  if (json_)
    std::cout << toJson(*status).dump(2) << "\n";
  else
    printText(std::cout, *status, PrintOptions{full_});
  return 0;
}

// The commands that talk to the agent (and `log`, which reads what one
// of them recorded). Every client takes the socket, a recording and a
// bound.
class ClientCommands {
 public:
  explicit ClientCommands(CLI::App& app);
  std::optional<int> run(Verbosity const& v);

 private:
  // Adds what every client takes, after the command's own.
  CLI::App* clientOptions(CLI::App* c);
  void addShow(CLI::App& app);
  void addInfo(CLI::App& app);
  void addInstall(CLI::App& app);
  void addUninstall(CLI::App& app);
  void addDir(CLI::App& app);
  void addLog(CLI::App& app);
  std::optional<int> runChange();

  // Shared by the client commands: each binds its options to these same fields. That works because
  // require_subcommand(1) lets just one command through.
  ClientArgs client_;
  unsigned timeout_ = 60;
  CLI::App *show_, *list_, *info_, *watch_, *install_, *uninstall_, *dir_,
      *log_;
  std::string showWhat_ = "status";
  std::string file_;  // info, install, uninstall; log: the recording
  bool force_ = false;
  Kiv::U32 index_ = 0;
  // Kept to tell an absent --index from "--index 0", as index_ is 0 in both cases.
  CLI::Option* indexOpt_ = nullptr;
  std::string newDir_;
};

ClientCommands::ClientCommands(CLI::App& app) {
  // Must come before the add functions, since clientOptions() captures this value as the default
  // shown in the help.
  client_.socket = defaultSocket();
  addShow(app);
  list_ = clientOptions(app.add_subcommand(
      "list",
      "One line per extension file: name, generation, format, "
      "presence, status and packages"));
  addInfo(app);
  watch_ = clientOptions(app.add_subcommand(
      "watch",
      "Print every change of Status and Config as it happens, with its "
      "origin, until interrupted; when the agent goes, connect again (exit "
      "code 7 when none answers within --timeout)"));
  addInstall(app);
  addUninstall(app);
  addDir(app);
  addLog(app);
}

// Returns its argument so that a command without options of its own can be registered and stored
// in one expression.
CLI::App* ClientCommands::clientOptions(CLI::App* c) {
  c->add_option("--socket", client_.socket, "Unix socket the agent serves")
      ->capture_default_str();
  c->add_option("--record", client_.record,
                "Write the bytes this connection receives to FILE "
                "(read it with 'extmgr log FILE')");
  c->add_option("--timeout", timeout_,
                "Seconds to wait for the agent's state, and for the "
                "outcome of a change")
      ->capture_default_str();
  c->add_flag("--json", client_.json, "Print JSON instead of text");
  return c;
}

void ClientCommands::addShow(CLI::App& app) {
  show_ = app.add_subcommand(
      "show", "Print the agent's Status or Config, from a replicated copy");
  show_->add_option("TREE", showWhat_, "status or config")
      ->check(CLI::IsMember({"status", "config"}))
      ->capture_default_str();
  show_->add_flag("--full", client_.full, "Print long descriptions in full");
  clientOptions(show_);
}

void ClientCommands::addInfo(CLI::App& app) {
  info_ = app.add_subcommand(
      "info", "Every generation of one extension file, in full detail");
  info_->add_option("FILE", file_, "File name in the extensions directory")
      ->required();
  clientOptions(info_);
}

void ClientCommands::addInstall(CLI::App& app) {
  install_ = app.add_subcommand(
      "install",
      "Ask the agent to install an extension file of its directory, and "
      "wait for the outcome");
  install_->add_option("FILE", file_, "File name in the extensions directory")
      ->required();
  install_->add_flag("--force", force_,
                     "Install even when another extension installed one "
                     "of its packages");
  indexOpt_ = install_->add_option(
      "--index", index_,
      "Position among Config's installations (default: after the last; a "
      "file already named keeps its position)");
  clientOptions(install_);
}

void ClientCommands::addUninstall(CLI::App& app) {
  uninstall_ =
      app.add_subcommand("uninstall",
                         "Remove a file from Config's installations and wait "
                         "until the agent has uninstalled it");
  uninstall_->add_option("FILE", file_, "File name in the extensions directory")
      ->required();
  clientOptions(uninstall_);
}

void ClientCommands::addDir(CLI::App& app) {
  dir_ = app.add_subcommand(
      "dir",
      "Change Config's extensions directory and wait until the agent "
      "has scanned it");
  dir_->add_option("PATH", newDir_, "The new directory (relative: to here)")
      ->required();
  clientOptions(dir_);
}

void ClientCommands::addLog(CLI::App& app) {
  // Takes no client options, as it reads a file and contacts no agent.
  log_ = app.add_subcommand(
      "log", "Print a recorded attribute-log stream (--record) as messages");
  log_->add_option("FILE", file_, "The recording")->required();
}

std::optional<int> ClientCommands::run(Verbosity const& v) {
  // Copied here and not in the constructor, because timeout_ holds the user's value only after
  // parsing.
  client_.timeout = std::chrono::seconds(timeout_);
  client_.verbosity = v.quiet ? -1 : v.verbose ? 1 : 0;
  if (*show_) return runShow(client_, showWhat_);
  if (*list_) return runList(client_);
  if (*info_) return runInfo(client_, file_);
  if (*watch_) return runWatch(client_);
  if (*install_ || *uninstall_) return runChange();
  if (*dir_) return runDir(client_, newDir_);
  if (*log_) return runLog(file_);
  return std::nullopt;
}

std::optional<int> ClientCommands::runChange() {
  // Refused before anything is sent to the agent: "hello.rpm" passes, while "./hello.rpm" and an
  // empty name end with the usage code. The name is escaped because it may hold unprintable bytes.
  if (file_.empty() || file_.find('/') != std::string::npos) {
    std::fprintf(stderr,
                 "extmgr: FILE is a file name in the agent's extensions "
                 "directory, not a path: %s\n",
                 escapeBytes(file_).c_str());
    return kExitUsage;
  }
  if (*uninstall_) return runUninstall(client_, file_);
  return runInstall(
      client_, file_, force_,
      *indexOpt_ ? std::optional<Kiv::U32>(index_) : std::nullopt);
}

// CLI11 words a missing or unknown command as "A subcommand is required"
// or as an extra argument; say what is wrong instead.
std::optional<std::string> commandFault(CLI::App& app, int argc, char** argv) {
  std::string commands;
  // The empty filter asks CLI11 for all registered subcommands; without an argument it would list
  // only the parsed ones. So every command set must be registered before this runs.
  for (CLI::App* sub : app.get_subcommands({}))
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    // The first argument without a leading dash is taken for the command, so "-v shwo" reports
    // "shwo". This holds as long as options placed before the command take no value. An empty
    // argument is not skipped and is reported as unknown.
    if (!a.empty() && a[0] == '-') continue;
    for (CLI::App* sub : app.get_subcommands({}))
      if (sub->get_name() == a) return std::nullopt;
    return "unknown command " + quote(a) + " (commands: " + commands + ")";
  }
  // Reached only when there are no arguments or all begin with a dash. Help and version need no
  // command and go on to CLI11; "-v" alone does not.
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "-h" || a == "--help" || a == "--version") return std::nullopt;
  }
  return "a command is required (commands: " + commands + ")";
}

// Parses the command line: an exit code when there is nothing to run
// (help, the version, a usage fault).
std::optional<int> parse(CLI::App& app, Verbosity const& v, int argc,
                         char** argv) {
  if (auto fault = commandFault(app, argc, argv)) {
    std::fprintf(stderr, "extmgr: %s\n", fault->c_str());
    return kExitUsage;
  }
  // CLI11 reports help and version requests by throwing. Those types derive from ParseError, so
  // they are caught first; otherwise --help would end as a usage fault. app.exit() prints the text
  // and returns the code.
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
  // Has to follow app.parse(), which fills v through the references main() registered.
  if (v.quiet && v.verbose) {
    std::fprintf(stderr, "extmgr: -q and -v exclude each other (see --help)\n");
    return kExitUsage;
  }
  return std::nullopt;
}

// Every fault a command raises ends it with one line and its exit code.
template <class Run>
int reporting(Run const& run) {
  // Handlers run from specific to general: CommandError brings its own exit code, and
  // std::exception comes last to pick up what the standard library throws. A code that run()
  // returns passes through unchanged.
  try {
    return run();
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "extmgr: finds extension files, installs them and reports "
      "their status"};
  app.require_subcommand(1);
  app.set_version_flag("--version",
                       std::string("extmgr ") + EXTMGR_VERSION_STRING,
                       "Print the version and exit");
  Verbosity v;
  app.add_flag("-v,--verbose", v.verbose,
               "Say more: notes about the connection; for the agent, "
               "--log-level debug");
  app.add_flag("-q,--quiet", v.quiet,
               "Say less: a change command prints nothing but errors; for "
               "the agent, --log-level warning");
  // Lets a flag of the app stand after the command too, as in "extmgr show -v". Subcommands copy
  // this setting when they are created, so it must be set before the command objects below.
  app.fallthrough();

  AgentCommand agent(app);
  ScanCommand scan(app);
  ClientCommands clients(app);
  fleet::CommandSet fleetCommands(app, defaultSocket());

  if (auto code = parse(app, v, argc, argv)) return *code;
  // The first set that returns a code ends the search. The agent has to be last, because its run()
  // does not check whether its command was named.
  return reporting([&] {
    if (auto code = scan.run()) return *code;
    if (auto code = clients.run(v)) return *code;
    if (auto code = fleetCommands.run()) return *code;
    // What require_subcommand leaves.
    return agent.run(v);
  });
}
