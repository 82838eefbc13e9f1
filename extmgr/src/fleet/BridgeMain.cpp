#include <signal.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdio>

#include "client/Client.h"
#include "common/Exit.h"
#include "fleet/Bridge.h"
#include "fleet/Run.h"

namespace extmgr::fleet {

namespace {

using namespace std::chrono_literals;
using Clock = Kiv::EventLoop::Clock;

void logLine(std::string const& device, std::string const& text) {
  std::fprintf(stderr, "extmgr: bridge %s: %s\n", device.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

// Serves until SIGINT or SIGTERM: the agent's connection is made again
// whenever it ends, the store's by the client library.
int runBridge(BridgeArgs const& a) {
  UniqueFd sig = stopSignalFd();  // before the store's threads start
  ::signal(SIGPIPE, SIG_IGN);
  Kiv::EventLoop loop;
  bool stop = false;
  loop.watchIs(sig.get(), EPOLLIN,
               [&](Kiv::EventLoop::Events) { stop = true; });
  auto log = [&](std::string const& t) { logLine(a.device, t); };

  std::atomic<Bridge*> live{nullptr};
  StoreOptions so = a.store;
  so.retryConnect = true;
  so.onLost = [&] {
    if (Bridge* b = live.load()) b->storeLost();
  };
  so.onBack = [&] {
    if (Bridge* b = live.load()) b->storeBack();
  };
  // A connection the library gave up does not come back: say why and end,
  // for the service manager to start it again once it is fixed.
  bool storeGone = false;
  so.onClosed = [&] { loop.post([&] { stop = storeGone = true; }); };
  Store store(so);
  BridgeOptions bo{a.device, a.groups, a.heartbeat};
  auto bridge = std::make_unique<Bridge>(loop, store, bo, log);
  live = bridge.get();
  log("store " + a.store.urls + ", agent " + a.socket);
  if (!store.connected() && !store.connectFailure().empty())
    log(store.connectFailure() + "; trying again");
  bridge->start();

  ClientOptions co;
  co.socket = a.socket;
  co.writableConfig = true;
  auto backoff = 100ms;
  bool quiet = false;  // one line per outage, not one per attempt
  while (!stop) {
    Session s(loop, co);
    try {
      s.connect();
    } catch (CommandError const& e) {
      if (!quiet) log(std::string(e.what()) + "; trying again");
      quiet = true;
      loop.runUntil([&] { return stop; }, backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2000ms);
      continue;
    }
    if (!s.waitSynced(Clock::now() + 30s)) {
      loop.runUntil([&] { return stop; }, backoff);
      continue;
    }
    backoff = 100ms;
    quiet = false;
    log("synced with the agent");
    bridge->attach(s.status(), s.config(), [&s] { s.flush(); });
    while (!stop && s.isOpen())
      loop.runUntil([&] { return stop || !s.isOpen(); }, 1h);
    bridge->detach();
    if (!stop)
      log("the agent's connection ended (" + s.endText() +
          "); connecting again");
  }
  live = nullptr;
  if (storeGone) {
    bridge.reset();
    log((store.connectFailure().empty() ? "the store ended the connection"
                                        : store.connectFailure()) +
        "; stopped");
    return exitcode::failed;
  }
  bridge->flush();
  bridge.reset();
  log("stopped");
  return exitcode::ok;
}

}  // namespace extmgr::fleet
