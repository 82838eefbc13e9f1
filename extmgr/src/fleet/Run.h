// What the fleet commands run, with their arguments parsed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Store.h"

namespace extmgr::fleet {

struct BridgeArgs {
  std::string socket;
  StoreOptions store;
  std::string device;
  std::vector<std::string> groups;
  std::chrono::milliseconds heartbeat{10000};
};
int runBridge(BridgeArgs const& a);

struct FleetArgs {
  StoreOptions store;
  bool json = false;
  std::chrono::seconds timeout{300};
};
int runInit(FleetArgs const& a, int replicas);
int runStatus(FleetArgs const& a, std::string const& deviceGlob);
// `target` is a device name, or a group's with `group`.
struct Want {
  std::string target;
  bool group = false;
  bool install = true;  // else uninstall
  std::string file;
  bool force = false;
};
int runWant(FleetArgs const& a, Want const& w);
// The change itself; returns the revision written.
std::uint64_t want(Store& store, Want const& w);
int runWatch(FleetArgs const& a);
int runRollout(FleetArgs const& a, std::string const& file,
               std::string const& group, unsigned batch, bool force);

}  // namespace extmgr::fleet
