/*
 * Maintains the state of one extension file and two package maps. rpm_ owns its packages, which
 * are created with this Info as parent, while installedRpm_ holds small elements that carry a
 * counted reference to an Rpm. Deleting from rpm_ does not touch installedRpm_, so a package still
 * referenced there stays alive. The Is and Del methods notify with the package name; newRpm and
 * newInstalledRpm insert silently and leave the notification to the caller.
 */
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Collection.h"
#include "Kiv/Exception.h"

namespace Extension {

Info::Info(InfoKey const& key) : EntityFrame(Kiv::Name()), key_(key) {}

// Runs before the members are destroyed, as the deletions still need rpm_ and the notifiee list.
Info::~Info() { rpmDelAll(); }

Kiv::Ptr<Info> infoFactory(InfoKey const& key) { return Kiv::make<Info>(key); }

using N = Info::NotifieeConst;

void Info::filepathIs(Kiv::String8 v) {
  kivAttrIs<&N::onFilepath>(filepath_, v, Attr::filepath);
}
void Info::presenceIs(Presence v) {
  kivAttrIs<&N::onPresence>(presence_, v, Attr::presence);
}
void Info::presenceDetailIs(Kiv::String8 v) {
  kivAttrIs<&N::onPresenceDetail>(presenceDetail_, v, Attr::presenceDetail);
}
void Info::statusIs(Status v) {
  kivAttrIs<&N::onStatus>(status_, v, Attr::status);
}
void Info::statusDetailIs(Kiv::String8 v) {
  kivAttrIs<&N::onStatusDetail>(statusDetail_, v, Attr::statusDetail);
}
void Info::formatIs(Format v) {
  kivAttrIs<&N::onFormat>(format_, v, Attr::format);
}
void Info::primaryRpmIs(Kiv::String8 v) {
  kivAttrIs<&N::onPrimaryRpm>(primaryRpm_, v, Attr::primaryRpm);
}

// ---- rpm

Kiv::Ptr<Rpm> Info::rpm(Kiv::Name const& name) const { return rpm_.find(name); }

Kiv::Ptr<Rpm> Info::newRpm(Kiv::Name const& name) {
  return Kiv::ownedNew(this, rpm_, Kiv::make<Rpm>(name), Attr::rpm);
}

Kiv::ValidPtr<Rpm> Info::rpmIs(Kiv::Name const& name) {
  RpmMap::Place at;
  // A failed find leaves the insertion place in at, which ownedNew takes below, so one search
  // serves both the lookup and the insertion.
  if (Rpm* p = rpm_.find(name, &at)) return Kiv::Ptr<Rpm>(p);
  Kiv::Ptr<Rpm> p =
      Kiv::ownedNew(this, rpm_, Kiv::make<Rpm>(name), Attr::rpm, at);
  rpmNotify(name);
  return p;
}

void Info::rpmNotify(Kiv::Name const& name) {
  kivNotify(Attr::rpm, [&name](N& n) { n.onRpm(name); });
}

Kiv::Ptr<Rpm> Info::rpmDel(Kiv::Name const& name) {
  Kiv::Ptr<Rpm> p = Kiv::ownedDel(rpm_, rpm_.find(name));
  if (p) rpmNotify(name);
  return p;
}

Kiv::Ptr<Rpm> Info::rpmDel(RpmMap::Iterator& it) {
  Kiv::Ptr<Rpm> p = Kiv::ownedDel(rpm_, it.ptr());
  // The name comes from the removed package, kept alive by p.
  if (p) rpmNotify(p->name());
  return p;
}

void Info::rpmDelAll() {
  Kiv::deleteAllInOrder(rpm_, [this](RpmMap::Iterator& it) { rpmDel(it); });
}

// ---- installedRpm

Kiv::Ptr<Rpm> Info::installedRpm(Kiv::Name const& name) const {
  KivInstalledRpm* e = installedRpm_.find(name);
  return e ? Kiv::Ptr<Rpm>(e->rpm()) : nullptr;
}

void Info::installedRpmIs(Kiv::Ptr<Rpm> const& p) {
  // Checked first because the name, which is the key, is read through p.
  if (!p)
    Kiv::throwRangeException(
        "null _installedRpm parameter to mutator for "
        "Extension::Info::installedRpm not allowed");
  Kiv::Name name = p->name();
  InstalledRpmMap::Place at;
  if (KivInstalledRpm* e = installedRpm_.find(name, &at)) {
    // Setting the same object again changes nothing and sends no notification. A different Rpm
    // with the same name replaces the reference inside the existing element; the key stays equal,
    // so the element need not move in the map.
    if (e->rpm() == p.ptr()) return;
    e->rpmIs(p);
  } else {
    installedRpm_.newMember(Kiv::make<KivInstalledRpm>(p).ptr(), at);
  }
  installedRpmNotify(name);
}

Kiv::Ptr<Info::KivInstalledRpm> Info::newInstalledRpm(Kiv::Ptr<Rpm> const& p) {
  auto e = Kiv::make<KivInstalledRpm>(p);
  installedRpm_.newMember(e.ptr());
  return e;
}

void Info::installedRpmNotify(Kiv::Name const& name) {
  kivNotify(Attr::installedRpm, [&name](N& n) { n.onInstalledRpm(name); });
}

Kiv::Ptr<Rpm> Info::installedRpmDel(Kiv::Name const& name) {
  KivInstalledRpm* e = installedRpm_.find(name);
  if (!e) return {};
  // held keeps the element, and through it the Rpm, alive until the notification is sent and the
  // result is built.
  Kiv::Ptr<KivInstalledRpm> held = installedRpm_.deleteMember(e);
  installedRpmNotify(name);
  return held->rpm();
}

Kiv::Ptr<Rpm> Info::installedRpmDel(InstalledRpmMap::Iterator& it) {
  // An iterator without a current element gives an empty result and no notification.
  if (!it) return {};
  Kiv::Ptr<KivInstalledRpm> held = installedRpm_.deleteMember(it.ptr());
  installedRpmNotify(held->fwkKey());
  return held->rpm();
}

void Info::installedRpmDelAll() {
  // Uses the iterator overload, so the removals are notified by name just like single ones.
  Kiv::deleteAllInOrder(installedRpm_, [this](InstalledRpmMap::Iterator& it) {
    installedRpmDel(it);
  });
}

Kiv::String8 Info::attributeString(Kiv::AttributeId id) const {
  auto n = schema::modelAttrName(schema::kInfoAttrs, id);
  return n.empty() ? Entity::attributeString(id) : Kiv::String8(n);
}

}  // namespace Extension
