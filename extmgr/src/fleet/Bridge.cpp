#include "fleet/Bridge.h"

#include <nlohmann/json.hpp>

#include "client/Client.h"
#include "client/Watch.h"
#include "common/Print.h"
#include "common/Text.h"
#include "fleet/Keys.h"

namespace extmgr::fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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
  watchers_.clear();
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
    watchers_.clear();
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
    if (needResync_)
      resync();
    else
      writeDirty();
  } catch (StoreError const& e) {
    failed(e);
  }
}

void Bridge::failed(StoreError const& e) {
  ++stats_.failures;
  if (!needResync_) log_(std::string(e.what()) + "; resyncing");
  needResync_ = true;
  if (!retryTimer_)
    retryTimer_ = loop_.timerIs(500ms, [this] {
      retryTimer_ = 0;
      flush();
    });
}

void Bridge::write(std::string const& key, std::optional<std::string> value) {
  if (value) {
    statusBucket_->put(key, *value);
    written_[key] = std::move(*value);
    ++stats_.puts;
  } else {
    statusBucket_->erase(key);
    written_.erase(key);
    ++stats_.deletes;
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
  for (auto const& file : std::exchange(dirtyFiles_, {})) {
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
  }
  auto update = [&](std::string const& key, std::string value) {
    if (auto it = written_.find(key);
        it == written_.end() || it->second != value)
      write(key, std::move(value));
  };
  if (std::exchange(dirtyInit_, false))
    update(deviceKey(opts_.device, "init"), initValue());
  if (std::exchange(dirtyConfig_, false))
    update(deviceKey(opts_.device, "config"), toText(desiredOf(*config_)));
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
    checkDesired();
  } catch (StoreError const& e) {
    failed(e);
    return;
  }
  if (needResync_) schedule();
}

void Bridge::watchDesired() {
  watchers_.clear();
  beatsWatching_ = 0;
  for (auto& d : desires_) d.known = false;
  for (std::size_t at = 0; at < desires_.size(); ++at)
    watchers_.push_back(std::make_unique<Watcher>(
        *desiredBucket_, desires_[at].key,
        [this, at, w = std::weak_ptr<bool>(alive_)](std::optional<Entry> e) {
          loop_.post([this, at, w, e = std::move(e)]() mutable {
            if (w.lock()) desiredIs(at, std::move(e));
          });
        }));
}

void Bridge::desiredIs(std::size_t at, std::optional<Entry> e) {
  Desire& d = desires_[at];
  if (!e) {
    d.known = true;
  } else {
    d.revision = e->revision;
    d.value = e->deleted ? std::nullopt : std::optional<std::string>(e->value);
  }
  evaluate();
  schedule();
}

// A watcher whose consumer went with a store node says nothing; the
// heartbeat compares what it heard with the keys themselves.
void Bridge::checkDesired() {
  if (!desiredBucket_ || watchers_.empty()) return;
  // A watch that has not even delivered its initial values after a good
  // while (ten seconds, at least four heartbeats) is made again.
  bool const overdue =
      ++beatsWatching_ * opts_.heartbeat >= std::chrono::seconds(10) &&
      beatsWatching_ >= 4;
  for (auto const& d : desires_) {
    if (!d.known) {
      if (!overdue) return;
      log_("the watch of " + d.key + " has not started; watching again");
      watchDesired();
      return;
    }
    std::optional<Entry> e = desiredBucket_->get(d.key);
    bool const same = e ? d.value && d.revision == e->revision : !d.value;
    if (!same) {
      log_("the watch of " + d.key + " fell behind; watching again");
      watchDesired();
      return;
    }
  }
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
