// The five stream adapters as objects: how an entity finds, makes and drops
// its adapters, the adapter's notifiee on the entity, its flow-out, and the
// edges of a transfer (the orphan message, sync mode, notifications).
#include <limits>
#include <new>

#include "ExtensionMgr/attrlog/OutputSteps.h"
#include "Kiv/Exception.h"

namespace Extension {

Kiv::Ptr<Kiv::NboAttrLog::Out> const& operator<<(
    Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, InfoKey const& k) {
  return out << k.filename() << k.generation();
}

namespace attrlog {
namespace {

// ---- The edges of a transfer

template <class E>
void orphan(SaOf<E>& sa) {
  OutPtr const& o = sa.nboAttrLogOut();
  E* e = entityOf<E>(sa);
  if (!o || !e) return;
  static Kiv::TypeId const type{Kiv::Name(typeDesc<E>().qualifiedName)};
  header(o, Kiv::NboAttrLog::kConnectionEntityId, Kiv::NboAttrLog::kOrphanAttr,
         1, 0);
  o->currentPayloadSectionIs(Out::kTypeSection);
  o << type;
  o->currentPayloadSectionIs(Out::kCtorArgsSection);
  ctorArgs(o, *e);
  o->currentPayloadSectionIs(Out::kEntityIdSection);
  o << sa.entityId() << T3;
  sa.isAnnouncedIs(true);
  sa.doThis();
}

template <class E>
void freeResync(Kiv::NboAttrLog::FlowOut* fo) {
  Row<E> const* row = fo ? findRow<E>(fo->attrId()) : nullptr;
  if (!row) return;
  if (row->kind == Kind::string && fo->hasSavedValue())
    fo->savedValueDel();
  else if (isCollection(row->kind) && fo->hasBookmark())
    fo->bookmarkDel();
}

template <class E>
void notification(SaOf<E>& sa, AttributeId attr, void* key) {
  if (attr == std::numeric_limits<AttributeId>::min()) return;
  Row<E> const* row = findRow<E>(attr < 0 ? -attr : attr);
  if (!row) return;
  if (isCollection(row->kind)) {
    if (key) row->keyed(sa, key);
  } else if (attr > 0) {
    (sa.*row->on)();
  }
}

// Ends (or, entering sync mode 2, begins) the collections' transactions
// when the sync mode changes while a peer change is applied.
template <class E>
void syncModeCheck(SaOf<E>& sa) {
  auto* d = sa.streamDemuxer();
  if (!d || d->level() > 1 || !sa.hasFlag(F::isApplyingPeerChange)) return;
  auto const type = sa.syncMode() != Kiv::StreamAdapter::syncModeTransferring
                        ? Kiv::StreamAdapter::attrTransactionEnd
                        : Kiv::StreamAdapter::attrTransactionBegin;
  forEachColl<E>([&]<class C>() { sa.handleAttrTransaction(C::kId, type, 0); });
}

template <class E>
void dirtyFrom(DirtyWord<E>& w, AttributeId start) {
  for (U32 i = 0; i < std::size(Outputs<E>::attrs); ++i) {
    auto const id = static_cast<U32>(Outputs<E>::attrs[i].id);
    auto const s = static_cast<U32>(start);
    w.bitIs(i, isCollection(Outputs<E>::attrs[i].kind) ? s > id : s <= id);
  }
}

template <class E>
bool hasDirty(FlowOutOf<E> const& fo) {
  U32 const w = fo.kivDirtyBitSet0().word();
  bool dirty = fo.Kiv::NboAttrLog::FlowOut::hasDirtyAttributes() ||
               (w & DirtyWord<E>::kScalarMask) ||
               (~w & DirtyWord<E>::kSyncedMask);
  forEachColl<E>([&]<class C>() { dirty = dirty || C::dirty(fo).count(); });
  return dirty;
}

// ---- Entity side

// The stream adapter behind notifiee n: ours without a cast, any other kind
// through its reactor.
inline Sab* adapterOf(Kiv::Entity::NotifieeConst const* n) {
  if (Kiv::StreamAdapter* sa = n->kivRawStreamAdapter())
    return static_cast<Sab*>(sa);
  return dynamic_cast<Sab*>(n->kivRawReactor());
}

// A member that out's connection holds without adapter gets it now: who
// asks for it (an id to write, a crossing, a deletion) needs it.
inline Ptr<Sab> bareWoken(Kiv::Entity& e, Ptr<Out const> const& out) {
  Kiv::EntityId const id(e.kivBareId());
  if (!id.isAssigned() || !out) return {};
  auto* d = Kiv::demuxFor(out->reverseLog());
  if (!d || !d->holdsBare(e)) return {};
  return Ptr<Sab>(static_cast<Sab*>(d->adapterFor(id)));
}

template <class E>
Ptr<Sab> saLookup(E& e, Ptr<Out const> const& out) {
  for (Kiv::Entity::NotifieeConst const* n = e.kivNotifiees().head(); n;
       n = n->kivNext()) {
    Sab* sa = adapterOf(n);
    if (!sa || !sa->isStreamAdapter()) continue;
    OutPtr const& log = sa->nboAttrLogOut();
    if (!out && sa->hasUnifiedEntityId() && log && log->reverseLog() &&
        log->reverseLog()->isActive())
      return Ptr<Sab>(sa);
    if (log.ptr() == out.ptr()) return Ptr<Sab>(sa);
    if (!out) continue;
    auto* d = Kiv::demuxFor(out->reverseLog());
    if (!d) return {};
    if (sa->entityId().isAssigned()) {
      auto* r = dynamic_cast<Sab*>(d->reactor(sa->entityId()));
      if (r && r->notifier() == static_cast<Kiv::PtrInterface const*>(&e))
        return Ptr<Sab>(r);
    }
  }
  return bareWoken(e, out);
}

template <class E>
Kiv::ValidPtr<Sab> saIs(E& e, Kiv_BitSet flags, U32 arg, OutPtr const& out,
                        Kiv::PtrInterface* channel) {
  if (!out) Kiv::throwRangeException("null ValidPtr");
  Ptr<Sab> existing = e.kivNboAttrLogSa(Ptr<Out const>(out));
  if (auto* sa = dynamic_cast<SaOf<E>*>(existing.ptr())) {
    if ((sa->kiv_bitSet() & Kiv_BitSet::notificationBitMask()) != flags)
      sa->notificationFlagsIs(flags);
    return existing;
  }
  if (existing) e.kivNboAttrLogSaDel(Ptr<Out const>(out));
  Ptr<SaOf<E>> sa =
      Ptr<SaOf<E>>::adopt(new SaOf<E>(flags, Ptr<E>(&e), arg, out, channel));
  sa->hasNotificationActiveIs(true);
  return Ptr<Sab>(std::move(sa));
}

template <class E>
Ptr<Sab> saDel(E& e, Ptr<Out const> const& out) {
  auto* d = out ? Kiv::demuxFor(out->reverseLog()) : nullptr;
  if (!d) return {};
  Ptr<Sab> sa = e.kivNboAttrLogSa(out);
  if (sa) d->reactorDel(sa->entityId());
  return sa;
}

template <class E>
Ptr<Sab> saForMsgChannel(E const& e, Ptr<Sab> const& other) {
  Kiv::PtrInterface* c = other ? other->msgChannel() : nullptr;
  for (Kiv::Entity::NotifieeConst const* n = e.kivNotifiees().head(); n;
       n = n->kivNext()) {
    Sab* sa = adapterOf(n);
    if (!sa || !sa->isStreamAdapter() || sa == other.ptr() ||
        !sa->entityId().isAssigned())
      continue;
    OutPtr const& log = sa->nboAttrLogOut();
    if (!log || !log->reverseLog() || !log->reverseLog()->isActive()) continue;
    if (c ? c == sa->msgChannel() : sa->hasUnifiedEntityId())
      return Ptr<Sab>(sa);
  }
  return {};
}

}  // namespace

// ---- The stream adapter

template <class X>
SaBase<X>::SaBase(Kiv_BitSet flags, U32 arg, OutPtr const& out,
                  Kiv::PtrInterface* channel)
    : Kiv::Entity::KivNboAttrLogSa(flags, arg, out, channel) {
  static_assert(sizeof(SaAdapter<X>) == sizeof(AdapterBase<X>),
                "the notifiee's room holds an AdapterBase");
  // glibc hands out 112 bytes for a request of up to 104. The types without
  // collections are the many members (an Rpm per package), so theirs must
  // fit: 8 bytes more would cost 16 a member on each end.
  static_assert(
      std::tuple_size_v<typename Colls<X>::type> != 0 || sizeof(SaOf<X>) <= 104,
      "a member's adapter with its notifiee fits a 112-byte chunk");
  ::new (static_cast<void*>(this->bytes)) SaAdapter<X>();
}

template <class X>
void SaBase<X>::attach(Ptr<X> const& entity) {
  auto& sa = static_cast<SaOf<X>&>(*this);
  SaAdapter<X>* n = adapter();
  // Flags first, while it has no notifier: the notifier below then takes
  // it onto the entity's list, weak, in one step.
  n->isRegisteredNotifieeIs(true);
  n->isWeakReferenceIs(true);
  if (hasFlag(Kiv::SaFlag::wantsWeakReference)) isWeakReferenceIs(true);
  isRegisteredNotifieeIs(false);
  notifierIs(entity);  // the notifiee's too
  n->hasNotificationActiveIs(true);
  syncModeCheck<X>(sa);
}

template <class X>
void SaBase<X>::notifieeDetach() {
  SaAdapter<X>* n = adapter();
  n->isRegisteredNotifieeIs(false);
  n->notifierIs(nullptr);
}

template <class X>
SaBase<X>::~SaBase() {
  isWeakReferenceIs(false);
  notifieeDetach();
  adapter()->~SaAdapter<X>();
}

template <class X>
void SaBase<X>::handleZeroRef() const {
  auto* self = const_cast<SaBase*>(this);
  self->zeroReferencesIs(true);
  if (references() != 0) {
    // Someone kept a reference from the callback: the adapter lives on.
    referenceBitsIs(kDestroying, false);
    return;
  }
  // Off the entity first: a pass under way takes a count on it as it leaves.
  self->notifieeDetach();
  SaAdapter<X>* n = adapter();
  if (n->references() == 1) {
    delete self;
    return;
  }
  // Someone holds the notifiee: the adapter lets its entity go now (a weak
  // one must not keep its address), and that holder's release frees both
  // (AdapterBase::handleZeroRef).
  self->Kiv::Entity::KivNboAttrLogSa::notifierIs(nullptr);
  n->deleteRef();
}

template <class X>
void SaBase<X>::hasNotificationActiveIs(bool b) {
  if (b == hasNotificationActive()) return;
  Kiv::StreamAdapter::hasNotificationActiveIs(b);
  adapter()->hasNotificationActiveIs(b);
}

template <class X>
void SaBase<X>::notifierIs(Ptr<Kiv::PtrInterface const> const& n) {
  adapter()->notifierIs(n);
  Kiv::Entity::KivNboAttrLogSa::notifierIs(n);
}

template <class X>
AttributeId SaBase<X>::handleAttrFlowOut(AttributeId start) {
  return walk<X>(static_cast<SaOf<X>&>(*this), start);
}

template <class X>
void SaBase<X>::freeResyncState(Ptr<Kiv::NboAttrLog::FlowOut> const& f) {
  freeResync<X>(f.ptr());
}

template <class X>
void SaBase<X>::kivInstantiateSerialize() {
  instantiate<X>(static_cast<SaOf<X>&>(*this));
}

template <class X>
void SaBase<X>::doSerializeOrphan() {
  orphan<X>(static_cast<SaOf<X>&>(*this));
}

template <class X>
Ptr<Kiv::NboAttrLog::FlowOut> SaBase<X>::flowOutIs(OutPtr const& out,
                                                   Kiv::ConnectDesc const& desc,
                                                   bool initial,
                                                   AttributeId start) {
  return Ptr<Kiv::NboAttrLog::FlowOut>::adopt(
      new FlowOut(out, Ptr<Sab>(this), desc, initial, start));
}

template <class X>
void SaBase<X>::doNotification(AttributeId attr, void* key) {
  notification<X>(static_cast<SaOf<X>&>(*this), attr, key);
}

template <class X>
void SaBase<X>::syncModeIs(SyncMode mode) {
  Kiv::StreamAdapter::syncModeIs(mode);
  syncModeCheck<X>(static_cast<SaOf<X>&>(*this));
}

template <class X>
void SaBase<X>::kivDoZombieReactors(bool z) {
  if (z == kivMarkedForDeletion()) return;
  adapter()->kivDoZombieReactors(z);
  kivMarkedForDeletionIs(z);
}

template <class X>
void SaBase<X>::doRemountSelf(OutPtr const& out) {
  remount<X>(static_cast<SaOf<X>&>(*this), out);
}

template <class X>
void SaBase<X>::prefetchForInput() const {
  if (auto const* e =
          static_cast<X const*>(Kiv::PtrInterface::NotifieeConst::notifier()))
    prefetchLines(e);
  // The notifiee is in the adapter, past its first lines.
  prefetchLines(static_cast<SaOf<X> const*>(this));
}

template <class X>
Ptr<X> SaBase<X>::notifier() const {
  return Ptr<X>(const_cast<X*>(
      static_cast<X const*>(Kiv::PtrInterface::NotifieeConst::notifier())));
}

template <class X>
Ptr<SaFlowOut<X>> SaBase<X>::flowOut() const {
  return flowOutOf<X>(static_cast<SaOf<X> const&>(*this));
}

// ---- The notifiee adapter

// Its stored-attribute forwarders guard their own uncommon paths.
template <class X>
AdapterBase<X>::AdapterBase() {
  this->kivGuardsItselfIs(true);
}

template <class X>
AdapterBase<X>::~AdapterBase() = default;

template <class X>
void AdapterBase<X>::handleZeroRef() const {
  // The adapter went first (SaBase::handleZeroRef) and left us the last
  // count: its destructor ends this notifiee too.
  delete owner();
}

template <class X>
void AdapterBase<X>::hasNotificationActiveIs(bool b) {
  X::Notifiee::hasNotificationActiveIs(b);
  if (Sa* sa = reactorAdapter(); sa && !this->kivMarkedForDeletion())
    sa->hasNotificationActiveIs(b);
}

template <class X>
Ptr<Kiv::PtrInterface> AdapterBase<X>::kivReactor() const {
  return Ptr<Kiv::PtrInterface>(reactorAdapter());
}

template <class X>
Kiv::PtrInterface* AdapterBase<X>::kivRawReactor() const {
  return reactorAdapter();
}

template <class X>
Kiv::StreamAdapter* AdapterBase<X>::kivRawStreamAdapter() const {
  return reactorAdapter();
}

template <class X>
void AdapterBase<X>::onNotificationException(AttributeId id) {
  if (Sa* sa = reactorAdapter())
    sa->Kiv::Entity::KivNboAttrLogSa::onNotificationException(id);
}

template <class X>
void AdapterBase<X>::onZeroReferences() {
  if (Sa* sa = reactorAdapter())
    sa->Kiv::Entity::KivNboAttrLogSa::onZeroReferences();
  hasNotificationActiveIs(false);
  // Off the list now, so the entity's teardown would not reach us.
  this->kivNotifierForget();
}

template <class X>
void AdapterBase<X>::kivDoZombieReactors(bool z) {
  if (z == this->kivMarkedForDeletion()) return;
  if (this->notifier()) hasNotificationActiveIs(!z);
  this->kivMarkedForDeletionIs(z);
}

template <class X>
Ptr<typename AdapterBase<X>::Sa> AdapterBase<X>::kivReactorAdapter() const {
  return Ptr<Sa>(reactorAdapter());
}

// ---- The flow-out

template <class X>
FlowOutBase<X>::FlowOutBase(OutPtr const& out, Ptr<Sab> const& sa,
                            Kiv::ConnectDesc const& desc, bool initial,
                            AttributeId start)
    : Kiv::NboAttrLog::FlowOut(out, sa, desc, initial, start) {
  dirtyFrom<X>(dirty_, start);
}

template <class X>
FlowOutBase<X>::~FlowOutBase() = default;

template <class X>
bool FlowOutBase<X>::hasDirtyAttributes() const {
  return hasDirty<X>(static_cast<SaFlowOut<X> const&>(*this));
}

#define EXTMGR_AL_INSTANTIATE(X) \
  template class SaBase<X>;      \
  template class AdapterBase<X>; \
  template class FlowOutBase<X>;
EXTMGR_AL_FOR_TYPES(EXTMGR_AL_INSTANTIATE)

}  // namespace attrlog

// ---- The entity side

#define EXTMGR_AL_ENTITY_DEFS(X)                                            \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSa(                \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) const {              \
    return const_cast<X*>(this)->kivNboAttrLogSa(out);                      \
  }                                                                         \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSa(                \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) {                    \
    return attrlog::saLookup(*this, out);                                   \
  }                                                                         \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSaForMsgChannel(   \
      Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> const& other) const {          \
    return attrlog::saForMsgChannel(*this, other);                          \
  }                                                                         \
  Kiv::ValidPtr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSaIs(         \
      Kiv_BitSet flags, U32 arg, Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, \
      Kiv::PtrInterface* channel) {                                         \
    return attrlog::saIs(*this, flags, arg, out, channel);                  \
  }                                                                         \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSaDel(             \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) {                    \
    return attrlog::saDel(*this, out);                                      \
  }
namespace {
using Kiv_BitSet = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
}
EXTMGR_AL_FOR_TYPES(EXTMGR_AL_ENTITY_DEFS)

}  // namespace Extension
