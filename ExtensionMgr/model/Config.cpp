/*
 * Holds the extensions directory and a tree of installations ordered by index. installationIs
 * looks the index up, creates through newInstallation when the slot is free, and then notifies.
 * newInstallation neither checks for a clash nor notifies, so a direct caller must call
 * installationNotify if notifiees are to hear of the change. Bulk deletion goes through the
 * iterator form of installationDel, which reports the index of the element it removed.
 */
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Collection.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Extension {

Config::Config(Kiv::Name name)
    : EntityFrame(std::move(name)), extensionsDir_(kExtensionsDirDefault) {}
// Deletes in the destructor body because the deletions use installation_ and the notifiee list,
// and members are destroyed only after the body ends.
Config::~Config() { installationDelAll(); }

Kiv::Ptr<Config> configFactory(Kiv::Name name) {
  return Kiv::make<Config>(std::move(name));
}

using N = Config::NotifieeConst;

Kiv::String8 Config::extensionsDirDefault() const {
  static Kiv::String8 const kDefault(kExtensionsDirDefault);
  return kDefault;
}

void Config::extensionsDirIs(Kiv::String8 v) {
  kivAttrIs<&N::onExtensionsDir>(extensionsDir_, v, Attr::extensionsDir);
}

Kiv::Ptr<InstallationConfig> Config::installation(U32 index) const {
  return installation_.find(index);
}

Kiv::Ptr<InstallationConfig> Config::newInstallation(
    Kiv::String8 const& filename, U32 index) {
  auto e = Kiv::make<InstallationConfig>(
      Kiv::Name(Kiv::valueToStrep(static_cast<U64>(index))), filename, index);
  e->parentAttrIdIs(Attr::installation);
  // A replaced element leaves the tree; its uncounted parent link would
  // dangle once this Config is gone, so it is cleared here.
  if (Kiv::Ptr<InstallationConfig> old = installation_.newMember(e.ptr())) {
    // A slot holding it bare is found through the parent link.
    old->kivBareReleaseTree();
    old->parentIs(nullptr);
  }
  e->parentIs(Kiv::Ptr<Entity>(this));
  return e;
}

Kiv::ValidPtr<InstallationConfig> Config::installationIs(
    Kiv::String8 const& filename, U32 index) {
  if (InstallationConfig* e = installation_.find(index)) {
    // With a.rpm at index 3, asking again for a.rpm at 3 returns the same entity without
    // notifying; asking for b.rpm at 3 throws and leaves the map as it was.
    if (e->filename() == filename) return Kiv::Ptr<InstallationConfig>(e);
    Kiv::throwNameInUseException(
        "Reinstantiating the entity with name" + Kiv::valueToStrep(e->name()) +
        " where constructor parameter attribute _filename has a different "
        "value of" +
        Kiv::valueToStrep(filename) + " than the current value of" +
        Kiv::valueToStrep(e->filename()) + " not allowed");
  }
  Kiv::Ptr<InstallationConfig> e = newInstallation(filename, index);
  // Sent once the element is in the map with its parent set, so a notifiee that looks the index up
  // finds it.
  installationNotify(index);
  return e;
}

void Config::installationNotify(U32 index) {
  kivNotify(Attr::installation, [index](N& n) { n.onInstallation(index); });
}

Kiv::Ptr<InstallationConfig> Config::installationDel(U32 index) {
  Kiv::Ptr<InstallationConfig> e =
      Kiv::ownedDel(installation_, installation_.find(index));
  if (e) installationNotify(index);
  return e;
}

Kiv::Ptr<InstallationConfig> Config::installationDel(
    InstallationMap::Iterator& it) {
  Kiv::Ptr<InstallationConfig> e = Kiv::ownedDel(installation_, it.ptr());
  // The index is read from the removed element, which e keeps alive after it has left the map.
  if (e) installationNotify(e->index());
  return e;
}

void Config::installationDelAll() {
  Kiv::deleteAllInOrder(installation_, [this](InstallationMap::Iterator& it) {
    installationDel(it);
  });
}

Kiv::String8 Config::attributeString(Kiv::AttributeId id) const {
  auto n = schema::modelAttrName(schema::kConfigAttrs, id);
  return n.empty() ? Entity::attributeString(id) : Kiv::String8(n);
}

}  // namespace Extension
