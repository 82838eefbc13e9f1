// The flow-out walk of the five stream adapters: what an adapter still
// owes the log, written row by row when the log has room, an initial
// transfer's values in one batch where they fit.
#include <cstring>
#include <optional>

#include "ExtensionMgr/attrlog/OutputSteps.h"

namespace Extension::attrlog {
namespace {

// The start of an initial transfer in one message (a value batch, see
// Kiv/NboAttrLog.h): every scalar and string from the first attribute on,
// up to the first collection or the first string that does not fit, zero
// values left out.
template <class E>
struct Batch {
  static constexpr U32 n = std::size(Table<E>::rows);
  // Frame length, header and the two tokens.
  static constexpr U32 kFixed = 4 + Kiv::NboAttrLog::kHeaderSize + 4;
  U32 size = kFixed;
  U32 covered = 0;
  Kiv::U64 values[n] = {};
  // The entity's own strings, not copies: nothing changes it while a
  // batch is written.
  Kiv::String8 const* strings[n] = {};
  U32 entryBytes() const { return size - kFixed; }
};

// The rows of entity e from the first on, up to the first collection, a
// row the flow-out does not mark dirty, or one that does not fit o.
template <class E>
U32 gatherValues(E const& e, Kiv::NboAttrLog::Out const& o, FlowOutOf<E>* fo,
                 Batch<E>& b) {
  auto const& rows = Table<E>::rows;
  U32& covered = b.covered;
  for (; covered < Batch<E>::n; ++covered) {
    Row<E> const& row = rows[covered];
    if (isCollection(row.kind) || row.id > 0xFFFF ||
        (fo && !fo->kivDirtyBitSet0().bit(row.bit)))
      break;
    U32 entry = 0;
    if (isScalar(row.kind)) {
      b.values[covered] = row.value(e);
      if (b.values[covered]) entry = 3 + 1 + scalarSize(row.kind);
    } else {
      b.strings[covered] = &row.string(e);
      U32 const len = b.strings[covered]->size();
      // The walk reports a string the peer cannot take.
      if (len > o.maxString()) break;
      if (len) entry = 3 + (len < 256 ? 2 : 5) + len;
    }
    if (b.size + entry > o.maxMessageSize()) break;
    b.size += entry;
  }
  return covered;
}

// Gathers the batch. Returns the number of rows it covers; 0 when the
// values are better written one by one (a handler would hold them back or
// refuse them). Without a flow-out (a member announced in its parent's
// walk) every value is to be written, and the batch is taken only when it
// holds them all.
template <class E>
U32 gatherBatch(SaOf<E>& sa, FlowOutOf<E>* fo, Batch<E>& b) {
  auto const& rows = Table<E>::rows;
  OutPtr const& o = sa.nboAttrLogOut();
  E* e = entityOf<E>(sa);
  if (!o || !e || !o->isActive() || !sa.entityId().isAssigned() ||
      gate(sa, rows[0].id) != Gate::go ||
      (sa.hasFlag(F::isReadOnlyMount) && !sa.convertedToWritable(false)) ||
      (fo && (!fo->pendingAbort().empty() || fo->hasSavedValue())))
    return 0;
  if (auto* d = sa.streamDemuxer(); d && d->flowIn(sa.entityId())) return 0;
  U32 const covered = gatherValues<E>(*e, *o, fo, b);
  return !fo && covered != Batch<E>::n ? 0 : covered;
}

// Stores the batch's entries at p; returns the end.
template <class E>
Kiv::U8* storeBatch(Kiv::U8* p, Batch<E> const& b) {
  namespace W = Kiv::Wire;
  auto const& rows = Table<E>::rows;
  for (U32 i = 0; i < b.covered; ++i) {
    Row<E> const& row = rows[i];
    if (isScalar(row.kind)) {
      if (!b.values[i]) continue;
      p = W::storeTagged(p, W::kU16, 2, static_cast<U32>(row.id));
      p = W::storeTagged(p, scalarTag(row.kind), scalarSize(row.kind),
                         b.values[i]);
      continue;
    }
    U32 const len = b.strings[i]->size();
    if (!len) continue;
    p = W::storeTagged(p, W::kU16, 2, static_cast<U32>(row.id));
    p = len < 256 ? W::storeTagged(p, W::kShortString, 1, len)
                  : W::storeTagged(p, W::kString, 4, len);
    std::memcpy(p, b.strings[i]->c_str(), len);
    p += len;
  }
  return p;
}

// The batch as a message of its own; the rows it covered (0: none).
template <class E>
U32 writeValueBatch(SaOf<E>& sa, FlowOutOf<E>* fo) {
  namespace W = Kiv::Wire;
  Batch<E> b;
  U32 const covered = gatherBatch<E>(sa, fo, b);
  if (covered == 0) return 0;
  auto const& rows = Table<E>::rows;
  OutPtr const& o = sa.nboAttrLogOut();
  // Everything of the entity: the batch ends its initial transfer.
  U32 const kind = covered == Batch<E>::n ? Kiv::NboAttrLog::kValueBatchSynced
                                          : Kiv::NboAttrLog::kValueBatch;
  Kiv::U8* p = o->messageIs(
      MsgHeader{sa.entityId(), rows[covered - 1].id, 1, 0, kind, 0},
      b.size - 4 - Kiv::NboAttrLog::kHeaderSize);
  p = W::storeTagged(p, W::kToken, 1, T1);
  p = storeBatch<E>(p, b);
  W::storeTagged(p, W::kToken, 1, T3);
  o->frameEnd();
  if (fo)
    for (U32 i = 0; i < covered; ++i)
      fo->kivDirtyBitSet0().bitIs(rows[i].bit, false);
  return covered;
}

// Keys still dirty in collection `id` of E's flow-out.
template <class E>
U32 collDirtyCount(FlowOutOf<E> const& fo, AttributeId id) {
  U32 n = 0;
  forEachColl<E>([&]<class C>() {
    if (C::kId == id) n = C::dirty(const_cast<FlowOutOf<E>&>(fo)).count();
  });
  return n;
}

// The first attribute with something left to write.
template <class E>
AttributeId firstDirty(FlowOutOf<E> const& fo) {
  auto const& rows = Table<E>::rows;
  auto const& bits = fo.kivDirtyBitSet0();
  for (Row<E> const& row : rows) {
    bool dirty;
    if (isScalar(row.kind))
      dirty = bits.bit(row.bit);
    else if (row.kind == Kind::string)
      dirty = bits.bit(row.bit) || fo.hasSavedValue(row.id);
    else
      dirty = !bits.bit(row.bit) || collDirtyCount<E>(fo, row.id) != 0;
    if (dirty) return row.id;
  }
  return 0x7FFFFFFF;
}

// Aborts the transactions the flow-out was told to give up.
template <class E>
void abortPending(SaOf<E>& sa, FlowOutOf<E>& fo) {
  while (!fo.pendingAbort().empty()) {
    AttributeId const a = fo.pendingAbort().begin()->first;
    sa.sendTransactionMarker(a, Kiv::StreamAdapter::attrTransactionAbort, 0);
    fo.pendingAbortDel(a);
  }
}

// An initial transfer from its first attribute starts with a value batch.
// Sets `from` to the first row still to walk; a value when the walk ends.
template <class E>
std::optional<AttributeId> initialBatch(SaOf<E>& sa, FlowOutOf<E>& fo,
                                        U32& from) {
  from = writeValueBatch<E>(sa, &fo);
  if (from == std::size(Table<E>::rows)) {
    // The batch told the peer the transfer is complete.
    sa.syncModeIs(Kiv::StreamAdapter::syncModeSynced);
    fo.isInitialTransferIs(false);
    return 0;
  }
  if (from && !sa.continueFlowOut()) return Table<E>::rows[from].id;
  return std::nullopt;
}

// What one row of the walk leaves: the next row, the attribute the walk
// resumes at (0: done), or a flow-out stalled at the row.
struct Step {
  enum What { next, stop, stalled } what;
  AttributeId resume = 0;
};

template <class E>
Step walkRow(SaOf<E>& sa, FlowOutOf<E>& fo, U32 i) {
  auto const& rows = Table<E>::rows;
  Row<E> const& row = rows[i];
  AttributeId const a = row.id;
  bool const last = i + 1 == std::size(rows);
  AttributeId const next = last ? 0 : rows[i + 1].id;
  auto& bits = fo.kivDirtyBitSet0();
  fo.attrIdIs(a);
  if (isScalar(row.kind)) {
    // The handler clears the bit when it writes.
    if (bits.bit(row.bit)) (sa.*row.on)();
    if (fo.isStalled()) return {Step::stalled};
    if (last) return {Step::stop, 0};
    if (!sa.continueFlowOut()) return {Step::stop, next};
    return {Step::next};
  }
  bool r = true;
  if (row.kind == Kind::string) {
    if (fo.hasSavedValue(a) || bits.bit(row.bit)) r = (sa.*row.serialize)();
    bits.bitIs(row.bit, !r);
  } else {
    r = (sa.*row.serialize)();
  }
  if (fo.isStalled()) return {Step::stalled};
  if (last) return {Step::stop, r ? 0 : a};
  if (!sa.continueFlowOut())
    return {Step::stop, !r ? a : (fo.hasDirtyAttributes() ? next : 0)};
  return {Step::next};
}

// The rows from `from` on. A stall waits for something written earlier in
// the walk (a reference for a member whose announcement is still dirty):
// the walk goes back once to the first attribute with something to write,
// so the wait can end.
template <class E>
AttributeId walkRows(SaOf<E>& sa, FlowOutOf<E>& fo, U32 from) {
  auto const& rows = Table<E>::rows;
  bool restarted = false;
  for (U32 i = from; i < std::size(rows);) {
    Step const s = walkRow<E>(sa, fo, i);
    if (s.what == Step::next) {
      ++i;
      continue;
    }
    if (s.what == Step::stop) return s.resume;
    AttributeId const a = rows[i].id;
    AttributeId const first = firstDirty<E>(fo);
    if (first >= a || restarted || !sa.continueFlowOut())
      return first < a ? first : a;
    restarted = true;
    fo.kivDataBitsIs(fo.kivDataBits() & ~Kiv::NboAttrLog::FlowOut::kIsStalled);
    i = bitOf<E>(first);
  }
  return 0;
}

}  // namespace

// A new member's whole initial transfer at once, right after its
// announcement: one value batch that ends it, when the member has only
// values and they fit; else (false) a flow-out of its own does it.
template <class E>
bool transferNow(SaOf<E>& sa) {
  if (sa.flowOut() || !sa.streamDemuxer() || !sa.hasFlag(F::isOutputEnabled) ||
      !sa.nboAttrLogOut()->hasSufficientBuffer())
    return false;
  if (writeValueBatch<E>(sa, nullptr) == 0) return false;
  sa.syncModeIs(Kiv::StreamAdapter::syncModeSynced);
  return true;
}

// The announcement open on o takes batch b: the message becomes a member
// with values. False, with nothing written, when b does not fit in it.
template <class E>
bool batchAnnounced(OutPtr const& o, Batch<E> const& b) {
  namespace W = Kiv::Wire;
  U32 const need = b.entryBytes() + 2;
  if (o->frameSize() + need > o->maxMessageSize() || o->freeBytes() < need)
    return false;
  Kiv::U8* p = storeBatch<E>(o->payloadReserve(need), b);
  W::storeTagged(p, W::kToken, 1, T3);
  o->messageKindIs(Kiv::NboAttrLog::kMemberWithValues);
  o->frameEnd();
  return true;
}

// The announcement open on the log takes the new member's whole state:
// the message becomes a member with values. False, with nothing written,
// when the values do not all fit in it.
template <class E>
bool announceValues(SaOf<E>& sa) {
  OutPtr const& o = sa.nboAttrLogOut();
  if (sa.flowOut() || !sa.streamDemuxer() || !sa.hasFlag(F::isOutputEnabled) ||
      !o || !o->inFrame())
    return false;
  Batch<E> b;
  if (gatherBatch<E>(sa, nullptr, b) == 0 || !batchAnnounced<E>(o, b))
    return false;
  sa.syncModeIs(Kiv::StreamAdapter::syncModeSynced);
  return true;
}

template <class E>
bool announceValuesOf(E const& e, OutPtr const& o) {
  if (!o || !o->inFrame()) return false;
  Batch<E> b;
  return gatherValues<E>(e, *o, nullptr, b) == Batch<E>::n &&
         batchAnnounced<E>(o, b);
}

template <class E>
AttributeId walk(SaOf<E>& sa, AttributeId start) {
  Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa);
  Sab::HandlingScheduledFlowOutAnchor anchor(sa, fo != nullptr);
  if (!fo) return 0;
  fo->kivDataBitsIs(fo->kivDataBits() & ~Kiv::NboAttrLog::FlowOut::kIsStalled);
  abortPending<E>(sa, *fo);
  if (start < Kiv::FwkAttr::isNondestructing) {
    if (AttributeId r = sa.Kiv::StreamAdapter::handleAttrFlowOut(start))
      return r;
    if (!sa.continueFlowOut()) return Kiv::FwkAttr::isNondestructing;
    start = Kiv::FwkAttr::isNondestructing;
  }
  U32 from = bitOf<E>(start);
  if (from == 0 && fo->isInitialTransfer())
    if (auto r = initialBatch<E>(sa, *fo, from)) return *r;
  return walkRows<E>(sa, *fo, from);
}

#define EXTMGR_AL_WALK(X)                                         \
  template bool transferNow<X>(SaOf<X> & sa);                     \
  template bool announceValues<X>(SaOf<X> & sa);                  \
  template bool announceValuesOf<X>(X const& e, OutPtr const& o); \
  template AttributeId walk<X>(SaOf<X> & sa, AttributeId start);
EXTMGR_AL_FOR_TYPES(EXTMGR_AL_WALK)

}  // namespace Extension::attrlog
