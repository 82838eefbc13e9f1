/*
 * Wraps the NATS C client's connection, key-value buckets and watches in objects that throw
 * StoreError when a call fails. A Store connects and hands out Buckets, which it keeps until it is
 * destroyed; a Watcher borrows a Bucket's handle and feeds entries to its handler from its own
 * thread. A compare-and-set goes lastSequence, then a read from the leader, then putIf. Slow
 * endings go through Bucket::retire to one reaper thread per bucket, joined before the bucket's
 * handle is freed.
 */
#include "fleet/Store.h"

#include <nats/nats.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace extmgr::fleet {

namespace {

// The client keeps its last error per thread, so this must run on the thread of the failed call,
// before another client call there.
std::string lastError(natsStatus s) {
  char const* t = nats_GetLastError(nullptr);
  return t && *t ? t : natsStatus_GetText(s);
}

// A lost compare-and-set comes back as a plain NATS_ERR, so the server's text has to tell it from
// other failures.
bool isConflict(natsStatus s) {
  if (s != NATS_ERR) return false;
  std::string const t = lastError(s);
  return t.find("wrong last sequence") != std::string::npos ||
         t.find("key exists") != std::string::npos;
}

Entry entryOf(kvEntry* e) {
  Entry out;
  out.key = kvEntry_Key(e);
  out.value.assign(static_cast<char const*>(kvEntry_Value(e)),
                   static_cast<std::size_t>(kvEntry_ValueLen(e)));
  out.revision = kvEntry_Revision(e);
  kvOperation const op = kvEntry_Operation(e);
  out.deleted = op == kvOp_Delete || op == kvOp_Purge;
  out.created = kvEntry_Created(e);
  return out;
}

void check(natsStatus s, std::string const& what) {
  if (s != NATS_OK) throw StoreError(what + ": " + lastError(s), false);
}

// A watch is a consumer the stream's leader makes; a loaded cluster, or
// one electing a leader, can take longer than one wait to answer. A
// command's watch waits a few of them out rather than fail at the first
// (the bridge's watchers retry on threads of their own).
natsStatus watchPatiently(kvWatcher** w, kvStore* kv, char const* filter,
                          kvWatchOptions* o) {
  constexpr int kTries = 6;
  natsStatus s = NATS_TIMEOUT;
  for (int i = 0; i < kTries && s == NATS_TIMEOUT; ++i)
    s = kvStore_Watch(w, kv, filter, o);
  return s;
}

}  // namespace

// The client library calls back on its threads, the last time (closed)
// after the connection's owner may be gone, or before it (a connection the
// library gave up): the callbacks reach the Store through this, freed by
// the last of the two to let go.
struct Store::Callbacks {
  std::mutex m;
  Store* store = nullptr;
  std::atomic<int> holders{2};  // the Store and the connection
  // f runs with m held, so once the Store has cleared the pointer under the same lock, no callback
  // is still inside it. The mutex is not recursive: an onLost, onBack or onClosed handler must not
  // destroy the Store.
  template <class F>
  void with(F f) {
    std::lock_guard<std::mutex> g(m);
    if (store) f(*store);
  }
  // Call it outside with, as the last release frees the mutex too, and do not touch the object
  // afterwards.
  void release() {
    if (--holders == 0) delete this;
  }
};

namespace {

void lostCb(natsConnection*, void* ctx) {
  static_cast<Store::Callbacks*>(ctx)->with([](Store& s) {
    if (s.options().onLost) s.options().onLost();
  });
}

void backCb(natsConnection*, void* ctx) {
  static_cast<Store::Callbacks*>(ctx)->with([](Store& s) {
    if (s.options().onBack) s.options().onBack();
  });
}

void closedCb(natsConnection*, void* ctx) {
  auto* c = static_cast<Store::Callbacks*>(ctx);
  c->with([](Store& s) {
    if (s.options().onClosed) s.options().onClosed();
  });
  c->release();
}

void errorCb(natsConnection*, natsSubscription*, natsStatus err, void* ctx) {
  std::string const text = lastError(err);
  static_cast<Store::Callbacks*>(ctx)->with(
      [&](Store& s) { s.noteAsyncError(text); });
}

// A user or password in a URL would sit in the process list and in every
// error naming the servers: refused, without echoing it.
void refuseUserInfo(std::string const& url) {
  std::size_t const scheme = url.find("://");
  std::size_t const host = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t const at = url.find('@', host);
  if (at == std::string::npos || at > url.find('/', host)) return;
  throw Error("--fleet " + url.substr(0, host) + "..." + url.substr(at) +
              ": credentials in a URL are refused; give them in a file "
              "with --credentials");
}

std::vector<std::string> splitUrls(std::string const& urls) {
  std::vector<std::string> out;
  std::stringstream in(urls);
  for (std::string u; std::getline(in, u, ',');)
    if (!u.empty()) {
      refuseUserInfo(u);
      out.push_back(u);
    }
  return out;
}

}  // namespace

// The JWT marker anywhere in the text means a NATS credentials file, of which just the path is
// passed on for the client to read. Other text must be a JSON object, where a field that is not a
// string counts as empty.
Credentials readCredentials(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read the credentials file " + path);
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  Credentials c;
  if (text.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
    c.credsFile = path;
    return c;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  auto str = [&](char const* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
  };
  if (j.is_object()) {
    c.user = str("user");
    c.password = str("password");
    c.token = str("token");
  }
  // Text that is not JSON ends here too, since the parse was told not to throw. A user without a
  // password is accepted, a password without a user is not.
  if (c.token.empty() && c.user.empty())
    throw Error("the credentials file " + path +
                " holds neither {\"user\", \"password\"} nor {\"token\"} "
                "nor a user JWT");
  return c;
}

namespace {

using OptionsPtr = std::unique_ptr<natsOptions, void (*)(natsOptions*)>;

// The servers, the credentials and TLS: what every connection is given.
OptionsPtr connectOptions(StoreOptions const& opts) {
  std::vector<std::string> const urls = splitUrls(opts.urls);
  if (urls.empty()) throw Error("--fleet names no server");
  std::vector<char const*> cs;
  bool tls = false;
  for (auto const& u : urls) {
    cs.push_back(u.c_str());
    tls = tls || u.rfind("tls://", 0) == 0;
  }
  natsOptions* o = nullptr;
  check(natsOptions_Create(&o), "store options");
  OptionsPtr own(o, natsOptions_Destroy);
  check(natsOptions_SetServers(o, cs.data(), static_cast<int>(cs.size())),
        "--fleet " + opts.urls);
  if (!opts.credentials.empty()) {
    Credentials const c = readCredentials(opts.credentials);
    if (!c.credsFile.empty())
      check(natsOptions_SetUserCredentialsFromFiles(o, c.credsFile.c_str(),
                                                    nullptr),
            "credentials " + c.credsFile);
    else if (!c.token.empty())
      check(natsOptions_SetToken(o, c.token.c_str()), "credentials");
    else
      check(natsOptions_SetUserInfo(o, c.user.c_str(), c.password.c_str()),
            "credentials");
  }
  if (tls) check(natsOptions_SetSecure(o, true), "TLS");
  if (!opts.ca.empty())
    check(natsOptions_LoadCATrustedCertificates(o, opts.ca.c_str()),
          "certificates " + opts.ca);
  natsOptions_SetTimeout(o, 2000);
  return own;
}

// Why no server takes a connection now: a connection that retries in the
// background says only "not yet connected", so a plain one is tried.
std::string whyNoConnection(StoreOptions const& opts) {
  // These options carry no callbacks and no retry, so the trial does not reach the Store's
  // handlers and fails with the real reason.
  OptionsPtr o = connectOptions(opts);
  natsConnection* nc = nullptr;
  natsStatus const s = natsConnection_Connect(&nc, o.get());
  if (s == NATS_OK) {
    natsConnection_Destroy(nc);
    return {};  // one came up meanwhile
  }
  return "cannot connect to " + opts.urls + ": " + lastError(s);
}

}  // namespace

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {
  OptionsPtr own = connectOptions(opts_);
  natsOptions* o = own.get();
  natsOptions_SetMaxReconnect(o, -1);
  natsOptions_SetReconnectWait(o, 250);
  // Set up before the connect, since the client may call back from its threads as soon as that
  // begins.
  callbacks_ = new Callbacks;
  callbacks_->store = this;
  natsOptions_SetDisconnectedCB(o, lostCb, callbacks_);
  natsOptions_SetReconnectedCB(o, backCb, callbacks_);
  natsOptions_SetClosedCB(o, closedCb, callbacks_);
  natsOptions_SetErrorHandler(o, errorCb, callbacks_);
  // A first connect made in the background is reported through onBack as well, so a retrying
  // caller learns of it as it would of a reconnect.
  if (opts_.retryConnect)
    natsOptions_SetRetryOnFailedConnect(o, true, backCb, callbacks_);
  natsStatus const s = natsConnection_Connect(&nc_, o);
  if (s != NATS_OK && !(opts_.retryConnect && s == NATS_NOT_YET_CONNECTED)) {
    // holders is still 2, so a single release would not free the object; it is deleted outright.
    delete std::exchange(callbacks_, nullptr);
    throw StoreError("cannot connect to " + opts_.urls + ": " + lastError(s),
                     false);
  }
  if (s == NATS_NOT_YET_CONNECTED) connectFailure_ = whyNoConnection(opts_);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  check(natsConnection_JetStream(&js_, nc_, &jo), "JetStream");
}

Store::~Store() {
  // Order matters. The buckets' reapers may still be ending watches over this connection, so they
  // finish first. Clearing store waits for a running callback and silences later ones, so the
  // close below does not call onClosed. The Store's hold goes last; the closed callback drops the
  // other one.
  buckets_.clear();
  if (js_) jsCtx_Destroy(js_);
  Callbacks* const c = callbacks_;
  if (c) c->with([c](Store&) { c->store = nullptr; });
  if (nc_) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (c) c->release();
}

bool Store::connected() const {
  return nc_ && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

Bucket& Store::bucket(char const* name) {
  // Each name is bound once and found here afterwards. The unique_ptr keeps a returned reference
  // valid when the vector grows.
  for (auto& b : buckets_)
    if (b->name() == name) return *b;
  kvStore* kv = nullptr;
  check(js_KeyValue(&kv, js_, name), std::string("bucket ") + name);
  buckets_.push_back(std::make_unique<Bucket>(js_, kv, name));
  return *buckets_.back();
}

void Store::createBuckets(int replicas) {
  for (char const* name : {"extmgr-status", "extmgr-desired"}) {
    kvConfig c;
    kvConfig_Init(&c);
    c.Bucket = name;
    c.History = 5;
    c.Replicas = replicas;
    c.StorageType = js_FileStorage;
    kvStore* kv = nullptr;
    check(js_CreateKeyValue(&kv, js_, &c),
          std::string("create bucket ") + name);
    kvStore_Destroy(kv);
  }
}

std::string Store::leaderOf(char const* bucket) {
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  // A key-value bucket is a stream named KV_ plus the bucket's name: extmgr-status lives in
  // KV_extmgr-status.
  std::string const stream = std::string("KV_") + bucket;
  check(js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &code),
        "stream " + stream);
  std::string const leader =
      si->Cluster && si->Cluster->Leader ? si->Cluster->Leader : "";
  jsStreamInfo_Destroy(si);
  return leader;
}

std::uint64_t Store::watchesOf(char const* bucket) {
  jsConsumerInfoList* list = nullptr;
  jsErrCode code{};
  std::string const stream = std::string("KV_") + bucket;
  check(js_Consumers(&list, js_, stream.c_str(), nullptr, &code),
        "consumers of " + stream);
  std::uint64_t n = 0;
  for (int i = 0; i < list->Count; ++i) n += list->List[i]->PushBound ? 1 : 0;
  jsConsumerInfoList_Destroy(list);
  return n;
}

void Store::noteAsyncError(std::string text) {
  std::lock_guard<std::mutex> g(errorMutex_);
  asyncError_ = std::move(text);
}

std::string Store::takeAsyncError() {
  std::lock_guard<std::mutex> g(errorMutex_);
  return std::exchange(asyncError_, {});
}

// The flag is set under the mutex so the reaper cannot check it and then miss the wake-up. The
// join lets the queue drain while kv_, which the retired watchers use, is still valid.
Bucket::~Bucket() {
  if (reaper_.joinable()) {
    {
      std::lock_guard<std::mutex> g(reapMutex_);
      reapStop_ = true;
    }
    reapWake_.notify_one();
    reaper_.join();
  }
  kvStore_Destroy(kv_);
}

// std::function needs a copyable callable, which a lambda holding a unique_ptr is not, so
// ownership moves into a shared_ptr. Resetting it inside the call makes the watcher's destructor
// run while reap has the mutex unlocked.
void Bucket::retire(std::unique_ptr<Watcher> w) {
  if (w)
    retire(
        [w = std::shared_ptr<Watcher>(std::move(w))]() mutable { w.reset(); });
}

void Bucket::retire(std::function<void()> end) {
  {
    std::lock_guard<std::mutex> g(reapMutex_);
    reapQueue_.push_back(std::move(end));
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  }
  reapWake_.notify_one();
}

// Runs what was retired, in order; at the end, what is left too.
void Bucket::reap() {
  std::unique_lock<std::mutex> g(reapMutex_);
  for (;;) {
    reapWake_.wait(g, [&] { return reapStop_ || !reapQueue_.empty(); });
    // Waking to an empty queue means stop was asked. With work left the loop goes on, so stopping
    // drops nothing.
    if (reapQueue_.empty()) return;
    std::function<void()> end = std::move(reapQueue_.front());
    reapQueue_.pop_front();
    // An ending can wait long on the cluster; without the unlock, a retire on the event loop would
    // wait with it.
    g.unlock();
    end();
    g.lock();
  }
}

// The status comes as an int because Store.h does not include the client's header.
void Bucket::fail(char const* op, std::string const& key, int status) {
  auto const s = static_cast<natsStatus>(status);
  throw StoreError(
      std::string(op) + " " + name_ + "/" + key + ": " + lastError(s),
      isConflict(s));
}

std::optional<Entry> Bucket::get(std::string const& key) {
  kvEntry* e = nullptr;
  natsStatus const s = kvStore_Get(&e, kv_, key.c_str());
  if (s == NATS_NOT_FOUND) return std::nullopt;
  if (s != NATS_OK) fail("get", key, s);
  Entry out = entryOf(e);
  kvEntry_Destroy(e);
  return out;
}

std::optional<Entry> Bucket::getFromLeader(std::string const& key) {
  std::optional<Entry> e = latestFromLeader(key);
  if (e && e->deleted) return std::nullopt;
  return e;
}

// Reads the key's last raw message from the stream, so the fields are filled by hand: the
// message's sequence is the revision, and created stays 0.
std::optional<Entry> Bucket::latestFromLeader(std::string const& key) {
  natsMsg* m = nullptr;
  jsErrCode code{};
  std::string const stream = "KV_" + name_,
                    subject = "$KV." + name_ + "." + key;
  natsStatus const s =
      js_GetLastMsg(&m, js_, stream.c_str(), subject.c_str(), nullptr, &code);
  if (s == NATS_NOT_FOUND) return std::nullopt;
  if (s != NATS_OK) fail("get", key, s);
  std::unique_ptr<natsMsg, void (*)(natsMsg*)> own(m, natsMsg_Destroy);
  Entry out;
  out.key = key;
  out.revision = natsMsg_GetSequence(m);
  char const* op = nullptr;
  // A put carries no KV-Operation header. DEL and PURGE mark a removal, and the entry then keeps
  // an empty value.
  out.deleted = natsMsgHeader_Get(m, "KV-Operation", &op) == NATS_OK && op &&
                (std::strcmp(op, "DEL") == 0 || std::strcmp(op, "PURGE") == 0);
  if (!out.deleted)
    out.value.assign(natsMsg_GetData(m),
                     static_cast<std::size_t>(natsMsg_GetDataLength(m)));
  return out;
}

std::uint64_t Bucket::put(std::string const& key, std::string const& value) {
  std::uint64_t rev = 0;
  natsStatus const s = kvStore_Put(&rev, kv_, key.c_str(), value.data(),
                                   static_cast<int>(value.size()));
  if (s != NATS_OK) fail("put", key, s);
  return rev;
}

// For a putIf, read this before the key. A write landing between the two reads then raises the
// sequence past the one given, and the putIf fails instead of overwriting it.
std::uint64_t Bucket::lastSequence() {
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  std::string const stream = "KV_" + name_;
  natsStatus const s =
      js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &code);
  if (s != NATS_OK) fail("stream info", stream, s);
  std::uint64_t const seq = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  return seq;
}

// The client library's create and update check the key's revision only,
// and the server (2.9) lets two in-flight writes expecting one revision of
// a key both pass: the stream's last sequence, which it checks against
// the writes in flight too, is expected as well.
std::uint64_t Bucket::putIf(std::string const& key, std::string const& value,
                            std::uint64_t streamSeq, std::uint64_t revision) {
  jsPubOptions o;
  jsPubOptions_Init(&o);
  // The sequence covers the whole bucket: with 12 expected, a write to another key makes it 13 and
  // this one a conflict, though its own key is unchanged, so a conflict means read again and
  // retry. For a key never written, revision is 0 and the sequence is the sole guard.
  o.ExpectLastSeq = streamSeq;
  o.ExpectLastSubjectSeq = revision;
  jsPubAck* ack = nullptr;
  jsErrCode code{};
  std::string const subject = "$KV." + name_ + "." + key;
  natsStatus const s = js_Publish(&ack, js_, subject.c_str(), value.data(),
                                  static_cast<int>(value.size()), &o, &code);
  if (s != NATS_OK) {
    if (code == JSStreamWrongLastSequenceErr)
      throw StoreError("write " + name_ + "/" + key + ": it changed meanwhile",
                       true);
    fail("write", key, s);
  }
  std::uint64_t const rev = ack->Sequence;
  jsPubAck_Destroy(ack);
  return rev;
}

// Leaves a delete marker as the key's newest entry, which latestFromLeader returns and get does
// not.
void Bucket::erase(std::string const& key) {
  natsStatus const s = kvStore_Delete(kv_, key.c_str());
  if (s != NATS_OK) fail("delete", key, s);
}

std::vector<Entry> Bucket::values(std::string const& filter) {
  kvWatchOptions o;
  kvWatchOptions_Init(&o);
  o.IgnoreDeletes = true;
  kvWatcher* w = nullptr;
  natsStatus s = watchPatiently(&w, kv_, filter.c_str(), &o);
  if (s != NATS_OK) fail("watch", filter, s);
  // Goes to the reaper on a return and on a throw alike, because destroying a watcher may wait on
  // the cluster.
  auto end = [this](kvWatcher* x) { retire([x] { kvWatcher_Destroy(x); }); };
  std::unique_ptr<kvWatcher, decltype(end)> own(w, end);
  std::vector<Entry> out;
  for (;;) {
    kvEntry* e = nullptr;
    // Ten seconds for the next entry, not for the whole list; a timeout throws and drops what was
    // gathered.
    s = kvWatcher_Next(&e, w, 10000);
    if (s != NATS_OK) fail("read", filter, s);
    if (!e) return out;  // the initial values are all there
    Entry x = entryOf(e);
    kvEntry_Destroy(e);
    if (!x.deleted) out.push_back(std::move(x));
  }
}

Watcher::Watcher(Bucket& bucket, std::string filter, Handler onEntry)
    : kv_(bucket.handle()),
      filter_(std::move(filter)),
      handler_(std::move(onEntry)) {
  // Made before the thread starts: a constructor that throws gets no destructor call, so nothing
  // would join the thread.
  natsStatus const s = watchPatiently(&w_, kv_, filter_.c_str(), nullptr);
  if (s != NATS_OK)
    throw StoreError(
        "watch " + bucket.name() + "/" + filter_ + ": " + lastError(s), false);
  thread_ = std::thread([this] { run(); });
}

Watcher::Watcher(Bucket& bucket, std::string filter, Handler onEntry,
                 OnError onError)
    : kv_(bucket.handle()),
      filter_(std::move(filter)),
      handler_(std::move(onEntry)),
      onError_(std::move(onError)) {
  // For the bucket extmgr-status and the filter > this gives extmgr-status/>, which make cuts at
  // the first slash. It must precede the thread, which reads filter_.
  filter_.insert(0, bucket.name() + "/");  // for the errors; cut in make
  thread_ = std::thread([this] {
    if (make()) run();
  });
}

Watcher::~Watcher() {
  {
    // stop_ and w_ are guarded by one lock, so a watcher from make is either stopped here or
    // destroyed by make itself when it sees stop_. The handle is destroyed after the join because
    // run still uses it. A handler must not destroy its own watcher, as the join would wait on the
    // calling thread.
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
    if (w_) kvWatcher_Stop(w_);
  }
  wake_.notify_all();
  thread_.join();
  if (w_) kvWatcher_Destroy(w_);
}

bool Watcher::make() {
  std::size_t const slash = filter_.find('/');
  std::string const keys = filter_.substr(slash + 1);
  auto delay = std::chrono::milliseconds(250);
  std::unique_lock<std::mutex> g(m_);
  while (!stop_) {
    g.unlock();
    kvWatcher* w = nullptr;
    natsStatus const s = kvStore_Watch(&w, kv_, keys.c_str(), nullptr);
    std::string const why = s == NATS_OK ? "" : lastError(s);
    g.lock();
    if (s == NATS_OK) {
      if (!stop_) {
        w_ = w;
        return true;
      }
      g.unlock();
      kvWatcher_Destroy(w);
      return false;
    }
    if (stop_) break;
    g.unlock();
    // Called without the lock, on the watcher's thread. The waits that follow run 250, 500, 1000,
    // 2000, 4000 and then 5000 ms, and the destructor cuts one short.
    onError_(StoreError("watch " + filter_ + ": " + why, false));
    g.lock();
    wake_.wait_for(g, delay, [&] { return stop_.load(); });
    delay =
        std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(5));
  }
  return false;
}

void Watcher::run() {
  while (!stop_) {
    kvEntry* e = nullptr;
    // The 500 ms limit gives the loop a regular look at stop_; a quiet bucket is a timeout, not an
    // error.
    natsStatus const s = kvWatcher_Next(&e, w_, 500);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      // Stays false when the destructor stopped the watch. The thread finishes here, so going on
      // takes a new Watcher.
      ended_ = !stop_;
      return;
    }
    if (!e) {
      handler_(std::nullopt);
      continue;
    }
    Entry x = entryOf(e);
    kvEntry_Destroy(e);
    handler_(std::move(x));
  }
}

}  // namespace extmgr::fleet
