/*
 * Turns notifications from the Status and Config models into Change records and hands them to one
 * handler. The observers form a tree that follows the model: StatusW leads to an InfoW per info
 * and that to an RpmW per rpm, ConfigW to an InstW per installation. Membership callbacks attach
 * and drop the observers below them, so the maps must stay in step with the collections. Observers
 * hold plain pointers back to the ModelWatch, which owns the tree and so has to outlive it.
 */
#include "client/Watch.h"

#include "Kiv/Demuxer.h"
#include "common/Print.h"
#include "common/Text.h"

namespace extmgr {

using Extension::Info;
using Extension::InfoKey;
using Extension::InstallationConfig;
using Extension::Rpm;
using nlohmann::json;

namespace {

// No peer change in progress means this process made the change itself. The answer holds for the
// current moment only, so a Change has to be built inside the callback that reports it.
Change::Origin originNow() {
  Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
  if (!pc) return Change::local;
  return pc->isResync ? Change::resync : Change::agent;
}

// "hello.rpm" in generation 1 gives hello.rpm/1; the file name is escaped so that odd bytes cannot
// disturb the output.
std::string keyText(InfoKey const& k) {
  return escapeBytes(k.filename().view()) + "/" +
         std::to_string(k.generation());
}

template <class E>
std::string enumName(E v) {
  return Extension::stringValue(v).stdString();
}

// Leaves kind at its default and filename unset: memberChange sets the kind, and observers that
// know the extension file add its name before emitting.
Change valueChange(std::string entity, char const* attr, std::string text,
                   json value) {
  Change c;
  c.origin = originNow();
  c.entity = std::move(entity);
  c.attribute = attr;
  c.text = std::move(text);
  c.value = std::move(value);
  return c;
}

// Carries the string twice, quoted for the text line and through jsonBytes for the JSON output.
Change stringChange(std::string entity, char const* attr,
                    Kiv::String8 const& v) {
  std::string const s = v.stdString();
  return valueChange(std::move(entity), attr, quote(s), jsonBytes(s));
}

// Here attribute holds the collection's name. line() and toJson() leave it out for additions and
// deletions, since the entity path already contains it.
Change memberChange(std::string entity, char const* collection, bool added) {
  Change c;
  c.origin = originNow();
  c.kind = added ? Change::added : Change::deleted;
  c.entity = std::move(entity);
  c.attribute = collection;
  return c;
}

}  // namespace

char const* Change::originName(Origin o) {
  switch (o) {
    case local:
      return "local";
    case agent:
      return "agent";
    case resync:
      return "resync";
  }
  return "?";
}

// Example: origin agent, entity config.installation[1], attribute force and text true give "agent
// config.installation[1].force = true".
std::string Change::line() const {
  std::string l = std::string(originName(origin)) + " " + entity;
  switch (kind) {
    case Kind::changed:
      return l + "." + attribute + " = " + text;
    case added:
      return l + " added";
    case deleted:
      return l + " deleted";
  }
  return l;
}

// A changed value has the keys attribute and value; an addition or deletion has the key change
// instead, so a reader can tell the two apart by their keys.
json Change::toJson() const {
  json j = {{"origin", originName(origin)}, {"entity", entity}};
  if (kind == Kind::changed) {
    j["attribute"] = attribute;
    j["value"] = value;
  } else {
    j["change"] = kind == added ? "added" : "deleted";
  }
  return j;
}

std::string pathOf(Info const& info) {
  return "status.info[" + keyText(info.key()) + "]";
}

// Needs the Info as well, because an rpm's path starts with that of the info it belongs to, as in
// status.info[hello.rpm/1].rpm[a.rpm].
std::string pathOf(Rpm const& rpm, Info const& info) {
  return pathOf(info) + ".rpm[" + escapeBytes(rpm.filename().view()) + "]";
}

std::string pathOf(InstallationConfig const& inst) {
  return "config.installation[" + std::to_string(inst.index()) + "]";
}

// ---- Observers

class ModelWatch::RpmW : public Rpm::Notifiee {
 public:
  RpmW(ModelWatch const* w, Info const* info) : w_(w), info_(info) {}
  void onPackageName() override {
    str("packageName", notifier()->packageName());
  }
  void onVersion() override { str("version", notifier()->version()); }
  void onRelease() override { str("release", notifier()->release()); }
  void onVendor() override { str("vendor", notifier()->vendor()); }
  void onSummary() override { str("summary", notifier()->summary()); }
  void onDescription() override {
    str("description", notifier()->description());
  }
  void onUrl() override { str("url", notifier()->url()); }
  void onLicense() override { str("license", notifier()->license()); }
  void onInstalledSize() override {
    U64 const v = notifier()->installedSize();
    emit(valueChange(path(), "installedSize", std::to_string(v), json(v)));
  }

 private:
  using U64 = Kiv::U64;
  std::string path() const { return pathOf(*notifier(), *info_); }
  void str(char const* attr, Kiv::String8 const& v) const {
    emit(stringChange(path(), attr, v));
  }
  void emit(Change c) const {
    // The extension file's name, from the Info, and not the rpm's own file name: changes are
    // attributed to the extension they belong to.
    c.filename = info_->filename().stdString();
    w_->emit(std::move(c));
  }
  ModelWatch const* w_;
  Info const* info_;
};

class ModelWatch::InfoW : public Info::Notifiee {
 public:
  explicit InfoW(ModelWatch const* w) : w_(w) {}

  // Attaches observers to the rpms already there, without reporting them as added. It reads
  // notifier(), so it must run after notifierIs().
  void start() {
    for (auto it = notifier()->rpmIter(); it; ++it) rpmIs(it->filename());
  }

  void onFilepath() override { str("filepath", notifier()->filepath()); }
  void onPresence() override { en("presence", notifier()->presence()); }
  void onPresenceDetail() override {
    str("presenceDetail", notifier()->presenceDetail());
  }
  void onStatus() override { en("status", notifier()->status()); }
  void onStatusDetail() override {
    str("statusDetail", notifier()->statusDetail());
  }
  void onFormat() override { en("format", notifier()->format()); }
  void onPrimaryRpm() override { str("primaryRpm", notifier()->primaryRpm()); }
  // Called for additions and deletions alike; the lookup tells which, null meaning deleted. The
  // path is built from the name because after a deletion there is no rpm left to ask.
  void onRpm(Kiv::Name name) override {
    Kiv::Ptr<Rpm> r = notifier()->rpm(name);
    std::string const p =
        pathOf(*notifier()) + ".rpm[" + escapeBytes(name.view()) + "]";
    emit(memberChange(p, "rpm", r != nullptr));
    if (r)
      rpmIs(name);
    else
      rpms_.erase(name);
  }
  // Reports membership only and attaches no observer; the values of rpms are reported by the
  // observers in rpms_.
  void onInstalledRpm(Kiv::Name name) override {
    bool const added = notifier()->installedRpm(name) != nullptr;
    emit(memberChange(
        pathOf(*notifier()) + ".installedRpm[" + escapeBytes(name.view()) + "]",
        "installedRpm", added));
  }

 private:
  void rpmIs(Kiv::Name const& name) {
    Kiv::Ptr<Rpm> r = notifier()->rpm(name);
    auto found = rpms_.find(name);
    // Already observed. The object is compared and not just the name, so an rpm deleted and
    // created again under its name gets a new observer in place of the old one.
    if (found != rpms_.end() && found->second->notifier() == r.ptr()) return;
    auto w = Kiv::make<RpmW>(w_, notifier());
    w->isRegisteredNotifieeIs(true);
    w->notifierIs(r);
    rpms_[name] = w;
  }
  void str(char const* attr, Kiv::String8 const& v) const {
    emit(stringChange(pathOf(*notifier()), attr, v));
  }
  // Text has the reader's word, JSON the stable name.
  template <class E>
  void en(char const* attr, E v) const {
    emit(valueChange(pathOf(*notifier()), attr, word(v), json(enumName(v))));
  }
  void emit(Change c) const {
    c.filename = notifier()->filename().stdString();
    w_->emit(std::move(c));
  }

  ModelWatch const* w_;
  // One observer per rpm by file name; erasing an entry drops the observer.
  std::map<Kiv::Name, Kiv::Ptr<RpmW>> rpms_;
};

// Holds a non-const pointer, unlike InfoW, because it adds and removes entries of infos_.
class ModelWatch::StatusW : public Extension::Status::Notifiee {
 public:
  explicit StatusW(ModelWatch* w) : w_(w) {}
  void onInitializationStatus() override {
    auto const v = notifier()->initializationStatus();
    w_->emit(valueChange("status", "initializationStatus", word(v),
                         json(enumName(v))));
  }
  void onInitializationStatusDetail() override {
    w_->emit(stringChange("status", "initializationStatusDetail",
                          notifier()->initializationStatusDetail()));
  }
  void onInfo(InfoKey const& key) override {
    Kiv::Ptr<Info> info = notifier()->info(key);
    // Path and file name come from the key, which is still at hand when the info itself is gone.
    Change c = memberChange("status.info[" + keyText(key) + "]", "info",
                            info != nullptr);
    c.filename = key.filename().stdString();
    // Emitted before the observer is attached, so the addition comes ahead of whatever that
    // observer reports.
    w_->emit(std::move(c));
    if (info)
      w_->infoIs(info.ptr());
    else
      w_->infos_.erase(key);
  }

 private:
  ModelWatch* w_;
};

// Watches the force flag of one installation; the file name is reported by ConfigW when the
// installation is added.
class ModelWatch::InstW : public InstallationConfig::Notifiee {
 public:
  explicit InstW(ModelWatch const* w) : w_(w) {}
  void onForce() override {
    bool const f = notifier()->force();
    Change c = valueChange(pathOf(*notifier()), "force", f ? "true" : "false",
                           json(f));
    c.filename = notifier()->filename().stdString();
    w_->emit(std::move(c));
  }

 private:
  ModelWatch const* w_;
};

class ModelWatch::ConfigW : public Extension::Config::Notifiee {
 public:
  explicit ConfigW(ModelWatch* w) : w_(w) {}
  void onExtensionsDir() override {
    w_->emit(
        stringChange("config", "extensionsDir", notifier()->extensionsDir()));
  }
  void onInstallation(Kiv::U32 index) override {
    Kiv::Ptr<InstallationConfig> inst = notifier()->installation(index);
    Change c =
        memberChange("config.installation[" + std::to_string(index) + "]",
                     "installation", inst != nullptr);
    // A deletion carries no file name: the key is just the index, and the installation that knew
    // the name is gone.
    if (inst) c.filename = inst->filename().stdString();
    // Passed as a copy, unlike elsewhere, because the entity and file name of c are used again
    // below.
    w_->emit(c);
    if (!inst) {
      w_->installations_.erase(index);
      return;
    }
    // The file name is the member's key part: it arrives with the member.
    Change f = stringChange(c.entity, "filename", inst->filename());
    f.filename = c.filename;
    w_->emit(std::move(f));
    w_->installationIs(inst.ptr());
  }

 private:
  ModelWatch* w_;
};

// ---- ModelWatch

ModelWatch::ModelWatch(Handler h) : handler_(std::move(h)) {}

// Drops the observers while the ModelWatch is still whole, since they hold pointers to it; members
// go before the two roots.
ModelWatch::~ModelWatch() {
  infos_.clear();
  installations_.clear();
  status_ = nullptr;
  config_ = nullptr;
}

void ModelWatch::emit(Change c) const {
  // An empty handler is allowed and the change is then dropped.
  if (handler_) handler_(c);
}

// Either argument may be null and is then skipped. The root observer is attached first and the
// existing members are walked after it; a member met both ways is observed once, as infoIs and
// installationIs return early for an object they already have.
void ModelWatch::watch(Kiv::Ptr<Extension::Status> const& status,
                       Kiv::Ptr<Extension::Config> const& config) {
  if (status) {
    status_ = Kiv::make<StatusW>(this);
    status_->isRegisteredNotifieeIs(true);
    status_->notifierIs(status);
    for (auto it = status->infoIter(); it; ++it) infoIs(it.ptr());
  }
  if (config) {
    config_ = Kiv::make<ConfigW>(this);
    config_->isRegisteredNotifieeIs(true);
    config_->notifierIs(config);
    for (auto it = config->installationIter(); it; ++it)
      installationIs(it.ptr());
  }
}

// Replaces the observer if the key now belongs to another Info object. start() comes after
// notifierIs() because it walks the rpms of the notifier.
void ModelWatch::infoIs(Info* info) {
  auto found = infos_.find(info->key());
  if (found != infos_.end() && found->second->notifier() == info) return;
  auto w = Kiv::make<InfoW>(this);
  w->isRegisteredNotifieeIs(true);
  w->notifierIs(Kiv::Ptr<Info>(info));
  w->start();
  infos_[info->key()] = w;
}

// Same rule as infoIs, by index: a new object at a known index gets a new observer, and the old
// one is dropped by the assignment.
void ModelWatch::installationIs(InstallationConfig* inst) {
  auto found = installations_.find(inst->index());
  if (found != installations_.end() && found->second->notifier() == inst)
    return;
  auto w = Kiv::make<InstW>(this);
  w->isRegisteredNotifieeIs(true);
  w->notifierIs(Kiv::Ptr<InstallationConfig>(inst));
  installations_[inst->index()] = w;
}

}  // namespace extmgr
