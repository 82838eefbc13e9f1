// The shared machinery of typed entities and their notifiees. A module type
// derives its entity from EntityFrame<Self> and its NotifieeConst from
// TypedNotifieeConst<Self>; everything here works through Self's notifiee
// list, which the type declares as its last member `kivNotifiees_` so the
// list is the first thing torn down.
#pragma once

#include "Kiv/Entity.h"
#include "Kiv/List.h"

namespace Kiv {

// Non-template core of TypedNotifieeConst.
class KIV_EXPORT NotifieeLinks {
 public:
  // notifierIs steps after the type check: count, weak undo, relink.
  static void notifierSwitch(Entity::NotifieeConst& self,
                             PtrInterface const* nw, ListRawGeneric* newList,
                             ListRawGeneric* oldList);
  static void registeredIs(Entity::NotifieeConst const& self, bool v,
                           ListRawGeneric* list);
  static void destroy(Entity::NotifieeConst& self, ListRawGeneric* list);
};

template <class E>
class TypedNotifieeConst : public Entity::NotifieeConst {
 public:
  E const* notifier() const {
    return static_cast<E const*>(PtrInterface::NotifieeConst::notifier());
  }

  // Attaches to n when it is an E; anything else detaches. A bare member
  // gets its adapter first: the list is about to lose the id it keeps.
  void notifierIs(Ptr<PtrInterface const> const& n) override {
    E const* nw = dynamic_cast<E const*>(n.ptr());
    E const* old = notifier();
    if (nw && isRegisteredNotifiee()) bareWake(nw);
    NotifieeLinks::notifierSwitch(*this, nw, nw ? &nw->kivNotifiees() : nullptr,
                                  old ? &old->kivNotifiees() : nullptr);
  }
  void isRegisteredNotifieeIs(bool v) const override {
    E const* e = notifier();
    if (e && v) bareWake(e);
    NotifieeLinks::registeredIs(*this, v, e ? &e->kivNotifiees() : nullptr);
  }
  // The observed entity's name; empty while detached.
  String8 name() const override {
    E const* e = notifier();
    return e ? String8(e->name()) : String8();
  }

 protected:
  ~TypedNotifieeConst() override {
    E const* e = notifier();
    NotifieeLinks::destroy(*this, e ? &e->kivNotifiees() : nullptr);
  }

 private:
  static void bareWake(E const* e) {
    if (e->kivNotifiees().bareId()) [[unlikely]]
      const_cast<E*>(e)->kivBareWake();
  }
};

// Notifiee of code that may also change the entity.
template <class Base, class E>
class TypedNotifiee : public Base {
 public:
  E* notifier() const { return const_cast<E*>(Base::notifier()); }
};

// Behaviour every module entity shares: the frame-level overrides and the
// notification helpers over Self::kivNotifiees_.
template <class Self>
class EntityFrame : public Entity {
 public:
  using Entity::Entity;

  auto& kivNotifiees() const { return self().kivNotifiees_; }

  void isNondestructingIs(bool v) override {
    if (isNondestructing() == v) return;
    // Clearing the state may drop the last reference; the pass still needs us.
    Ptr<Entity> hold(this);
    PtrInterface::isNondestructingIs(v);
    kivNotify(FwkAttr::isNondestructing,
              [](auto& n) { n.onIsNondestructing(); });
  }
  void zeroReferencesIs(bool) override {
    kivNotify(FwkAttr::zeroReferences, [](auto& n) { n.onZeroReferences(); });
  }
  bool kivHasAttrLogInterface() const override { return true; }
  U64 kivBareId() const override { return kivNotifiees().bareId(); }
  bool kivBareIdIs(U64 id) override {
    return self().kivNotifiees_.bareIdIs(id);
  }
  NotifieeConst const* kivNotifieeHead() const override {
    return kivNotifiees().head();
  }
  void kivNboAttrLogSaReleaseAll() override {
    kivReleaseStreamAdapters(kivNotifiees().head());
  }

 protected:
  // One notification pass, if anyone listens.
  template <class F>
  void kivNotify(AttributeId aid, F&& f) const {
    auto& list = kivNotifiees();
    if (list.count() == 0) return;
    list.notify(aid, std::forward<F>(f));
  }
  // Stores v and notifies with callback Cb, e.g.
  // kivAttrIs<&N::onForce>(force_, v, Attr::force).
  // A bare member (an id in its empty list's tail word; bareId is 0 once
  // the list has listeners) gets its adapter before the change, which
  // then goes to the peer as any other.
  template <auto Cb, class T, class V>
  void kivAttrIs(T& field, V const& v, AttributeId aid) {
    auto const& list = kivNotifiees();
    if (list.bareId() && !(field == v)) [[unlikely]]
      return kivAttrIsWoken<Cb>(field, v, aid);
    attrIs<Cb>(field, v, list, aid);
  }

 private:
  // Out of line, and reached by a tail call: the common setter then keeps
  // no stack frame.
  template <auto Cb, class T, class V>
  [[gnu::noinline]] void kivAttrIsWoken(T& field, V const& v, AttributeId aid) {
    kivBareWake();
    attrIs<Cb>(field, v, kivNotifiees(), aid);
  }
  Self const& self() const { return static_cast<Self const&>(*this); }
};

}  // namespace Kiv
