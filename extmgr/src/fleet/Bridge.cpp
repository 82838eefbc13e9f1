#include "fleet/Bridge.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "client/Client.h"
#include "client/Watch.h"
#include "common/Print.h"
#include "common/Text.h"
#include "fleet/Keys.h"

namespace extmgr::fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = Kiv::EventLoop::Clock;

// Retries back off, and watchers are made again ever more patiently: a
// cluster electing a leader is slow, and thousands of bridges retrying
// at once would keep it so.
constexpr std::chrono::milliseconds kRetryFirst = 250ms, kRetryMost = 5s;
constexpr std::chrono::milliseconds kWatchGraceFirst = 10s,
                                    kWatchGraceMost = 60s;

// Between half the delay and all of it: bridges that failed together do
// not retry together.
std::chrono::milliseconds jittered(std::chrono::milliseconds d) {
  thread_local std::minstd_rand random{std::random_device{}()};
  auto const half = d.count() / 2;
  return std::chrono::milliseconds(
      half +
      static_cast<long>(random() % static_cast<unsigned long>(half + 1)));
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Bridge::Bridge(Kiv::EventLoop& loop, Store& store, BridgeOptions opts, Log log)
    : loop_(loop),
      store_(store),
      opts_(std::move(opts)),
      log_(std::move(log)),
      alive_(std::make_shared<bool>(true)) {
  desires_.push_back({encodeToken(opts_.device), 0, std::nullopt, false});
  for (auto const& g : opts_.groups)
    desires_.push_back({groupKey(g), 0, std::nullopt, false});
}

Bridge::~Bridge() {
  retireWatchers();
  detach();
  if (retryTimer_) loop_.timerDel(retryTimer_);
  if (heartbeatTimer_) loop_.timerDel(heartbeatTimer_);
  alive_.reset();
}

void Bridge::start() {
  heartbeat();
  schedule();
}

void Bridge::attach(Kiv::Ptr<Extension::Status> status,
                    Kiv::Ptr<Extension::Config> config,
                    std::function<void()> flush) {
  status_ = std::move(status);
  config_ = std::move(config);
  flushDevice_ = std::move(flush);
  watch_ =
      std::make_unique<ModelWatch>([this](Change const& c) { onChange(c); });
  watch_->watch(status_, config_);
  needResync_ = true;
  evaluate();
  schedule();
}

void Bridge::detach() {
  watch_.reset();
  status_ = nullptr;
  config_ = nullptr;
  flushDevice_ = nullptr;
}

void Bridge::storeLost() {
  loop_.post([this, w = std::weak_ptr<bool>(alive_)] {
    if (w.lock()) log_("lost the store; reporting again once it is back");
  });
}

void Bridge::storeBack() {
  loop_.post([this, w = std::weak_ptr<bool>(alive_)] {
    if (!w.lock()) return;
    log_("the store is back: resyncing");
    needResync_ = true;
    // A consumer the cluster lost does not come back by itself.
    retireWatchers();
    schedule();
  });
}

void Bridge::onChange(Change const& c) {
  if (c.entity.rfind("config", 0) == 0) {
    dirtyConfig_ = true;
    // Revert after the message that made the change is applied whole.
    if (c.origin != Change::local && active_ && !enforcing_)
      loop_.post([this, w = std::weak_ptr<bool>(alive_)] {
        if (w.lock()) applyActive(true);
      });
  } else if (!c.filename.empty()) {
    dirtyFiles_.insert(c.filename);
  } else {
    dirtyInit_ = true;
  }
  schedule();
}

void Bridge::schedule() {
  if (posted_) return;
  posted_ = true;
  loop_.post([this, w = std::weak_ptr<bool>(alive_)] {
    if (w.lock()) flush();
  });
}

void Bridge::flush() {
  posted_ = false;
  try {
    if (!statusBucket_) statusBucket_ = &store_.bucket(kStatusBucket);
    if (!desiredBucket_) desiredBucket_ = &store_.bucket(kDesiredBucket);
    if (watchers_.empty()) watchDesired();
    if (!needResync_) return writeDirty();
    try {
      resync();
    } catch (StoreError const&) {
      // Its read needs a consumer, which a cluster electing a leader may
      // fail to make for a while: the device's changes go out meanwhile.
      writeDirty();
      throw;
    }
  } catch (StoreError const& e) {
    failed(e);
  }
}

// What failed is retried where it was left: a resync cut short is done
// again, keys not written are written (see `write`).
void Bridge::failed(StoreError const& e) {
  ++stats_.failures;
  if (!std::exchange(failing_, true))
    log_(std::string(e.what()) + "; trying again");
  retryDelay_ = std::clamp(retryDelay_ * 2, kRetryFirst, kRetryMost);
  if (!retryTimer_)
    retryTimer_ = loop_.timerIs(jittered(retryDelay_), [this] {
      retryTimer_ = 0;
      flush();
    });
}

void Bridge::succeeded() {
  failing_ = false;
  retryDelay_ = 0ms;
}

void Bridge::write(std::string const& key, std::optional<std::string> value) {
  try {
    if (value) {
      statusBucket_->put(key, *value);
      written_[key] = std::move(*value);
      ++stats_.puts;
    } else {
      statusBucket_->erase(key);
      written_.erase(key);
      ++stats_.deletes;
    }
    succeeded();
  } catch (StoreError const&) {
    // Whether it landed is not known: a value is written again; a key to
    // delete stays among those written, so it is deleted again.
    if (value) written_.erase(key);
    throw;
  }
}

std::map<std::string, std::string> Bridge::fileKeys(
    std::string const& file) const {
  std::map<std::string, std::string> out;
  for (auto it = status_->infoIter(); it; ++it)
    if (it->filename().view() == file)
      out[infoKey(opts_.device, file, it->generation())] = toJson(*it).dump();
  return out;
}

std::string Bridge::initValue() const {
  return json{
      {"initializationStatus",
       Extension::stringValue(status_->initializationStatus()).stdString()},
      {"initializationStatusDetail",
       jsonBytes(status_->initializationStatusDetail().view())}}
      .dump();
}

std::map<std::string, std::string> Bridge::deviceKeys() const {
  std::map<std::string, std::string> out;
  for (auto it = status_->infoIter(); it; ++it)
    out[infoKey(opts_.device, it->filename().stdString(), it->generation())] =
        toJson(*it).dump();
  out[deviceKey(opts_.device, "init")] = initValue();
  out[deviceKey(opts_.device, "config")] = toText(desiredOf(*config_));
  return out;
}

void Bridge::resync() {
  if (!attached()) return;  // the device's side is not known yet
  std::map<std::string, std::string> held;
  for (Entry& e : statusBucket_->values(encodeToken(opts_.device) + ".>"))
    held[e.key] = std::move(e.value);
  succeeded();
  written_ = held;
  std::map<std::string, std::string> want = deviceKeys();
  for (auto const& [k, v] : held) {
    auto const key = parseStatusKey(k);
    bool const mine = key && (key->what == "info" || key->what == "init" ||
                              key->what == "config");
    if (mine && !want.count(k)) write(k, std::nullopt);
  }
  for (auto& [k, v] : want)
    if (auto it = written_.find(k); it == written_.end() || it->second != v)
      write(k, std::move(v));
  dirtyFiles_.clear();
  dirtyInit_ = dirtyConfig_ = false;
  needResync_ = false;
  ++stats_.resyncs;
  std::string const applied = appliedValue();
  if (written_[deviceKey(opts_.device, "applied")] != applied)
    write(deviceKey(opts_.device, "applied"), applied);
}

void Bridge::writeDirty() {
  if (!attached()) return;
  // A refusal for a missing file is looked at again as files come.
  if (!refusal_.empty() && !dirtyFiles_.empty()) evaluate();
  std::string const dev = encodeToken(opts_.device);
  // A file stays dirty until its keys are all written.
  while (!dirtyFiles_.empty()) {
    std::string const file = *dirtyFiles_.begin();
    std::map<std::string, std::string> now = fileKeys(file);
    std::string const prefix = dev + "." + encodeToken(file) + ".";
    std::vector<std::string> gone;
    for (auto it = written_.lower_bound(prefix);
         it != written_.end() && it->first.rfind(prefix, 0) == 0; ++it)
      if (!now.count(it->first)) gone.push_back(it->first);
    for (auto const& k : gone) write(k, std::nullopt);
    for (auto& [k, v] : now)
      if (auto it = written_.find(k); it == written_.end() || it->second != v)
        write(k, std::move(v));
    dirtyFiles_.erase(file);
  }
  auto update = [&](std::string const& key, std::string value) {
    if (auto it = written_.find(key);
        it == written_.end() || it->second != value)
      write(key, std::move(value));
  };
  if (dirtyInit_) update(deviceKey(opts_.device, "init"), initValue());
  dirtyInit_ = false;
  if (dirtyConfig_)
    update(deviceKey(opts_.device, "config"), toText(desiredOf(*config_)));
  dirtyConfig_ = false;
  update(deviceKey(opts_.device, "applied"), appliedValue());
}

void Bridge::heartbeat() {
  heartbeatTimer_ = loop_.timerIs(opts_.heartbeat, [this] { heartbeat(); });
  try {
    if (!statusBucket_) statusBucket_ = &store_.bucket(kStatusBucket);
    json groups = opts_.groups;
    statusBucket_->put(deviceKey(opts_.device, "heartbeat"),
                       json{{"time", nowMs()},
                            {"intervalMs", opts_.heartbeat.count()},
                            {"groups", groups},
                            {"agent", attached()}}
                           .dump());
    succeeded();
    checkDesired();
  } catch (StoreError const& e) {
    failed(e);
    return;
  }
  if (needResync_) schedule();
}

void Bridge::retireWatchers() {
  for (auto& w : watchers_) desiredBucket_->retire(std::move(w));
  watchers_.clear();
}

// The watchers are made on their own threads: meanwhile the heartbeat
// reads the keys themselves (see checkDesired).
void Bridge::watchDesired() {
  retireWatchers();
  unsigned const generation = ++watchGeneration_;
  for (auto& d : desires_) d.started = false, d.heard = d.lagging = 0;
  // A watcher retired may still deliver once the bridge is gone: only the
  // loop (which outlives the store) is reached before `w` is checked.
  auto const w = std::weak_ptr<bool>(alive_);
  Kiv::EventLoop* const loop = &loop_;
  for (std::size_t at = 0; at < desires_.size(); ++at)
    watchers_.push_back(std::make_unique<Watcher>(
        *desiredBucket_, desires_[at].key,
        [this, loop, at, generation, w](std::optional<Entry> e) {
          loop->post([this, at, generation, w, e = std::move(e)]() mutable {
            if (w.lock() && generation == watchGeneration_)
              desiredIs(at, std::move(e));
          });
        },
        [this, loop, generation, w](StoreError const& e) {
          loop->post([this, generation, w, text = std::string(e.what())] {
            if (w.lock() && generation == watchGeneration_ &&
                !std::exchange(watchFailing_, true))
              log_(text + "; trying again");
          });
        }));
  watchFailing_ = false;
  watchedAt_ = Clock::now();
  if (watchGrace_ < kWatchGraceFirst) watchGrace_ = kWatchGraceFirst;
}

void Bridge::desiredIs(std::size_t at, std::optional<Entry> e) {
  Desire& d = desires_[at];
  if (!e) {
    d.started = d.known = true;
  } else {
    d.heard = std::max(d.heard, e->revision);
    if (!takeDesired(d, e)) return;
  }
  evaluate();
  schedule();
}

// Takes what the store says of a desired key (nullopt: never written),
// unless it is older than what is known: a watcher made again replays
// what was delivered before.
bool Bridge::takeDesired(Desire& d, std::optional<Entry> const& e) {
  std::uint64_t const revision = e ? e->revision : 0;
  if (d.known && revision <= d.revision) return false;
  d.known = true;
  d.revision = revision;
  d.value =
      e && !e->deleted ? std::optional<std::string>(e->value) : std::nullopt;
  return true;
}

// A watcher whose consumer went with a store node says nothing, and one
// made while the cluster elects a leader may never start: each heartbeat
// reads the desired keys from the stream's leader and takes what the
// watchers have not delivered, so a change is applied within a heartbeat
// however they fare. They are made again when they ended, never started,
// or stayed behind over two heartbeats.
void Bridge::checkDesired() {
  if (!desiredBucket_) return;
  bool missed = false, taken = false;
  for (auto& d : desires_) {
    std::optional<Entry> const e = desiredBucket_->latestFromLeader(d.key);
    std::uint64_t const revision = e ? e->revision : 0;
    bool const behind = d.started && revision > d.heard;
    missed = missed || (behind && d.lagging == revision);
    d.lagging = behind ? revision : 0;
    taken = takeDesired(d, e) || taken;
  }
  if (taken) {
    evaluate();
    schedule();
  }
  // None made yet: `flush` makes them, on its own back-off.
  if (!watchers_.empty() && !watchesHealthy(missed)) watchDesired();
}

bool Bridge::watchesHealthy(bool missed) {
  bool started = true, ended = false;
  for (auto const& d : desires_) started = started && d.started;
  for (auto const& w : watchers_) ended = ended || w->ended();
  if (started && !missed && !ended) {
    watchGrace_ = kWatchGraceFirst;
    return true;
  }
  if (Clock::now() < watchedAt_ + watchGrace_) return true;
  log_(std::string("the watch of the desired state ") +
       (ended      ? "ended"
        : !started ? "has not started"
                   : "fell behind") +
       "; watching again");
  watchGrace_ = std::min(watchGrace_ * 2, kWatchGraceMost);
  return false;
}

void Bridge::evaluate() {
  for (auto const& d : desires_)
    if (!d.known) return;
  Desire const* pick = nullptr;
  for (auto const& d : desires_)
    if (d.value) {
      pick = &d;
      break;
    }
  if (!pick) {
    if (active_) log_("no desired state any more: only reporting");
    active_.reset();
    activeSource_.clear();
    activeRevision_ = 0;
    refusal_.clear();
    return;
  }
  if (active_ && pick->key == activeSource_ &&
      pick->revision == activeRevision_)
    return applyActive(false);
  if (!attached()) return;  // decided once the device's state is here
  std::string why;
  Desired d;
  try {
    d = parseDesired(*pick->value);
    why = impossible(d, *config_, *status_);
  } catch (Error const& e) {
    why = std::string("malformed: ") + e.what();
  }
  if (!why.empty()) {
    if (refusal_ != why || refusedRevision_ != pick->revision)
      log_("refused desired state " + pick->key + " revision " +
           std::to_string(pick->revision) + ": " + why);
    refusal_ = why;
    refusedSource_ = pick->key;
    refusedRevision_ = pick->revision;
    return;
  }
  refusal_.clear();
  active_ = std::move(d);
  activeSource_ = pick->key;
  activeRevision_ = pick->revision;
  log_("applying desired state " + activeSource_ + " revision " +
       std::to_string(activeRevision_));
  applyActive(false);
}

void Bridge::applyActive(bool reportLocal) {
  if (!attached() || !active_) return;
  enforcing_ = true;
  bool const changed = enforce(*active_, *config_);
  enforcing_ = false;
  if (!changed) return;
  if (reportLocal)
    log_("reverted a change of Config made on the device: " + activeSource_ +
         " revision " + std::to_string(activeRevision_) + " is in force");
  flushDevice_();
  schedule();
}

std::string Bridge::appliedValue() const {
  json j;
  if (!refusal_.empty()) {
    j = {{"state", "refused"},
         {"source", refusedSource_},
         {"revision", refusedRevision_},
         {"reason", refusal_}};
  } else if (!active_) {
    return json{{"state", "none"}}.dump();
  } else {
    j = {{"state", "applied"},
         {"source", activeSource_},
         {"revision", activeRevision_}};
  }
  if (!active_) return j.dump();
  j["inForce"] = {{"source", activeSource_}, {"revision", activeRevision_}};
  json out = json::array();
  for (auto const& i : active_->installations) {
    json o = {{"filename", i.filename}, {"index", i.index}};
    Kiv::Ptr<Extension::Info> info = latestInfo(*status_, i.filename);
    if (!info) {
      o["status"] = "missing";
    } else {
      o["generation"] = info->generation();
      o["status"] = Extension::stringValue(info->status()).stdString();
      o["statusDetail"] = info->statusDetail().stdString();
    }
    out.push_back(std::move(o));
  }
  j["outcome"] = std::move(out);
  return j.dump();
}

}  // namespace extmgr::fleet
