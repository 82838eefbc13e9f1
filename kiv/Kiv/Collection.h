// Operations shared by every collection that owns its members: the member's
// parent link follows its membership, and delete-all walks the collection in
// iteration order, so callbacks that insert later members see them deleted
// too.
#pragma once

#include "Kiv/Entity.h"

namespace Kiv {

// Links a fresh member into `map` as a child of `owner` under attribute aid;
// at the place a search of the map for its key just ended, when given.
template <class T, class Map, class... Place>
Ptr<T> ownedNew(Entity* owner, Map& map, Ptr<T> child, AttributeId aid,
                Place const&... at) {
  child->parentAttrIdIs(aid);
  map.newMember(child.ptr(), at...);
  child->parentIs(Ptr<Entity>(owner));
  return child;
}

// Takes `child` out of `map`; the result holds it, has no parent and is on
// no attribute log (the parent's log tells the peer of the deletion).
template <class T, class Map>
Ptr<T> ownedDel(Map& map, T* child) {
  if (!child) return {};
  Ptr<T> held = map.deleteMember(child);
  if (held) {
    // Slots holding members without adapter are found through the parents.
    held->kivBareReleaseTree();
    held->parentIs(nullptr);
    held->kivNboAttrLogSaReleaseAll();
  }
  return held;
}

// Calls del(iterator) for every member in iteration order; each deletion
// changes the version, so every advance re-seeks past the deleted key.
template <class Map, class Del>
void deleteAllInOrder(Map& map, Del del) {
  for (auto it = map.iterator(); it; ++it) del(it);
}

}  // namespace Kiv
