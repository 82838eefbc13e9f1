// Devices (agent and bridge each) against a three-node cluster, all real
// processes on loopback: rollouts, the store equal to every device, and
// faults of every part.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cluster.h"
#include "fleet/Desired.h"
#include "fleet/Keys.h"

namespace extmgr::test {
namespace {

using fleet::FleetView;
using nlohmann::json;

class Fleet : public ::testing::Test {
 protected:
  // Devices dev00.. with the groups `groupOf` gives, agents and bridges
  // running.
  void start(int n, std::function<std::vector<std::string>(int)> groupOf = {}) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name(i));
    cluster_ = std::make_unique<Cluster>(dir_, names);
    for (int i = 0; i < n; ++i) {
      DeviceSpec s{names[i], groupOf ? groupOf(i) : std::vector<std::string>{}};
      devices_.push_back(std::make_unique<Device>(dir_, *cluster_, s));
      devices_.back()->startAgent();
    }
    for (auto& d : devices_) d->startBridge();
    // Every device has told the store who it is before a test begins.
    ASSERT_TRUE(cluster_->waitView([&](FleetView const& v) {
      for (auto const& d : names) {
        auto it = v.devices().find(d);
        if (it == v.devices().end() || !it->second.heartbeat.is_object() ||
            !it->second.init.is_object())
          return false;
      }
      return true;
    }));
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto const& d : devices_)
      if (Process* b = d->bridge()) {
        b->readSome(0ms);
        std::fprintf(stderr, "--- bridge %s:\n%s", d->name().c_str(),
                     b->output().c_str());
      }
    for (int n = 0; n < cluster_->nodeCount(); ++n) {
      std::string const out = cluster_->nodeOutput(n);
      std::fprintf(
          stderr, "--- node %d:\n%s", n + 1,
          out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    }
    try {
      for (auto const& e :
           cluster_->admin().bucket(fleet::kDesiredBucket).values(">"))
        std::fprintf(stderr, "--- desired %s r%llu: %s\n", e.key.c_str(),
                     static_cast<unsigned long long>(e.revision),
                     e.value.c_str());
    } catch (fleet::StoreError const& e) {
      std::fprintf(stderr, "--- desired: %s\n", e.what());
    }
  }
  static std::string name(int i) {
    return (i < 10 ? "dev0" : "dev") + std::to_string(i);
  }
  std::vector<Device*> all() const {
    std::vector<Device*> v;
    for (auto const& d : devices_) v.push_back(d.get());
    return v;
  }
  Device& dev(int i) { return *devices_[i]; }
  Cluster& cluster() { return *cluster_; }
  // `fleet rollout` as a process the test can watch while it runs.
  std::unique_ptr<Process> rollout(std::string const& file,
                                   std::string const& group, int batch) {
    return std::make_unique<Process>(std::vector<std::string>{
        extmgrBin(), "fleet", "rollout", file, "--group", group, "--batch",
        std::to_string(batch), "--timeout", "120", "--fleet", cluster_->urls(),
        "--credentials", cluster_->adminCredentials()});
  }
  bool installedOn(std::vector<int> const& which, std::string const& file) {
    return cluster_->waitView([&](FleetView const& v) {
      for (int i : which)
        if (!installedIn(v, name(i), file)) return false;
      return true;
    });
  }
  // Waits for a store-side fact about one device's applied record.
  bool appliedSays(int i, std::function<bool(json const&)> pred) {
    return cluster_->waitView([&](FleetView const& v) {
      auto it = v.devices().find(name(i));
      return it != v.devices().end() && it->second.applied.is_object() &&
             pred(it->second.applied);
    });
  }

  TempDir dir_;
  std::unique_ptr<Cluster> cluster_;
  std::vector<std::unique_ptr<Device>> devices_;
};

int exitCode(int status) {
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Fleet, RolloutReachesExactlyTheGroupAndStatusEqualsEachDevice) {
  start(20, [](int i) {
    return std::vector<std::string>{i % 2 ? "canary" : "rest", "all"};
  });
  auto r = rollout("tools.swix", "canary", 4);
  int const st = r->wait(kBound);
  ASSERT_EQ(exitCode(st), 0) << r->output();
  EXPECT_NE(r->output().find("batch 3/3"), std::string::npos) << r->output();
  EXPECT_NE(r->output().find("installed on 10 devices"), std::string::npos)
      << r->output();

  ASSERT_TRUE(storeMatches(cluster(), all()));
  RunResult const s = fleetCmd(cluster(), {"status", "--json"});
  ASSERT_EQ(s.exitCode, 0) << s.output;
  json const fleetJson = json::parse(s.output)["devices"];
  ASSERT_EQ(fleetJson.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    json const shown = dev(i).show();
    EXPECT_EQ(fleetJson[name(i)]["status"], shown) << name(i);
    EXPECT_FALSE(fleetJson[name(i)]["stale"].get<bool>()) << name(i);
    bool installed = false;
    for (auto const& info : shown["info"])
      if (info["filename"] == "tools.swix")
        installed =
            info["status"] == "installed" || info["status"] == "forceInstalled";
    EXPECT_EQ(installed, i % 2 == 1) << name(i);
  }
  // The table marks a device whose heartbeat stopped.
  dev(3).stopBridge();
  ASSERT_TRUE(cluster().waitView([](FleetView const& v) {
    return v.devices().at("dev03").stale(fleet::nowNs());
  }));
  RunResult const t = fleetCmd(cluster(), {"status", "--device", "dev0[0-3]"});
  auto row = [&](std::string const& d) {
    auto const at = t.output.find(d + " ");
    return at == std::string::npos
               ? std::string()
               : t.output.substr(at, t.output.find('\n', at) - at);
  };
  EXPECT_NE(row("dev03").find(" stale "), std::string::npos) << t.output;
  EXPECT_EQ(row("dev02").find("stale"), std::string::npos) << t.output;
  EXPECT_EQ(t.output.find("dev04"), std::string::npos) << t.output;
}

TEST_F(Fleet, StoreLeaderKilledMidRollout) {
  start(6, [](int) { return std::vector<std::string>{"g"}; });
  auto r = rollout("tools.swix", "g", 2);
  ASSERT_TRUE(r->waitFor("batch 1/3", kBound)) << r->output();
  std::string const leader = cluster().admin().leaderOf(fleet::kStatusBucket);
  ASSERT_FALSE(leader.empty());
  cluster().stopNode(cluster().nodeNamed(leader));
  ASSERT_EQ(exitCode(r->wait(kBound)), 0) << r->output();
  EXPECT_TRUE(installedOn({0, 1, 2, 3, 4, 5}, "tools.swix"));
  cluster().startNode(cluster().nodeNamed(leader));
  EXPECT_TRUE(storeMatches(cluster(), all()));
  // The bridges watched again without leaving watches behind: one per
  // desired key each (the device's and the group's), and at most one
  // more, which a loaded run once kept subscribed past the bound. A watch
  // made again and not ended adds one per key each time, so even two
  // bridges watching again would exceed it. Looked at as heartbeats come
  // in, so one still ending may pass.
  std::uint64_t watches = 0;
  EXPECT_TRUE(cluster().waitView([&](FleetView const&) {
    try {
      watches = cluster().admin().watchesOf(fleet::kDesiredBucket);
    } catch (fleet::StoreError const&) {
      return false;  // the cluster is busy: the next heartbeat
    }
    return watches <= 6 * 2 + 1;
  })) << watches
      << " watches";
}

// The store is down for 30 s: long past the client's connect timeout, its
// first reconnect attempts and the bridges' longest back-off (5 s), so a
// bridge that gave up, or counted its attempts out, would show it here.
TEST_F(Fleet, WholeClusterStoppedThenRestarted) {
  start(4);
  std::vector<std::unique_ptr<Process>> watches;
  for (int i = 0; i < 2; ++i) {
    watches.push_back(std::make_unique<Process>(std::vector<std::string>{
        extmgrBin(), "watch", "--socket", dev(i).socket()}));
    ASSERT_TRUE(watches.back()->waitFor("# synced", kBound));
  }
  std::vector<std::size_t> from;
  for (auto* d : all()) from.push_back(d->bridge()->output().size());
  for (int n = 0; n < 3; ++n) cluster().stopNode(n, true);
  auto const backAt = std::chrono::steady_clock::now() + 30s;
  // A bridge may move to a node that is still up before that one stops
  // too: what counts is its last word on the store.
  std::vector<std::size_t> down;
  for (std::size_t i = 0; i < 4; ++i) {
    Process* b = dev(int(i)).bridge();
    std::size_t at = from[i];
    for (;;) {
      ASSERT_TRUE(b->waitFor("lost the store", kBound, at))
          << b->output().substr(from[i]);
      std::size_t const back = b->output().rfind("the store is back");
      if (back == std::string::npos || back < at ||
          back < b->output().rfind("lost the store"))
        break;
      at = back;
    }
    down.push_back(b->output().size());
  }
  // Meanwhile one device loses a file and another gains one.
  ::unlink((dev(0).extDir() + "/hello-1.0-1.noarch.rpm").c_str());
  copyFile(fixture("hello-2.0-1.noarch.rpm"),
           dev(1).extDir() + "/hello-2.0-1.noarch.rpm");
  ASSERT_TRUE(watches[0]->waitFor("hello-1.0-1.noarch.rpm/1] deleted", kBound));
  ASSERT_TRUE(watches[1]->waitFor("hello-2.0-1.noarch.rpm/1] added", kBound));
  // An operator's change cannot be taken now, and is not said to be.
  RunResult const refused =
      fleetCmd(cluster(), {"want", name(3), "install", "tools.swix"});
  EXPECT_NE(refused.exitCode, 0) << refused.output;
  // The rest of the outage: no bridge ends, nor says the store is back.
  while (std::chrono::steady_clock::now() < backAt)
    for (std::size_t i = 0; i < 4; ++i) {
      Process* b = dev(int(i)).bridge();
      ASSERT_FALSE(b->waitFor("the store is back", 200ms, down[i]))
          << b->output().substr(from[i]);
      ASSERT_TRUE(b->readSome(0ms)) << name(int(i)) << " ended:\n"
                                    << b->output().substr(from[i]);
    }

  for (int n = 0; n < 3; ++n) cluster().startNode(n);
  cluster().waitReady();
  // Wanted as soon as the store takes it, before the bridges are back.
  RunResult const w =
      fleetCmd(cluster(), {"want", name(2), "install", "tools.swix"});
  ASSERT_EQ(w.exitCode, 0) << w.output;
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(
        dev(int(i)).bridge()->waitFor("the store is back", kBound, from[i]));
  EXPECT_TRUE(installedOn({2}, "tools.swix"));
  EXPECT_TRUE(storeMatches(cluster(), all()));
  EXPECT_FALSE(cluster()
                   .admin()
                   .bucket(fleet::kStatusBucket)
                   .get(fleet::infoKey(name(0), "hello-1.0-1.noarch.rpm", 1)));
  EXPECT_FALSE(cluster().admin().bucket(fleet::kDesiredBucket).get(name(3)));
}

TEST_F(Fleet, BridgeKilledAndRestarted) {
  start(3);
  dev(0).killBridge();
  ASSERT_EQ(
      fleetCmd(cluster(), {"want", name(0), "install", "tools.swix"}).exitCode,
      0);
  // The device drops an Info while no bridge watches: only the new
  // bridge's resync can take its key out of the store.
  Process watch({extmgrBin(), "watch", "--socket", dev(0).socket()});
  ASSERT_TRUE(watch.waitFor("# synced", kBound));
  ::unlink((dev(0).extDir() + "/hello-1.0-1.noarch.rpm").c_str());
  ASSERT_TRUE(watch.waitFor("hello-1.0-1.noarch.rpm/1] deleted", kBound));
  dev(0).startBridge();
  EXPECT_TRUE(installedOn({0}, "tools.swix"));
  EXPECT_TRUE(storeMatches(cluster(), all()));
  EXPECT_FALSE(cluster()
                   .admin()
                   .bucket(fleet::kStatusBucket)
                   .get(fleet::infoKey(name(0), "hello-1.0-1.noarch.rpm", 1)));
}

TEST_F(Fleet, AgentRestartedUnderItsBridge) {
  start(2);
  std::size_t const from = dev(0).bridge()->output().size();
  dev(0).stopAgent();
  ASSERT_TRUE(
      dev(0).bridge()->waitFor("the agent's connection ended", kBound, from));
  ASSERT_EQ(
      fleetCmd(cluster(), {"want", name(0), "install", "tools.swix"}).exitCode,
      0);
  dev(0).startAgent();
  ASSERT_TRUE(dev(0).bridge()->waitFor("synced with the agent", kBound, from));
  EXPECT_TRUE(installedOn({0}, "tools.swix"));
  EXPECT_TRUE(storeMatches(cluster(), all()));
}

// Operators at once on one device's desired state: compare-and-set keeps
// every change, however they interleave.
TEST_F(Fleet, ConcurrentOperatorsLoseNoChange) {
  start(1);
  std::vector<std::unique_ptr<Process>> ops;
  for (int i = 0; i < 8; ++i)
    ops.push_back(std::make_unique<Process>(std::vector<std::string>{
        extmgrBin(), "fleet", "want", name(0), "install",
        "f" + std::to_string(i) + ".rpm", "--fleet", cluster().urls(),
        "--credentials", cluster().adminCredentials()}));
  for (auto& p : ops) EXPECT_EQ(exitCode(p->wait(kBound)), 0) << p->output();
  auto const e = cluster().admin().bucket(fleet::kDesiredBucket).get(name(0));
  ASSERT_TRUE(e);
  fleet::Desired const d = fleet::parseDesired(e->value);
  std::set<std::string> files;
  for (auto const& i : d.installations) files.insert(i.filename);
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(files.count("f" + std::to_string(i) + ".rpm")) << e->value;
}

TEST_F(Fleet, RefusedDesiredStatesLeaveTheDeviceUnchangedAndSayWhy) {
  start(2);
  json const before = dev(0).show("config");
  struct Case {
    std::string value;
    char const* reason;
  } const cases[] = {
      {R"({"installation": [{"filename": "nope.rpm", "index": 1}]})",
       "no file \"nope.rpm\" in the device's extensions directory"},
      {"{\"installation\": [", "malformed: the value is not JSON"},
      {"{\"extensionsDir\": \"/\xc3\x28\"}",
       "malformed: the value is not JSON"},
      {R"({"installation": [{"filename": "tools.swix", "index": 1, "force": "yes"}]})",
       "malformed: installation 0: unexpected or malformed \"force\""},
  };
  fleet::Bucket& desired = cluster().admin().bucket(fleet::kDesiredBucket);
  for (auto const& c : cases) {
    std::uint64_t const rev = desired.put(name(0), c.value);
    EXPECT_TRUE(appliedSays(0, [&](json const& a) {
      return a.value("revision", 0ull) == rev &&
             a.value("state", "") == "refused" &&
             a.value("reason", "").find(c.reason) != std::string::npos;
    })) << c.reason;
    EXPECT_EQ(dev(0).show("config"), before) << c.reason;
  }
  EXPECT_TRUE(dev(0).bridge()->waitFor("refused desired state", kBound));

  // dev01's credentials cannot write dev00's keys, in either bucket.
  fleet::StoreOptions o;
  o.urls = cluster().urls();
  o.credentials = cluster().credentialsOf(name(1));
  fleet::Store other(o);
  std::string const forged = fleet::infoKey(name(0), "forged.rpm", 1);
  EXPECT_THROW(other.bucket(fleet::kStatusBucket).put(forged, "{}"),
               fleet::StoreError);
  EXPECT_NE(other.takeAsyncError().find("Permissions Violation"),
            std::string::npos);
  EXPECT_THROW(other.bucket(fleet::kDesiredBucket).put(name(0), "{}"),
               fleet::StoreError);
  EXPECT_NE(other.takeAsyncError().find("Permissions Violation"),
            std::string::npos);
  EXPECT_FALSE(cluster().admin().bucket(fleet::kStatusBucket).get(forged));
  EXPECT_EQ(desired.get(name(0))->value, cases[std::size(cases) - 1].value);
  // Its own keys it may write.
  EXPECT_NO_THROW(other.bucket(fleet::kStatusBucket)
                      .put(fleet::deviceKey(name(1), "probe"), "{}"));
  EXPECT_EQ(dev(0).show("config"), before);
}

TEST_F(Fleet, LocalChangesHoldOnlyWithoutADesiredState) {
  start(1);
  fleet::Bucket& status = cluster().admin().bucket(fleet::kStatusBucket);
  std::string const helloKey =
      fleet::infoKey(name(0), "hello-1.0-1.noarch.rpm", 1);
  ASSERT_TRUE(storeMatches(cluster(), all()));
  std::uint64_t const helloRev = status.get(helloKey)->revision;

  RunResult const local =
      run({extmgrBin(), "install", "tools.swix", "--socket", dev(0).socket()});
  ASSERT_EQ(local.exitCode, 0)
      << local.output << dev(0).agent()->output() << dev(0).bridge()->output();
  EXPECT_TRUE(installedIn(cluster().view().snapshot(), name(0), "tools.swix") ||
              installedOn({0}, "tools.swix"));
  // A change writes only the keys it touched.
  EXPECT_EQ(status.get(helloKey)->revision, helloRev);

  ASSERT_EQ(fleetCmd(cluster(), {"want", name(0), "uninstall", "tools.swix"})
                .exitCode,
            0);
  ASSERT_TRUE(cluster().waitView([&](FleetView const& v) {
    return !installedIn(v, name(0), "tools.swix");
  }));
  std::size_t const from = dev(0).bridge()->output().size();
  run({extmgrBin(), "install", "tools.swix", "--socket", dev(0).socket(),
       "--timeout", "5"});
  EXPECT_TRUE(
      dev(0).bridge()->waitFor("reverted a change of Config", kBound, from));
  EXPECT_TRUE(storeMatches(cluster(), all()));
  EXPECT_EQ(dev(0).show("config")["installation"], json::array());

  // A file gone from the device is a key gone from the store.
  ::unlink((dev(0).extDir() + "/hello-1.0-1.noarch.rpm").c_str());
  // A replica may answer a get before it holds the deletion the view has
  // seen: wait for both.
  EXPECT_TRUE(cluster().waitView([&](FleetView const& v) {
    return v.devices().at(name(0)).latest("hello-1.0-1.noarch.rpm") ==
               nullptr &&
           !status.get(helloKey);
  }));
}

}  // namespace
}  // namespace extmgr::test
