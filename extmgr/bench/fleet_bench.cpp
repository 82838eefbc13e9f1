// The fleet at scale: 1,000 simulated devices (bridges in this process,
// each on a generated Status tree, with a stand-in agent that installs
// what Config names) against a three-node cluster on loopback.
//
//   build/dev/extmgr/bench/fleet_bench
//
// BM_FleetRollout: one file into every device's desired state, until the
// store reports it installed (or uninstalled) on all of them; counters:
// store writes per device change. BM_BridgeChange beside BM_PlainPut: one
// Info change through a bridge (observer, JSON, write) against a plain
// kvStore_Put of the same bytes to the same key.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../../bench/Ratio.h"
#include "client/Client.h"
#include "common/Print.h"
#include "fleet/Bridge.h"
#include "fleet/Keys.h"
#include "fleet/Run.h"
#include "fleet/cluster.h"

namespace {

using namespace extmgr;
using namespace std::chrono_literals;

// EXTMGR_FLEET_DEVICES overrides, for a quick look.
int const kDevices = [] {
  char const* n = std::getenv("EXTMGR_FLEET_DEVICES");
  return n ? std::atoi(n) : 1000;
}();
constexpr int kFiles = 5;

std::string fileName(int i) { return "ext-" + std::to_string(i) + ".swix"; }

Kiv::Ptr<Extension::Status> makeStatus(int device) {
  auto s = Kiv::make<Extension::Status>("status");
  for (int f = 0; f < kFiles; ++f) {
    auto info = s->infoIs(Extension::InfoKey(Kiv::String8(fileName(f)), 1));
    info->filepathIs(Kiv::String8("/mnt/flash/.extensions/" + fileName(f)));
    info->formatIs(Extension::Info::formatSwix);
    info->presenceIs(Extension::Info::present);
    info->primaryRpmIs(Kiv::String8("pkg-1.0-1.noarch.rpm"));
    auto r = info->rpmIs(Kiv::Name("pkg-1.0-1.noarch.rpm"));
    r->packageNameIs(Kiv::String8("pkg" + std::to_string(f)));
    r->versionIs("1.0");
    r->summaryIs(Kiv::String8("package of device " + std::to_string(device)));
  }
  s->initializationStatusIs(Extension::Status::completed);
  return s;
}

// The stand-in agent: installs exactly what Config names, at once.
void actLikeAgent(Extension::Config const& c, Extension::Status& s) {
  for (auto it = s.infoIter(); it; ++it) {
    bool wanted = false;
    for (auto i = c.installationIter(); i; ++i)
      wanted = wanted || i->filename() == it->filename();
    auto const want =
        wanted ? Extension::Info::installed : Extension::Info::notInstalled;
    if (it->status() != want) it->statusIs(want);
  }
}

struct Device {
  Kiv::Ptr<Extension::Status> status;
  Kiv::Ptr<Extension::Config> config;
  std::unique_ptr<fleet::Bridge> bridge;
};

// The cluster and the devices, made once for every benchmark of the run.
struct World {
  test::TempDir dir;
  test::Cluster cluster{dir, {}};
  Kiv::EventLoop loop;
  // A connection per 50 devices, as many bridges' would be spread over
  // the servers.
  std::vector<std::unique_ptr<fleet::Store>> stores;
  std::vector<Device> devices;
  std::thread thread;
  std::atomic<bool> stop{false};

  World() {
    fleet::StoreOptions o;
    o.urls = cluster.urls();
    o.credentials = cluster.adminCredentials();
    for (int i = 0; i < (kDevices + 49) / 50; ++i)
      stores.push_back(std::make_unique<fleet::Store>(o));
    devices.resize(kDevices);
    for (int d = 0; d < kDevices; ++d) {
      Device& dev = devices[d];
      dev.status = makeStatus(d);
      dev.config = Extension::configFactory(Kiv::Name("config"));
      fleet::BridgeOptions bo{name(d), {"all"}, 60s};
      dev.bridge = std::make_unique<fleet::Bridge>(loop, *stores[d / 50], bo,
                                                   [](std::string const&) {});
      dev.bridge->start();
      Device* p = &dev;
      dev.bridge->attach(dev.status, dev.config, [this, p] {
        loop.post([p] { actLikeAgent(*p->config, *p->status); });
      });
    }
    thread = std::thread([this] {
      while (!stop) loop.runOnce(100ms);
    });
    // Every device is in once each has written its applied record, the
    // last of its first resync: those writes are not a rollout's.
    fleet::LiveView synced(cluster.admin().bucket(fleet::kStatusBucket),
                           "*.applied");
    synced.waitFor(
        [](fleet::FleetView const& v) {
          return v.devices().size() >= static_cast<std::size_t>(kDevices);
        },
        std::chrono::steady_clock::now() + 300s);
  }
  ~World() {
    stop = true;
    thread.join();
    devices.clear();
  }
  static std::string name(int d) { return "sim" + std::to_string(d); }
  std::uint64_t writes() {
    // Read between rollouts only, while the bridges are idle.
    std::uint64_t n = 0;
    for (auto& d : devices)
      n += d.bridge->stats().puts + d.bridge->stats().deletes;
    return n;
  }
};

// The device's applied record shows revision `rev` or later in force and
// `file` installed.
bool installedPerApplied(fleet::FleetView const& v, std::string const& dev,
                         std::string const& file, std::uint64_t rev) {
  auto it = v.devices().find(dev);
  if (it == v.devices().end() || !it->second.applied.is_object()) return false;
  nlohmann::json const& a = it->second.applied;
  if (a.value("revision", std::uint64_t(0)) < rev || !a.contains("outcome"))
    return false;
  for (auto const& o : a["outcome"])
    if (o.value("filename", "") == file)
      return o.value("status", "") == "installed";
  return false;
}

// Each iteration rolls out another of the devices' files (four of five).
// Each benchmark below runs once (fixed iterations) and stops its
// cluster before it returns.
void BM_FleetRollout(benchmark::State& state) {
  World w;
  // Only the bridges' applied records: what says a rollout is complete.
  fleet::LiveView applied(w.cluster.admin().bucket(fleet::kStatusBucket),
                          "*.applied");
  int file = 0;
  std::uint64_t changes = 0, writes = 0;
  for (auto _ : state) {
    std::string const f = fileName(file++);
    std::uint64_t const before = w.writes();
    std::map<std::string, std::uint64_t> revs;
    for (int d = 0; d < kDevices; ++d)
      revs[World::name(d)] =
          fleet::want(w.cluster.admin(),
                      fleet::Want{World::name(d), false, true, f, false});
    bool const done = applied.waitFor(
        [&](fleet::FleetView const& v) {
          for (auto const& [dev, rev] : revs)
            if (!installedPerApplied(v, dev, f, rev)) return false;
          return true;
        },
        std::chrono::steady_clock::now() + 300s);
    if (!done) {
      state.SkipWithError("the rollout did not complete");
      break;
    }
    state.PauseTiming();
    // The bridges are quiet once the store shows every outcome.
    writes += w.writes() - before;
    changes += kDevices;
    state.ResumeTiming();
  }
  state.counters["writes_per_device_change"] =
      changes ? static_cast<double>(writes) / static_cast<double>(changes) : 0;
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_FleetRollout)
    ->Iterations(kFiles - 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A device of its own, on this thread's loop.
struct Solo {
  Kiv::EventLoop loop;
  std::unique_ptr<fleet::Store> store;
  Kiv::Ptr<Extension::Status> status = makeStatus(-1);
  Kiv::Ptr<Extension::Config> config =
      Extension::configFactory(Kiv::Name("config"));
  std::unique_ptr<fleet::Bridge> bridge;
  test::TempDir dir;
  test::Cluster cluster{dir, {}};
  Solo() {
    fleet::StoreOptions o;
    o.urls = cluster.urls();
    o.credentials = cluster.adminCredentials();
    store = std::make_unique<fleet::Store>(o);
    bridge = std::make_unique<fleet::Bridge>(
        loop, *store, fleet::BridgeOptions{"solo", {}, 60s},
        [](std::string const&) {});
    bridge->start();
    bridge->attach(status, config, [] {});
    bridge->flush();
  }
  Kiv::Ptr<Extension::Info> info() {
    return status->info(Extension::InfoKey(Kiv::String8(fileName(0)), 1));
  }
};

// Made by the first of the pair, ended by the second.
std::unique_ptr<Solo> gSolo;
Solo& solo() {
  if (!gSolo) gSolo = std::make_unique<Solo>();
  return *gSolo;
}

void BM_BridgeChange(benchmark::State& state) {
  Solo& s = solo();
  auto info = s.info();
  std::uint64_t const before =
      s.bridge->stats().puts + s.bridge->stats().deletes;
  std::uint64_t n = 0;
  for (auto _ : state) {
    info->presenceDetailIs(Kiv::String8("change " + std::to_string(n++)));
    s.bridge->flush();
  }
  s.loop.runOnce(0ms);  // the flushes the observers posted: nothing left
  state.counters["writes_per_change"] =
      static_cast<double>(s.bridge->stats().puts + s.bridge->stats().deletes -
                          before) /
      static_cast<double>(n ? n : 1);
}
BENCHMARK(BM_BridgeChange)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PlainPut(benchmark::State& state) {
  Solo& s = solo();
  auto info = s.info();
  std::string const key = fleet::infoKey("solo", fileName(0), 1);
  std::string const bytes = toJson(*info).dump();
  fleet::Bucket& b = s.store->bucket(fleet::kStatusBucket);
  for (auto _ : state) b.put(key, bytes);
  gSolo.reset();
}
BENCHMARK(BM_PlainPut)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCH_PAIR(
    "one Info change written by the bridge / kvStore_Put of its bytes (time)",
    "BM_BridgeChange", "BM_PlainPut", benchpair::Metric::time, 1.5);

}  // namespace
