/*
 * Turns clients' tickets into work for the agent, and its results into outcomes per ticket.
 * Notifications only note which tickets changed and wake the owner; handle() applies the changes
 * later. arm() then hands out the files to try, effectIs() gathers what happened meanwhile, and
 * answer() publishes it. A ticket goes from waiting to armed to answered and is kept until it is
 * deleted, renamed or its connection ends.
 */
#include "agent/Requests.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "agent/Log.h"
#include "common/Text.h"

namespace extmgr {

using Extension::Info;
using Extension::InfoKey;

class Requests::Watcher : public Extension::Config::Notifiee {
 public:
  explicit Watcher(Requests* r) : r_(r) {}
  void onInstallation(Kiv::U32 index) override {
    Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
    // Several changes to a ticket before handle() runs collapse into the last. Deletions may land
    // here too; take() looks the ticket up to tell.
    r_->changed_[index] =
        Kiv::Ptr<Kiv::NboAttrLog::Demuxer>(pc ? pc->connection : nullptr);
    r_->wake_();
  }

 private:
  Requests* r_;
};

Requests::Requests(Wake wake)
    : wake_(std::move(wake)),
      requests_(Extension::configFactory("requests")),
      outcomes_(Extension::statusFactory("outcomes")) {
  watcher_ = Kiv::make<Watcher>(this);
  watcher_->isRegisteredNotifieeIs(true);
  watcher_->notifierIs(requests_);
}

// By member order alone the watcher would be released after changed_, which it writes to.
Requests::~Requests() { watcher_ = nullptr; }

void Requests::handle() {
  std::vector<Kiv::U32> ended;
  // Ended tickets go first, freeing their places before take() counts what a connection holds.
  ended.swap(ended_);
  for (Kiv::U32 t : ended) {
    drop(t);
    requests_->installationDel(t);
  }
  std::map<Kiv::U32, Kiv::Ptr<Kiv::NboAttrLog::Demuxer>> changed;
  changed.swap(changed_);
  for (auto const& [t, from] : changed) take(t, from);
}

void Requests::take(Kiv::U32 t,
                    Kiv::Ptr<Kiv::NboAttrLog::Demuxer> const& from) {
  Kiv::Ptr<Extension::InstallationConfig> inst = requests_->installation(t);
  auto found = tickets_.find(t);
  if (!inst) {
    drop(t);
    return;
  }
  std::string const f = inst->filename().stdString();
  // The same name again leaves the ticket's state and answer alone; a new name starts over as
  // waiting.
  if (found != tickets_.end() && found->second.filename == f) return;
  drop(t);
  std::size_t held = 0;
  for (auto const& [id, k] : tickets_)
    if (k.connection.ptr() == from.ptr()) ++held;
  // With 16 held, the 17th is refused. A renamed ticket was dropped above, so it does not count
  // against itself.
  if (held >= kTicketsPerConnection) {
    // Answers are kept until their tickets go: a client that never takes
    // them away must not grow the agent without end.
    logLine(LogLevel::warning, "request " + std::to_string(t) + " for " +
                                   quote(f) +
                                   " dropped: the connection holds " +
                                   std::to_string(held) + " requests already");
    requests_->installationDel(t);
    return;
  }
  tickets_[t] = Ticket{f, from, Ticket::waiting, 0};
}

void Requests::drop(Kiv::U32 t) {
  tickets_.erase(t);
  // Keys are collected first, so that nothing is deleted under the iterator.
  std::vector<InfoKey> keys;
  for (auto it = outcomes_->infoIter(); it; ++it)
    if (it->generation() == t) keys.push_back(it->key());
  for (auto const& k : keys) outcomes_->infoDel(k);
}

std::vector<std::string> Requests::arm() {
  std::vector<std::string> files;
  for (auto& [t, k] : tickets_) {
    if (k.state != Ticket::waiting) continue;
    k.state = Ticket::armed;
    // Armed when effects_ holds two entries, a ticket reports from index 2 on. The index stays
    // valid because effects_ is cleared only when no ticket is armed.
    k.effectsFrom = effects_.size();
    files.push_back(k.filename);
  }
  return files;
}

bool Requests::anyArmed() const {
  for (auto const& [t, k] : tickets_)
    if (k.state == Ticket::armed) return true;
  return false;
}

void Requests::effectIs(std::string const& filename, Info::Status status,
                        std::string const& detail) {
  if (anyArmed()) effects_.push_back({filename, status, detail});
}

void Requests::answer(Fill const& fill) {
  for (auto& [t, k] : tickets_) {
    if (k.state != Ticket::armed) continue;
    // The other files first: a client reads its answer once its own file's
    // outcome is there.
    for (std::size_t i = k.effectsFrom; i < effects_.size(); ++i) {
      Effect const& e = effects_[i];
      if (e.filename == k.filename) continue;
      Kiv::Ptr<Info> o =
          outcomes_->infoIs(InfoKey(Kiv::String8(e.filename), t));
      o->statusIs(e.status);
      o->statusDetailIs(Kiv::String8(e.detail));
    }
    fill(k.filename, *outcomes_->infoIs(InfoKey(Kiv::String8(k.filename), t)));
    k.state = Ticket::answered;
  }
  if (!anyArmed()) effects_.clear();
}

void Requests::connectionEnded(Kiv::NboAttrLog::Demuxer const* connection) {
  bool any = false;
  for (auto const& [t, k] : tickets_)
    if (k.connection.ptr() == connection) {
      // Only noted here; handle() does the deleting.
      ended_.push_back(t);
      any = true;
    }
  if (any) wake_();
}

}  // namespace extmgr
