// The five stream adapters as objects: how an entity finds, makes and drops
// its adapters, the adapter's notifiee on the entity, its flow-out, and the
// edges of a transfer (the orphan message, sync mode, notifications).
#include <limits>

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
  return {};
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
}  // namespace attrlog
}  // namespace Extension

#define EXTMGR_AL_COMMON_DEFS(X)                                               \
  /* The entity side. */                                                       \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSa(                   \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) const {                 \
    return const_cast<X*>(this)->kivNboAttrLogSa(out);                         \
  }                                                                            \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSa(                   \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) {                       \
    return attrlog::saLookup(*this, out);                                      \
  }                                                                            \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSaForMsgChannel(      \
      Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> const& other) const {             \
    return attrlog::saForMsgChannel(*this, other);                             \
  }                                                                            \
  Kiv::ValidPtr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSaIs(            \
      Kiv_BitSet flags, U32 arg, Kiv::Ptr<Kiv::NboAttrLog::Out> const& out,    \
      Kiv::PtrInterface* channel) {                                            \
    return attrlog::saIs(*this, flags, arg, out, channel);                     \
  }                                                                            \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> X::kivNboAttrLogSaDel(                \
      Kiv::Ptr<Kiv::NboAttrLog::Out const> const& out) {                       \
    return attrlog::saDel(*this, out);                                         \
  }                                                                            \
  /* The stream adapter. */                                                    \
  X::KivNboAttrLogSa::KivNboAttrLogSa(                                         \
      Kiv_BitSet flags, Kiv::Ptr<X> const& entity, U32 arg,                    \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, Kiv::PtrInterface* channel)   \
      : Kiv::Entity::KivNboAttrLogSa(flags, arg, out, channel) {               \
    adapter_ = KivNboAttrLogSaAdapter_::KivNboAttrLogSaAdapter_Is(             \
        entity, Kiv::Ptr<KivNboAttrLogSa>(this));                              \
    if (hasFlag(Kiv::SaFlag::wantsWeakReference)) isWeakReferenceIs(true);     \
    isRegisteredNotifieeIs(false);                                             \
    notifierIs(entity);                                                        \
    attrlog::syncModeCheck<X>(*this);                                          \
  }                                                                            \
  X::KivNboAttrLogSa::~KivNboAttrLogSa() {                                     \
    isWeakReferenceIs(false);                                                  \
    if (!adapter_) return;                                                     \
    adapter_->isRegisteredNotifieeIs(false);                                   \
    adapter_->notifierIs(nullptr);                                             \
    adapter_->kivReactorAdapterIs(nullptr);                                    \
    adapter_ = nullptr;                                                        \
  }                                                                            \
  void X::KivNboAttrLogSa::hasNotificationActiveIs(bool b) {                   \
    if (b == hasNotificationActive()) return;                                  \
    Kiv::StreamAdapter::hasNotificationActiveIs(b);                            \
    if (adapter_) adapter_->hasNotificationActiveIs(b);                        \
  }                                                                            \
  void X::KivNboAttrLogSa::notifierIs(                                         \
      Kiv::Ptr<Kiv::PtrInterface const> const& n) {                            \
    if (adapter_) adapter_->notifierIs(n);                                     \
    Kiv::Entity::KivNboAttrLogSa::notifierIs(n);                               \
  }                                                                            \
  Kiv::AttributeId X::KivNboAttrLogSa::handleAttrFlowOut(                      \
      Kiv::AttributeId start) {                                                \
    return attrlog::walk<X>(*this, start);                                     \
  }                                                                            \
  void X::KivNboAttrLogSa::freeResyncState(                                    \
      Kiv::Ptr<Kiv::NboAttrLog::FlowOut> const& f) {                           \
    attrlog::freeResync<X>(f.ptr());                                           \
  }                                                                            \
  void X::KivNboAttrLogSa::kivInstantiateSerialize() {                         \
    attrlog::instantiate<X>(*this);                                            \
  }                                                                            \
  Kiv::Entity const* X::KivNboAttrLogSa::kivNotifierEntity() const {           \
    return static_cast<X const*>(                                              \
        Kiv::PtrInterface::NotifieeConst::notifier());                         \
  }                                                                            \
  Kiv::Entity* X::KivNboAttrLogSa::kivNotifierEntity() {                       \
    return const_cast<X*>(                                                     \
        static_cast<X const*>(Kiv::PtrInterface::NotifieeConst::notifier()));  \
  }                                                                            \
  void X::KivNboAttrLogSa::doSerializeOrphan() { attrlog::orphan<X>(*this); }  \
  Kiv::Ptr<Kiv::NboAttrLog::FlowOut> X::KivNboAttrLogSa::flowOutIs(            \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, Kiv::ConnectDesc const& desc, \
      bool initial, Kiv::AttributeId start) {                                  \
    return Kiv::Ptr<Kiv::NboAttrLog::FlowOut>::adopt(                          \
        new FlowOut(out, Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>(this), desc,   \
                    initial, start));                                          \
  }                                                                            \
  void X::KivNboAttrLogSa::doNotification(Kiv::AttributeId attr, void* key) {  \
    attrlog::notification<X>(*this, attr, key);                                \
  }                                                                            \
  void X::KivNboAttrLogSa::syncModeIs(SyncMode mode) {                         \
    Kiv::StreamAdapter::syncModeIs(mode);                                      \
    attrlog::syncModeCheck<X>(*this);                                          \
  }                                                                            \
  void X::KivNboAttrLogSa::kivDoZombieReactors(bool z) {                       \
    if (z == kivMarkedForDeletion()) return;                                   \
    if (adapter_) adapter_->kivDoZombieReactors(z);                            \
    kivMarkedForDeletionIs(z);                                                 \
  }                                                                            \
  void X::KivNboAttrLogSa::doRemountSelf(                                      \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out) {                             \
    attrlog::remount<X>(*this, out);                                           \
  }                                                                            \
  Kiv::Ptr<X> X::KivNboAttrLogSa::notifier() const {                           \
    return Kiv::Ptr<X>(const_cast<X*>(                                         \
        static_cast<X const*>(Kiv::PtrInterface::NotifieeConst::notifier()))); \
  }                                                                            \
  Kiv::Ptr<X::KivNboAttrLogSa::FlowOut> X::KivNboAttrLogSa::flowOut() const {  \
    return attrlog::flowOutOf<X>(*this);                                       \
  }                                                                            \
  /* The notifiee adapter. */                                                  \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::KivNboAttrLogSaAdapter_(        \
      Kiv::Ptr<X> const& entity, Kiv::Ptr<X::KivNboAttrLogSa> const& sa)       \
      : reactorAdapter_(sa.ptr()) {                                            \
    isRegisteredNotifieeIs(true);                                              \
    notifierIs(entity);                                                        \
    isWeakReferenceIs(true);                                                   \
  }                                                                            \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::~KivNboAttrLogSaAdapter_() =    \
      default;                                                                 \
  Kiv::Ptr<X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_>                        \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::KivNboAttrLogSaAdapter_Is(      \
      Kiv::Ptr<X> const& entity, Kiv::Ptr<X::KivNboAttrLogSa> const& sa) {     \
    auto a = Kiv::make<KivNboAttrLogSaAdapter_>(entity, sa);                   \
    a->hasNotificationActiveIs(true);                                          \
    return a;                                                                  \
  }                                                                            \
  void X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::hasNotificationActiveIs(   \
      bool b) {                                                                \
    X::Notifiee::hasNotificationActiveIs(b);                                   \
    if (reactorAdapter_ && !kivMarkedForDeletion())                            \
      reactorAdapter_->hasNotificationActiveIs(b);                             \
  }                                                                            \
  Kiv::Ptr<Kiv::PtrInterface>                                                  \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::kivReactor() const {            \
    return Kiv::Ptr<Kiv::PtrInterface>(reactorAdapter_);                       \
  }                                                                            \
  Kiv::PtrInterface*                                                           \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::kivRawReactor() const {         \
    return reactorAdapter_;                                                    \
  }                                                                            \
  Kiv::StreamAdapter*                                                          \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::kivRawStreamAdapter() const {   \
    return reactorAdapter_;                                                    \
  }                                                                            \
  void X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::onNotificationException(   \
      Kiv::AttributeId id) {                                                   \
    if (reactorAdapter_)                                                       \
      reactorAdapter_->Kiv::Entity::KivNboAttrLogSa::onNotificationException(  \
          id);                                                                 \
  }                                                                            \
  void X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::onZeroReferences() {       \
    if (reactorAdapter_)                                                       \
      reactorAdapter_->Kiv::Entity::KivNboAttrLogSa::onZeroReferences();       \
    hasNotificationActiveIs(false);                                            \
    /* Off the list now, so the entity's teardown would not reach us. */       \
    kivNotifierForget();                                                       \
  }                                                                            \
  void X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::kivDoZombieReactors(       \
      bool z) {                                                                \
    if (z == kivMarkedForDeletion()) return;                                   \
    if (notifier()) hasNotificationActiveIs(!z);                               \
    kivMarkedForDeletionIs(z);                                                 \
  }                                                                            \
  Kiv::Ptr<X::KivNboAttrLogSa>                                                 \
  X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::kivReactorAdapter() const {     \
    return Kiv::Ptr<X::KivNboAttrLogSa>(reactorAdapter_);                      \
  }                                                                            \
  void X::KivNboAttrLogSa::KivNboAttrLogSaAdapter_::kivReactorAdapterIs(       \
      Kiv::Ptr<X::KivNboAttrLogSa> const& sa) {                                \
    reactorAdapter_ = sa.ptr();                                                \
  }                                                                            \
  /* The flow-out. */                                                          \
  X::KivNboAttrLogSa::FlowOut::FlowOut(                                        \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out,                               \
      Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> const& sa,                        \
      Kiv::ConnectDesc const& desc, bool initial, Kiv::AttributeId start)      \
      : Kiv::NboAttrLog::FlowOut(out, sa, desc, initial, start) {              \
    attrlog::dirtyFrom<X>(dirty_, start);                                      \
  }                                                                            \
  X::KivNboAttrLogSa::FlowOut::~FlowOut() = default;                           \
  bool X::KivNboAttrLogSa::FlowOut::hasDirtyAttributes() const {               \
    return attrlog::hasDirty<X>(*this);                                        \
  }

namespace Extension {
namespace {
using Kiv_BitSet = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;
}

#define EXTMGR_AL_T InstallationConfig
EXTMGR_AL_COMMON_DEFS(InstallationConfig)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Rpm
EXTMGR_AL_COMMON_DEFS(Rpm)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Info
EXTMGR_AL_COMMON_DEFS(Info)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Config
EXTMGR_AL_COMMON_DEFS(Config)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Status
EXTMGR_AL_COMMON_DEFS(Status)
#undef EXTMGR_AL_T

}  // namespace Extension
