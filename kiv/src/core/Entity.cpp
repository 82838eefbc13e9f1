#include "Kiv/Entity.h"

#include "Kiv/EntityFrame.h"
#include "Kiv/Exception.h"
#include "Kiv/List.h"
#include "Kiv/StreamAdapter.h"

namespace Kiv {

// ---- PtrInterface::NotifieeConst

PtrInterface::NotifieeConst::NotifieeConst() {
  referenceBitsIs(kNotificationActive, true);
}

PtrInterface::NotifieeConst::~NotifieeConst() = default;

void PtrInterface::NotifieeConst::notifierIs(Ptr<PtrInterface const> const& n) {
  notifier_ = n;
}

void PtrInterface::NotifieeConst::isWeakReferenceIs(bool v) {
  if (isWeakReference_ == v) return;
  isWeakReference_ = v;
  PtrInterface const* n = notifier_.ptr();
  if (!n) return;
  if (v)
    n->deleteRef();  // may destroy n, whose list teardown forgets it here
  else
    n->newRef();
}

void PtrInterface::NotifieeConst::hasNotificationActiveIs(bool v) {
  if (v == hasNotificationActive()) return;
  if (!v) {
    referenceBitsIs(kNotificationActive, false);
    flags_.set(Kiv_BitSet::kWasRegistered, isRegisteredNotifiee_);
    isRegisteredNotifieeIs(false);
    return;
  }
  referenceBitsIs(kNotificationActive, true);
  if (flags_.test(Kiv_BitSet::kWasRegistered)) isRegisteredNotifieeIs(true);
}

Ptr<PtrInterface> PtrInterface::NotifieeConst::kivReactor() const {
  return Ptr<PtrInterface>(kivRawReactor());
}

PtrInterface* PtrInterface::NotifieeConst::kivRawReactor() const {
  return const_cast<NotifieeConst*>(this);
}

String8 PtrInterface::NotifieeConst::name() const { return {}; }

void PtrInterface::NotifieeConst::onNotificationException() {}
void PtrInterface::NotifieeConst::onNotificationException(AttributeId) {}
void PtrInterface::NotifieeConst::onZeroReferences() {}

// ---- Entity

Entity::Entity(Name name) : name_(std::move(name)) {}
Entity::~Entity() = default;

void Entity::kivReleaseTree() {
  if (isNondestructing()) isNondestructingIs(false);
}

String8 Entity::fullName() const {
  if (!parent_) return String8(name_);
  return parent_->fullName() + "/" + name_;
}

String8 Entity::attributeString(AttributeId id) const {
  switch (id) {
    case FwkAttr::fwkKey:
      return "fwkKey";
    case FwkAttr::name:
      return "name";
    case FwkAttr::parent:
      return "parent";
    case FwkAttr::zeroReferences:
      return "zeroReferences";
    case FwkAttr::isNondestructing:
      return "isNondestructing";
    case FwkAttr::kivHasAttrLogInterface:
      return "kivHasAttrLogInterface";
    default:
      return {};
  }
}

// ---- Typed notifiee core

void NotifieeLinks::notifierSwitch(Entity::NotifieeConst& self,
                                   PtrInterface const* nw,
                                   ListRawGeneric* newList,
                                   ListRawGeneric* oldList) {
  PtrInterface const* old = self.notifier();
  if (nw == old) return;
  Ptr<PtrInterface const> hold(old);
  self.PtrInterface::NotifieeConst::notifierIs(Ptr<PtrInterface const>(nw));
  if (self.isWeakReference()) {
    if (old) old->newRef();
    if (nw) nw->deleteRef();
  }
  if (!self.isRegisteredNotifiee()) return;
  if (oldList) oldList->remove(&self);
  if (newList) {
    self.kivMarkedForDeletionIs(false);
    newList->insertByPlacement(&self);
  }
}

void NotifieeLinks::registeredIs(Entity::NotifieeConst const& self, bool v,
                                 ListRawGeneric* list) {
  if (self.isRegisteredNotifiee() == v) return;
  self.PtrInterface::NotifieeConst::isRegisteredNotifieeIs(v);
  if (!list) return;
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

// ---- ListRawGeneric

ListRawGeneric::~ListRawGeneric() {
  beforeChange();
  for (Element* e = head_; e;) {
    Ptr<Element> hold(e);
    Element* next = e->kivNext_;
    e->kivNext_ = nullptr;
    if (e->isWeakReference()) e->kivNotifierForget();
    e = next;
  }
  head_ = tail_ = nullptr;
  ++version_;
  count_ = 0;
}

void ListRawGeneric::pushFront(Element* e) {
  beforeChange();
  e->kivNext_ = head_;
  head_ = e;
  if (!tail_) tail_ = e;
  changed(+1);
}

void ListRawGeneric::pushBack(Element* e) {
  beforeChange();
  e->kivNext_ = nullptr;
  if (tail_)
    tail_->kivNext_ = e;
  else
    head_ = e;
  tail_ = e;
  changed(+1);
}

void ListRawGeneric::insertByPlacement(Element* e) {
  if (e->kivRawStreamAdapter()) return pushFront(e);
  Ptr<PtrInterface> reactor = e->kivReactor();
  if (reactor && dynamic_cast<Entity::KivNboAttrLogSa*>(reactor.ptr()))
    pushFront(e);
  else
    pushBack(e);
}

bool ListRawGeneric::remove(Element* e) {
  Element* prev = nullptr;
  for (Element* cur = head_; cur; prev = cur, cur = cur->kivNext_) {
    if (cur != e) continue;
    beforeChange();
    (prev ? prev->kivNext_ : head_) = cur->kivNext_;
    if (tail_ == cur) tail_ = prev;
    cur->kivNext_ = nullptr;
    changed(-1);
    return true;
  }
  return false;
}

void ListRawGeneric::Pass::detach() {
  for (Element* e = held_ ? held_->kivNext_ : nullptr; e; e = e->kivNext_)
    // One being destroyed is leaving the list uncalled.
    if (!(e->referenceWord() & PtrInterface::kDestroying))
      rest_.emplace_back(e);
  list_ = nullptr;
}

bool ListRawGeneric::Pass::advanceCopy() {
  held_ = nullptr;
  // A notifiee only the copy still holds was released by its owner during
  // the pass: dropped uncalled.
  while (pos_ < rest_.size() && rest_[pos_]->references() == 1)
    rest_[pos_++] = nullptr;
  if (pos_ == rest_.size()) return false;
  held_ = std::move(rest_[pos_++]);
  return true;
}

void ListRawGeneric::Pass::unlink() {
  for (Pass** p = &list_->passes_; *p; p = &(*p)->outer_)
    if (*p == this) {
      *p = outer_;
      return;
    }
}

void ListRawGeneric::beforeChange() const {
  for (Pass* p = std::exchange(passes_, nullptr); p;) {
    Pass* const outer = p->outer();
    p->detach();
    p = outer;
  }
}

void ListRawGeneric::notify(AttributeId aid, void (*call)(void*, Element&),
                            void* ctx) const {
  auto f = [call, ctx](Element& n) { call(ctx, n); };
  notifyWith(aid, f);
}

SnapshotIteratorGeneric::SnapshotIteratorGeneric(ListRawGeneric const& list) {
  slots_.reserve(list.count());
  for (Entity::NotifieeConst* e = list.head(); e; e = e->kivNext())
    slots_.emplace_back(e);
}

}  // namespace Kiv
