/*
 * Implements the root that owns the Info entities, keyed by file and generation, next to the
 * initialization state. infoIs finds or creates an Info and notifies only on creation; newInfo
 * creates without a lookup of its own and without notifying. The infoDel forms notify only when
 * something was removed.
 */
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Collection.h"

namespace Extension {

Status::Status(Kiv::Name name) : EntityFrame(std::move(name)) {}
// The Info entities are removed while info_ and the notifiee list are still intact, since infoDel
// uses both.
Status::~Status() { infoDelAll(); }

Kiv::Ptr<Status> statusFactory(Kiv::Name name) {
  return Kiv::make<Status>(std::move(name));
}

using N = Status::NotifieeConst;

void Status::initializationStatusIs(InitializationStatus v) {
  kivAttrIs<&N::onInitializationStatus>(initializationStatus_, v,
                                        Attr::initializationStatus);
}
void Status::initializationStatusDetailIs(Kiv::String8 v) {
  kivAttrIs<&N::onInitializationStatusDetail>(initializationStatusDetail_, v,
                                              Attr::initializationStatusDetail);
}

Kiv::Ptr<Info> Status::info(InfoKey const& key) const {
  return info_.find(key);
}

Kiv::Ptr<Info> Status::newInfo(InfoKey const& key) {
  return Kiv::ownedNew(this, info_, Kiv::make<Info>(key), Attr::info);
}

Kiv::ValidPtr<Info> Status::infoIs(InfoKey const& key) {
  InfoMap::Place at;
  // For a missing key, at remembers where the search ended, and the insertion below reuses it.
  if (Info* r = info_.find(key, &at)) return Kiv::Ptr<Info>(r);
  Kiv::Ptr<Info> r =
      Kiv::ownedNew(this, info_, Kiv::make<Info>(key), Attr::info, at);
  infoNotify(key);
  return r;
}

void Status::infoNotify(InfoKey const& key) {
  kivNotify(Attr::info, [&key](N& n) { n.onInfo(key); });
}

Kiv::Ptr<Info> Status::infoDel(InfoKey const& key) {
  Kiv::Ptr<Info> r = Kiv::ownedDel(info_, info_.find(key));
  if (r) infoNotify(key);
  return r;
}

Kiv::Ptr<Info> Status::infoDel(InfoMap::Iterator& it) {
  Kiv::Ptr<Info> r = Kiv::ownedDel(info_, it.ptr());
  // r still holds the removed Info, so its key can be read here.
  if (r) infoNotify(r->key());
  return r;
}

void Status::infoDelAll() {
  Kiv::deleteAllInOrder(info_, [this](InfoMap::Iterator& it) { infoDel(it); });
}

Kiv::String8 Status::attributeString(Kiv::AttributeId id) const {
  auto n = schema::modelAttrName(schema::kStatusAttrs, id);
  return n.empty() ? Entity::attributeString(id) : Kiv::String8(n);
}

}  // namespace Extension
