// The scalar and string handlers of the five stream adapters: a changed
// value written now, parked in pieces, or left dirty for the flow-out.
#include "ExtensionMgr/attrlog/OutputSteps.h"
#include "Kiv/Exception.h"

namespace Extension::attrlog {
namespace {

// ---- Scalars: bool, enumeration, U64

// A scalar change, the compact message; kind and size, and in the
// generated handlers the attribute too, are known at compile time.
template <Kind K>
[[gnu::always_inline]] inline void writeScalar(Sab& sa, AttributeId a,
                                               Kiv::U64 v) {
  sa.nboAttrLogOut()->scalarChangeIs<scalarTag(K), scalarSize(K)>(sa.entityId(),
                                                                  a, v);
}

template <class E>
void writeScalar(SaOf<E>& sa, Row<E> const& row) {
  Kiv::U64 const v = row.value(*entityOf<E>(sa));
  switch (row.kind) {
    case Kind::boolean:
      return writeScalar<Kind::boolean>(sa, row.id, v);
    case Kind::u64:
      return writeScalar<Kind::u64>(sa, row.id, v);
    default:
      return writeScalar<Kind::enumeration>(sa, row.id, v);
  }
}

// Everything but the common case: a flow-out, deferral, a peer's change
// being applied, a read-only mount, a full log.
template <class E>
[[gnu::noinline]] void scalarOutSlow(SaOf<E>& sa, Row<E> const& row) {
  Gate const g = gate(sa, row.id);
  if (g == Gate::skip) return;
  auto const spent = PeerChange::spentOnExit(sa);
  if (g == Gate::done) return;
  readOnlyCheck<E>(sa, row.id);
  bool const sufficient = sa.nboAttrLogOut()->hasSufficientBuffer();
  if (!sa.hasFlag(F::isWriteThrough)) {
    if (Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa)) {
      bool const now = sa.prepareImmediateTransmission(row.id, !sufficient);
      if (now) writeScalar(sa, row);
      fo->kivDirtyBitSet0().bitIs(row.bit, !now);
      return;
    }
  }
  if (sa.hasFlag(F::isHandlingScheduledFlowOut) ||
      (sufficient && !sa.hasFlag(F::defersWrites))) {
    writeScalar(sa, row);
    return;
  }
  deferNew<E>(sa, row.id);
}

// The flag bits under which the handler does more than write: any of the
// first set, or either of the second clear.
inline constexpr U32 kScalarSlowFlags =
    F::isSyncModeUpdating | F::isApplyingPeerChange | F::isAwaitingResync |
    F::isOutputSuppressed | F::isReadOnlyMount | F::defersWrites;
inline constexpr U32 kScalarFastFlags = F::isOutputEnabled | F::isWriteThrough;

// A changed scalar: with no flow-out, nothing arriving in pieces and room
// in the log it is written at once, its value read straight from the
// entity; every other case takes the general path. Its gate would pass and
// spend nothing here, so neither runs. This is that common case alone:
// false, and nothing done, for every other. It neither raises nor releases.
template <class E, AttributeId A, Kind K, class V>
[[gnu::always_inline]] inline bool scalarOutInPlace(SaOf<E>& sa, V value) {
  U32 const flags = sa.kiv_bitSet().value();
  OutPtr const& o = sa.nboAttrLogOut();
  E const* e = entityOf<E>(sa);
  if ((flags & (kScalarSlowFlags | kScalarFastFlags)) != kScalarFastFlags ||
      !o || !e || !o->hasSufficientBuffer() || o->hasFlowIns())
    return false;
  return o->scalarChangeInPlace<scalarTag(K), scalarSize(K)>(sa.entityId(), A,
                                                             value(*e));
}
template <class E, AttributeId A, Kind K, class V>
[[gnu::always_inline]] inline void scalarOut(SaOf<E>& sa, V value) {
  if (!scalarOutInPlace<E, A, K>(sa, value)) scalarOutSlow<E>(sa, rowOf<E>(A));
}

// ---- Strings, piece by piece

void writePiece(Sab& sa, AttributeId a, Kiv::StringCursor& c) {
  OutPtr const& o = sa.nboAttrLogOut();
  header(o, sa.entityId(), a, 1, 0);
  o << c << T3;
}

// True when nothing of the value is left to write.
template <class E>
bool stringOut(SaOf<E>& sa, Row<E> const& row) {
  AttributeId const a = row.id;
  Gate const g = gate(sa, a);
  if (g == Gate::skip) return false;
  auto const spent = PeerChange::spentOnExit(sa);
  if (g == Gate::done) return true;
  readOnlyCheck<E>(sa, a);
  OutPtr const& o = sa.nboAttrLogOut();
  bool const scheduled = sa.hasFlag(F::isHandlingScheduledFlowOut);
  Ptr<FlowOutOf<E>> fo;
  Kiv::StringCursor c;
  bool resumed = false;
  if (!sa.hasFlag(F::isWriteThrough) && (fo = flowOutOf<E>(sa))) {
    if (!scheduled) {
      // The walk writes it; a piece of an older value is void.
      sa.prepareImmediateTransmission(a, true);
      fo->kivDirtyBitSet0().bitIs(row.bit, true);
      return false;
    }
    if (fo->hasSavedValue(a)) {
      c = Kiv::NboAttrLog::kivFlowOutValueDeq<Kiv::StringCursor>(fo.ptr());
      resumed = true;
    }
  }
  if (!resumed) {
    c = Kiv::StringCursor{row.string(*entityOf<E>(sa)), 0};
    if (c.value.size() > o->maxString()) {
      // The peer could not take it: it keeps its value, the host is told.
      if (auto* d = sa.streamDemuxer())
        d->outputErrorIs(
            sa, a,
            Kiv::format(
                "attribute '%s' of '%s': string of %u bytes exceeds "
                "the limit of %u on attribute log '%s'",
                schema::cachedAttr(typeDesc<E>(), a)
                    ? schema::cachedAttr(typeDesc<E>(), a)->name().c_str()
                    : "",
                entityOf<E>(sa)->fullName().c_str(), c.value.size(),
                o->maxString(), o->peerName().c_str()));
      return true;
    }
  }
  if (c.position != 0 && c.atEnd()) return true;
  if (fo) {
    while (!(scheduled && !sa.continueFlowOut()) &&
           (o->isActive() ? o->freeBytes() : 0) >= o->maxMessageSize()) {
      writePiece(sa, a, c);
      if (c.atEnd()) return true;
    }
    Kiv::NboAttrLog::kivFlowOutValueEnq(fo.ptr(), c);
    return false;
  }
  if (o->isActive() && o->freeBytes() >= kImmediateStringRoom) {
    writePiece(sa, a, c);
    if (c.atEnd()) return true;
  }
  // Park the rest.
  if ((fo = deferNew<E>(sa, a))) {
    fo->outstandingKeysIs(1);
    Kiv::NboAttrLog::kivFlowOutValueEnq(fo.ptr(), c);
  }
  return false;
}

}  // namespace
}  // namespace Extension::attrlog

// ---- The generated members. EXTMGR_AL_T is the type being defined.

#define EXTMGR_AL_SA EXTMGR_AL_T::KivNboAttrLogSa
#define EXTMGR_AL_VDEF(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_VDEF, n, id, t, r)
#define EXTMGR_AL_VALUE_FN(n, t) \
  [](EXTMGR_AL_T const& e) { return EXTMGR_AL_VALUEOF_##t(e.n()); }
#define EXTMGR_AL_SCALAR_OUT(sa, n, id, t)                 \
  attrlog::scalarOut<EXTMGR_AL_T, id, EXTMGR_AL_KIND_##t>( \
      sa, EXTMGR_AL_VALUE_FN(n, t))
// The adapter's handler, and its notifiee's forwarder with the same body:
// the common case as is, the rest guarded (kivGuardsItself).
#define EXTMGR_AL_VDEF_scalar(n, id, t)                                     \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(on, n, )() {                            \
    EXTMGR_AL_SCALAR_OUT(*this, n, id, t);                                  \
  }                                                                         \
  void attrlog::SaAdapter<EXTMGR_AL_T>::EXTMGR_AL_NAME(on, n, )() {         \
    Sa* const sa = reactorAdapter();                                        \
    if (!sa) return;                                                        \
    attrlog::prefetchLines(sa);                                             \
    if (attrlog::scalarOutInPlace<EXTMGR_AL_T, id, EXTMGR_AL_KIND_##t>(     \
            *sa, EXTMGR_AL_VALUE_FN(n, t))) [[likely]]                      \
      return;                                                               \
    if (attrlog::peerChangeSpent(*sa)) return;                              \
    guarded(id, [sa] {                                                      \
      attrlog::scalarOutSlow<EXTMGR_AL_T>(*sa,                              \
                                          attrlog::rowOf<EXTMGR_AL_T>(id)); \
    });                                                                     \
  }
#define EXTMGR_AL_VDEF_string(n, id, t)                                      \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(on, n, )() {                             \
    EXTMGR_AL_NAME(kivHandle, n, Serialize)();                               \
  }                                                                          \
  bool EXTMGR_AL_SA::EXTMGR_AL_NAME(kivHandle, n, Serialize)() {             \
    return attrlog::stringOut<EXTMGR_AL_T>(*this,                            \
                                           attrlog::rowOf<EXTMGR_AL_T>(id)); \
  }
#define EXTMGR_AL_VDEF_ref(n, id, t)
#define EXTMGR_AL_VDEF_coll(n, id, t)
#define EXTMGR_AL_VDEF_none(n, id, t)

namespace Extension {

#define EXTMGR_AL_T InstallationConfig
EXTMGR_INSTALLATIONCONFIG_ATTRS(EXTMGR_AL_VDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Rpm
EXTMGR_RPM_ATTRS(EXTMGR_AL_VDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Info
EXTMGR_INFO_ATTRS(EXTMGR_AL_VDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Config
EXTMGR_CONFIG_ATTRS(EXTMGR_AL_VDEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Status
EXTMGR_STATUS_ATTRS(EXTMGR_AL_VDEF)
#undef EXTMGR_AL_T

}  // namespace Extension
