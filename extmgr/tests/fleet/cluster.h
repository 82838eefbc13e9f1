// A NATS cluster with JetStream on free loopback ports, and devices (an
// agent and its bridge each) for the fleet tests. Everything runs as real
// processes; every wait is on an event (a log line, a store change) with a
// bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/Store.h"
#include "fleet/View.h"
#include "support.h"

namespace extmgr::test {

using namespace std::chrono_literals;

// Generous: the suite must pass on a loaded two-core machine.
inline constexpr std::chrono::milliseconds kBound = 90s;

std::string extmgrBin();

// Clients reach the nodes over TLS with this certificate and key, and
// trust the certificates in `ca`.
struct ClientTls {
  std::string cert, key, ca;
};

class Cluster {
 public:
  // `devices` get users that may write only their own status keys.
  Cluster(TempDir& dir, std::vector<std::string> devices, int nodes = 3,
          std::optional<ClientTls> tls = std::nullopt);
  ~Cluster();

  std::string const& urls() const { return urls_; }
  // --fleet, and --ca with TLS: what a client of this cluster is given.
  std::vector<std::string> clientArgs() const;
  std::string adminCredentials() const { return dir_ + "/admin.json"; }
  std::string credentialsOf(std::string const& device) const;

  void startNode(int i);
  // SIGKILL, or SIGTERM when `clean`; waits for the exit.
  void stopNode(int i, bool clean = false);
  // What the node logged so far, over all its runs.
  std::string nodeOutput(int i);
  // The last lines of every node's log.
  std::string logTails();
  int nodeCount() const { return static_cast<int>(nodes_.size()); }
  int nodeNamed(std::string const& name) const;  // "n2" -> 1
  // Waits until the buckets exist and answer (creates them once).
  void waitReady();

  // An admin connection, made on first use.
  fleet::Store& admin();
  // The status bucket as the admin sees it, kept current by a watcher.
  fleet::LiveView& view();
  // Waits for `pred` over the fleet's view; false when the bound passed.
  bool waitView(std::function<bool(fleet::FleetView const&)> pred,
                std::chrono::milliseconds bound = kBound);

 private:
  // Picks the ports and writes every node's configuration.
  void layOut(int nodes);
  std::string logOf(int i) const;
  std::size_t logSize(int i) const;
  // Waits until one of the nodes `which` logs `needle` after its offset
  // in `from`.
  bool waitLogs(std::vector<int> const& which,
                std::vector<std::size_t> const& from, std::string const& needle,
                std::chrono::milliseconds bound);

  std::string dir_;
  int logEvents_;  // inotify on dir_: a log grew
  std::vector<int> clientPorts_, routePorts_;
  std::string urls_;
  std::optional<ClientTls> tls_;
  std::vector<std::unique_ptr<Process>> nodes_;
  std::unique_ptr<fleet::Store> admin_;
  std::unique_ptr<fleet::LiveView> view_;
};

struct DeviceSpec {
  std::string name;
  std::vector<std::string> groups;
  std::vector<std::string> files{"tools.swix", "hello-1.0-1.noarch.rpm"};
  std::chrono::milliseconds heartbeat = 500ms;
};

class Device {
 public:
  Device(TempDir& dir, Cluster& cluster, DeviceSpec wanted);
  std::string const& name() const { return spec_.name; }
  std::string const& socket() const { return socket_; }
  std::string extDir() const { return root_ + "/ext"; }

  void startAgent();
  void stopAgent(bool kill = false);
  void startBridge();
  void killBridge();  // SIGKILL
  void stopBridge();  // SIGTERM
  Process* bridge() const { return bridge_.get(); }
  Process* agent() const { return agent_.get(); }

  // `extmgr show [status|config] --json`, without "verified".
  nlohmann::json show(char const* what = "status") const;

 private:
  Cluster& cluster_;
  DeviceSpec spec_;
  std::string root_, socket_;
  std::unique_ptr<Process> agent_, bridge_;
};

// Waits until the store's view of every device equals its own `show`.
bool storeMatches(Cluster& c, std::vector<Device*> const& devices,
                  std::chrono::milliseconds bound = kBound);
// The latest Info of `file` in the view is installed (or by force).
bool installedIn(fleet::FleetView const& v, std::string const& device,
                 std::string const& file);
RunResult fleetCmd(Cluster& c, std::vector<std::string> args);

}  // namespace extmgr::test
