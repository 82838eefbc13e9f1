// The steps every output handler of the five stream adapters shares: the
// rows each type's handlers and flow-out walk are driven by, the handler
// gate, headers and deferral. Private to attrlog/.
#pragma once

#include <iterator>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "ExtensionMgr/attrlog/PeerChange.h"
#include "ExtensionMgr/attrlog/Tables.h"
#include "Kiv/KivType.h"

namespace Extension::attrlog {

inline constexpr auto T1 = Kiv::Connection::Out::kPayloadBegin;
inline constexpr auto T3 = Kiv::Connection::Out::kPayloadEnd;
// A flow-out that starts beyond every attribute: nothing dirty, all synced.
inline constexpr AttributeId kDeferStart = 0x7FFFFFFF;
// Free bytes a string needs for its first piece to go out at once.
inline constexpr U32 kImmediateStringRoom = 49152;

// ---- The rows: one per attribute the log carries, in walk order.

template <class E>
struct Row {
  AttributeId id;
  Kind kind;
  U32 bit;
  void (SaOf<E>::*on)();         // scalar and string handlers
  bool (SaOf<E>::*serialize)();  // string serialize, collection handler
  Kiv::U64 (*value)(E const&);   // a scalar's value
  Kiv::String8 const& (*string)(E const&);  // a string's value
  void (*keyed)(SaOf<E>&, void* key);       // a collection's keyed handler
};

template <class E>
struct Table;

template <class E>
Row<E> const& rowOf(AttributeId id) {
  static_assert(std::size(Table<E>::rows) == std::size(Outputs<E>::attrs));
  return Table<E>::rows[bitOf<E>(id)];
}
template <class E>
Row<E> const* findRow(AttributeId id) {
  U32 i = bitOf<E>(id);
  return i < std::size(Table<E>::rows) ? &Table<E>::rows[i] : nullptr;
}

// ---- Shared steps

enum class Gate { skip, done, go };

// The common entry of the scalar and string handlers: `skip` returns
// leaving the peer-change flag up, `done` returns spending it.
// S is the adapter's own type where the caller knows it: the entity test
// then needs no virtual call.
template <class S>
inline Gate gate(S& sa, AttributeId a) {
  if (sa.hasFlag(F::isSyncModeUpdating)) return Gate::skip;
  // Most logs have no value arriving in pieces: one test then, no call.
  Kiv::NboAttrLog::Demuxer const* d =
      sa.nboAttrLogOut() ? sa.nboAttrLogOut()->demuxer() : nullptr;
  if (!sa.hasFlag(F::isApplyingPeerChange) && d && d->hasFlowIns() &&
      sa.handlingFlowInFor(a))
    return Gate::skip;
  if (sa.hasFlag(F::isApplyingPeerChange | F::isAwaitingResync |
                 F::isOutputSuppressed) ||
      !sa.hasFlag(F::isOutputEnabled) || !sa.nboAttrLogOut() ||
      !sa.kivNotifierEntity())
    return Gate::done;
  return Gate::go;
}

// The peer's own change reaching its adapter's forwarder: the gate's
// `done`, with nothing else to do, taken inline and unguarded since it
// neither raises nor releases. False for every other case.
inline bool peerChangeSpent(Sab& sa) {
  if ((sa.kiv_bitSet().value() &
       (F::isSyncModeUpdating | F::isApplyingPeerChange)) !=
      F::isApplyingPeerChange)
    return false;
  PeerChange::spend(sa);
  return true;
}

template <class E>
void readOnlyCheck(Sab& sa, AttributeId a) {
  if (sa.hasFlag(F::isReadOnlyMount) && !sa.convertedToWritable(false))
    sa.doThrowReadOnly(schema::cachedAttr(typeDesc<E>(), a), a);
}

inline void header(OutPtr const& o, EntityId id, AttributeId a,
                   Kiv::U8 variable, U32 size,
                   U32 kind = Kiv::NboAttrLog::kPlainMessage) {
  o->nextHeaderIs(MsgHeader{id, a, variable, size, kind, 0});
  o << T1;
}

inline Kiv_BitSet memberFlags(Sab const& sa, U32 mask) {
  return Kiv_BitSet(sa.kiv_bitSet().value() &
                    Kiv_BitSet::notificationBitMask().value() & mask);
}

// Defers attribute a through a new flow-out, which starts with nothing
// dirty; marks a. Null on a log without demultiplexer.
template <class E>
Ptr<FlowOutOf<E>> deferNew(SaOf<E>& sa, AttributeId a) {
  if (auto* d = sa.streamDemuxer())
    d->createFlowOut(
        Ptr<Kiv::StreamAdapter>(&sa),
        Kiv::ConnectDesc(Kiv::EntityUriPath(""), Kiv::EntityUriPath("")), false,
        kDeferStart);
  Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa);
  if (fo) {
    fo->attrIdIs(a);
    fo->kivDirtyBitSet0().attrIs(a, true);
  }
  return fo;
}

// The tag and size of a scalar's value on the log.
constexpr Kiv::U8 scalarTag(Kind k) {
  return k == Kind::boolean ? Kiv::Wire::kBool
         : k == Kind::u64   ? Kiv::Wire::kU64
                            : Kiv::Wire::kInt;
}
constexpr U32 scalarSize(Kind k) {
  return k == Kind::boolean ? 1 : k == Kind::u64 ? 8 : 4;
}

// A new member's whole initial transfer at once, right after its
// announcement (FlowOutWalk.cpp).
template <class E>
bool transferNow(SaOf<E>& sa);
// The same appended to the member's announcement, the open message: one
// message per member. False, with nothing written, when it does not fit.
template <class E>
bool announceValues(SaOf<E>& sa);
// The same for member e without adapter, its announcement open on o.
template <class E>
bool announceValuesOf(E const& e, OutPtr const& o);

}  // namespace Extension::attrlog

// ---- The tables of the five types, from the schema's attribute tables

// A scalar's value as the bits its tagged form stores: bools 0 or 1,
// enumerations as their number (the int on the log).
#define EXTMGR_AL_VALUEOF_Bool(v) static_cast<Kiv::U64>(static_cast<bool>(v))
#define EXTMGR_AL_VALUEOF_U64(v) static_cast<Kiv::U64>(v)
#define EXTMGR_AL_VALUEOF_Presence(v) static_cast<Kiv::U64>(static_cast<U32>(v))
#define EXTMGR_AL_VALUEOF_Status(v) static_cast<Kiv::U64>(static_cast<U32>(v))
#define EXTMGR_AL_VALUEOF_Format(v) static_cast<Kiv::U64>(static_cast<U32>(v))
#define EXTMGR_AL_VALUEOF_InitializationStatus(v) \
  static_cast<Kiv::U64>(static_cast<U32>(v))

// One Row; T and Sa are the entity and adapter of the table being built.
#define EXTMGR_AL_ROW(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_ROW, n, id, t, r)
#define EXTMGR_AL_ROW_scalar(n, id, t)               \
  Row<T>{id,           EXTMGR_AL_KIND_##t,           \
         bitOf<T>(id), &Sa::EXTMGR_AL_NAME(on, n, ), \
         nullptr,      [](T const& e) { return EXTMGR_AL_VALUEOF_##t(e.n()); },           \
         nullptr,      nullptr},
#define EXTMGR_AL_ROW_string(n, id, t)                            \
  Row<T>{id,                                                      \
         Kind::string,                                            \
         bitOf<T>(id),                                            \
         &Sa::EXTMGR_AL_NAME(on, n, ),                            \
         &Sa::EXTMGR_AL_NAME(kivHandle, n, Serialize),            \
         nullptr,                                                 \
         [](T const& e) -> Kiv::String8 const& { return e.n(); }, \
         nullptr},
#define EXTMGR_AL_ROW_COLL(n, id, t, kind)                                 \
  Row<T>{id,                                                               \
         kind,                                                             \
         bitOf<T>(id),                                                     \
         nullptr,                                                          \
         &Sa::EXTMGR_AL_NAME(kivHandle, n, SerializeColl),                 \
         nullptr,                                                          \
         nullptr,                                                          \
         [](Sa& s, void* k) {                                              \
           s.EXTMGR_AL_NAME(on, n, )(*static_cast<MemberKey<t>::Key*>(k)); \
         }},
#define EXTMGR_AL_ROW_coll(n, id, t) \
  EXTMGR_AL_ROW_COLL(n, id, t, Kind::collection)
#define EXTMGR_AL_ROW_ref(n, id, t) \
  EXTMGR_AL_ROW_COLL(n, id, t, Kind::reference)
#define EXTMGR_AL_ROW_none(n, id, t)

namespace Extension::attrlog {
EXTMGR_AL_ROW_TABLES(Table, Row, EXTMGR_AL_ROW)
}  // namespace Extension::attrlog

// Calls X(type) for each of the five types.
#define EXTMGR_AL_FOR_TYPES(X) \
  X(InstallationConfig) X(Rpm) X(Info) X(Config) X(Status)

namespace Extension::attrlog {

// Defined once beside the collection handlers, for the five types.
template <class E>
void instantiate(SaOf<E>& sa);
template <class E>
void remount(SaOf<E>& sa, OutPtr const& out);
// Defined once beside the walk, for the five types.
template <class E>
AttributeId walk(SaOf<E>& sa, AttributeId start);

}  // namespace Extension::attrlog
