/*
 * Declares the command line of the bridge and fleet commands and starts the one the user chose.
 * The constructor registers subcommands and binds each option to a field of a heap-allocated Impl,
 * so parsing the App fills those fields directly. run() must therefore come after the parse: it
 * converts the raw numbers to durations, then dispatch() looks for the subcommand that was parsed
 * and hands its arguments to the matching run function. An empty result tells the caller that none
 * of these commands was chosen.
 */
#include "fleet/Commands.h"

#include <Kiv/ScopeExit.h>
#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "common/Exit.h"
#include "fleet/Keys.h"
#include "fleet/Run.h"

namespace extmgr::fleet {

// The App keeps references to these fields from registration until parsing is over, so Impl must
// stay at one address and outlive the parse. The initial values double as the option defaults.
struct CommandSet::Impl {
  BridgeArgs bridge;
  FleetArgs fleet;
  Want want;
  std::string glob, rolloutFile, rolloutGroup, groupName;
  unsigned batch = 1, heartbeatMs = 10000, timeout = 300;
  int replicas = 3;
  bool rolloutForce = false;
  // The App owns the subcommands behind these pointers. They are set in the constructor and read
  // again in run(), so the App has to be alive then too.
  CLI::App *bridgeCmd, *initCmd, *statusCmd, *installCmd, *uninstallCmd,
      *watchCmd, *rolloutCmd, *permissionsCmd;
};

namespace {

// The bridge and the fleet commands that reach the store share these options. ExistingFile makes a
// wrong path fail while parsing, before a command starts.
void storeOptions(CLI::App* c, StoreOptions& s) {
  c->add_option("--fleet", s.urls,
                "The cluster's servers, comma-separated (nats://h1:4222,...; "
                "tls://... for TLS)")
      ->required();
  c->add_option(
       "--credentials", s.credentials,
       "File holding the credentials: {\"user\": .., \"password\": ..}, "
       "{\"token\": ..} or a user JWT credentials file")
      ->check(CLI::ExistingFile);
  c->add_option("--ca", s.ca, "PEM file of certificates to trust for TLS")
      ->check(CLI::ExistingFile);
}

}  // namespace

CommandSet::CommandSet(CLI::App& app, std::string const& socket)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // Has to precede the --socket option below: capture_default_str() copies the field's value at
  // registration for the help text.
  m.bridge.socket = socket;
  m.bridgeCmd = app.add_subcommand(
      "bridge",
      "Report this device's Status to the fleet's store, and apply "
      "the desired state the store holds for it");
  m.bridgeCmd
      ->add_option("--socket", m.bridge.socket, "Unix socket the agent serves")
      ->capture_default_str();
  storeOptions(m.bridgeCmd, m.bridge.store);
  m.bridgeCmd->add_option("--device", m.bridge.device, "This device's name")
      ->required();
  m.bridgeCmd->add_option(
      "--group", m.bridge.groups,
      "A group the device belongs to (repeatable; an earlier "
      "group's desired state takes precedence)");
  m.bridgeCmd->add_option("--heartbeat-ms", m.heartbeatMs, "Heartbeat interval")
      ->capture_default_str();

  CLI::App* fleet =
      app.add_subcommand("fleet", "The operator's view of the fleet");
  // Exactly one subcommand must follow, which is why the fleet subcommands can write into the same
  // FleetArgs and Want.
  fleet->require_subcommand(1);
  auto common = [&](CLI::App* c, bool withJson) {
    storeOptions(c, m.fleet.store);
    if (withJson)
      c->add_flag("--json", m.fleet.json, "Print JSON instead of text");
  };
  m.initCmd = fleet->add_subcommand("init", "Create the fleet's buckets");
  m.initCmd->add_option("--replicas", m.replicas, "Copies of each bucket")
      ->capture_default_str();
  common(m.initCmd, false);
  m.statusCmd = fleet->add_subcommand(
      "status",
      "Devices by extension file with their state; devices whose "
      "heartbeat stopped are marked stale");
  m.statusCmd->add_option("--device", m.glob,
                          "Only devices matching this pattern");
  common(m.statusCmd, true);
  CLI::App* want = fleet->add_subcommand(
      "want",
      "Change the desired state of a device or a group, by "
      "compare-and-set (retried on the new value when another change "
      "came first)");
  // Not marked required, because --group may take its place; dispatch() checks that exactly one of
  // the two was given.
  want->add_option("DEVICE", m.want.target, "The device");
  want->add_option("--group", m.groupName, "A group instead of a device");
  want->require_subcommand(1);
  // Lets options of `want` be written after `install FILE` as well, such as `want install FILE
  // --group G`. Subcommands inherit this setting when they are created, so it must come before
  // install and uninstall are added.
  want->fallthrough();
  common(want, false);
  m.installCmd = want->add_subcommand("install", "Install FILE");
  m.installCmd->add_option("FILE", m.want.file, "Extension file name")
      ->required();
  m.installCmd->add_flag("--force", m.want.force, "Install by force");
  m.uninstallCmd = want->add_subcommand("uninstall", "Uninstall FILE");
  m.uninstallCmd->add_option("FILE", m.want.file, "Extension file name")
      ->required();
  m.permissionsCmd = fleet->add_subcommand(
      "permissions",
      "Print the server-configuration permissions of a device's "
      "user: it may write its own status keys only");
  // Reuses the target field of `want`. This command gets no store options, since it only prints
  // text computed from the name.
  m.permissionsCmd->add_option("DEVICE", m.want.target, "The device")
      ->required();
  m.watchCmd = fleet->add_subcommand("watch",
                                     "Print every change of the store's "
                                     "keys until interrupted");
  common(m.watchCmd, false);
  m.rolloutCmd = fleet->add_subcommand(
      "rollout",
      "Install FILE on a group's devices, N at a time; stops at the "
      "first failure");
  m.rolloutCmd->add_option("FILE", m.rolloutFile, "Extension file name")
      ->required();
  m.rolloutCmd->add_option("--group", m.rolloutGroup, "The group")->required();
  m.rolloutCmd->add_option("--batch", m.batch, "Devices per batch")
      ->capture_default_str();
  m.rolloutCmd->add_option("--timeout", m.timeout, "Seconds a batch may take")
      ->capture_default_str();
  m.rolloutCmd->add_flag("--force", m.rolloutForce, "Install by force");
  common(m.rolloutCmd, false);
}

// Defined here, where Impl is complete; unique_ptr cannot delete the type the header merely
// declares.
CommandSet::~CommandSet() = default;

// A subcommand converts to true once it has been parsed.
std::optional<int> CommandSet::dispatch(Impl& m) {
  if (*m.bridgeCmd) return runBridge(m.bridge);
  if (*m.initCmd) return runInit(m.fleet, m.replicas);
  if (*m.statusCmd) return runStatus(m.fleet, m.glob);
  if (*m.installCmd || *m.uninstallCmd) {
    m.want.install = bool(*m.installCmd);
    // Equal means both are missing or both are given, and either is a usage error. With DEVICE
    // alone the comparison is false == true, so the command goes on.
    if (m.want.target.empty() == m.groupName.empty())
      throw CommandError(exitcode::usage,
                         "give a DEVICE or --group G, not both");
    if (!m.groupName.empty()) {
      m.want.target = m.groupName;
      m.want.group = true;
    }
    return runWant(m.fleet, m.want);
  }
  if (*m.watchCmd) return runWatch(m.fleet);
  if (*m.rolloutCmd)
    return runRollout(m.fleet, m.rolloutFile, m.rolloutGroup, m.batch,
                      m.rolloutForce);
  return std::nullopt;
}

std::optional<int> CommandSet::run() {
  Impl& m = *impl_;
  // The options hold plain numbers; the default 10000 becomes 10 s here. The conversion has to
  // wait until parsing has set the fields.
  m.bridge.heartbeat = std::chrono::milliseconds(m.heartbeatMs);
  m.fleet.timeout = std::chrono::seconds(m.timeout);
  // Answered before the clean-up guard is set up, as nothing here opens a store.
  if (*m.permissionsCmd) {
    std::printf("%s\n", devicePermissions(m.want.target).c_str());
    return 0;
  }
  // The client library frees a destroyed connection later, on threads of
  // its own; with TLS that free races OpenSSL's own clean-up at exit and
  // can crash the process after its work is done. Tear the library down,
  // and wait for those threads, before the process ends.
  Kiv::ScopeExit closeStoreLibrary([] { nats_CloseAndWait(5000); });
  // The Store objects are locals of the run functions, so they are gone by the time this call
  // returns, and the guard closes the library after them. It also does so when a command throws.
  return dispatch(m);
}

}  // namespace extmgr::fleet
