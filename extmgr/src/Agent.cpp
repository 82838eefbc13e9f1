/*
 * Drives what is installed towards what Config lists and writes the outcome to Status. Two kinds
 * of watcher turn Config notifications into configChanged(), which saves at once and raises wake_;
 * handleWake() later settles index clashes, takes back what could not be saved, and runs apply().
 * File events reach the same apply() through handleWatch(). config_ is the live wish, saved_ the
 * last state the store accepted, and the pending_, dirChanged_ and saveError_ fields carry news
 * from a notification to the next wake. start() has to come first, since it takes the lock, loads
 * the state and attaches the watchers.
 */
#include "Agent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace extmgr {

using Extension::Info;
using Extension::InfoKey;

namespace {
Kiv::String8 s8(std::string const& s) { return Kiv::String8(s); }
// Names from a client go into log lines quoted: a newline or an escape
// sequence in one must not forge or garble a line.
std::string quoted(std::string const& s) { return nlohmann::json(s).dump(); }
// The size test comes first because the subtraction is unsigned and would wrap for a short string.
// For "a.swix" and ".swix" the compare starts at 6 - 5 = 1 and matches.
bool endsWith(std::string const& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

// Reports a changed directory or a created or deleted installation to the agent. It holds a plain
// pointer, so it must not be called once the agent is gone.
class Agent::ConfigWatcher : public Extension::Config::Notifiee {
 public:
  explicit ConfigWatcher(Agent* a) : agent_(a) {}
  void onExtensionsDir() override {
    agent_->logOrigin("extensionsDir " +
                      quoted(notifier()->extensionsDir().stdString()));
    agent_->configChanged(true);
  }
  void onInstallation(Kiv::U32 index) override {
    auto inst = notifier()->installation(index);
    agent_->logOrigin("installation " + std::to_string(index) +
                      (inst ? " " + quoted(inst->filename().stdString())
                            : " deleted"));
    // noteReplacement() must run before trackInstallation(): it reads a deleted entry's filename
    // and force through the old watcher, which trackInstallation() then erases.
    agent_->noteReplacement(index);
    agent_->trackInstallation(index);
    agent_->configChanged(false);
  }

 private:
  Agent* agent_;
};

// Watches the force flag of one installation entry, which ConfigWatcher does not report.
// trackInstallation() keeps one of these per index.
class Agent::InstallationWatcher : public Extension::InstallationConfig::Notifiee {
 public:
  explicit InstallationWatcher(Agent* a) : agent_(a) {}
  void onForce() override {
    agent_->logOrigin("installation " + std::to_string(notifier()->index()) +
                      " force " + (notifier()->force() ? "true" : "false"));
    agent_->configChanged(false);
  }

 private:
  Agent* agent_;
};

// The store and the installer are built from opts_, not from the parameter, which has been moved
// from by then. This relies on opts_ being declared first in the class. The scanner's callback
// reads config_, so config_ must likewise stay declared before scanner_.
Agent::Agent(AgentOptions opts)
    : opts_(std::move(opts)),
      config_(Extension::configFactory("config")),
      status_(Extension::statusFactory("status")),
      saved_(Extension::configFactory("config")),
      store_(opts_.stateDir),
      installer_(opts_.stateDir, opts_.installRoot, opts_.installerCommand,
                 opts_.installerTimeout),
      scanner_(status_, [this](std::string const& f) { return wanted(f); }),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake_) throwErrno("cannot create an event descriptor", errno);
}

// Lets go of the watchers while the members their callbacks reach through agent_ still exist.
Agent::~Agent() {
  installationWatchers_.clear();
  configWatcher_ = nullptr;
}

// Reads the live Config on each call, so the answer follows a change at once. A file listed at two
// indexes stays wanted until both entries are gone.
bool Agent::wanted(std::string const& filename) const {
  for (auto it = config_->installationIter(); it; ++it)
    if (it->filename().view() == filename) return true;
  return false;
}

// Keeps the force watcher of an index attached to the entry that is there now: it drops the
// watcher when the entry is gone and makes a new one when the entry is another object.
void Agent::trackInstallation(Kiv::U32 index) {
  Kiv::Ptr<Extension::InstallationConfig> inst = config_->installation(index);
  auto found = installationWatchers_.find(index);
  if (!inst) {
    if (found != installationWatchers_.end()) installationWatchers_.erase(found);
    return;
  }
  // Compares objects, not indexes: an entry deleted and created again at the same index is a new
  // object and needs a new watcher.
  if (found != installationWatchers_.end() &&
      found->second->notifier() == inst.ptr())
    return;
  auto w = Kiv::make<InstallationWatcher>(this);
  w->isRegisteredNotifieeIs(true);
  w->notifierIs(inst);
  installationWatchers_[index] = w;
}

// Logs a change only if it came over a connection and a namer is set, so the agent's own changes
// stay out of the log.
void Agent::logOrigin(std::string const& what) const {
  Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
  if (!peerNamer_ || !pc || !pc->connection) return;
  std::fprintf(stderr, "extmgr: Config %s, by %s%s\n", what.c_str(),
               peerNamer_(*pc->connection).c_str(),
               pc->isResync ? " (resync)" : "");
}

// Called for a deletion and for a creation. Say one message, number 17, deletes a.swix at index 3
// and creates b.swix there: the first call stores the deletion with its connection and 17, the
// second finds both equal and the filename different, and puts a.swix on displaced_. The same
// filename, or a creation in message 18, displaces nothing.
void Agent::noteReplacement(Kiv::U32 index) {
  Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
  if (!pc || !pc->connection) return;
  Kiv::U64 const message = pc->connection->messagesIn();
  Kiv::Ptr<Extension::InstallationConfig> now = config_->installation(index);
  if (!now) {
    auto w = installationWatchers_.find(index);
    // The entry has already left config_, so its old values can be had only through the watcher
    // still attached to it.
    if (w == installationWatchers_.end() || !w->second->notifier()) return;
    auto const* old = w->second->notifier();
    lastDeletion_ = Deletion{index, old->filename().stdString(), old->force(),
                             Kiv::Ptr<Kiv::NboAttrLog::Demuxer>(pc->connection),
                             message};
    return;
  }
  // A deletion and a new file at the same index within one message: the
  // client's copy held another file there when ours arrived, because two
  // clients picked the same index at once. Both must survive.
  if (lastDeletion_ && lastDeletion_->index == index &&
      lastDeletion_->connection.ptr() == pc->connection &&
      lastDeletion_->message == message &&
      lastDeletion_->filename != now->filename().stdString())
    displaced_.push_back(*lastDeletion_);
  lastDeletion_.reset();
}

void Agent::resolveConflicts() {
  // A replacement is a deletion and a creation within one message: nothing
  // pairs across wakes.
  lastDeletion_.reset();
  // Swapping empties displaced_ before Config is changed below, so an entry is handled once.
  std::vector<Deletion> displaced;
  displaced.swap(displaced_);
  for (Deletion const& d : displaced) {
    Kiv::U32 next = 1;
    bool named = false;
    // Finds the index after the highest in use, so 1, 2 and 5 give 6, and an empty Config gives 1.
    // A file that is already listed at some index gets no second entry.
    for (auto it = config_->installationIter(); it; ++it) {
      next = std::max(next, it->index() + 1);
      if (it->filename().view() == d.filename) named = true;
    }
    if (!named) {
      config_->installationIs(s8(d.filename), next)->forceIs(d.force);
      std::fprintf(stderr,
                   "extmgr: Config installation %u: %s was replaced by a "
                   "concurrent change; it moves to installation %u\n",
                   d.index, quoted(d.filename).c_str(), next);
    }
    // Written again as this end's own change, so every copy, the sender's
    // included, ends with what the agent holds: the sender's copy took
    // the other file in while its own change was on the way.
    Kiv::Ptr<Extension::InstallationConfig> at = config_->installation(d.index);
    if (!at) continue;
    // Filename and force are copied out first, because the entry is deleted before it is created
    // again from them.
    Kiv::String8 const f = at->filename();
    bool const force = at->force();
    config_->installationDel(d.index);
    config_->installationIs(f, d.index)->forceIs(force);
  }
}

// Saves inside the notification but leaves the installing to handleWake(). Three changes before a
// wake mean three saves, one write to wake_ and one apply().
void Agent::configChanged(bool dirChanged) {
  // Undoing an unsaved change brings back what the file holds already.
  if (reverting_) return;
  // Replacements that failed are checked again after any Config change.
  stageFailures_.clear();
  try {
    // saved_ follows only after save() has returned, so a failed save leaves it as the state to go
    // back to. Each save writes the whole Config, so a later success also covers a change that
    // failed before it, and saveError_ can be cleared.
    store_.save(*config_);
    assignConfig(*saved_, *config_);
    saveError_.clear();
  } catch (Error const& e) {
    saveError_ = e.what();
    std::fprintf(stderr, "extmgr: Config not saved, the change is undone: %s\n",
                 e.what());
  }
  // Set but never cleared here, so a later change of another kind does not hide that the directory
  // changed.
  if (dirChanged) dirChanged_ = true;
  if (!pending_) {
    pending_ = true;
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

void Agent::handleWake() {
  std::uint64_t n;
  // Reading resets the counter, and the descriptor does not block, so the loop ends once it is
  // empty. Left undrained, it would stay readable and the event loop would spin.
  while (::read(wake_.get(), &n, sizeof n) > 0) {
  }
  // Happens after start() with a directory option: that change raised wake_, but start() did the
  // work itself and cleared pending_.
  if (!pending_) return;
  // Before pending_ clears: the changes made here need no second wake.
  resolveConflicts();
  pending_ = false;
  // A change that is not on disk would be gone after a restart: it is
  // not applied, and Status tells the client that made it.
  Unsaved const lost = saveError_.empty() ? Unsaved{} : revertUnsaved();
  // The scan is skipped only if the directory change was undone and the scanner is still on the
  // restored directory. If a change from A to B was saved and one from B to C was not, Config
  // returns to B while the scanner is on A, so a scan is still due.
  if (dirChanged_ && !(lost.dir && config_->extensionsDir().view() == scanner_.dir())) {
    // A new directory is a new start-up scan, and clients wait on it.
    dirChanged_ = false;
    status_->initializationStatusIs(Extension::Status::inProgress);
    scanner_.dirIs(config_->extensionsDir().stdString());
    apply();
    finishInitialization({});
  } else {
    dirChanged_ = false;
    apply();
  }
  // Comes after apply(), which clears or rewrites statusDetail and would wipe these messages.
  if (!lost.why.empty()) reportUnsaved(lost);
}

// Compares Config with saved_ before overwriting it, since afterwards nothing would show what the
// lost change touched. The error moves into the result and saveError_ is cleared, so the next wake
// does not revert again.
Agent::Unsaved Agent::revertUnsaved() {
  Unsaved u;
  u.why = saveError_;
  saveError_.clear();
  u.dir = config_->extensionsDir() != saved_->extensionsDir();
  // The files whose installations differ from the saved ones.
  std::map<std::string, std::set<std::pair<Kiv::U32, bool>>> now, was;
  for (auto it = config_->installationIter(); it; ++it)
    now[it->filename().stdString()].insert({it->index(), it->force()});
  for (auto it = saved_->installationIter(); it; ++it)
    was[it->filename().stdString()].insert({it->index(), it->force()});
  // The sets hold index and force, so a flipped force or a moved index counts as a difference. A
  // file that is new in Config gets an empty set from was[f], which differs from its own, so it is
  // listed too.
  for (auto const& [f, at] : now)
    if (was[f] != at) u.files.push_back(f);
  // Adds the files that the lost change had removed from Config altogether.
  for (auto const& [f, at] : was)
    if (!at.empty() && !now.count(f)) u.files.push_back(f);
  // assignConfig() sets off the watchers. With this flag up configChanged() returns at once, so
  // the undoing is neither saved nor raises another wake, while trackInstallation() still follows
  // the restored entries.
  reverting_ = true;
  // Lowers the flag even if assignConfig() throws; left up, it would make configChanged() ignore
  // all later changes.
  struct Done {
    bool& b;
    ~Done() { b = false; }
  } done{reverting_};
  assignConfig(*config_, *saved_);
  return u;
}

void Agent::reportUnsaved(Unsaved const& u) {
  std::string const why = "Config could not be saved (" + u.why + ")";
  for (auto const& f : u.files) {
    Kiv::Ptr<Info> info = scanner_.latest(f);
    if (!info) info = scanner_.infoFor(f, "");
    // Config is already restored here, so wanted() answers for the saved state. Installed but not
    // wanted means that apply() did not get rid of it, installed and wanted means nothing changed,
    // and no record means it is not installed.
    bool const installed = installer_.record(f) != nullptr;
    info->statusDetailIs(s8((installed && !wanted(f) ? "uninstall failed: "
                             : installed               ? "unchanged: "
                                                       : "not installed: ") +
                            why));
  }
  if (u.dir) {
    // Going through inProgress makes failed a visible change even if the status was failed before.
    // The detail is set before the final status, so it is there when the status is seen.
    status_->initializationStatusIs(Extension::Status::inProgress);
    status_->initializationStatusDetailIs(
        s8("extensionsDir stays " + config_->extensionsDir().stdString() + ": " + why));
    status_->initializationStatusIs(Extension::Status::failed);
  }
}

void Agent::handleWatch() {
  if (scanner_.handleEvents()) apply();
}

void Agent::start() {
  // Before anything is read or changed: one agent per state directory.
  makeDirs(opts_.stateDir, 0700);
  lock_ = lockStateDir(opts_.stateDir);
  // Only under the lock: before it, these files could belong to another running agent.
  removeStaleTemps(opts_.stateDir);
  status_->initializationStatusIs(Extension::Status::inProgress);
  // Loaded before the watcher is attached, so that reading the state file does not count as a
  // change and get saved again.
  store_.load(*config_);
  assignConfig(*saved_, *config_);
  configWatcher_ = Kiv::make<ConfigWatcher>(this);
  configWatcher_->isRegisteredNotifieeIs(true);
  configWatcher_->notifierIs(config_);
  // The loaded entries were created before the watcher was attached, so their force watchers are
  // set up here.
  for (auto it = config_->installationIter(); it; ++it)
    trackInstallation(it->index());
  if (opts_.extensionsDir) {
    // Goes through the watcher like any other change. The save runs inside this call, so
    // saveError_ can be tested right after it.
    config_->extensionsDirIs(s8(*opts_.extensionsDir));
    if (!saveError_.empty()) throw Error("cannot keep --dir: " + saveError_);
  }

  std::vector<std::string> notes;
  try {
    notes = installer_.start();
  } catch (Error const& e) {
    status_->initializationStatusDetailIs(s8(e.what()));
    status_->initializationStatusIs(Extension::Status::failed);
    throw;
  }
  scanner_.dirIs(config_->extensionsDir().stdString());
  // A directory option has set both flags, but the scan above and apply() below do that work, so
  // no wake has to repeat it.
  pending_ = false;
  dirChanged_ = false;
  apply();
  started_ = true;
  finishInitialization(notes);
}

// Must run after apply(), whose records and statusDetail it reads. One wanted file without an
// install record is enough for failed; notes are added to the detail but do not affect the result.
void Agent::finishInitialization(std::vector<std::string> const& notes) {
  std::vector<std::string> failures;
  if (!scanner_.dirError().empty()) failures.push_back(scanner_.dirError());
  std::set<std::string> seen;
  for (auto it = config_->installationIter(); it; ++it) {
    std::string const f = it->filename().stdString();
    // A file listed at several indexes is judged once.
    if (!seen.insert(f).second) continue;
    Kiv::Ptr<Info> info = scanner_.latest(f);
    if (!info || installer_.record(f) == nullptr)
      failures.push_back(f + ": " +
                         (info ? info->statusDetail().stdString() : "not found"));
  }
  std::string detail;
  for (auto const& n : notes) detail += (detail.empty() ? "" : "; ") + n;
  for (auto const& f : failures) detail += (detail.empty() ? "" : "; ") + f;
  status_->initializationStatusDetailIs(s8(detail));
  status_->initializationStatusIs(failures.empty() ? Extension::Status::completed
                                                   : Extension::Status::failed);
}

// Returns the first clash found, or an empty string if there is none. Only the package name
// counts, not the version. The file's own Infos are skipped, so its old generation does not block
// its new one. The answer rests on the installedRpm lists, which apply() keeps up to date as it
// goes.
std::string Agent::refusal(Info const& info) const {
  // The check: a package name that another extension has installed.
  for (auto r = info.rpmIter(); r; ++r) {
    for (auto o = status_->infoIter(); o; ++o) {
      if (o->filename() == info.filename()) continue;
      for (auto ir = o->installedRpmIter(); ir; ++ir)
        if (ir->rpm()->packageName() == r->packageName())
          return "package " + r->packageName().stdString() +
                 " is installed by " + o->filename().stdString();
    }
  }
  return {};
}

// Looks the Info up by the record's digest, not by what the file holds now, so Status describes
// the content that is installed. A presenceDetail that is already set is kept.
Kiv::Ptr<Info> Agent::infoOfRecord(InstallRecord const& rec) {
  Kiv::Ptr<Info> info = scanner_.infoFor(rec.filename, rec.digest);
  if (info->presence() != Info::present && info->presenceDetail().empty())
    info->presenceDetailIs(s8("installed content is no longer in " +
                              config_->extensionsDir().stdString()));
  return info;
}

// Makes the installed list match the record: adds what is missing, drops what the record lacks. It
// can run again on the same Info, as apply() does for each wanted file that has a record.
void Agent::markInstalled(Info& info, InstallRecord const& rec) {
  std::set<std::string> names;
  for (auto const& p : rec.packages) {
    names.insert(p.rpmFile);
    Kiv::Ptr<Extension::Rpm> rpm = info.rpm(Kiv::Name(p.rpmFile));
    if (!rpm) {
      // Content known only from the record, as after a restart.
      rpm = info.rpmIs(Kiv::Name(p.rpmFile));
      rpm->packageNameIs(s8(p.fields.packageName));
      rpm->versionIs(s8(p.fields.version));
      rpm->releaseIs(s8(p.fields.release));
      rpm->vendorIs(s8(p.fields.vendor));
      rpm->summaryIs(s8(p.fields.summary));
      rpm->descriptionIs(s8(p.fields.description));
      rpm->urlIs(s8(p.fields.url));
      rpm->licenseIs(s8(p.fields.license));
      rpm->installedSizeIs(p.fields.installedSize);
    }
    if (!info.installedRpm(rpm->filename())) info.installedRpmIs(rpm);
  }
  // Names are collected first and deleted afterwards, so the list does not change under its own
  // iterator.
  std::vector<Kiv::Name> drop;
  for (auto it = info.installedRpmIter(); it; ++it)
    if (!names.count(it->rpm()->filename().stdString()))
      drop.push_back(it->rpm()->filename());
  for (auto const& n : drop) info.installedRpmDel(n);
  if (info.primaryRpm().empty() && !rec.packages.empty())
    info.primaryRpmIs(s8(rec.packages.back().rpmFile));
  info.statusDetailIs(Kiv::String8());
  info.statusIs(rec.forced ? Info::forceInstalled : Info::installed);
}

// Callers pass forced as true only when force overrides a refusal, not whenever Config sets the
// flag.
InstallRequest Agent::requestFor(Info const& info, bool forced) {
  InstallRequest req;
  req.filename = info.filename().stdString();
  req.path = info.filepath().stdString();
  req.digest = scanner_.digest(info.key());
  req.swix = endsWith(req.filename, ".swix");
  req.forced = forced;
  return req;
}

// The file must have a latest Info, which apply() checks before calling. A result means the new
// content is ready to commit; nullopt means the old generation stays.
std::optional<StagedInstall> Agent::stageReplacement(std::string const& filename,
                                                     bool force) {
  Kiv::Ptr<Info> info = scanner_.latest(filename);
  std::string const digest = scanner_.digest(info->key());
  auto failed = stageFailures_.find(filename);
  // Holds only for the same digest: new content gets a fresh try, while known content just has its
  // reason written again.
  if (failed != stageFailures_.end() && failed->second.first == digest) {
    info->statusDetailIs(s8(failed->second.second));
    return std::nullopt;
  }
  std::string const why = refusal(*info);
  std::string detail;
  if (!why.empty() && !force) {
    detail = "refused: " + why + "; force installs it anyway";
  } else {
    try {
      return installer_.stage(requestFor(*info, !why.empty()));
    } catch (Error const& e) {
      detail = std::string("install failed: ") + e.what();
    }
  }
  stageFailures_[filename] = {digest, detail};
  info->statusDetailIs(s8(detail));
  return std::nullopt;
}

// Compares Config, the install records and the scanned files, and can run at any time, since what
// already matches is left installed. Replacements are staged first, then old content is
// uninstalled, then files without a record are installed.
void Agent::apply() {
  struct Want {
    std::string filename;
    bool force;
  };
  std::vector<Want> wants;
  std::map<std::string, bool> wantedNames;  // name, force
  for (auto it = config_->installationIter(); it; ++it) {
    std::string f = it->filename().stdString();
    // The first entry for a filename decides its force flag; later duplicates are ignored.
    if (wantedNames.emplace(f, it->force()).second) wants.push_back({f, it->force()});
  }

  // Installed content goes when Config no longer wants the file, or when
  // the file now holds other readable content that passed its check; then
  // the old generation stays until the new one can take its place. A file
  // that vanished or went bad leaves what was installed from it in place.
  std::vector<std::string> remove;
  std::map<std::string, StagedInstall> staged;
  for (auto const& [filename, rec] : installer_.records()) {
    bool keep = false;
    if (auto const w = wantedNames.find(filename); w != wantedNames.end()) {
      Kiv::Ptr<Info> now = scanner_.latest(filename);
      // With a record of digest d1, a file that is missing, unreadable or still d1 keeps its
      // install. If it now holds d2, the install goes only if staging d2 succeeds; the file is
      // then in both remove and staged.
      keep = !now || now->presence() != Info::present ||
             scanner_.digest(now->key()) == rec.digest;
      if (!keep) {
        std::optional<StagedInstall> next = stageReplacement(filename, w->second);
        keep = !next;
        if (next) staged.emplace(filename, std::move(*next));
      }
    }
    if (!keep) remove.push_back(filename);
  }
  for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
    InstallRecord const rec = *installer_.record(*it);
    Kiv::Ptr<Info> info = infoOfRecord(rec);
    try {
      installer_.uninstall(*it);
      // Also frees the package names, so refusal() no longer counts them against the files
      // installed below.
      info->installedRpmDelAll();
      info->statusIs(Info::notInstalled);
      info->statusDetailIs(Kiv::String8());
    } catch (Error const& e) {
      info->statusDetailIs(s8(std::string("uninstall failed: ") + e.what()));
    }
  }

  std::string const dir = config_->extensionsDir().stdString();
  for (auto const& w : wants) {
    if (InstallRecord const* rec = installer_.record(w.filename)) {
      // Status is filled from the record again, which is how it comes back after a restart.
      markInstalled(*infoOfRecord(*rec), *rec);
      continue;
    }
    Kiv::Ptr<Info> info = scanner_.latest(w.filename);
    if (!info) {
      info = scanner_.infoFor(w.filename, "");
      info->presenceDetailIs(s8("no such file in " + dir));
    }
    if (info->presence() != Info::present) {
      info->statusDetailIs(s8("not installed: " + info->presenceDetail().stdString()));
      continue;
    }
    // Asked for each file in turn, because installs earlier in this loop count. If a.swix and
    // b.swix both carry package p, the first is installed and the second refused, unless its entry
    // has force.
    std::string const why = refusal(*info);
    if (!why.empty() && !w.force) {
      info->statusDetailIs(s8("refused: " + why + "; force installs it anyway"));
      continue;
    }
    // A failure ends in this file's statusDetail and the loop goes on with the others. Filenames
    // in wants are unique, so a staged install is moved from at most once.
    try {
      auto const s = staged.find(w.filename);
      markInstalled(*info, s != staged.end()
                               ? installer_.commit(std::move(s->second))
                               : installer_.install(requestFor(*info, !why.empty())));
    } catch (Error const& e) {
      info->statusDetailIs(s8(std::string("install failed: ") + e.what()));
    }
  }
  // statusDetail tells why a wanted file is not installed; once Config no
  // longer wants it, the reason is stale, and a client waiting on the
  // next install must not read it as that install's outcome.
  for (auto it = status_->infoIter(); it; ++it)
    if (it->status() == Info::notInstalled && !it->statusDetail().empty() &&
        !wantedNames.count(it->filename().stdString()))
      it->statusDetailIs(Kiv::String8());
  scanner_.prune();
}

}  // namespace extmgr
