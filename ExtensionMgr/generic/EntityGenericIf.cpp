// Attribute dispatch, iteration and delivery of the five entity interfaces,
// over the tables of their Binding.
#include "ExtensionMgr/generic/Generic.h"
#include "Kiv/Activity.h"

namespace Extension::generic {

namespace {

using Kiv::GenericIf;
using Kiv::Ptr;

// A string_view need not end in a terminator, while the throw functions are given c_str(); names
// go through a String8 for that reason.
Kiv::String8 text(std::string_view s) { return Kiv::String8(s); }

template <class T>
Ptr<GenericIf> result(T v, bool isConst) {
  // The value is passed by address, so a T other than bool must really be an unsigned int, as the
  // counts and versions are.
  if constexpr (std::is_same_v<T, bool>)
    return Kiv::Builtin<bool>::_fwkType()->genericIf(&v, isConst);
  else
    return Kiv::Builtin<unsigned int>::_fwkType()->genericIf(&v, isConst);
}

}  // namespace

// Checks a list of arguments against the parameters and collects a typed pointer to each. The
// pointers are obtained from the queued interfaces, so the ArgList keeps both together and must
// live as long as the pointers are used. types needs at least as many entries as names.
ArgList readArgs(GenericIf const* list, std::span<schema::Param const> names,
                 std::span<Kiv::KivType* (*const)()> types,
                 Kiv::String8 const& owner) {
  ArgList r{GenericIf::List_::elementsOf(list), {}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i >= r.queue.size() || !r.queue[i])
      GenericIf::throwTypeException(text(names[i].name).c_str());
    r.at.push_back(r.queue[i]->voidPtrIs(types[i]()));
  }
  // Tested after the loop, so a missing or null named argument is reported before a surplus one.
  // Three arguments for two names pass the loop and throw here.
  if (r.queue.size() > names.size())
    GenericIf::throwUnknownArgException(owner.c_str());
  return r;
}

EntityGenericIf::EntityGenericIf(Binding const& binding,
                                 Ptr<Kiv::Entity> const& entity, bool isConst)
    : GenericIfEntity(nullptr, isConst), binding_(binding) {
  // The base starts with no notifier because notifierIs forwards to the adapter, which must exist
  // first.
  adapter_ = binding_.adapterIs(entity.ptr(), this);
  Kiv::PtrInterface::NotifieeConst::isRegisteredNotifieeIs(false);
  EntityGenericIf::notifierIs(entity);
}

EntityGenericIf::~EntityGenericIf() {
  isWeakReferenceIs(false);
  if (adapter_) {
    // The adapter was given this object as its reactor. It is detached from the entity first and
    // then loses that pointer, so an adapter still held elsewhere cannot call into a destroyed
    // interface.
    adapter_->notifierIs(nullptr);
    binding_.adapterReactorIs(*adapter_, nullptr);
    adapter_ = nullptr;
  }
}

// Null means the tables do not serve this id, and most callers then fall back to GenericIfEntity.
// Entries without a desc are the framework's rows.
AttrOps const* EntityGenericIf::attr(Kiv::AttributeId id) const {
  for (AttrOps const& a : binding_.attrs)
    if (a.desc && a.desc->id == id) return &a;
  return nullptr;
}

// ---- Notifiee side

void EntityGenericIf::hasNotificationActiveIs(bool v) {
  if (v == hasNotificationActive()) return;
  Kiv::PtrInterface::NotifieeConst::hasNotificationActiveIs(v);
  if (adapter_) adapter_->hasNotificationActiveIs(v);
}

void EntityGenericIf::notifierIs(Ptr<Kiv::PtrInterface const> const& n) {
  if (adapter_) adapter_->notifierIs(n);
  // The adapter is asked first and its answer read back, so the interface follows whatever entity
  // the adapter actually took and the two cannot disagree.
  PtrInterface const* taken = adapter_ ? adapter_->notifier() : nullptr;
  if (taken != notifier())
    Kiv::PtrInterface::NotifieeConst::notifierIs(
        Ptr<PtrInterface const>(taken));
  Kiv::PtrInterface::NotifieeConst::isRegisteredNotifieeIs(false);
}

void EntityGenericIf::kivDoZombieReactors(bool z) {
  if (z == kivMarkedForDeletion()) return;
  if (adapter_) binding_.adapterZombiesIs(*adapter_, z);
  kivMarkedForDeletionIs(z);
}

void EntityGenericIf::kivScalarEvent(Kiv::AttributeId id) {
  // A true result ends the event here; the callback is reached when it is false.
  if (kivOnAttribute(id, nullptr)) return;
  actsm();
  onAttribute(id);
}

void EntityGenericIf::onIsNondestructing() {
  if (!kivOnAttribute(Kiv::FwkAttr::isNondestructing, nullptr)) actsm();
}

void EntityGenericIf::kivKeyedEvent(Kiv::AttributeId id, void const* key) {
  AttrOps const* a = attr(id);
  if (!a || !a->coll) return;
  // Acting at once with notifications still held: those go first, while the
  // slot still has their key.
  if (!deferredDelivery() && kivFwkWord() != 0) actsm();
  // keyedEvent takes the key from the slot and not as an argument, so it has to be stored before
  // that call.
  a->coll->slotKeyIs(*adapter_, key);
  keyedEvent(*a);
}

// Shared by a fresh event and by deliver(), which both leave the key in the adapter's slot
// beforehand.
void EntityGenericIf::keyedEvent(AttrOps const& a) {
  CollectionOps const& c = *a.coll;
  if (kivOnAttribute(a.desc->id, c.slotCount(*adapter_))) return;
  actsm();
  Ptr<GenericIf const> const key = c.slotKey(*adapter_, isConst());
  GenericIf::onAttribute(a.desc->id, key);
}

void EntityGenericIf::deliver(AttrOps const& a, bool keyed) {
  if (!a.coll) {
    kivScalarEvent(a.desc->id);
    return;
  }
  unsigned char* const held = a.coll->slotCount(*adapter_);
  // The count is taken and cleared before the callback, so changes arriving during the callback
  // start a new count instead of being wiped.
  unsigned char const n = *held;
  *held = 0;
  // The slot holds just the last key. With keyed set, a count of 0 delivers nothing, 1 delivers
  // that key, and 2 or more falls back to the callback without a key. With keyed clear, the
  // callback without a key is made whatever the count.
  if (!keyed || n > 1)
    onAttribute(a.desc->id);
  else if (n == 1)
    keyedEvent(a);
}

void EntityGenericIf::handleNotification(Kiv::ActivityConfig* cfg) {
  // The word is either a single attribute id or one of the markers for several or all attributes.
  // It is cleared before delivery, so what the callbacks cause is recorded afresh.
  Kiv::AttributeId const p = kivFwkWord();
  kivFwkWordIs(0);
  Kiv::ActivitySm* const act = actsm();
  if (p == Kiv::FwkAttr::isNondestructing) {
    onIsNondestructing();
    return;
  }
  if (AttrOps const* a = attr(p); a && a->hasCallback()) {
    deliver(*a, true);
    return;
  }
  // Put back because the base class is about to handle this same notification.
  kivFwkWordIs(p);
  GenericIfEntity::handleNotification(cfg);
  if (p != kivSeveralAttributes && p != kivAllAttributes) return;
  // The subscriber may release this interface between callbacks.
  Ptr<GenericIf> const hold(this);
  redispatch(act);
  onIsNondestructing();
  // Runs in table order, which Entities.cpp checks at compile time to be ascending for model
  // attributes.
  for (AttrOps const& a : binding_.attrs) {
    if (!a.desc || !a.hasCallback()) continue;
    redispatch(act);
    // For several attributes, collections whose count is zero are passed over; for all attributes
    // each gets a callback without a key. Scalars are delivered in both cases.
    deliver(a, p == kivSeveralAttributes);
  }
}

// ---- Attributes

Kiv::KivType* EntityGenericIf::type() const { return binding_.fwkType(); }

Kiv::AttributeId EntityGenericIf::attributeId(Kiv::String8 name) const {
  if (Kiv::KivAttr const* a = type()->type_Attr()->attr(Kiv::Name(name)))
    return a->id();
  // The tables answer too, should the registration not have run.
  if (auto const* a = schema::findAttr(binding_.type->attrs, name.view()))
    return a->id;
  // name is moved from, so this has to remain its last use.
  return GenericIfEntity::attributeId(std::move(name));
}

Ptr<GenericIf> EntityGenericIf::attributeOp(AttributeOp const& op,
                                            Ptr<GenericIf const> const& key,
                                            Ptr<GenericIf> const& value) {
  // Comes before the lookup, so a const interface refuses modification of attributes served by the
  // base class as well.
  if (op.isModifying() && isConst())
    throwConstException("attempting to modify a const instance");
  AttrOps const* a = attr(op.attributeId());
  if (!a) return GenericIfEntity::attributeOp(op, key, value);
  Kiv::Entity& e = kivEntity();
  Kiv::String8 const name = text(a->desc->name);
  AttributeOp::OpId const id = op.opId();

  if (!a->coll) {
    // A scalar has no index, so a key is an error for reads and writes alike.
    if (key) throwBadIndexAttrException(name.c_str());
    if (id == AttributeOp::kRead) return a->read(e, isConst());
    if (id == AttributeOp::kWrite && a->write) {
      if (!value) throwTypeException(name.c_str());
      a->write(e, *value);
      return {};
    }
    throwOpNotSupportedException(name.c_str(), id, false);
  }

  CollectionOps const& c = *a->coll;
  // Called just by the operations that need a key, so counting or asking the version works without
  // one. A missing key is reported under the key's name, not the attribute's.
  auto keyValue = [&]() {
    if (!key) throwTypeException(text(c.keyName).c_str());
    return key->voidPtrIs(c.keyType());
  };
  switch (id) {
    case AttributeOp::kRead:
      return Kiv::KivType::genericIf(c.find(e, keyValue()), isConst());
    case AttributeOp::kCount:
      return result(c.count(e), isConst());
    case AttributeOp::kVersion:
      return result(c.version(e), isConst());
    case AttributeOp::kContains:
      return result(c.find(e, keyValue()) != nullptr, isConst());
    case AttributeOp::kWrite: {
      // Members are added by value or by factory arguments, never under a key supplied from
      // outside.
      if (key) throwBadIndexAttrException(name.c_str());
      if (!c.owning) {
        void const* member =
            value ? value->voidPtrIs(c.elementType()) : nullptr;
        // add expects an array of pointers; the address of the one member serves as an array of
        // length one.
        c.add(e, &member);
        return {};
      }
      ArgList const args = readArgs(value.ptr(), c.argNames, c.argTypes, name);
      return Kiv::KivType::genericIf(c.add(e, args.at.data()).ptr(), isConst());
    }
    case AttributeOp::kDelete: {
      // Held in a Ptr so that the removed entity survives until its interface is made, even if the
      // collection had the last reference.
      Ptr<Kiv::PtrInterface> const removed = c.del(e, keyValue());
      return Kiv::KivType::genericIf(removed.ptr(), isConst());
    }
    default:
      throwOpNotSupportedException(name.c_str(), id, false);
  }
}

Ptr<GenericIf> EntityGenericIf::clone() {
  // The copy gets the same entity and constness and nothing else of this interface's state.
  return binding_.make(obj(), isConst());
}

// ---- Iteration

GenericIf::AttributeIteratorConst EntityGenericIf::attributeIteratorConst(
    Kiv::AttributeId id) const {
  AttrOps const* a = attr(id);
  if (!a || !a->coll) return GenericIfEntity::attributeIteratorConst(id);
  Kiv::Entity const& e = kivEntity();
  // The iterator refers to this interface for its later calls, while the handle separately holds
  // the entity; moving the interface to another entity leaves the iteration on the old one.
  return AttributeIteratorConst(Ptr<GenericIf const>(this), id,
                                a->coll->iterFirst(e));
}

GenericIf::AttributeIteratorConst EntityGenericIf::attributeIteratorKeyConst(
    Kiv::AttributeId id, Ptr<GenericIf const> const& key) const {
  AttrOps const* a = attr(id);
  if (!a || !a->coll)
    return GenericIfEntity::attributeIteratorKeyConst(id, key);
  Kiv::Entity const& e = kivEntity();
  if (!key) throwTypeException(text(a->coll->keyName).c_str());
  void const* k = key->voidPtrIs(a->coll->keyType());
  // A key that is not in the collection gives an iterator whose handle exists but which
  // attributeIterator_nonNull reports as false.
  return AttributeIteratorConst(Ptr<GenericIf const>(this), id,
                                a->coll->iterAt(e, k));
}

CollectionOps const* EntityGenericIf::collection(
    AttributeIteratorConst const& it) const {
  AttrOps const* a = attr(it.attributeId());
  // Null for scalars and unknown ids alike; the iterator functions below then leave the work to
  // the base class.
  return a ? a->coll : nullptr;
}

Ptr<GenericIf> EntityGenericIf::attributeIterator_iterObj(
    AttributeIteratorConst const& it) {
  CollectionOps const* c = collection(it);
  if (!c) return GenericIfEntity::attributeIterator_iterObj(it);
  if (!it.handle()) return {};
  return Kiv::KivType::genericIf(c->iterMember(it.handle()), isConst());
}

GenericIf::IteratorHandle EntityGenericIf::attributeIterator_iterInc(
    AttributeIteratorConst const& it) const {
  CollectionOps const* c = collection(it);
  if (!c) return GenericIfEntity::attributeIterator_iterInc(it);
  // The handle is advanced in place, so the null returned does not mean the end was reached.
  if (it.handle()) c->iterInc(it.handle());
  return nullptr;
}

Ptr<GenericIf> EntityGenericIf::attributeIterator_iterKey(
    AttributeIteratorConst const& it) const {
  CollectionOps const* c = collection(it);
  if (!c) return GenericIfEntity::attributeIterator_iterKey(it);
  return it.handle() ? c->iterKey(it.handle()) : nullptr;
}

GenericIf::IteratorHandle EntityGenericIf::attributeIterator_iterClone(
    AttributeIteratorConst const& it) const {
  CollectionOps const* c = collection(it);
  if (!c) return GenericIfEntity::attributeIterator_iterClone(it);
  return it.handle() ? c->iterClone(it.handle()) : nullptr;
}

bool EntityGenericIf::attributeIterator_nonNull(
    AttributeIteratorConst const& it) const {
  CollectionOps const* c = collection(it);
  if (!c) return GenericIfEntity::attributeIterator_nonNull(it);
  // Both an absent handle and one standing on no member count as null.
  return it.handle() && c->iterMember(it.handle());
}

GenericIf::IteratorHandle EntityGenericIf::attributeIterator_iterDel(
    AttributeIteratorConst const& it) const {
  CollectionOps const* c = collection(it);
  if (!c) return GenericIfEntity::attributeIterator_iterDel(it);
  // Frees what iterFirst, iterAt or iterClone allocated and drops its hold on the entity; the
  // handle must not be used afterwards.
  if (it.handle()) c->iterDel(it.handle());
  return nullptr;
}

}  // namespace Extension::generic
