// The fleet as the status bucket shows it: one view per device, rebuilt
// from the keys' values. Values are read as untrusted: one that is not
// JSON is kept as a null and counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// The status bucket as a watcher keeps it, for a waiting thread.
class LiveView {
 public:
  using Clock = std::chrono::steady_clock;
  // Over the keys `filter` matches (">": all); StoreError when the watch
  // cannot be made.
  explicit LiveView(Bucket& b, std::string filter = ">");
  ~LiveView();
  LiveView(LiveView const&) = delete;
  LiveView& operator=(LiveView const&) = delete;
  // Makes the watch again, on its own thread; the one it replaces ends on
  // the bucket's, so that neither waits for a cluster without a leader.
  void restart();
  // Waits for `pred` over the view until `deadline`. Without news for a
  // while, the watch is made again: its consumer may have gone with a
  // store node.
  template <class Pred>
  bool waitFor(Pred pred, Clock::time_point deadline) {
    std::unique_lock<std::mutex> g(s_->m);
    for (;;) {
      if (pred(s_->view)) return true;
      if (Clock::now() >= deadline) return false;
      std::uint64_t const seen = s_->events;
      s_->cv.wait_until(
          g, std::min(deadline, Clock::now() + std::chrono::seconds(5)),
          [&] { return s_->events != seen; });
      if (s_->events == seen && Clock::now() < deadline) {
        g.unlock();
        restart();
        g.lock();
      }
    }
  }
  // Whether the watch has delivered every value there was at its start;
  // for a predicate (the lock is held).
  bool initial() const { return s_->initial; }
  FleetView snapshot() {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->view;
  }

 private:
  // What the watchers write to, kept by each: one retired may still
  // deliver after the view is gone.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    FleetView view;
    std::uint64_t events = 0;
    bool initial = false;
    unsigned generation = 0;
  };
  Watcher::Handler handler();
  Bucket& bucket_;
  std::string filter_;
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace extmgr::fleet
