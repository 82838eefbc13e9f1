// The cluster side: one connection to the NATS servers, JetStream key-value
// buckets on it, and watchers that run on their own threads.
//
// Calls are synchronous and made from one thread; the connection's own
// events (lost, back) and a watcher's entries arrive on the client
// library's threads and are handed to the callbacks given, which must be
// thread-safe (the bridge posts them to its loop).
#pragma once

#include <atomic>
#include <cstdint>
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

class Bucket {
 public:
  Bucket(__jsCtx* js, __kvStore* kv, std::string name)
      : js_(js), kv_(kv), name_(std::move(name)) {}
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

 private:
  [[noreturn]] void fail(char const* op, std::string const& key, int status);
  __jsCtx* js_;
  __kvStore* kv_;
  std::string name_;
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
  Watcher(Bucket& bucket, std::string filter, Handler onEntry);
  ~Watcher();
  Watcher(Watcher const&) = delete;
  Watcher& operator=(Watcher const&) = delete;

 private:
  void run();
  __kvWatcher* w_ = nullptr;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads the credentials file; Error naming the file when it is unreadable
// or malformed.
struct Credentials {
  std::string user, password, token, credsFile;
};
Credentials readCredentials(std::string const& path);

}  // namespace extmgr::fleet
