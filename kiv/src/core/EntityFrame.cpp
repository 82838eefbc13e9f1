/*
 * Moves notifiees in and out of notification lists when their notifier or registration changes,
 * keeping the reference counts right for weak notifiees. Callers supply the lists, and a null list
 * skips the list work. Base setters are called by qualified name, so no override runs in their
 * place.
 */
#include "Kiv/EntityFrame.h"

#include "Kiv/List.h"

namespace Kiv {

void NotifieeLinks::notifierSwitch(Entity::NotifieeConst& self,
                                   PtrInterface const* nw,
                                   ListRawGeneric* newList,
                                   ListRawGeneric* oldList) {
  PtrInterface const* old = self.notifier();
  if (nw == old) return;
  // Keeps the old notifier alive while its count is released and oldList is still in use.
  Ptr<PtrInterface const> hold(old);
  self.PtrInterface::NotifieeConst::notifierIs(Ptr<PtrInterface const>(nw));
  // The base setter released old and counted nw, but a weak notifiee holds no count, so both steps
  // are undone here.
  if (self.isWeakReference()) {
    if (old) old->newRef();
    if (nw) nw->deleteRef();
  }
  if (!self.isRegisteredNotifiee()) return;
  if (oldList) oldList->remove(&self);
  if (newList) {
    // destroy skips list removal for a marked notifiee, so the mark must go when it joins a list.
    self.kivMarkedForDeletionIs(false);
    newList->insertByPlacement(&self);
  }
}

void NotifieeLinks::registeredIs(Entity::NotifieeConst const& self, bool v,
                                 ListRawGeneric* list) {
  if (self.isRegisteredNotifiee() == v) return;
  self.PtrInterface::NotifieeConst::isRegisteredNotifieeIs(v);
  if (!list) return;
  // Holds the notifier for the length of the list change.
  Ptr<PtrInterface const> hold(self.notifier());
  auto* me = const_cast<Entity::NotifieeConst*>(&self);
  if (v) {
    me->kivMarkedForDeletionIs(false);
    list->insertByPlacement(me);
  } else {
    list->remove(me);
  }
}

void NotifieeLinks::destroy(Entity::NotifieeConst& self, ListRawGeneric* list) {
  PtrInterface const* n = self.notifier();
  if (!n) return;
  // The base destructor releases the notifier pointer; a weak notifiee never
  // counted it, so count it now to balance.
  if (self.isWeakReference()) n->newRef();
  if (self.isRegisteredNotifiee() && !self.kivMarkedForDeletion() && list) {
    Ptr<PtrInterface const> hold(n);
    list->remove(&self);
  }
}

}  // namespace Kiv
