#include "agent/Agent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "Kiv/ScopeExit.h"
#include "agent/Log.h"
#include "common/Print.h"
#include "common/Text.h"

namespace extmgr {

using Extension::Info;
using Extension::InfoKey;

namespace {
Kiv::String8 s8(std::string const& s) { return Kiv::String8(s); }
// Names from a client go into log lines quoted: a newline or an escape
// sequence in one must not forge or garble a line.
std::string quoted(std::string const& s) { return quote(s); }
bool endsWith(std::string const& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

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
    agent_->logOrigin(
        "installation " + std::to_string(index) +
        (inst ? " " + quoted(inst->filename().stdString()) : " deleted"));
    agent_->noteReplacement(index);
    agent_->trackInstallation(index);
    agent_->configChanged(false);
  }

 private:
  Agent* agent_;
};

class Agent::InstallationWatcher
    : public Extension::InstallationConfig::Notifiee {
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

Agent::Agent(AgentOptions opts)
    : opts_(std::move(opts)),
      config_(Extension::configFactory("config")),
      status_(Extension::statusFactory("status")),
      saved_(Extension::configFactory("config")),
      store_(opts_.stateDir),
      installer_(opts_.stateDir, opts_.installRoot, opts_.installerCommand,
                 opts_.installerTimeout),
      scanner_(status_, [this](std::string const& f) { return wanted(f); }),
      requests_([this] { wake(); }),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!wake_) throwErrno("cannot create an event descriptor", errno);
}

Agent::~Agent() {
  // The worker's thread is joined below: an installer is not cut off
  // halfway, and stopping waits for it, at most its timeout.
  if (job_ && worker_.busy()) {
    Job const& j = *job_;
    std::string const bound =
        opts_.installerCommand.empty()
            ? std::string()
            : " (at most " + std::to_string(opts_.installerTimeout.count()) +
                  " s)";
    logLine(LogLevel::info,
            std::string("stopping once the ") +
                (j.kind == Job::install ? "install" : "uninstall") + " of " +
                quoted(j.kind == Job::install ? j.request.filename
                                              : j.record.filename) +
                " has finished" + bound);
  }
  installationWatchers_.clear();
  configWatcher_ = nullptr;
}

bool Agent::wanted(std::string const& filename) const {
  for (auto it = config_->installationIter(); it; ++it)
    if (it->filename().view() == filename) return true;
  return false;
}

void Agent::trackInstallation(Kiv::U32 index) {
  Kiv::Ptr<Extension::InstallationConfig> inst = config_->installation(index);
  auto found = installationWatchers_.find(index);
  if (!inst) {
    if (found != installationWatchers_.end())
      installationWatchers_.erase(found);
    return;
  }
  if (found != installationWatchers_.end() &&
      found->second->notifier() == inst.ptr())
    return;
  auto w = Kiv::make<InstallationWatcher>(this);
  w->isRegisteredNotifieeIs(true);
  w->notifierIs(inst);
  installationWatchers_[index] = w;
}

void Agent::logOrigin(std::string const& what) const {
  Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
  if (!peerNamer_ || !pc || !pc->connection) return;
  logLine(LogLevel::info, "Config " + what + ", by " +
                              peerNamer_(*pc->connection) +
                              (pc->isResync ? " (resync)" : ""));
}

void Agent::noteReplacement(Kiv::U32 index) {
  Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
  if (!pc || !pc->connection) return;
  Kiv::U64 const message = pc->connection->messagesIn();
  Kiv::Ptr<Extension::InstallationConfig> now = config_->installation(index);
  if (!now) {
    auto w = installationWatchers_.find(index);
    if (w == installationWatchers_.end() || !w->second->notifier()) return;
    auto const* old = w->second->notifier();
    lastDeletion_ =
        Deletion{index, old->filename().stdString(), old->force(),
                 Kiv::Ptr<Kiv::NboAttrLog::Demuxer>(pc->connection), message};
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
  std::vector<Deletion> displaced;
  displaced.swap(displaced_);
  for (Deletion const& d : displaced) {
    Kiv::U32 next = 1;
    bool named = false;
    for (auto it = config_->installationIter(); it; ++it) {
      next = std::max(next, it->index() + 1);
      if (it->filename().view() == d.filename) named = true;
    }
    if (!named) {
      config_->installationIs(s8(d.filename), next)->forceIs(d.force);
      logLine(LogLevel::info,
              "Config installation " + std::to_string(d.index) + ": " +
                  quoted(d.filename) +
                  " was replaced by a concurrent change; it moves to "
                  "installation " +
                  std::to_string(next));
    }
    // Written again as this end's own change, so every copy, the sender's
    // included, ends with what the agent holds: the sender's copy took
    // the other file in while its own change was on the way.
    Kiv::Ptr<Extension::InstallationConfig> at = config_->installation(d.index);
    if (!at) continue;
    Kiv::String8 const f = at->filename();
    bool const force = at->force();
    config_->installationDel(d.index);
    config_->installationIs(f, d.index)->forceIs(force);
  }
}

void Agent::configChanged(bool dirChanged) {
  // Undoing an unsaved change brings back what the file holds already.
  if (reverting_) return;
  try {
    store_.save(*config_);
    assignConfig(*saved_, *config_);
    saveError_.clear();
    unsaved_.clear();
  } catch (Error const& e) {
    saveError_ = e.what();
    logLine(LogLevel::error,
            std::string("Config not saved, the change is undone: ") + e.what());
  }
  if (dirChanged) dirChanged_ = true;
  wake();
}

void Agent::wake() {
  if (pending_) return;
  pending_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Agent::handleWake() {
  std::uint64_t n;
  while (::read(wake_.get(), &n, sizeof n) > 0) {
  }
  if (!pending_) return;
  // Before pending_ clears: the changes made here need no second wake.
  resolveConflicts();
  requests_.handle();
  pending_ = false;
  // A change that is not on disk would be gone after a restart: it is
  // not applied, and Status tells the client that made it.
  Unsaved const lost = saveError_.empty() ? Unsaved{} : revertUnsaved();
  if (!lost.why.empty()) reportUnsaved(lost, false);
  if (lost.dir && config_->extensionsDir().view() == scanner_.dir())
    dirChanged_ = false;
  if (dirChanged_) {
    // A new directory is a new start-up scan, and clients wait on it.
    dirChanged_ = false;
    status_->initializationStatusIs(Extension::Status::inProgress);
    scanner_.dirIs(config_->extensionsDir().stdString());
    initializing_ = true;
    initNotes_.clear();
  } else {
    // A file linked in just before a client asked for it is known now.
    scanner_.handleEvents();
  }
  apply();
  if (!lost.why.empty()) reportUnsaved(lost, true);
}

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
  for (auto const& [f, at] : now)
    if (was[f] != at) u.files.emplace_back(f, false);
  for (auto const& [f, at] : was)
    if (!at.empty() && !now.count(f)) u.files.emplace_back(f, true);
  reverting_ = true;
  Kiv::ScopeExit done([this] { reverting_ = false; });
  assignConfig(*config_, *saved_);
  return u;
}

// Before apply() the files (whose answers it gives), after it the
// directory (whose initializationStatus it would set again).
void Agent::reportUnsaved(Unsaved const& u, bool dirPart) {
  std::string const why = "Config could not be saved (" + u.why + ")";
  if (dirPart) {
    if (!u.dir) return;
    status_->initializationStatusIs(Extension::Status::inProgress);
    status_->initializationStatusDetailIs(
        s8("extensionsDir stays " + config_->extensionsDir().stdString() +
           ": " + why));
    status_->initializationStatusIs(Extension::Status::failed);
    return;
  }
  for (auto const& [f, removed] : u.files) {
    // From Status, not the installer's records: a job may be running.
    Kiv::Ptr<Info> installed;
    for (auto it = status_->infoIter(); it; ++it)
      if (it->filename().view() == f && it->status() != Info::notInstalled)
        installed = Kiv::Ptr<Info>(const_cast<Info*>(it.ptr()));
    Kiv::Ptr<Info> info = installed ? installed : scanner_.latest(f);
    if (!info) info = scanner_.infoFor(f, "");
    info->statusDetailIs(s8((!installed ? "not installed: "
                             : removed  ? "uninstall failed: "
                                        : "unchanged: ") +
                            why));
    unsaved_.insert(f);
  }
}

void Agent::handleWatch() {
  if (scanner_.handleEvents()) apply();
}

void Agent::handleDone() {
  if (worker_.finish()) finishJob();
}

void Agent::finishJob() {
  std::unique_ptr<Job> const j = std::move(job_);
  // The log says what the agent did, whoever's change it followed.
  std::string const name = quoted(
      j->kind == Job::uninstall ? j->record.filename : j->request.filename);
  logLine(
      j->error.empty() ? LogLevel::info : LogLevel::warning,
      std::string(j->kind == Job::install   ? "install of "
                  : j->kind == Job::replace ? "replacing install of "
                                            : "uninstall of ") +
          name +
          (j->error.empty() ? " done"
                            : " failed: " + escapeBytes(oneLine(j->error))));
  if (j->kind == Job::replace && j->removed) {
    Kiv::Ptr<Info> old = infoOfRecord(j->previous);
    old->installedRpmDelAll();
    old->statusIs(Info::notInstalled);
    old->statusDetailIs(Kiv::String8());
  }
  if (j->kind != Job::uninstall) {
    finishInstall(*j);
  } else {
    std::string const& f = j->record.filename;
    Kiv::Ptr<Info> info = infoOfRecord(j->record);
    if (j->error.empty()) {
      failedUninstall_.erase(f);
      info->installedRpmDelAll();
      info->statusIs(Info::notInstalled);
      info->statusDetailIs(Kiv::String8());
      requests_.effectIs(f, Info::notInstalled, "uninstalled");
    } else {
      failedUninstall_.insert(f);
      std::string const why = "uninstall failed: " + oneLine(j->error);
      info->statusDetailIs(s8(why));
      requests_.effectIs(f, info->status(), why);
    }
  }
  apply();
}

void Agent::finishInstall(Job const& j) {
  std::string const& f = j.request.filename;
  if (j.error.empty()) {
    failedInstall_.erase(f);
    Kiv::Ptr<Info> info = infoOfRecord(j.record);
    markInstalled(*info, j.record);
    requests_.effectIs(f, info->status(), "");
    return;
  }
  failedInstall_[f] = Attempt{j.request.digest, j.force};
  Kiv::Ptr<Info> info = scanner_.find(f, j.request.digest);
  std::string const why = "install failed: " + oneLine(j.error);
  if (info) info->statusDetailIs(s8(why));
  requests_.effectIs(f, Info::notInstalled, why);
}

bool Agent::settle(std::chrono::milliseconds bound) {
  auto const deadline = std::chrono::steady_clock::now() + bound;
  while (pending_ || busy()) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{wake_.get(), POLLIN, 0}, {worker_.doneFd(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return false;
    if (p[0].revents) handleWake();
    if (p[1].revents) handleDone();
  }
  return true;
}

void Agent::start() {
  // Before anything is read or changed: one agent per state directory.
  makeDirs(opts_.stateDir, 0700);
  lock_ = lockStateDir(opts_.stateDir);
  removeStaleTemps(opts_.stateDir);
  status_->initializationStatusIs(Extension::Status::inProgress);
  store_.load(*config_);
  assignConfig(*saved_, *config_);
  configWatcher_ = Kiv::make<ConfigWatcher>(this);
  configWatcher_->isRegisteredNotifieeIs(true);
  configWatcher_->notifierIs(config_);
  for (auto it = config_->installationIter(); it; ++it)
    trackInstallation(it->index());
  if (opts_.extensionsDir) {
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
  // What is installed was seen before whatever the directory holds now,
  // so a failed replacement keeps the higher generation after a restart.
  scanner_.dirIs(config_->extensionsDir().stdString(), [this] {
    for (auto const& [filename, rec] : installer_.records())
      markInstalled(*infoOfRecord(rec), rec);
  });
  pending_ = false;
  dirChanged_ = false;
  initializing_ = true;
  initNotes_ = std::move(notes);
  // What recovery did shows while the installs it asks for run.
  std::string detail;
  for (auto const& n : initNotes_) detail += (detail.empty() ? "" : "; ") + n;
  status_->initializationStatusDetailIs(s8(detail));
  apply();
  started_ = true;
}

void Agent::finishInitialization(std::vector<std::string> const& notes) {
  std::vector<std::string> failures;
  if (!scanner_.dirError().empty()) failures.push_back(scanner_.dirError());
  std::set<std::string> seen;
  for (auto it = config_->installationIter(); it; ++it) {
    std::string const f = it->filename().stdString();
    if (!seen.insert(f).second) continue;
    Kiv::Ptr<Info> info = scanner_.latest(f);
    if (!info || installer_.record(f) == nullptr)
      failures.push_back(
          f + ": " + (info ? info->statusDetail().stdString() : "not found"));
  }
  std::string detail;
  for (auto const& n : notes) detail += (detail.empty() ? "" : "; ") + n;
  for (auto const& f : failures) detail += (detail.empty() ? "" : "; ") + f;
  status_->initializationStatusDetailIs(s8(detail));
  status_->initializationStatusIs(failures.empty()
                                      ? Extension::Status::completed
                                      : Extension::Status::failed);
}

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

Kiv::Ptr<Info> Agent::infoOfRecord(InstallRecord const& rec) {
  Kiv::Ptr<Info> info = scanner_.infoFor(rec.filename, rec.digest);
  if (info->presence() != Info::present && info->presenceDetail().empty())
    info->presenceDetailIs(s8("installed content is no longer in " +
                              config_->extensionsDir().stdString()));
  return info;
}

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
  std::vector<Kiv::Name> drop;
  for (auto it = info.installedRpmIter(); it; ++it)
    if (!names.count(it->rpm()->filename().stdString()))
      drop.push_back(it->rpm()->filename());
  for (auto const& n : drop) info.installedRpmDel(n);
  if (info.primaryRpm().empty() && !rec.packages.empty())
    info.primaryRpmIs(s8(rec.packages.back().rpmFile));
  if (!unsaved_.count(rec.filename)) info.statusDetailIs(Kiv::String8());
  info.statusIs(rec.forced ? Info::forceInstalled : Info::installed);
}

void Agent::apply() {
  if (worker_.busy()) return;  // handleDone() applies again
  // A client asking about a file again means: try it again.
  for (auto const& f : requests_.arm()) {
    failedInstall_.erase(f);
    failedUninstall_.erase(f);
  }
  std::vector<std::pair<std::string, bool>> wants;
  std::set<std::string> wantedNames;
  for (auto it = config_->installationIter(); it; ++it) {
    std::string f = it->filename().stdString();
    if (wantedNames.insert(f).second) wants.emplace_back(f, it->force());
  }
  if (startRemoval(wantedNames)) return;
  for (auto const& [f, force] : wants)
    if (startInstall(f, force)) return;

  // statusDetail tells why a wanted file is not installed; once Config no
  // longer wants it, the reason is stale, and a client waiting on the
  // next install must not read it as that install's outcome.
  for (auto it = status_->infoIter(); it; ++it)
    if (it->status() == Info::notInstalled && !it->statusDetail().empty() &&
        !wantedNames.count(it->filename().stdString()) &&
        !unsaved_.count(it->filename().stdString()))
      it->statusDetailIs(Kiv::String8());
  std::erase_if(failedInstall_,
                [&](auto const& a) { return !wantedNames.count(a.first); });
  std::erase_if(failedUninstall_,
                [&](auto const& f) { return installer_.record(f) == nullptr; });
  scanner_.prune();
  idle();
}

bool Agent::startRemoval(std::set<std::string> const& wantedNames) {
  // Installed content goes when Config no longer wants the file. New
  // content of a wanted file replaces it (startInstall), and a file that
  // vanished or went bad leaves what was installed from it in place.
  // Last first.
  std::string last;
  for (auto const& [filename, rec] : installer_.records()) {
    if (failedUninstall_.count(filename)) continue;
    if (!wantedNames.count(filename)) last = filename;
  }
  if (last.empty()) return false;
  job_ = std::make_unique<Job>();
  job_->kind = Job::uninstall;
  job_->record = *installer_.record(last);
  startJob(*infoOfRecord(job_->record), "uninstalling");
  return true;
}

bool Agent::startInstall(std::string const& filename, bool force) {
  if (InstallRecord const* rec = installer_.record(filename)) {
    Kiv::Ptr<Info> now = scanner_.latest(filename);
    if (now && now->presence() == Info::present &&
        scanner_.digest(now->key()) != rec->digest)
      return startReplacement(*rec, *now, force);
    Kiv::Ptr<Info> const old = infoOfRecord(*rec);
    markInstalled(*old, *rec);
    // New content that cannot be read says why; what is installed stays.
    if (now && now.ptr() != old.ptr() && now->presence() != Info::present &&
        !now->presenceDetail().empty())
      now->statusDetailIs(
          s8("not installed: " + now->presenceDetail().stdString()));
    return false;
  }
  Kiv::Ptr<Info> info = scanner_.latest(filename);
  if (!info) {
    info = scanner_.infoFor(filename, "");
    info->presenceDetailIs(
        s8("no such file in " + config_->extensionsDir().stdString()));
  }
  if (info->presence() != Info::present) {
    info->statusDetailIs(
        s8("not installed: " + info->presenceDetail().stdString()));
    return false;
  }
  std::string const why = refusal(*info);
  if (!why.empty() && !force) {
    // The wish stays in Config and acts by itself once the package is
    // gone: say so, and how to take it back.
    info->statusDetailIs(s8("refused: " + why +
                            "; force installs it anyway; Config keeps the "
                            "request, which installs once that package is "
                            "gone (\"extmgr uninstall " +
                            filename + "\" withdraws it)"));
    return false;
  }
  std::string const digest = scanner_.digest(info->key());
  auto const failed = failedInstall_.find(filename);
  if (failed != failedInstall_.end() && failed->second.digest == digest &&
      failed->second.force == force)
    return false;
  job_ = std::make_unique<Job>();
  job_->request.filename = filename;
  job_->request.path = info->filepath().stdString();
  job_->request.digest = digest;
  job_->request.swix = endsWith(filename, ".swix");
  job_->request.forced = !why.empty();
  job_->force = force;
  startJob(*info, "installing");
  return true;
}

bool Agent::startReplacement(InstallRecord const& old, Info& now, bool force) {
  // Until the new content has passed, the old generation is what is
  // installed, and says so.
  markInstalled(*infoOfRecord(old), old);
  std::string const why = refusal(now);
  if (!why.empty() && !force) {
    now.statusDetailIs(s8("refused: " + why + "; force installs it anyway"));
    return false;
  }
  std::string const digest = scanner_.digest(now.key());
  auto const failed = failedInstall_.find(old.filename);
  if (failed != failedInstall_.end() && failed->second.digest == digest &&
      failed->second.force == force)
    return false;
  job_ = std::make_unique<Job>();
  job_->kind = Job::replace;
  job_->request.filename = old.filename;
  job_->request.path = now.filepath().stdString();
  job_->request.digest = digest;
  job_->request.swix = endsWith(old.filename, ".swix");
  job_->request.forced = !why.empty();
  job_->force = force;
  job_->previous = old;
  startJob(now, "installing");
  return true;
}

void Agent::startJob(Info& info, std::string const& doing) {
  // Shown while it runs: an external installer may take minutes.
  std::time_t const now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%H:%M:%S UTC", &tm);
  info.statusDetailIs(s8(doing + " since " + when));
  Job* const j = job_.get();
  try {
    worker_.start([this, j] { runJob(*j); });
  } catch (Error const& e) {
    // No thread to run it on: failed like any other attempt.
    j->error = e.what();
    finishJob();
  }
}

void Agent::runJob(Job& j) {
  // On the worker thread: the installer and the job, nothing else.
  try {
    if (j.kind == Job::install) {
      j.record = installer_.install(j.request);
    } else if (j.kind == Job::replace) {
      // The new content is read and checked whole first: if it cannot be
      // installed, the old generation stays.
      StagedInstall staged = installer_.stage(j.request);
      installer_.uninstall(j.previous.filename);
      j.removed = true;
      j.record = installer_.commit(std::move(staged));
    } else {
      installer_.uninstall(j.record.filename);
    }
  } catch (std::exception const& e) {
    j.error = e.what();
  } catch (...) {
    j.error = "unknown fault";
  }
}

void Agent::idle() {
  if (initializing_) {
    initializing_ = false;
    finishInitialization(initNotes_);
    initNotes_.clear();
    // The start-up line said inProgress: say how it ended.
    if (started_)
      logLine(LogLevel::info,
              std::string("agent ") + word(status_->initializationStatus()) +
                  " (" +
                  (status_->initializationStatusDetail().empty()
                       ? std::string("no faults")
                       : escapeBytes(
                             status_->initializationStatusDetail().view())) +
                  ")");
  }
  requests_.answer(
      [this](std::string const& f, Info& out) { fillOutcome(f, out); });
}

void Agent::fillOutcome(std::string const& filename, Info& out) const {
  // The file's fate follows Config: the latest generation when it is
  // wanted, else what is still installed of it.
  Kiv::Ptr<Info> pick = scanner_.latest(filename);
  if (!wanted(filename))
    for (auto it = status_->infoIter(); it; ++it)
      if (it->filename().view() == filename &&
          it->status() != Info::notInstalled)
        pick = Kiv::Ptr<Info>(const_cast<Info*>(it.ptr()));
  if (!pick) {
    out.presenceDetailIs(
        s8("no such file in " + config_->extensionsDir().stdString()));
    return;
  }
  out.filepathIs(pick->filepath());
  out.formatIs(pick->format());
  out.primaryRpmIs(pick->primaryRpm());
  out.presenceDetailIs(pick->presenceDetail());
  out.presenceIs(pick->presence());
  out.statusDetailIs(pick->statusDetail());
  out.statusIs(pick->status());
}

}  // namespace extmgr
