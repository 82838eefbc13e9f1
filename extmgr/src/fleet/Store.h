// The cluster side: one connection to the NATS servers, JetStream key-value
// buckets on it, and watchers that run on their own threads.
//
// Calls are synchronous and made from one thread; the connection's own
// events (lost, back) and a watcher's entries arrive on the client
// library's threads and are handed to the callbacks given, which must be
// thread-safe (the bridge posts them to its loop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Sys.h"

struct __natsConnection;
struct __jsCtx;
struct __kvStore;
struct __kvWatcher;

namespace extmgr::fleet {

// A store call that failed: the operation, the key and the client's text.
class StoreError : public Error {
 public:
  StoreError(std::string const& what, bool conflict)
      : Error(what), conflict_(conflict) {}
  // The key's revision was not the one given (compare-and-set lost).
  bool conflict() const { return conflict_; }

 private:
  bool conflict_;
};

struct StoreOptions {
  // "nats://h1:4222,nats://h2:4222"; a tls:// URL turns TLS on.
  std::string urls;
  // A file holding {"user": .., "password": ..} or {"token": ..}, or a
  // NATS user credentials file (a JWT and its seed).
  std::string credentials;
  // Certificates to trust for TLS, a PEM file; default: the system's.
  std::string ca;
  // Keep trying when no server answers at start (the bridge); otherwise
  // the first connect failing is an error (the operator's commands).
  bool retryConnect = false;
  std::function<void()> onLost;
  std::function<void()> onBack;
  // The library gave the connection up for good (a certificate or the
  // credentials refused); any thread.
  std::function<void()> onClosed;
};

struct Entry {
  std::string key;
  std::string value;
  std::uint64_t revision = 0;
  bool deleted = false;      // a delete or purge marker
  std::int64_t created = 0;  // ns since the epoch, the server's clock
};

class Watcher;

class Bucket {
 public:
  Bucket(__jsCtx* js, __kvStore* kv, std::string name)
      : js_(js), kv_(kv), name_(std::move(name)) {}
  // Ends the watchers retired and not yet gone, then the bucket.
  ~Bucket();
  Bucket(Bucket const&) = delete;
  Bucket& operator=(Bucket const&) = delete;

  std::string const& name() const { return name_; }
  __kvStore* handle() const { return kv_; }

  // The key's current value; nullopt when absent or deleted.
  std::optional<Entry> get(std::string const& key);
  // The same from the stream's leader: a plain get may be answered by a
  // replica that has not caught up, too stale for a compare-and-set.
  std::optional<Entry> getFromLeader(std::string const& key);
  // The same, a deletion included (as an entry marked deleted); nullopt
  // only for a key never written.
  std::optional<Entry> latestFromLeader(std::string const& key);
  std::uint64_t put(std::string const& key, std::string const& value);
  // The sequence of the bucket's last write.
  std::uint64_t lastSequence();
  // Only while the bucket's last write is `streamSeq` and the key's
  // revision `revision` (0: not checked); else StoreError::conflict.
  std::uint64_t putIf(std::string const& key, std::string const& value,
                      std::uint64_t streamSeq, std::uint64_t revision);
  void erase(std::string const& key);
  // The current values of the keys `filter` matches (wildcards allowed).
  std::vector<Entry> values(std::string const& filter);
  // Ends the watcher on a thread of the bucket's: stopping one deletes its
  // consumer, a request that waits out the full timeout on a cluster
  // without a leader, and the caller (an event loop) must not wait.
  void retire(std::unique_ptr<Watcher> w);

 private:
  [[noreturn]] void fail(char const* op, std::string const& key, int status);
  void retire(std::function<void()> end);
  void reap();
  __jsCtx* js_;
  __kvStore* kv_;
  std::string name_;
  std::mutex reapMutex_;
  std::condition_variable reapWake_;
  std::deque<std::function<void()>> reapQueue_;
  bool reapStop_ = false;
  std::thread reaper_;  // started by the first retire
};

class Store {
 public:
  explicit Store(StoreOptions opts);
  ~Store();
  Store(Store const&) = delete;
  Store& operator=(Store const&) = delete;

  bool connected() const;
  // Why the first connect failed, when retrying in the background.
  std::string const& connectFailure() const { return connectFailure_; }
  // Binds to an existing bucket; StoreError when it is not there.
  Bucket& bucket(char const* name);
  // Creates the fleet's buckets (or leaves them as they are).
  void createBuckets(int replicas);
  // The server that leads the bucket's stream now, by name.
  std::string leaderOf(char const* bucket);
  // How many consumers of the bucket's stream have a subscriber now: the
  // watches, not those a client gave up on before the server made them.
  std::uint64_t watchesOf(char const* bucket);
  // What the server last refused asynchronously (a permission), if
  // anything; cleared by the call.
  std::string takeAsyncError();
  __natsConnection* connection() const { return nc_; }

  // For the client library's callbacks.
  StoreOptions const& options() const { return opts_; }
  void noteAsyncError(std::string text);
  struct Callbacks;

 private:
  Callbacks* callbacks_ = nullptr;
  StoreOptions opts_;
  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  std::vector<std::unique_ptr<Bucket>> buckets_;
  std::mutex errorMutex_;
  std::string asyncError_;
  std::string connectFailure_;
};

// Watches the keys `filter` matches on a thread of its own. `onEntry`
// gets each change, and nullopt once the initial values have all come.
// Stops (and joins) when destroyed.
class Watcher {
 public:
  using Handler = std::function<void(std::optional<Entry>)>;
  using OnError = std::function<void(StoreError const&)>;
  // StoreError when the watch cannot be made.
  Watcher(Bucket& bucket, std::string filter, Handler onEntry);
  // Makes the watch on its thread, trying again (backing off) until it is
  // made or the watcher destroyed: making one needs a consumer, which a
  // cluster electing a leader may take the full timeout to refuse, and
  // the caller does not wait for that. `onError` hears each failure.
  Watcher(Bucket& bucket, std::string filter, Handler onEntry, OnError onError);
  ~Watcher();
  Watcher(Watcher const&) = delete;
  Watcher& operator=(Watcher const&) = delete;
  // The client library ended the watch on its own (it delivers no more).
  bool ended() const { return ended_; }

 private:
  bool make();
  void run();
  __kvStore* kv_;
  std::string filter_;
  Handler handler_;
  OnError onError_;
  std::mutex m_;  // w_ while it is made; the back-off's sleep
  std::condition_variable wake_;
  __kvWatcher* w_ = nullptr;
  std::atomic<bool> stop_{false}, ended_{false};
  std::thread thread_;
};

// Reads the credentials file; Error naming the file when it is unreadable
// or malformed.
struct Credentials {
  std::string user, password, token, credsFile;
};
Credentials readCredentials(std::string const& path);

}  // namespace extmgr::fleet
