// The bridge between one device's agent and the fleet's store.
//
// Reports: every Info of the device's Status is one key of the status
// bucket, written from the observers on the copies: a change rewrites only
// the keys of the files it touched, and only when their JSON differs from
// what the store was last given. A resync (on attaching to the copies, or
// after the store was lost or a write failed) reads what the store holds
// for the device and writes or deletes only what differs.
//
// Applies: the desired state is the device's key of the desired bucket
// when there is one, else that of the first of the device's groups (in
// the order they were given) that has one. While one is in force, the
// device's Config is kept equal to it: a change made on the device is
// reverted, and logged. A desired state that is malformed or names a file
// the device lacks changes nothing; `<device>.applied` says why, and the
// last good one stays in force.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "Kiv/EventLoop.h"
#include "fleet/Desired.h"
#include "fleet/Store.h"

namespace extmgr {
class ModelWatch;
struct Change;
}  // namespace extmgr

namespace extmgr::fleet {

struct BridgeOptions {
  std::string device;
  std::vector<std::string> groups;
  std::chrono::milliseconds heartbeat{10000};
};

struct BridgeStats {
  std::uint64_t puts = 0;
  std::uint64_t deletes = 0;
  std::uint64_t resyncs = 0;
  std::uint64_t failures = 0;
};

class Bridge {
 public:
  using Log = std::function<void(std::string const&)>;

  Bridge(Kiv::EventLoop& loop, Store& store, BridgeOptions opts, Log log);
  ~Bridge();
  Bridge(Bridge const&) = delete;
  Bridge& operator=(Bridge const&) = delete;

  // Starts the heartbeat and the watchers of the desired state.
  void start();
  // The device's copies (synced); `flush` sends Config's changes on.
  void attach(Kiv::Ptr<Extension::Status> status,
              Kiv::Ptr<Extension::Config> config, std::function<void()> flush);
  void detach();
  bool attached() const { return status_ != nullptr; }

  // The connection to the store went and came back (any thread).
  void storeLost();
  void storeBack();

  // Writes what is pending now (the loop also does so on its own).
  void flush();
  BridgeStats const& stats() const { return stats_; }

 private:
  struct Desire {
    std::string key;
    std::uint64_t revision = 0;
    std::optional<std::string> value;
    bool known = false;         // from the watcher or read from the store
    bool started = false;       // the watcher delivered its initial state
    std::uint64_t heard = 0;    // the newest revision the watcher delivered
    std::uint64_t lagging = 0;  // the store's newer one, at the last check
  };

  void onChange(Change const& c);
  void schedule();
  void resync();
  void writeDirty();
  void write(std::string const& key, std::optional<std::string> value);
  std::map<std::string, std::string> deviceKeys() const;
  std::map<std::string, std::string> fileKeys(std::string const& file) const;
  std::string initValue() const;
  void heartbeat();
  void watchDesired();
  void retireWatchers();
  void desiredIs(std::size_t at, std::optional<Entry> e);
  bool takeDesired(Desire& d, std::optional<Entry> const& e);
  void checkDesired();
  bool watchesHealthy(bool missed);
  void evaluate();
  void applyActive(bool reportLocal);
  std::string appliedValue() const;
  void failed(StoreError const& e);
  void succeeded();

  Kiv::EventLoop& loop_;
  Store& store_;
  Bucket* statusBucket_ = nullptr;
  Bucket* desiredBucket_ = nullptr;
  BridgeOptions opts_;
  Log log_;

  Kiv::Ptr<Extension::Status> status_;
  Kiv::Ptr<Extension::Config> config_;
  std::function<void()> flushDevice_;
  std::unique_ptr<ModelWatch> watch_;

  // What the store was last given, by key.
  std::map<std::string, std::string> written_;
  std::set<std::string> dirtyFiles_;
  bool dirtyInit_ = false, dirtyConfig_ = false;
  bool needResync_ = true, posted_ = false;
  bool failing_ = false;  // since the last store call that failed
  Kiv::EventLoop::Id retryTimer_ = 0, heartbeatTimer_ = 0;
  std::chrono::milliseconds retryDelay_{0};  // grows while calls fail

  std::vector<Desire> desires_;  // the device's key, then each group's
  std::vector<std::unique_ptr<Watcher>> watchers_;
  // The desired state in force, and where it came from.
  std::optional<Desired> active_;
  std::string activeSource_;
  std::uint64_t activeRevision_ = 0;
  std::string refusal_;  // why the newest desired state was not taken
  std::string refusedSource_;
  std::uint64_t refusedRevision_ = 0;
  bool enforcing_ = false;
  // When the watchers were made, and how long they get before they are
  // made again; it grows each time, until they work.
  Kiv::EventLoop::Clock::time_point watchedAt_{};
  std::chrono::milliseconds watchGrace_{0};
  unsigned watchGeneration_ = 0;  // what an older watcher posts is dropped
  bool watchFailing_ = false;     // one line per generation

  BridgeStats stats_;
  std::shared_ptr<bool> alive_;
};

}  // namespace extmgr::fleet
