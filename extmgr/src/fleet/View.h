// The fleet as the status bucket shows it: one view per device, rebuilt
// from the keys' values. Values are read as untrusted: one that is not
// JSON is kept as a null and counted.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fleet/Store.h"

namespace extmgr::fleet {

struct DeviceView {
  nlohmann::json init, heartbeat, config, applied;
  std::int64_t heartbeatAt = 0;  // the store's time of the last heartbeat, ns
  std::map<std::pair<std::string, unsigned>, nlohmann::json> infos;
  unsigned malformed = 0;

  // The `extmgr show --json` form of the device's Status.
  nlohmann::json statusJson() const;
  // No heartbeat for three of its intervals (as of `nowNs`).
  bool stale(std::int64_t nowNs) const;
  // The latest generation's Info of `file`, or null.
  nlohmann::json const* latest(std::string const& file) const;
};

class FleetView {
 public:
  // Takes in one entry (a put or a deletion); false for a key that is
  // not a fleet key.
  bool take(Entry const& e);
  std::map<std::string, DeviceView> const& devices() const { return devices_; }
  // Devices whose heartbeat names `group`, by name.
  std::vector<std::string> group(std::string const& group) const;

 private:
  std::map<std::string, DeviceView> devices_;
};

std::int64_t nowNs();

}  // namespace extmgr::fleet
