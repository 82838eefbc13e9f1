/*
 * Runs a cluster of real nats-server processes on loopback, and simulated devices whose agent and
 * bridge processes report to it. Building a Cluster writes the login files, lays out ports and
 * configs, starts the nodes and returns once the buckets answer; a Device then needs its agent
 * serving before its bridge starts, as both use one socket. Progress is read from log files, woken
 * by inotify, rather than by sleeping. The free functions at the end compare what devices show
 * locally with what the live view holds, and run fleet commands as admin.
 */
#include "cluster.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "fleet/Keys.h"

namespace extmgr::test {

namespace {

int freePort() {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The address still has port 0 here, so the kernel picks an unused port and getsockname reads it
  // back. The socket is then closed to let a node bind the port, which leaves it unreserved until
  // that happens.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string password(std::string const& device) { return "pw-" + device; }

}  // namespace

std::string extmgrBin() { return EXTMGR_BIN; }

Cluster::Cluster(TempDir& dir, std::vector<std::string> devices, int nodes,
                 std::optional<ClientTls> tls)
    : dir_(dir.sub("cluster")),
      logEvents_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      tls_(std::move(tls)) {
  if (logEvents_ < 0 ||
      ::inotify_add_watch(logEvents_, dir_.c_str(), IN_MODIFY | IN_CREATE) < 0)
    throw std::runtime_error("inotify on " + dir_);
  // Logins do not depend on ports, so they are written once, before the retry loop, and each
  // node's config includes this file. The same password() feeds the server's list and the device's
  // own credentials file, which keeps the two in step.
  std::string users =
      "authorization {\n  users = [\n"
      "    {user: admin, password: admin-pw}\n";
  for (auto const& d : devices)
    users += "    {user: \"" + d + "\", password: \"" + password(d) +
             "\", permissions: " + fleet::devicePermissions(d) + "}\n";
  users += "  ]\n}\n";
  writeText(dir_ + "/auth.conf", users);
  writeText(adminCredentials(), R"({"user": "admin", "password": "admin-pw"})");
  for (auto const& d : devices)
    writeText(credentialsOf(d),
              nlohmann::json{{"user", d}, {"password", password(d)}}.dump());
  // Ports are picked free but bound only when a node starts, so another
  // process may take one meanwhile: the node then ends ("address already
  // in use"), and the cluster is laid out again on fresh ports.
  for (int attempt = 1;; ++attempt) {
    layOut(nodes);
    try {
      for (int i = 0; i < nodes; ++i) startNode(i);
      break;
    } catch (std::runtime_error const&) {
      // The logs have to be read here, because the next layOut deletes them. If n2 of three fails,
      // n3 was never started: its output reads as empty and stopNode skips its empty slot. A
      // failure with any other cause, or a third one in a row, goes to the caller.
      bool taken = false;
      for (int i = 0; i < nodes; ++i) {
        taken = taken || nodeOutput(i).find("address already in use") !=
                             std::string::npos;
        stopNode(i);
      }
      if (!taken || attempt == 3) throw;
    }
  }
  waitReady();
}

// Starts from nothing on each call, so a retry inherits no ports, stores or logs from the failed
// attempt. Old logs matter most: a leftover "address already in use" would make a later, unrelated
// failure look like a port clash.
void Cluster::layOut(int nodes) {
  clientPorts_.clear();
  routePorts_.clear();
  urls_.clear();
  for (int i = 0; i < nodes; ++i) {
    clientPorts_.push_back(freePort());
    routePorts_.push_back(freePort());
    std::filesystem::remove_all(dir_ + "/n" + std::to_string(i + 1));
    std::filesystem::remove(logOf(i));
  }
  // Each config lists the routes of the whole cluster, so all the ports must be chosen before the
  // first config is written.
  std::string routes;
  for (int p : routePorts_)
    routes += (routes.empty() ? "" : ", ") +
              std::string("nats-route://127.0.0.1:") + std::to_string(p);
  for (int i = 0; i < nodes; ++i) {
    std::string const n = "n" + std::to_string(i + 1);
    writeText(dir_ + "/" + n + ".conf",
              "server_name: " + n +
                  "\nlisten: 127.0.0.1:" + std::to_string(clientPorts_[i]) +
                  "\njetstream { store_dir: \"" + dir_ + "/" + n +
                  "\" }\ncluster { name: fleet, listen: 127.0.0.1:" +
                  std::to_string(routePorts_[i]) + ", routes: [" + routes +
                  "] }\ninclude auth.conf\n" +
                  (tls_ ? "tls { cert_file: \"" + tls_->cert +
                              "\", key_file: \"" + tls_->key + "\" }\n"
                        : std::string()));
    urls_ += (urls_.empty() ? "" : ",") + std::string(tls_ ? "tls" : "nats") +
             "://127.0.0.1:" + std::to_string(clientPorts_[i]);
  }
  nodes_.clear();
  nodes_.resize(nodes);
}

Cluster::~Cluster() {
  // The view is built on a bucket obtained from the admin store, so it goes first, then the store,
  // and the servers they talk to last.
  view_.reset();
  admin_.reset();
  for (int i = 0; i < nodeCount(); ++i) stopNode(i, true);
  ::close(logEvents_);
}

// Carries no credentials, since the callers differ there: a bridge adds its device's file,
// fleetCmd the admin's.
std::vector<std::string> Cluster::clientArgs() const {
  std::vector<std::string> a{"--fleet", urls_};
  if (tls_) a.insert(a.end(), {"--ca", tls_->ca});
  return a;
}

std::string Cluster::credentialsOf(std::string const& device) const {
  return dir_ + "/" + device + ".json";
}

// A node logs to a file: a pipe nobody reads between waits fills up, and
// a server blocked writing its log stops answering.
std::string Cluster::logOf(int i) const {
  return dir_ + "/n" + std::to_string(i + 1) + ".log";
}

// A log that does not exist yet counts as size 0, so an offset taken before a node's first start
// covers everything it will write.
std::size_t Cluster::logSize(int i) const {
  std::error_code ec;
  auto const n = std::filesystem::file_size(logOf(i), ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// True as soon as one of the listed nodes has the needle at or after its own offset; the others
// need not have it. from runs parallel to which and needs an entry for each node. The logs are
// searched before the time is checked, so even a bound of zero gets one look.
bool Cluster::waitLogs(std::vector<int> const& which,
                       std::vector<std::size_t> const& from,
                       std::string const& needle,
                       std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The inotify descriptor always takes slot 0 and node pipes follow, which is why the loop
    // below starts at 1 and a size of 2 means a single pipe is being watched.
    std::vector<pollfd> fds{{logEvents_, POLLIN, 0}};
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (nodeOutput(which[k]).find(needle, from[k]) != std::string::npos)
        return true;
      // A node that ends (its pipe closes) is seen at once.
      if (Process* p = nodes_[which[k]].get(); p && p->outFd() >= 0)
        fds.push_back({p->outFd(), POLLIN, 0});
    }
    // Recomputed on each pass, so frequent log writes cannot stretch the wait beyond the bound.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 &&
        errno != EINTR)
      return false;
    // What the events say does not matter, as the next pass searches the logs again. They must be
    // drained, though, or poll would return at once every time. The descriptor is non-blocking, so
    // the loop ends when the queue is empty.
    char events[4096];
    while (::read(logEvents_, events, sizeof events) > 0) {
    }
    for (std::size_t k = 1; k < fds.size(); ++k)
      if (fds[k].revents)
        for (auto& n : nodes_)
          if (n && n->outFd() == fds[k].fd && !n->readSome(0ms) &&
              fds.size() == 2)
            return false;  // the only node waited on has ended
  }
}

void Cluster::startNode(int i) {
  std::string const conf = dir_ + "/n" + std::to_string(i + 1) + ".conf";
  // Measured before the launch, so that on a restart the lines of an earlier run in the same log
  // cannot pass for this start.
  std::size_t const from = logSize(i);
  nodes_[i] = std::make_unique<Process>(
      std::vector<std::string>{NATS_SERVER, "-c", conf, "-l", logOf(i)});
  // The route listener comes up after "Server is ready"; a port taken by
  // then ends the node.
  if (!waitLogs({i}, {from}, "Listening for route connections", kBound))
    throw std::runtime_error("nats-server did not start:\n" +
                             nodes_[i]->output() + nodeOutput(i));
}

// Does nothing for a node that is not running. The slot is emptied but the log and store stay on
// disk, so startNode can bring the same node back.
void Cluster::stopNode(int i, bool clean) {
  if (!nodes_[i]) return;
  nodes_[i]->signal(clean ? SIGTERM : SIGKILL);
  nodes_[i]->wait(kBound);
  nodes_[i].reset();
}

// What each node said last, for a failure that only its logs explain.
std::string Cluster::logTails() {
  std::string out;
  for (int i = 0; i < nodeCount(); ++i) {
    std::string const log = nodeOutput(i);
    std::size_t at = log.size();
    for (int lines = 0; lines < 30 && at > 0; ++lines)
      at = log.rfind('\n', at - 1);
    out += "\n--- n" + std::to_string(i + 1) + " ---\n" +
           log.substr(at == std::string::npos ? 0 : at + 1);
  }
  return out;
}

std::string Cluster::nodeOutput(int i) {
  try {
    return readText(logOf(i));
  } catch (std::runtime_error const&) {
    return {};  // not started yet
  }
}

// Undoes the naming used in layOut: "n3" gives index 2. The name must be one letter followed by a
// number, otherwise stoi throws.
int Cluster::nodeNamed(std::string const& name) const {
  return std::stoi(name.substr(1)) - 1;
}

// Works in two stages: a log line shows that a metadata leader exists, then real requests show
// that the buckets can be used. Only running nodes are considered, and their logs are searched
// from the start, so a leader line written before the call counts too.
void Cluster::waitReady() {
  std::vector<int> which;
  for (int i = 0; i < nodeCount(); ++i)
    if (nodes_[i]) which.push_back(i);
  std::vector<std::size_t> from(which.size(), 0);
  if (!waitLogs(which, from, "metadata leader", kBound))
    throw std::runtime_error("no JetStream metadata leader");
  auto const deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    try {
      // The whole sequence is repeated after any StoreError, so createBuckets may run again when
      // only a later read failed. The values read are ignored; what counts is that the reads do
      // not throw.
      admin().createBuckets(3);
      admin().bucket(fleet::kStatusBucket).get("probe");
      admin().bucket(fleet::kDesiredBucket).get("probe");
      return;
    } catch (fleet::StoreError const& e) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error(std::string("the buckets do not answer: ") +
                                 e.what() + logTails());
      // Try again once the cluster has moved on (its next log line).
      for (std::size_t k = 0; k < which.size(); ++k)
        from[k] = logSize(which[k]);
      // The result is ignored: this is only a pause that ends at the next log line from any node,
      // or after five seconds.
      waitLogs(which, from, "\n", 5s);
    }
  }
}

// Connects on first use and keeps that store, with the URLs of that moment, so the first call has
// to come after layOut has settled the ports. If connecting throws, admin_ stays empty and the
// next call tries afresh.
fleet::Store& Cluster::admin() {
  if (!admin_) {
    fleet::StoreOptions o;
    o.urls = urls_;
    o.credentials = adminCredentials();
    if (tls_) o.ca = tls_->ca;
    admin_ = std::make_unique<fleet::Store>(o);
  }
  return *admin_;
}

fleet::LiveView& Cluster::view() {
  if (!view_)
    view_ =
        std::make_unique<fleet::LiveView>(admin().bucket(fleet::kStatusBucket));
  return *view_;
}

bool Cluster::waitView(std::function<bool(fleet::FleetView const&)> pred,
                       std::chrono::milliseconds bound) {
  return view().waitFor(pred, std::chrono::steady_clock::now() + bound);
}

// Each device gets its own directory, with the fixtures copied in under their own names. Its name
// should be among those given to the Cluster, which writes the credentials file the bridge needs.
Device::Device(TempDir& dir, Cluster& cluster, DeviceSpec wanted)
    : cluster_(cluster), spec_(std::move(wanted)) {
  root_ = dir.sub(spec_.name);
  socket_ = root_ + "/sock";
  dir.sub(spec_.name + "/ext");
  for (auto const& f : spec_.files) copyFile(fixture(f), extDir() + "/" + f);
}

// Returns only once the agent reports that it is serving. The paths are the same on every call, so
// a restarted agent works on the same extensions and state as before.
void Device::startAgent() {
  agent_ = std::make_unique<Process>(std::vector<std::string>{
      extmgrBin(), "agent", "--dir", extDir(), "--socket", socket_,
      "--state-dir", root_ + "/state", "--install-root", root_ + "/root"});
  if (!agent_->waitFor("serving", kBound))
    throw std::runtime_error(spec_.name + ": the agent did not start:\n" +
                             agent_->output());
}

void Device::stopAgent(bool kill) {
  agent_->signal(kill ? SIGKILL : SIGTERM);
  agent_->wait(kBound);
}

void Device::startBridge() {
  std::vector<std::string> argv{
      extmgrBin(),      "bridge",
      "--socket",       socket_,
      "--credentials",  cluster_.credentialsOf(spec_.name),
      "--device",       spec_.name,
      "--heartbeat-ms", std::to_string(spec_.heartbeat.count())};
  for (auto const& a : cluster_.clientArgs()) argv.push_back(a);
  // The flag is repeated for each group: groups a and b become --group a --group b.
  for (auto const& g : spec_.groups) {
    argv.push_back("--group");
    argv.push_back(g);
  }
  bridge_ = std::make_unique<Process>(argv);
  if (!bridge_->waitFor("synced with the agent", kBound))
    throw std::runtime_error(spec_.name + ": the bridge did not sync:\n" +
                             bridge_->output());
}

// SIGKILL gives the bridge no chance to say goodbye to the cluster, unlike the SIGTERM in
// stopBridge.
void Device::killBridge() {
  bridge_->signal(SIGKILL);
  bridge_->wait(kBound);
}

void Device::stopBridge() {
  bridge_->signal(SIGTERM);
  bridge_->wait(kBound);
}

nlohmann::json Device::show(char const* what) const {
  RunResult r = run({extmgrBin(), "show", what, "--json", "--socket", socket_});
  if (r.exitCode != 0)
    throw std::runtime_error(spec_.name + ": show: " + r.output);
  nlohmann::json j = nlohmann::json::parse(r.output);
  // Dropped so that it takes no part in storeMatches, which compares the whole object with the
  // view's statusJson().
  j.erase("verified");
  return j;
}

// Each round asks the devices afresh, then gives the view up to 10 seconds to agree with all of
// them. The bound is checked only between rounds, so the call can overrun it: with 15 seconds, a
// second round still starts after the first fails at about 10. Devices in the view that are not
// listed are ignored.
bool storeMatches(Cluster& c, std::vector<Device*> const& devices,
                  std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  do {
    std::map<std::string, nlohmann::json> shown;
    for (Device* d : devices) shown[d->name()] = d->show();
    // A device still busy changes under the first look: look again.
    bool const same = c.waitView(
        [&](fleet::FleetView const& v) {
          for (auto const& [name, s] : shown) {
            auto it = v.devices().find(name);
            if (it == v.devices().end() || it->second.statusJson() != s)
              return false;
          }
          return true;
        },
        10s);
    if (same) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// An unknown device, a file with no latest entry, an entry that is not an object and a missing
// status all give false.
bool installedIn(fleet::FleetView const& v, std::string const& device,
                 std::string const& file) {
  auto it = v.devices().find(device);
  if (it == v.devices().end()) return false;
  nlohmann::json const* i = it->second.latest(file);
  if (!i || !i->is_object()) return false;
  std::string const s = i->value("status", std::string());
  return s == "installed" || s == "forceInstalled";
}

// The caller's arguments come right after "fleet", followed by the connection options and the
// admin login. The exit code is not checked here, so tests can also examine commands that fail.
RunResult fleetCmd(Cluster& c, std::vector<std::string> args) {
  std::vector<std::string> argv{extmgrBin(), "fleet"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto const& a : c.clientArgs()) argv.push_back(a);
  argv.insert(argv.end(), {"--credentials", c.adminCredentials()});
  return run(argv);
}

}  // namespace extmgr::test
