// The collection handlers of the five stream adapters: a member's
// announcement, deletion or reference written now or left dirty by key,
// the whole collection walked from a bookmark, and the member adapters a
// parent makes and drops.
#include "ExtensionMgr/attrlog/OutputSteps.h"
#include "Kiv/Exception.h"

namespace Extension::attrlog {
namespace {

template <class C>
using SaC = SaOf<typename C::Owner>;

// Marks key dirty and stalls the walk at the collection: the member cannot
// be written before something else is.
template <class C>
void stall(SaC<C>& sa, typename C::Key const& key) {
  using Owner = typename C::Owner;
  Ptr<FlowOutOf<Owner>> fo = flowOutOf<Owner>(sa);
  if (!fo) fo = deferNew<Owner>(sa, C::kId);
  if (!fo) return;
  dirtyIs(C::dirty(*fo), key, true);
  fo->kivDataBitsIs(fo->kivDataBits() | Kiv::NboAttrLog::FlowOut::kIsStalled);
}

// A deferred deletion of a member the peer may hold stays owed when a new
// member takes the key before the key is written: the entry's value is
// then false, and the deletion goes out before the new member, so the peer
// tells a replacement from a member both ends made at once.
template <class C>
void dirtyOwed(FlowOutOf<typename C::Owner>& fo, typename C::Key const& key,
               bool deletion) {
  auto& m = C::dirty(fo);
  if (deletion)
    dirtyIs(m, key, false);
  else if (!m.find(key))
    dirtyNew(m, key, true);
}
template <class C>
bool deletionOwed(FlowOutOf<typename C::Owner>& fo,
                  typename C::Key const& key) {
  auto* e = C::dirty(fo).find(key);
  return e && !e->value();
}

template <class C>
Ptr<Sab> memberAdapterIs(SaC<C>& sa, Kiv_BitSet flags,
                         Ptr<typename C::Member> const& member, U32 arg,
                         Kiv::PtrInterface* channel,
                         bool* valuesSent = nullptr);

// A member never sent before sends its whole state, whatever was set
// before its announcement.
template <class C>
bool wholeStateOwed(SaC<C>& sa, Sab const& msa) {
  return sa.syncMode() == Kiv::StreamAdapter::syncModeTransferring ||
         sa.hasFlag(F::isHandlingScheduledFlowOut) ||
         msa.syncMode() == Kiv::StreamAdapter::syncModeNone;
}

// A member of values alone that nothing observes and no connection holds
// is announced with its values and held without adapter: most members of
// a transfer never change again, and an adapter each would be most of the
// sender's cost. It gets one when it changes, is observed or is looked up
// (Entity::kivBareWake). False, with nothing written, when it needs one
// now.
template <class C>
bool bareSent(SaC<C>& sa, Ptr<typename C::Member> const& member) {
  using M = typename C::Member;
  bool collections = false;
  forEachColl<M>([&]<class>() { collections = true; });
  OutPtr const& log = sa.nboAttrLogOut();
  Kiv::NboAttrLog::Demuxer* d = sa.streamDemuxer();
  if (collections || !d || !member || !log || !log->isActive() ||
      member->kivNotifiees().count() || member->kivBareId() ||
      gate(sa, C::kId) != Gate::go)
    return false;
  EntityId const id = d->entityIdNew();
  header(log, sa.entityId(), C::kId, 1, 0,
         Kiv::NboAttrLog::kMemberInstantiation);
  C::announceKey(log, *member);
  log << id;
  bool const sent = announceValuesOf<M>(*member, log);
  if (!sent) log << T3;
  d->reactorBareIs(id, member);
  if (sent) return true;
  // Its values did not fit the announcement: its adapter sends them.
  auto* msa = static_cast<SaOf<M>*>(d->adapterFor(id));
  if (!msa) return true;
  msa->isAnnouncedIs(true);
  sa.doFixChildFlags(Ptr<Sab>(msa));
  if (!transferNow<M>(*msa)) msa->doThis();
  return true;
}

// The deletion, instantiation or reference message of one member; false
// when it stalled. `replaces`: a deletion of the key goes first.
template <class C>
bool collWrite(SaC<C>& sa, typename C::Key const& key,
               Ptr<typename C::Member> const& member, bool replaces = false) {
  OutPtr const& o = sa.nboAttrLogOut();
  if (!member || replaces) {
    header(o, sa.entityId(), -C::kId, 1, 0);
    o << key << T3;
    if (!member) return true;
  }
  for (;;) {
    try {
      Kiv::Expect expect(Kiv::Exception::kAttrLogRecord);
      if constexpr (C::kOwning) {
        if (bareSent<C>(sa, member)) return true;
        bool sent = false;
        Ptr<Sab> msa = memberAdapterIs<C>(sa, memberFlags(sa, F::kMemberMask),
                                          member, 1, sa.msgChannel(), &sent);
        sa.doFixChildFlags(msa);
        if (msa && !sent && wholeStateOwed<C>(sa, *msa)) {
          // The member adapters the parent makes are of the member's type.
          using MSa = SaOf<typename C::Member>;
          if (!transferNow<typename C::Member>(*static_cast<MSa*>(msa.ptr())))
            msa->doThis();
        }
      } else {
        EntityId const id =
            member->entityId(Ptr<Out const>(o), false, true, true);
        header(o, sa.entityId(), C::kId, 1, 0);
        o << id << T3;
      }
      return true;
    } catch (Kiv::AttrLogRecordException const&) {
      // Written again at once when the log has room; otherwise later.
      if (o->hasSufficientBuffer()) continue;
      stall<C>(sa, key);
      return false;
    } catch (Kiv::EntityIdUnavailableException const& x) {
      // A reference to a member that left its collection (it has no parent
      // but remembers its collection) will never have an id on this log:
      // waiting for one would hold the flow-out forever.
      if (!member->parent() && member->parentAttrId() != 0) {
        if (auto* d = sa.streamDemuxer())
          d->outputErrorIs(sa, C::kId, x.message());
        return true;
      }
      stall<C>(sa, key);
      return false;
    }
  }
}

// A member change the input side is applying: the member takes the id the
// peer gave it. Nothing is written.
template <class C>
bool collPeer(SaC<C>& sa, Ptr<typename C::Member> const& member) {
  auto const spent = PeerChange::spentOnExit(sa);
  if constexpr (C::kOwning) {
    OutPtr const& o = sa.nboAttrLogOut();
    if (!o || !member) return true;
    Ptr<Kiv::NboAttrLog::In> in = o->reverseLog();
    if (!in) return true;
    Ptr<Sab> msa = member->kivNboAttrLogSaIs(memberFlags(sa, F::kMemberMask), 1,
                                             o, sa.msgChannel());
    U32 const pos = in->position();
    EntityId const id = in->nextEntityId();
    msa->doEntityIdIs(id, Kiv::demuxFor(in), true);
    if (!sa.entityId().isAssigned()) in->entityIdAtIs(pos, sa.entityId());
    msa->flagIs(F::isAwaitingResync, false);
  }
  return true;
}

// Keys a flow-out may hold for a collection beyond the collection's size.
constexpr U32 kDirtyKeySlack = 64;

// Records that the member at `key` still has to be written. A peer that
// reads nothing while members come and go would otherwise cost a key for
// every member that ever went: past the collection's own size (and some
// slack) the keys are forgotten and the whole collection is sent again,
// which the peer's end marker prunes to what is there. Not during a
// flow-out turn, which may be walking the keys or the collection.
template <class C>
void dirtyKeyIs(SaC<C>& sa, FlowOutOf<typename C::Owner>& fo,
                typename C::Key const& key, bool deletion) {
  using Owner = typename C::Owner;
  auto& dm = C::dirty(fo);
  U32 const before = dm.count();
  dirtyOwed<C>(fo, key, deletion);
  Owner const* e = entityOf<Owner>(sa);
  if (dm.count() == before || sa.hasFlag(F::isHandlingScheduledFlowOut) || !e ||
      dm.count() <= C::count(*e) + kDirtyKeySlack)
    return;
  dm.deleteAll();
  fo.kivDirtyBitSet0().bitIs(bitOf<Owner>(C::kId), false);
  // A transfer of this collection under way starts again from its first
  // member.
  if (fo.attrId() == C::kId && fo.hasBookmark()) fo.bookmarkDel();
  fo.kivDataBitsIs(
      fo.kivDataBits() &
      static_cast<Kiv::U8>(~Kiv::NboAttrLog::FlowOut::kSkipsFullTransfer));
}

// One member: written now, deferred, or adopted from the peer. True when
// written (or nothing to write).
template <class C>
bool collSing(SaC<C>& sa, typename C::Key const& key,
              Ptr<typename C::Member> const& member) {
  using Owner = typename C::Owner;
  AttributeId const a = C::kId;
  if (sa.hasFlag(F::isSyncModeUpdating)) return false;
  if (sa.hasFlag(F::isApplyingPeerChange)) return collPeer<C>(sa, member);
  if (sa.handlingFlowInFor(a)) return false;
  auto const spent = PeerChange::spentOnExit(sa);
  if (sa.hasFlag(F::isAwaitingResync | F::isOutputSuppressed) ||
      !sa.hasFlag(F::isOutputEnabled) || !sa.nboAttrLogOut() ||
      !sa.kivNotifierEntity())
    return true;
  readOnlyCheck<Owner>(sa, a);
  bool const sufficient = sa.nboAttrLogOut()->hasSufficientBuffer();
  if (!sa.hasFlag(F::isWriteThrough)) {
    if (Ptr<FlowOutOf<Owner>> fo = flowOutOf<Owner>(sa)) {
      if (sa.prepareImmediateTransmission(a, false) && sufficient) {
        bool const replaces = C::kOwning && member && deletionOwed<C>(*fo, key);
        dirtyDel(C::dirty(*fo), key);
        return collWrite<C>(sa, key, member, replaces);
      }
      dirtyKeyIs<C>(sa, *fo, key, !member);
      return false;
    }
  }
  if (sa.hasFlag(F::isHandlingScheduledFlowOut) ||
      (sufficient && !sa.hasFlag(F::defersWrites)))
    return collWrite<C>(sa, key, member);
  if (Ptr<FlowOutOf<Owner>> fo = deferNew<Owner>(sa, a))
    dirtyKeyIs<C>(sa, *fo, key, !member);
  return false;
}
// The per-key dirty map, after the collection is synced.
template <class C>
bool collDrain(SaC<C>& sa, FlowOutOf<typename C::Owner>& fo,
               typename C::Owner const& e) {
  using Owner = typename C::Owner;
  U32 const bit = bitOf<Owner>(C::kId);
  if (!fo.kivDirtyBitSet0().bit(bit)) {
    fo.kivDirtyBitSet0().bitIs(bit, true);
    sa.sendTransactionMarker(C::kId, Kiv::StreamAdapter::attrTransactionEnd, 0);
  }
  auto& dm = C::dirty(fo);
  for (auto it = dm.iterator(); it; ++it) {
    if (!sa.continueFlowOut()) return false;
    typename C::Key const key = it->fwkKey();
    bool const written = collSing<C>(sa, key, C::find(e, key));
    if (fo.isStalled()) return false;
    // A member deferred for room stays dirty.
    if (written) dirtyDel(dm, key);
  }
  return dm.count() == 0;
}

// The whole collection: true when nothing of it is left to write.
template <class C>
bool collColl(SaC<C>& sa) {
  using Owner = typename C::Owner;
  using Key = typename C::Key;
  using Member = typename C::Member;
  AttributeId const a = C::kId;
  if (sa.hasFlag(F::isSyncModeUpdating) ||
      (sa.handlingFlowInFor(a) && !sa.hasFlag(F::isApplyingPeerChange)))
    return false;
  if (sa.hasFlag(F::isAwaitingResync | F::isOutputSuppressed |
                 F::isApplyingPeerChange) ||
      !sa.hasFlag(F::isOutputEnabled))
    return true;
  Owner* e = entityOf<Owner>(sa);
  if (!sa.nboAttrLogOut() || !e) return true;
  readOnlyCheck<Owner>(sa, a);
  Ptr<FlowOutOf<Owner>> fo = flowOutOf<Owner>(sa);
  if (!fo) {
    for (auto it = C::iter(*e); it; ++it)
      collSing<C>(sa, it->fwkKey(), Ptr<Member>(C::member(it.ptr())));
    return true;
  }
  U32 const bit = bitOf<Owner>(a);
  if (fo->skipsFullTransfer() || fo->kivDirtyBitSet0().bit(bit))
    return fo->attrId() == a ? collDrain<C>(sa, *fo, *e) : true;
  auto it = C::iter(*e);
  if (fo->hasBookmark())
    it = C::iterFrom(*e, Kiv::NboAttrLog::kivFlowOutBookmarkDeq<Key>(fo.ptr()));
  else  // the count lets the peer size its copy of the collection
    sa.sendTransactionMarker(a, Kiv::StreamAdapter::attrTransactionBegin,
                             C::count(*e));
  while (it) {
    Key const key = it->fwkKey();
    bool const written = collSing<C>(sa, key, Ptr<Member>(C::member(it.ptr())));
    bool const stalled = fo->isStalled();
    // A member deferred for room stays dirty.
    if (!stalled && written) dirtyDel(C::dirty(*fo), key);
    if (stalled || !sa.continueFlowOut()) {
      if (!stalled) ++it;
      if (it) {
        Kiv::NboAttrLog::kivFlowOutBookmarkEnq(fo.ptr(), Key(it->fwkKey()));
        return false;
      }
      fo->kivDirtyBitSet0().bitIs(bit, true);
      sa.sendTransactionMarker(a, Kiv::StreamAdapter::attrTransactionEnd, 0);
      return C::dirty(*fo).count() == 0;
    }
    ++it;
  }
  return fo->attrId() == a ? collDrain<C>(sa, *fo, *e) : true;
}

// Gives a member its adapter on the parent's log and announces it. With
// `valuesSent`, a member owed its whole state sends it in the announcement
// when it fits, and *valuesSent tells whether it did.
template <class C>
Ptr<Sab> memberAdapterIs(SaC<C>& sa, Kiv_BitSet flags,
                         Ptr<typename C::Member> const& member, U32 arg,
                         Kiv::PtrInterface* channel, bool* valuesSent) {
  using MSa = SaOf<typename C::Member>;
  OutPtr const& log = sa.nboAttrLogOut();
  if (!member || !log) return {};
  Ptr<Sab> existing = member->kivNboAttrLogSa(Ptr<Out const>(log));
  Ptr<MSa> msa(dynamic_cast<MSa*>(existing.ptr()));
  if (msa) {
    msa->notificationFlagsIs(flags);
    if (msa->hasFlag(F::skipsReannouncement)) return msa;
  } else {
    msa = Ptr<MSa>::adopt(new MSa(flags, member, arg, log, channel));
    msa->hasNotificationActiveIs(true);
    msa->kivOnInit();
  }
  EntityId const id = msa->assignedEntityId();
  header(log, sa.entityId(), C::kId, 1, 0,
         Kiv::NboAttrLog::kMemberInstantiation);
  C::announceKey(log, *member);
  log << id;
  bool sent = false;
  if (valuesSent) {
    sa.doFixChildFlags(msa);
    sent =
        wholeStateOwed<C>(sa, *msa) && announceValues<typename C::Member>(*msa);
    *valuesSent = sent;
  }
  if (!sent) log << T3;
  msa->isAnnouncedIs(true);
  return msa;
}

// Detaches a member's adapter on `log` from every log.
template <class C>
Ptr<Sab> adapterDel(Ptr<typename C::Member> const& member, OutPtr const& log) {
  if (!member) return {};
  Ptr<Sab> m = member->kivNboAttrLogSa(Ptr<Out const>(log));
  if (!dynamic_cast<SaOf<typename C::Member>*>(m.ptr())) return {};
  m->doRemountSelf(nullptr);
  return m;
}

// A member held without adapter on log lets go of its slot there when
// its parent leaves the log: nothing could make its adapter any more.
void bareLeave(Kiv::Entity& m, OutPtr const& log) {
  Kiv::NboAttrLog::Demuxer* d = log ? log->demuxer() : nullptr;
  // The slot forgets the id it kept in m as it goes.
  if (d && d->holdsBare(m)) d->reactorDel(EntityId(m.kivBareId()));
}

template <class C>
void childAttrLogIs(Ptr<Kiv::PtrInterface> const& child, OutPtr const& out) {
  using Owner = typename C::Owner;
  auto* m = dynamic_cast<typename C::Member*>(child.ptr());
  Owner* p = m ? dynamic_cast<Owner*>(m->parent()) : nullptr;
  if (!p) return;
  Ptr<Sab> psa = p->kivNboAttrLogSa(Ptr<Out const>(out));
  auto* sa = dynamic_cast<SaOf<Owner>*>(psa.ptr());
  if (!sa) return;
  C::adapterIs(*sa, memberFlags(*sa, ~U32{0x400}), Ptr<typename C::Member>(m));
}

}  // namespace

// ---- The edges of a transfer

template <class E>
void instantiate(SaOf<E>& sa) {
  sa.Kiv::StreamAdapter::kivInstantiateSerialize();
  forEachColl<E>([&]<class C>() {
    if constexpr (C::kOwning) collColl<C>(sa);
  });
}

template <class E>
void remount(SaOf<E>& sa, OutPtr const& out) {
  // Members are found on the log this adapter leaves.
  OutPtr const old = sa.nboAttrLogOut();
  sa.Kiv::Entity::KivNboAttrLogSa::doRemountSelf(out);
  E* e = entityOf<E>(sa);
  if (!e) return;
  forEachColl<E>([&]<class C>() {
    if constexpr (C::kOwning)
      for (auto it = C::iter(*e); it; ++it) {
        bareLeave(*C::member(it.ptr()), old);
        adapterDel<C>(Ptr<typename C::Member>(C::member(it.ptr())), old);
      }
  });
}

#define EXTMGR_AL_EDGES(X)                    \
  template void instantiate<X>(SaOf<X> & sa); \
  template void remount<X>(SaOf<X> & sa, OutPtr const& out);
EXTMGR_AL_FOR_TYPES(EXTMGR_AL_EDGES)

}  // namespace Extension::attrlog

// ---- The generated members. EXTMGR_AL_T is the type being defined.

#define EXTMGR_AL_SA EXTMGR_AL_T::KivNboAttrLogSa
#define EXTMGR_AL_CDEF(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_CDEF, n, id, t, r)
#define EXTMGR_AL_CDEF_ref(n, id, t)                                       \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(on, n, )(attrlog::KeyArg<t> key) {     \
    using C = attrlog::Coll<EXTMGR_AL_T, id>;                              \
    EXTMGR_AL_T* e = attrlog::entityOf<EXTMGR_AL_T>(*this);                \
    attrlog::collSing<C>(*this, key, e ? C::find(*e, key) : nullptr);      \
  }                                                                        \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(kivHandle, n, SerializeSing)(          \
      attrlog::KeyArg<t> key, Kiv::Ptr<t> const& member) {                 \
    attrlog::collSing<attrlog::Coll<EXTMGR_AL_T, id>>(*this, key, member); \
  }                                                                        \
  bool EXTMGR_AL_SA::EXTMGR_AL_NAME(kivHandle, n, SerializeColl)() {       \
    return attrlog::collColl<attrlog::Coll<EXTMGR_AL_T, id>>(*this);       \
  }
#define EXTMGR_AL_CDEF_coll(n, id, t)                                          \
  EXTMGR_AL_CDEF_ref(n, id, t) Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>          \
      EXTMGR_AL_SA::n##NboAttrLogAdapterIs(                                    \
          Kiv_BitSet flags, Kiv::Ptr<t> const& member, U32 arg,                \
          Kiv::Ptr<Kiv::NboAttrLog::Out> const&, Kiv::PtrInterface* channel) { \
    /* The member goes on this adapter's own log. */                           \
    return attrlog::memberAdapterIs<attrlog::Coll<EXTMGR_AL_T, id>>(           \
        *this, flags, member, arg, channel);                                   \
  }                                                                            \
  Kiv::Ptr<t::KivNboAttrLogSa> EXTMGR_AL_SA::n##NboAttrLogAdapter(             \
      Kiv::Ptr<t const> const&) const {                                        \
    return {};                                                                 \
  }                                                                            \
  Kiv::Ptr<t::KivNboAttrLogSa> EXTMGR_AL_SA::n##NboAttrLogAdapter(             \
      Kiv::Ptr<t const> const&) {                                              \
    return {};                                                                 \
  }                                                                            \
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>                                       \
      EXTMGR_AL_SA::n##NboAttrLogAdapterDel(Kiv::Ptr<t> const& member) {       \
    return attrlog::adapterDel<attrlog::Coll<EXTMGR_AL_T, id>>(                \
        member, nboAttrLogOut());                                              \
  }                                                                            \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(kiv, n, ChildAttrLogIs)(                   \
      Kiv::Ptr<Kiv::PtrInterface> const& child,                                \
      Kiv::Ptr<Kiv::NboAttrLog::Out> const& out) {                             \
    attrlog::childAttrLogIs<attrlog::Coll<EXTMGR_AL_T, id>>(child, out);       \
  }
#define EXTMGR_AL_CDEF_scalar(n, id, t)
#define EXTMGR_AL_CDEF_string(n, id, t)
#define EXTMGR_AL_CDEF_none(n, id, t)

namespace Extension {

#define EXTMGR_AL_T InstallationConfig
EXTMGR_INSTALLATIONCONFIG_ATTRS(EXTMGR_AL_CDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Rpm
EXTMGR_RPM_ATTRS(EXTMGR_AL_CDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Info
EXTMGR_INFO_ATTRS(EXTMGR_AL_CDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Config
EXTMGR_CONFIG_ATTRS(EXTMGR_AL_CDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Status
EXTMGR_STATUS_ATTRS(EXTMGR_AL_CDEF)
#undef EXTMGR_AL_T

}  // namespace Extension
