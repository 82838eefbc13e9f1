// The output side of the five stream adapters: one scalar handler, one
// string handler, one collection handler and one flow-out walk, driven by a
// table of rows per type built from the schema's attribute tables.
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <tuple>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "ExtensionMgr/attrlog/Tables.h"
#include "Kiv/Exception.h"
#include "Kiv/KivType.h"

namespace Extension {

// The two parts go out unframed, file name first and generation second, so this order is part of
// the message format: a reader has to take them back in the same order.
Kiv::Ptr<Kiv::NboAttrLog::Out> const& operator<<(
    Kiv::Ptr<Kiv::NboAttrLog::Out> const& out, InfoKey const& k) {
  return out << k.filename() << k.generation();
}

namespace attrlog {
namespace {

// Each payload is bracketed by these two tokens. header() writes T1 and leaves the payload open,
// so the code that calls it must write T3 itself; the messages built with messageIs store both
// tokens by hand.
constexpr auto T1 = Kiv::Connection::Out::kPayloadBegin;
constexpr auto T3 = Kiv::Connection::Out::kPayloadEnd;
// A flow-out that starts beyond every attribute: nothing dirty, all synced.
constexpr AttributeId kDeferStart = 0x7FFFFFFF;
// Free bytes a string needs for its first piece to go out at once.
constexpr U32 kImmediateStringRoom = 49152;

// ---- The rows: one per attribute the log carries, in walk order.

template <class E>
struct Row {
  // The id that notifications, message headers and the walk's return value use. A deletion from a
  // collection carries the same id negated, so ids in the table have to be positive.
  AttributeId id;
  Kind kind;
  // The meaning of this flow-out bit depends on the kind. For a scalar or string a set bit means
  // the value still has to be written; for a collection a set bit means the whole collection has
  // been sent, and changes after that are held as keys in its dirty map.
  U32 bit;
  // Null for collections and references, whose changes need a key and go through `keyed` instead.
  void (SaOf<E>::*on)();               // scalar and string handlers
  // The result tells the walk whether it is finished with the attribute: true when nothing is left
  // to write, false when it has to come back.
  bool (SaOf<E>::*serialize)();        // string serialize, collection handler
  // Returns the bits in a 64-bit carrier whatever the width on the log; scalarSize(kind) tells how
  // many bytes are stored. Null for the other kinds.
  Kiv::U64 (*value)(E const&);         // a scalar's value
  Kiv::String8 (*string)(E const&);    // a string's value
  // The key comes untyped from doNotification and is cast back to the Key type of the collection's
  // member type, so the caller must pass a pointer to exactly that type.
  void (*keyed)(SaOf<E>&, void* key);  // a collection's keyed handler
};

// Specialized per entity type by the row macros further down. The rows must stand in the same
// order as Outputs<E>::attrs, because one index, bitOf<E>(id), is used for the row, for the
// attribute and for the dirty bit.
template <class E>
struct Table;

// For ids known to be in the table, such as those the generated handlers pass: the index is used
// without a range check. Ids that come from elsewhere go through findRow. The assertion catches a
// table whose length has drifted from the schema's, but not one in another order.
template <class E>
Row<E> const& rowOf(AttributeId id) {
  static_assert(std::size(Table<E>::rows) == std::size(Outputs<E>::attrs));
  return Table<E>::rows[bitOf<E>(id)];
}
// The checked lookup, for ids handed in by a notification or read from a flow-out. An index at or
// past the end of the table gives null, which the callers treat as nothing to do.
template <class E>
Row<E> const* findRow(AttributeId id) {
  U32 i = bitOf<E>(id);
  return i < std::size(Table<E>::rows) ? &Table<E>::rows[i] : nullptr;
}

// ---- Shared steps

// Clears isApplyingPeerChange on every way out, exceptions included.
struct PeerChangeEnd {
  Sab& sa;
  ~PeerChangeEnd() { sa.flagIs(F::isApplyingPeerChange, false); }
};

// For a string the two early answers differ in the result as well: `skip` makes stringOut return
// false, so the value still counts as unwritten, while `done` makes it return true.
enum class Gate { skip, done, go };

// The common entry of the scalar and string handlers: `skip` returns
// leaving isApplyingPeerChange alone, `done` returns clearing it.
Gate gate(Sab& sa, AttributeId a) {
  // This test comes first, so a change of the sync mode that is under way leaves every other flag
  // as it was, isApplyingPeerChange included.
  if (sa.hasFlag(F::isSyncModeUpdating)) return Gate::skip;
  // While input for this same attribute is being handled, a local notification is left alone
  // unless it is marked as a peer change. A marked one goes on to the next test and ends as
  // `done`, so that its flag gets cleared.
  if (!sa.hasFlag(F::isApplyingPeerChange) && sa.handlingFlowInFor(a))
    return Gate::skip;
  // Besides the flags, this rules out a null log and a null entity. Code that runs after `go`
  // relies on it and dereferences nboAttrLogOut() and entityOf() without a check of its own.
  if (sa.hasFlag(F::isApplyingPeerChange | F::isAwaitingResync |
                 F::isOutputSuppressed) ||
      !sa.hasFlag(F::isOutputEnabled) || !sa.nboAttrLogOut() ||
      !sa.kivNotifierEntity())
    return Gate::done;
  return Gate::go;
}

// Callers run this before they write or mark anything, so a refused change leaves neither a begun
// message nor a dirty bit behind. It leaves by exception, which is why PeerChangeEnd has to be in
// place before the call.
template <class E>
void readOnlyCheck(Sab& sa, AttributeId a) {
  if (sa.hasFlag(F::isReadOnlyMount) && !sa.convertedToWritable(false))
    sa.doThrowReadOnly(schema::cachedAttr(typeDesc<E>(), a), a);
}

// Opens a message and leaves it open: the header is set for the next frame and the begin token is
// written. The caller must follow with the payload and T3. A negative `a` announces a deletion
// from collection -a.
void header(OutPtr const& o, EntityId id, AttributeId a, Kiv::U8 variable,
            U32 size, U32 kind = Kiv::NboAttrLog::kPlainMessage) {
  o->nextHeaderIs(MsgHeader{id, a, variable, size, kind, 0});
  o << T1;
}

// A member takes over just those flags that its parent has set, that count as notification flags
// and that the mask lets through. With a mask of ~0x400, for example, bit 0x400 is dropped even
// when the parent has it.
Kiv_BitSet memberFlags(Sab const& sa, U32 mask) {
  return Kiv_BitSet(sa.kiv_bitSet().value() &
                    Kiv_BitSet::notificationBitMask().value() & mask);
}

// Defers attribute a through a new flow-out, which starts with nothing
// dirty; marks a. Null on a log without demultiplexer.
template <class E>
Ptr<FlowOutOf<E>> deferNew(SaOf<E>& sa, AttributeId a) {
  // The start value is what makes the new flow-out empty. dirtyFrom compares it with each id:
  // 0x7FFFFFFF <= id fails for scalars and strings, so their bits stay clear, and 0x7FFFFFFF > id
  // holds for collections, so they count as synced. `false` says that this is no initial transfer.
  if (auto* d = sa.streamDemuxer())
    d->createFlowOut(
        Ptr<Kiv::StreamAdapter>(&sa),
        Kiv::ConnectDesc(Kiv::EntityUriPath(""), Kiv::EntityUriPath("")), false,
        kDeferStart);
  // The new flow-out is picked up from the adapter instead of from the demultiplexer's call.
  // Without a demultiplexer none was made, and callers have to expect null here.
  Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa);
  if (fo) {
    fo->attrIdIs(a);
    fo->kivDirtyBitSet0().attrIs(a, true);
  }
  return fo;
}

// ---- Scalars: bool, enumeration, U64

// The tag and size of a scalar's value on the log.
constexpr Kiv::U8 scalarTag(Kind k) {
  // Enumerations have no tag of their own and travel as ints, so whatever is neither boolean nor
  // u64 falls through to kInt. scalarSize must agree with this choice, as both go into the same
  // storeTagged call.
  return k == Kind::boolean ? Kiv::Wire::kBool
         : k == Kind::u64   ? Kiv::Wire::kU64
                            : Kiv::Wire::kInt;
}
constexpr U32 scalarSize(Kind k) {
  return k == Kind::boolean ? 1 : k == Kind::u64 ? 8 : 4;
}

// The whole message reserved once and stored field by field.
template <class E>
void writeScalar(SaOf<E>& sa, Row<E> const& row) {
  // The payload is the begin token (tag and value, 2 bytes), the value (1 tag byte and `size`
  // bytes) and the end token (2 bytes), hence size + 5: 6 bytes for a bool, 9 for an enumeration,
  // 13 for a U64. A change to the stores below must change this sum too.
  OutPtr const& o = sa.nboAttrLogOut();
  U32 const size = scalarSize(row.kind);
  Kiv::U8* p = o->messageIs(
      MsgHeader{sa.entityId(), row.id, 1, 0, Kiv::NboAttrLog::kPlainMessage, 0},
      size + 5);
  p = Kiv::Wire::storeTagged(p, Kiv::Wire::kToken, 1, T1);
  // The value is read from the entity at the moment of writing and not when it changed, so several
  // changes made while the attribute was deferred go out as one message with the latest value.
  p = Kiv::Wire::storeTagged(p, scalarTag(row.kind), size,
                             row.value(*entityOf<E>(sa)));
  Kiv::Wire::storeTagged(p, Kiv::Wire::kToken, 1, T3);
  // messageIs has reserved the frame and the stores have filled it; the frame is closed once the
  // last token is in place.
  o->frameEnd();
}

// There are three ways out. With a flow-out present the scalar is written now or left as a dirty
// bit; without one it is written directly when the log has room and writes are not deferred;
// otherwise a new flow-out is made that holds just this attribute. Write-through adapters pass
// over the existing flow-out.
template <class E>
void scalarOut(SaOf<E>& sa, Row<E> const& row) {
  Gate const g = gate(sa, row.id);
  if (g == Gate::skip) return;
  // Built after the `skip` return on purpose: `skip` must leave isApplyingPeerChange set, while
  // the returns from here on, and an exception from readOnlyCheck, clear it.
  PeerChangeEnd end{sa};
  if (g == Gate::done) return;
  readOnlyCheck<E>(sa, row.id);
  bool const sufficient = sa.nboAttrLogOut()->hasSufficientBuffer();
  if (!sa.hasFlag(F::isWriteThrough)) {
    if (Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa)) {
      // The flow-out is told whether the log is short of room and decides if this attribute may
      // overtake what is already waiting.
      bool const now = sa.prepareImmediateTransmission(row.id, !sufficient);
      if (now) writeScalar(sa, row);
      // Set and clear in one step: a written value clears the bit, which is how the walk gets past
      // this attribute, and a value held back sets it for a later turn.
      fo->kivDirtyBitSet0().bitIs(row.bit, !now);
      return;
    }
  }
  // During a flow-out turn the value is written even when the log is short of room, because
  // deferring it again from inside the turn would gain nothing.
  if (sa.hasFlag(F::isHandlingScheduledFlowOut) ||
      (sufficient && !sa.hasFlag(F::defersWrites))) {
    writeScalar(sa, row);
    return;
  }
  deferNew<E>(sa, row.id);
}

// ---- Strings, piece by piece

void writePiece(Sab& sa, AttributeId a, Kiv::StringCursor& c) {
  // Writes one piece as a message of its own, with header and end token. Streaming the cursor
  // moves it forward, so callers must test atEnd() afterwards and keep the cursor if there is more
  // to send.
  OutPtr const& o = sa.nboAttrLogOut();
  header(o, sa.entityId(), a, 1, 0);
  o << c << T3;
}

// True when nothing of the value is left to write.
template <class E>
bool stringOut(SaOf<E>& sa, Row<E> const& row) {
  // A string may take several turns. Its state between turns is the cursor saved in the flow-out;
  // its state within a turn is `c`. The dirty bit is kept by the walk from this function's result,
  // apart from the unscheduled case below, which sets it directly.
  AttributeId const a = row.id;
  Gate const g = gate(sa, a);
  if (g == Gate::skip) return false;
  PeerChangeEnd end{sa};
  if (g == Gate::done) return true;
  readOnlyCheck<E>(sa, a);
  OutPtr const& o = sa.nboAttrLogOut();
  bool const scheduled = sa.hasFlag(F::isHandlingScheduledFlowOut);
  Ptr<FlowOutOf<E>> fo;
  Kiv::StringCursor c;
  bool resumed = false;
  // The assignment sits behind the write-through test, so `fo` stays null for a write-through
  // adapter even when a flow-out exists, and the code further down takes the path without one.
  if (!sa.hasFlag(F::isWriteThrough) && (fo = flowOutOf<E>(sa))) {
    if (!scheduled) {
      // The walk writes it; a piece of an older value is void.
      sa.prepareImmediateTransmission(a, true);
      // Outside a turn the string is just marked, however much room there is. The walk then reads
      // the value anew and sends it from its first byte.
      fo->kivDirtyBitSet0().bitIs(row.bit, true);
      return false;
    }
    // Resuming takes the saved cursor out of the flow-out, value and position together, and does
    // not look at the entity. It has to be saved again below if this turn does not finish it
    // either.
    if (fo->hasSavedValue(a)) {
      c = Kiv::NboAttrLog::kivFlowOutValueDeq<Kiv::StringCursor>(fo.ptr());
      resumed = true;
    }
  }
  if (!resumed) {
    // A fresh start reads the entity's current value. The length limit is tested here and not on a
    // resumed cursor, which passed the test when it was started. An oversized string returns true,
    // so it counts as handled and does not hold up the attributes after it.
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
  // The position test lets an empty string through: it is at its end from the start, at position
  // 0, but still needs one piece so that the peer learns the value is empty. A resumed cursor that
  // has reached its end needs no further message.
  if (c.position != 0 && c.atEnd()) return true;
  if (fo) {
    // A piece is begun only when the turn may go on and a message of maximum size fits. An
    // inactive log counts as having 0 bytes free, so nothing is written to it.
    while (!(scheduled && !sa.continueFlowOut()) &&
           (o->isActive() ? o->freeBytes() : 0) >= o->maxMessageSize()) {
      writePiece(sa, a, c);
      if (c.atEnd()) return true;
    }
    // Reached when the turn or the room ran out before the end of the string. False keeps the
    // attribute dirty, and the saved cursor makes the next turn go on where this one stopped.
    Kiv::NboAttrLog::kivFlowOutValueEnq(fo.ptr(), c);
    return false;
  }
  // Without a flow-out at most one piece goes out here, and only with at least 49152 bytes free. A
  // short string is finished by it; a longer one leaves its rest to a new flow-out.
  if (o->isActive() && o->freeBytes() >= kImmediateStringRoom) {
    writePiece(sa, a, c);
    if (c.atEnd()) return true;
  }
  // Park the rest.
  if ((fo = deferNew<E>(sa, a))) {
    // Here the cursor may stand at 0, when no piece was written, or further on. In both cases the
    // walk finds a saved value and goes on from that position.
    fo->outstandingKeysIs(1);
    Kiv::NboAttrLog::kivFlowOutValueEnq(fo.ptr(), c);
  }
  return false;
}

// ---- Collections

template <class E>
bool transferNow(SaOf<E>& sa);

template <class C>
using SaC = SaOf<typename C::Owner>;

// Marks key dirty and stalls the walk at the collection: the member cannot
// be written before something else is.
template <class C>
void stall(SaC<C>& sa, typename C::Key const& key) {
  using Owner = typename C::Owner;
  // A stall can happen without a flow-out, when the member was being written directly; one is then
  // made to hold the key. Without a demultiplexer there is none to be had, and nothing is
  // recorded.
  Ptr<FlowOutOf<Owner>> fo = flowOutOf<Owner>(sa);
  if (!fo) fo = deferNew<Owner>(sa, C::kId);
  if (!fo) return;
  // The entry is set to true, a plain write, even if a deletion was owed before: by now collWrite
  // has sent that deletion and it must not go out twice.
  dirtyIs(C::dirty(*fo), key, true);
  // The flag is how the caller several levels up learns of the stall: collDrain, collColl and walk
  // look at it after each member or attribute. It stays set until the walk clears it.
  fo->kivDataBitsIs(fo->kivDataBits() | Kiv::NboAttrLog::FlowOut::kIsStalled);
}

// A deferred deletion of a member the peer may hold stays owed when a new
// member takes the key before the key is written: the entry's value is
// then false, and the deletion goes out before the new member, so the peer
// tells a replacement from a member both ends made at once.
template <class C>
void dirtyOwed(FlowOutOf<typename C::Owner>& fo, typename C::Key const& key,
               bool deletion) {
  // An example with one key K: deleting its member stores K as false. When a new member takes K,
  // find() succeeds and the entry is left at false. The later write sees the owed deletion and
  // sends the deletion first and the new member second.
  auto& m = C::dirty(fo);
  if (deletion)
    dirtyIs(m, key, false);
  else if (!m.find(key))
    dirtyNew(m, key, true);
}
template <class C>
bool deletionOwed(FlowOutOf<typename C::Owner>& fo,
                  typename C::Key const& key) {
  // A key without an entry owes nothing, and neither does an entry with the value true, which
  // stands for a member still to be written.
  auto* e = C::dirty(fo).find(key);
  return e && !e->value();
}

// The deletion, instantiation or reference message of one member; false
// when it stalled. `replaces`: a deletion of the key goes first.
template <class C>
bool collWrite(SaC<C>& sa, typename C::Key const& key,
               Ptr<typename C::Member> const& member, bool replaces = false) {
  // A null member means the key is gone and sends a deletion alone. Otherwise an owning collection
  // announces the member through its adapter, and a reference collection sends the member's entity
  // id.
  OutPtr const& o = sa.nboAttrLogOut();
  // The deletion is written outside the retry loop below, so going round again for the member does
  // not send it a second time.
  if (!member || replaces) {
    // The negated id is what marks the message as a deletion: for a collection with id 130 the
    // header carries -130, and the payload is just the key.
    header(o, sa.entityId(), -C::kId, 1, 0);
    o << key << T3;
    if (!member) return true;
  }
  for (;;) {
    try {
      // Tells the exception machinery that a record exception is expected in this scope; the
      // handler below turns it into a retry or a stall.
      Kiv::Expect expect(Kiv::Exception::kAttrLogRecord);
      if constexpr (C::kOwning) {
        Ptr<Sab> msa =
            C::adapterIs(sa, memberFlags(sa, F::kMemberMask), member);
        sa.doFixChildFlags(msa);
        // A member never sent before sends its whole state, whatever was
        // set before its announcement.
        if (sa.syncMode() == Kiv::StreamAdapter::syncModeTransferring ||
            sa.hasFlag(F::isHandlingScheduledFlowOut) ||
            msa->syncMode() == Kiv::StreamAdapter::syncModeNone) {
          // The member adapters the parent makes are of the member's type.
          using MSa = SaOf<typename C::Member>;
          // A new member's state goes out in one batch right behind its announcement if that is
          // possible. When transferNow declines, doThis() starts the member's own transfer.
          if (!transferNow<typename C::Member>(*static_cast<MSa*>(msa.ptr())))
            msa->doThis();
        }
      } else {
        // The id is fetched before the header is written. If the member has none yet, the
        // exception comes while no message is open on the log, and the handler below can simply
        // stall.
        EntityId const id =
            member->entityId(Ptr<Out const>(o), false, true, true);
        header(o, sa.entityId(), C::kId, 1, 0);
        o << id << T3;
      }
      return true;
    } catch (Kiv::AttrLogRecordException const&) {
      // Written again at once when the log has room; otherwise later.
      if (o->hasSufficientBuffer()) continue;
      // Without room the member is left to a later turn: its key becomes dirty and the false
      // result tells the caller that it was not written.
      stall<C>(sa, key);
      return false;
    } catch (Kiv::EntityIdUnavailableException const& x) {
      // A reference to a member that left its collection (it has no parent
      // but remembers its collection) will never have an id on this log:
      // waiting for one would hold the flow-out forever.
      if (!member->parent() && member->parentAttrId() != 0) {
        if (auto* d = sa.streamDemuxer())
          d->outputErrorIs(sa, C::kId, x.message());
        // True although nothing was written, so that the caller takes the key out of the dirty map
        // and the walk can move on. The host hears of it through the demultiplexer, if there is
        // one.
        return true;
      }
      // The member may still get its id, for example when its announcement is dirty in an earlier
      // collection. The walk uses the stall to go back and write that first.
      stall<C>(sa, key);
      return false;
    }
  }
}

// A member change the input side is applying: the member takes the id the
// peer gave it. Nothing is written.
template <class C>
bool collPeer(SaC<C>& sa, Ptr<typename C::Member> const& member) {
  // The flag is cleared on each return below. A reference collection has nothing more to do, since
  // its members get their ids where they are owned.
  PeerChangeEnd end{sa};
  if constexpr (C::kOwning) {
    OutPtr const& o = sa.nboAttrLogOut();
    if (!o || !member) return true;
    Ptr<Kiv::NboAttrLog::In> in = o->reverseLog();
    if (!in) return true;
    // The member gets an adapter on the same log and channel as its parent before it is given the
    // id, because the id belongs to the adapter and not to the entity.
    Ptr<Sab> msa = member->kivNboAttrLogSaIs(memberFlags(sa, F::kMemberMask), 1,
                                             o, sa.msgChannel());
    // The position must be read before nextEntityId(), which takes the next id from the log;
    // entityIdAtIs below needs the place where that id began.
    U32 const pos = in->position();
    EntityId const id = in->nextEntityId();
    msa->doEntityIdIs(id, Kiv::demuxFor(in), true);
    if (!sa.entityId().isAssigned()) in->entityIdAtIs(pos, sa.entityId());
    // A change to an adapter that is still awaiting a resync is dropped by the handlers. With its
    // id in place the member can take part in output, so the flag goes.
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
  // The limit is the collection's current size plus 64. With 10 members, 74 dirty keys are kept
  // and the 75th makes the flow-out forget them all and send the 10 members again; with an emptied
  // collection the 65th key does it.
  auto& dm = C::dirty(fo);
  U32 const before = dm.count();
  dirtyOwed<C>(fo, key, deletion);
  Owner const* e = entityOf<Owner>(sa);
  // An unchanged count means the key was already there, so the map has not grown and the limit
  // need not be looked at. This also keeps repeated changes to one key from causing a full
  // transfer.
  if (dm.count() == before || sa.hasFlag(F::isHandlingScheduledFlowOut) || !e ||
      dm.count() <= C::count(*e) + kDirtyKeySlack)
    return;
  dm.deleteAll();
  // For a collection a clear bit means not yet sent, so this line is what orders the full
  // transfer. The keys could be dropped above because that transfer covers the current members.
  fo.kivDirtyBitSet0().bitIs(bitOf<Owner>(C::kId), false);
  // A transfer of this collection under way starts again from its first
  // member.
  if (fo.attrId() == C::kId && fo.hasBookmark()) fo.bookmarkDel();
  // With this flag still set, collColl would go straight to the dirty keys, which are now gone,
  // and the full transfer would not take place. The cast is needed because ~ yields an int.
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
  // The one entry for a single member, used by notifications, by the full transfer and by the
  // draining of dirty keys. The caller passes the member now at the key, or null when there is
  // none, which makes it a deletion.
  AttributeId const a = C::kId;
  if (sa.hasFlag(F::isSyncModeUpdating)) return false;
  // Tested before the flow-in check, since a peer change arrives while its input is being handled
  // and would otherwise be skipped there. collPeer clears the flag in its turn.
  if (sa.hasFlag(F::isApplyingPeerChange)) return collPeer<C>(sa, member);
  if (sa.handlingFlowInFor(a)) return false;
  PeerChangeEnd end{sa};
  // With output off there is nothing to write, so the answer is true and callers that walk a dirty
  // map drop the key instead of trying it again.
  if (sa.hasFlag(F::isAwaitingResync | F::isOutputSuppressed) ||
      !sa.hasFlag(F::isOutputEnabled) || !sa.nboAttrLogOut() ||
      !sa.kivNotifierEntity())
    return true;
  readOnlyCheck<Owner>(sa, a);
  bool const sufficient = sa.nboAttrLogOut()->hasSufficientBuffer();
  if (!sa.hasFlag(F::isWriteThrough)) {
    if (Ptr<FlowOutOf<Owner>> fo = flowOutOf<Owner>(sa)) {
      // Both conditions are needed: the flow-out has to let the attribute pass now, and the log
      // must have had room when this call began. Otherwise the key is recorded below.
      if (sa.prepareImmediateTransmission(a, false) && sufficient) {
        // The owed deletion must be looked up before the next line removes the entry that holds
        // it. Reference collections send no separate deletion, and a null member already leads to
        // one.
        bool const replaces = C::kOwning && member && deletionOwed<C>(*fo, key);
        // The key leaves the map before the write. If the write stalls, stall() puts it back, so
        // the entry is there again exactly when it is still needed.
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
  // The new flow-out starts with this collection counted as synced, so just the one key is sent
  // later and not the whole collection.
  if (Ptr<FlowOutOf<Owner>> fo = deferNew<Owner>(sa, a))
    dirtyKeyIs<C>(sa, *fo, key, !member);
  return false;
}

// Keys still dirty in collection `id` of E's flow-out.
template <class E>
U32 collDirtyCount(FlowOutOf<E> const& fo, AttributeId id) {
  // Turns an id known at run time into the collection type known at compile time by trying each
  // one; an id that is no collection gives 0. The const_cast is there because C::dirty wants a
  // mutable flow-out; only the count is read.
  U32 n = 0;
  forEachColl<E>([&]<class C>() {
    if (C::kId == id) n = C::dirty(const_cast<FlowOutOf<E>&>(fo)).count();
  });
  return n;
}

// The per-key dirty map, after the collection is synced.
template <class C>
bool collDrain(SaC<C>& sa, FlowOutOf<typename C::Owner>& fo,
               typename C::Owner const& e) {
  using Owner = typename C::Owner;
  // Entered in two states. Right after the last member of a full transfer the bit is still clear,
  // so it is set and the end marker is sent. On later turns the bit is set and just the keys are
  // worked through. The marker has to come before the keys, which are changes on top of the
  // finished transfer.
  U32 const bit = bitOf<Owner>(C::kId);
  if (!fo.kivDirtyBitSet0().bit(bit)) {
    fo.kivDirtyBitSet0().bitIs(bit, true);
    sa.sendTransactionMarker(C::kId, Kiv::StreamAdapter::attrTransactionEnd, 0);
  }
  auto& dm = C::dirty(fo);
  for (auto it = dm.iterator(); it; ++it) {
    // Asked before each key, so an exhausted turn stops with the remaining keys still in the map,
    // and the next turn carries on with them.
    if (!sa.continueFlowOut()) return false;
    // A copy is needed: collSing removes the entry from the map when it writes, and the key is
    // used again after that call.
    typename C::Key const key = it->fwkKey();
    // The member is looked up now, not when the key became dirty. If it has gone in the meantime,
    // find gives null and a deletion is sent; if it was replaced, the new one is sent.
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
  // Sends the collection between a begin and an end marker, over as many turns as it takes, with a
  // bookmark holding the key to go on from. After that, and when a full transfer is not wanted,
  // just the dirty keys are sent.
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
  // Without a flow-out there is no place for a bookmark, so the members are handed over one by one
  // in a single pass. Those that cannot be written now make a flow-out of their own in collSing.
  if (!fo) {
    for (auto it = C::iter(*e); it; ++it)
      collSing<C>(sa, it->fwkKey(), Ptr<Member>(C::member(it.ptr())));
    return true;
  }
  U32 const bit = bitOf<Owner>(a);
  // The full transfer is over or not wanted. The dirty keys are drained only when the walk stands
  // at this collection; a call from elsewhere leaves them for the walk.
  if (fo->skipsFullTransfer() || fo->kivDirtyBitSet0().bit(bit))
    return fo->attrId() == a ? collDrain<C>(sa, *fo, *e) : true;
  // A bookmark means the transfer began in an earlier turn: it goes on from the saved key and
  // sends no second begin marker. Without one the iteration starts at the first member, behind a
  // begin marker.
  auto it = C::iter(*e);
  if (fo->hasBookmark())
    it = C::iterFrom(*e, Kiv::NboAttrLog::kivFlowOutBookmarkDeq<Key>(fo.ptr()));
  else
    sa.sendTransactionMarker(a, Kiv::StreamAdapter::attrTransactionBegin, 0);
  while (it) {
    Key const key = it->fwkKey();
    bool const written = collSing<C>(sa, key, Ptr<Member>(C::member(it.ptr())));
    // Read right after the write and kept, since both the dirty key and the place of the bookmark
    // depend on it.
    bool const stalled = fo->isStalled();
    // A member deferred for room stays dirty.
    if (!stalled && written) dirtyDel(C::dirty(*fo), key);
    // An example with the members A, B and C: when the turn ends after B was handled, the iterator
    // moves on and the bookmark is C. When B stalled, the iterator stays and the bookmark is B, so
    // B is tried again.
    if (stalled || !sa.continueFlowOut()) {
      if (!stalled) ++it;
      if (it) {
        Kiv::NboAttrLog::kivFlowOutBookmarkEnq(fo.ptr(), Key(it->fwkKey()));
        return false;
      }
      // The turn ended just behind the last member, so there is no key to bookmark. The transfer
      // is closed here instead; otherwise the next turn would find no bookmark and start again
      // from the first member.
      fo->kivDirtyBitSet0().bitIs(bit, true);
      sa.sendTransactionMarker(a, Kiv::StreamAdapter::attrTransactionEnd, 0);
      return C::dirty(*fo).count() == 0;
    }
    ++it;
  }
  // The loop ran to the end within the turn. The bit is still clear, so collDrain sends the end
  // marker and then the keys that became dirty on the way.
  return fo->attrId() == a ? collDrain<C>(sa, *fo, *e) : true;
}

// Gives a member its adapter on the parent's log and announces it.
template <class C>
Ptr<Sab> memberAdapterIs(SaC<C>& sa, Kiv_BitSet flags,
                         Ptr<typename C::Member> const& member, U32 arg,
                         Kiv::PtrInterface* channel) {
  using MSa = SaOf<typename C::Member>;
  // The log comes from the parent's adapter, which keeps a member on the log where its
  // announcement is written. The returned adapter has been announced by this call, or had the flag
  // that spares it a second announcement.
  OutPtr const& log = sa.nboAttrLogOut();
  if (!member || !log) return {};
  Ptr<Sab> existing = member->kivNboAttrLogSa(Ptr<Out const>(log));
  // An adapter of another type counts as none: the cast gives null and a new one of the member's
  // own type is made below.
  Ptr<MSa> msa(dynamic_cast<MSa*>(existing.ptr()));
  if (msa) {
    msa->notificationFlagsIs(flags);
    // The flags are updated even in this case; what is left out is the instantiation message.
    if (msa->hasFlag(F::skipsReannouncement)) return msa;
  } else {
    msa = Ptr<MSa>::adopt(new MSa(flags, member, arg, log, channel));
    msa->hasNotificationActiveIs(true);
    msa->kivOnInit();
  }
  // The id is taken before the header is written, and the header carries the parent's id. The
  // member's own id goes into the payload behind its key, so the peer learns both in one message.
  EntityId const id = msa->assignedEntityId();
  header(log, sa.entityId(), C::kId, 1, 0,
         Kiv::NboAttrLog::kMemberInstantiation);
  C::announceKey(log, *member);
  log << id << T3;
  // Set after the message is complete, so an exception while writing does not leave the member
  // marked as announced.
  msa->isAnnouncedIs(true);
  return msa;
}

// Detaches a member's adapter on `log` from every log.
template <class C>
Ptr<Sab> adapterDel(Ptr<typename C::Member> const& member, OutPtr const& log) {
  // Remounting on a null log takes the adapter off its log without destroying it. It is returned
  // so that the caller can hold on to it; the result is empty when there is no member or no
  // adapter of the expected type.
  if (!member) return {};
  Ptr<Sab> m = member->kivNboAttrLogSa(Ptr<Out const>(log));
  if (!dynamic_cast<SaOf<typename C::Member>*>(m.ptr())) return {};
  m->doRemountSelf(nullptr);
  return m;
}

template <class C>
void childAttrLogIs(Ptr<Kiv::PtrInterface> const& child, OutPtr const& out) {
  using Owner = typename C::Owner;
  // Finds the way up from the child: its parent must be of the owner's type and must have an
  // adapter on this log. If one of these links is missing the call does nothing. Otherwise the
  // parent's adapter creates and announces the child.
  auto* m = dynamic_cast<typename C::Member*>(child.ptr());
  Owner* p = m ? dynamic_cast<Owner*>(m->parent()) : nullptr;
  if (!p) return;
  Ptr<Sab> psa = p->kivNboAttrLogSa(Ptr<Out const>(out));
  auto* sa = dynamic_cast<SaOf<Owner>*>(psa.ptr());
  if (!sa) return;
  C::adapterIs(*sa, memberFlags(*sa, ~U32{0x400}), Ptr<typename C::Member>(m));
}

// ---- The walk of a flow-out

// The start of an initial transfer in one message (a value batch, see
// Kiv/NboAttrLog.h): every scalar and string from the first attribute on,
// up to the first collection or the first string that does not fit, zero
// values left out. Returns the number of rows it covered; 0 when the
// values are better written one by one (a handler would hold them back or
// refuse them).
// Without a flow-out (a member announced in its parent's walk) every value
// is to be written, and the batch is written only when it takes them all.
template <class E>
U32 writeValueBatch(SaOf<E>& sa, FlowOutOf<E>* fo) {
  namespace W = Kiv::Wire;
  // Works in two passes. The first reads the values and adds up the exact size, the second writes
  // them into the space reserved. Both use the same tests for leaving out a value, and these must
  // stay alike, or the message would not fill its frame.
  auto const& rows = Table<E>::rows;
  constexpr U32 n = std::size(Table<E>::rows);
  OutPtr const& o = sa.nboAttrLogOut();
  E* e = entityOf<E>(sa);
  // One gate call stands for all rows, so flow-in handling is tested here for the first row's id;
  // the lookup below turns the batch down if the entity has an open flow-in. A saved value or a
  // pending abort also rules it out, since those have to go out by themselves.
  if (!o || !e || !o->isActive() || !sa.entityId().isAssigned() ||
      gate(sa, rows[0].id) != Gate::go ||
      (sa.hasFlag(F::isReadOnlyMount) && !sa.convertedToWritable(false)) ||
      (fo && (!fo->pendingAbort().empty() || fo->hasSavedValue())))
    return 0;
  if (auto* d = sa.streamDemuxer(); d && d->flowIn(sa.entityId())) return 0;
  // Frame length, header and the two tokens.
  U32 const fixed = 4 + Kiv::NboAttrLog::kHeaderSize + 4;
  // The tokens take 2 bytes each, which is the second 4 in `fixed`; the first is the frame length.
  // Counting these from the start lets `size` be compared directly with the log's maximum message
  // size.
  U32 size = fixed;
  U32 covered = 0;
  // The values are kept from the first pass and not read again, so the sizes that were counted are
  // those of the data that is written.
  Kiv::U64 values[n] = {};
  Kiv::String8 strings[n];
  for (; covered < n; ++covered) {
    Row<E> const& row = rows[covered];
    // The covered rows must be an unbroken run from the first one. A collection, an id too big for
    // the 2 bytes it is stored in, or a clean row therefore ends the run instead of being passed
    // over.
    if (isCollection(row.kind) || row.id > 0xFFFF ||
        (fo && !fo->kivDirtyBitSet0().bit(row.bit)))
      break;
    U32 entry = 0;
    if (isScalar(row.kind)) {
      values[covered] = row.value(*e);
      // Three bytes for the tagged id, one for the value's tag, then the value: 5 for a bool, 8
      // for an enumeration, 12 for a U64. A zero adds nothing to the size, yet its row counts as
      // covered.
      if (values[covered]) entry = 3 + 1 + scalarSize(row.kind);
    } else {
      strings[covered] = row.string(*e);
      U32 const len = strings[covered].size();
      // The walk reports a string the peer cannot take.
      if (len > o->maxString()) break;
      // A length below 256 takes a tag and 1 byte, a longer one a tag and 4 bytes. A string of 10
      // bytes needs 3 + 2 + 10 = 15, one of 300 bytes needs 3 + 5 + 300 = 308.
      if (len) entry = 3 + (len < 256 ? 2 : 5) + len;
    }
    // Tested before the entry is added, so the row that would go over the limit is not covered and
    // the walk starts with it.
    if (size + entry > o->maxMessageSize()) break;
    size += entry;
  }
  // Without a flow-out nothing would remember the rows that were left out, so a partial batch is
  // refused before a byte is written.
  if (covered == 0 || (!fo && covered != n)) return 0;
  // Everything of the entity: the batch ends its initial transfer.
  U32 const kind = covered == n ? Kiv::NboAttrLog::kValueBatchSynced
                                : Kiv::NboAttrLog::kValueBatch;
  // messageIs is given the payload size alone, so the frame length and the header are taken off
  // again. The header's attribute id is that of the last row covered, which shows how far the
  // batch reaches.
  Kiv::U8* p = o->messageIs(
      MsgHeader{sa.entityId(), rows[covered - 1].id, 1, 0, kind, 0},
      size - 4 - Kiv::NboAttrLog::kHeaderSize);
  p = W::storeTagged(p, W::kToken, 1, T1);
  for (U32 i = 0; i < covered; ++i) {
    Row<E> const& row = rows[i];
    if (isScalar(row.kind)) {
      if (!values[i]) continue;
      p = W::storeTagged(p, W::kU16, 2, static_cast<U32>(row.id));
      p = W::storeTagged(p, scalarTag(row.kind), scalarSize(row.kind),
                         values[i]);
      continue;
    }
    U32 const len = strings[i].size();
    if (!len) continue;
    p = W::storeTagged(p, W::kU16, 2, static_cast<U32>(row.id));
    p = len < 256 ? W::storeTagged(p, W::kShortString, 1, len)
                  : W::storeTagged(p, W::kString, 4, len);
    // The length written before the bytes tells where they end; no terminator is copied.
    std::memcpy(p, strings[i].c_str(), len);
    p += len;
  }
  W::storeTagged(p, W::kToken, 1, T3);
  o->frameEnd();
  // Cleared once the frame is complete, zero values included, as leaving them out of the batch is
  // how they are sent.
  if (fo)
    for (U32 i = 0; i < covered; ++i)
      fo->kivDirtyBitSet0().bitIs(rows[i].bit, false);
  return covered;
}

// A new member's whole initial transfer at once, right after its
// announcement: one value batch that ends it, when the member has only
// values and they fit; else (false) a flow-out of its own does it.
template <class E>
bool transferNow(SaOf<E>& sa) {
  // An adapter that has a flow-out is already in a transfer, and without a demultiplexer none
  // could follow if this one failed. In these cases, and without room, the caller goes the long
  // way through doThis().
  if (sa.flowOut() || !sa.streamDemuxer() || !sa.hasFlag(F::isOutputEnabled) ||
      !sa.nboAttrLogOut()->hasSufficientBuffer())
    return false;
  // Passing no flow-out makes the batch all or nothing: 0 means nothing was written and the caller
  // may start the transfer from the beginning.
  if (writeValueBatch<E>(sa, nullptr) == 0) return false;
  sa.syncModeIs(Kiv::StreamAdapter::syncModeSynced);
  return true;
}

// The first attribute with something left to write.
template <class E>
AttributeId firstDirty(FlowOutOf<E> const& fo) {
  // Follows the two meanings of the bits: a set bit is work for a scalar or string, a clear bit is
  // work for a collection. A saved string piece and dirty keys count as well. When there is
  // nothing, the result is greater than the other ids, so a comparison with it needs no special
  // case.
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

template <class E>
AttributeId walk(SaOf<E>& sa, AttributeId start) {
  // One turn of the flow-out. The result is where the next turn has to start: 0 when nothing is
  // left, otherwise the id of an attribute. Handlers report through the dirty bits, their result
  // and the stalled flag, and the walk turns these into that id.
  Ptr<FlowOutOf<E>> fo = flowOutOf<E>(sa);
  Sab::HandlingScheduledFlowOutAnchor anchor(sa, fo != nullptr);
  if (!fo) return 0;
  // A stall from the last turn is forgotten, since what it waited for may have been written by
  // now. If it was not, the handler sets the flag again.
  fo->kivDataBitsIs(fo->kivDataBits() & ~Kiv::NboAttrLog::FlowOut::kIsStalled);
  // Aborted transactions are reported before new data goes out. Each entry is removed after its
  // marker is sent, which also ends the loop.
  while (!fo->pendingAbort().empty()) {
    AttributeId const a = fo->pendingAbort().begin()->first;
    sa.sendTransactionMarker(a, Kiv::StreamAdapter::attrTransactionAbort, 0);
    fo->pendingAbortDel(a);
  }
  // Ids below this limit belong to the base class, which walks them first. A nonzero result means
  // it is not finished and is passed on as the place to go on from; otherwise this type's own
  // attributes follow in the same turn.
  if (start < Kiv::FwkAttr::isNondestructing) {
    if (AttributeId r = sa.Kiv::StreamAdapter::handleAttrFlowOut(start))
      return r;
    if (!sa.continueFlowOut()) return Kiv::FwkAttr::isNondestructing;
    start = Kiv::FwkAttr::isNondestructing;
  }
  auto const& rows = Table<E>::rows;
  U32 const n = std::size(rows);
  // A stall waits for something written earlier in the walk (a reference
  // for a member whose announcement is still dirty): go back once to the
  // first attribute with something to write, so the wait can end.
  bool restarted = false;
  U32 from = bitOf<E>(start);
  // Returns the id to end the turn with, or nothing when the loop should start over. If attribute
  // 133 stalls while 130 is still dirty, the first stall of a turn restarts at 130; a second one
  // ends the turn and returns 130. With nothing dirty before 133 it returns 133. The single
  // restart keeps two attributes that wait for each other from looping forever.
  auto stalled = [&](AttributeId a) -> std::optional<AttributeId> {
    AttributeId const first = firstDirty<E>(*fo);
    if (first >= a || restarted || !sa.continueFlowOut())
      return first < a ? first : a;
    restarted = true;
    fo->kivDataBitsIs(fo->kivDataBits() &
                      ~Kiv::NboAttrLog::FlowOut::kIsStalled);
    start = first;
    from = bitOf<E>(first);
    return std::nullopt;
  };
  // Tried only when an initial transfer starts at the first row. The result is the number of rows
  // written and so also the index of the next one; 0 means that no batch was written and the loop
  // sends the values one by one.
  if (from == 0 && fo->isInitialTransfer()) {
    from = writeValueBatch<E>(sa, fo.ptr());
    if (from == n) {
      // The batch told the peer the transfer is complete.
      sa.syncModeIs(Kiv::StreamAdapter::syncModeSynced);
      fo->isInitialTransferIs(false);
      return 0;
    }
    // from is less than n here, so rows[from] exists. When no batch was written the turn goes on
    // to the loop and handles at least one row.
    if (from && !sa.continueFlowOut()) return rows[from].id;
  }
// The target of a restart after a stall; `from` has been moved back to the first dirty row by
// then.
again:
  for (U32 i = from; i < n; ++i) {
    Row<E> const& row = rows[i];
    AttributeId const a = row.id;
    bool const last = i + 1 == n;
    AttributeId const next = last ? 0 : rows[i + 1].id;
    auto& bits = fo->kivDirtyBitSet0();
    // Must come before the handler is called: collColl compares this id with its own to decide
    // whether it may drain the dirty keys, and freeResync uses it to find the state to drop.
    fo->attrIdIs(a);
    if (isScalar(row.kind)) {
      // The handler clears the bit when it writes.
      if (bits.bit(row.bit)) (sa.*row.on)();
      if (fo->isStalled()) {
        if (auto r = stalled(a)) return *r;
        goto again;
      }
      if (last) return 0;
      if (!sa.continueFlowOut()) return next;
      continue;
    }
    bool r = true;
    if (row.kind == Kind::string) {
      // A clean string with no saved piece is passed over and r stays true. The next line then
      // writes the result back, so a string that was not finished keeps its bit.
      if (fo->hasSavedValue(a) || bits.bit(row.bit)) r = (sa.*row.serialize)();
      bits.bitIs(row.bit, !r);
    } else {
      // Called without looking at the bit, because a collection whose bit says it was sent may
      // still have dirty keys, which collColl checks by itself.
      r = (sa.*row.serialize)();
    }
    if (fo->isStalled()) {
      if (auto back = stalled(a)) return *back;
      goto again;
    }
    if (last) return r ? 0 : a;
    // When the turn is over, an unfinished attribute is where to go on. Otherwise it is the next
    // row, or 0 if nothing else is dirty, which saves a turn that would find no work.
    if (!sa.continueFlowOut())
      return !r ? a : (fo->hasDirtyAttributes() ? next : 0);
  }
  return 0;
}

// ---- The edges of a transfer

template <class E>
void orphan(SaOf<E>& sa) {
  // Announces an entity that goes out by itself and not as a member of a parent's collection: the
  // header names the connection's own entity id, and the payload carries the type, the constructor
  // arguments and the new entity's id, each in its own section.
  OutPtr const& o = sa.nboAttrLogOut();
  E* e = entityOf<E>(sa);
  if (!o || !e) return;
  // Built once per entity type, on the first call, since the name is the same for each entity of
  // that type.
  static Kiv::TypeId const type{Kiv::Name(typeDesc<E>().qualifiedName)};
  header(o, Kiv::NboAttrLog::kConnectionEntityId, Kiv::NboAttrLog::kOrphanAttr,
         1, 0);
  o->currentPayloadSectionIs(Out::kTypeSection);
  o << type;
  o->currentPayloadSectionIs(Out::kCtorArgsSection);
  ctorArgs(o, *e);
  o->currentPayloadSectionIs(Out::kEntityIdSection);
  o << sa.entityId() << T3;
  // The entity counts as announced before doThis() starts sending its state.
  sa.isAnnouncedIs(true);
  sa.doThis();
}

template <class E>
void instantiate(SaOf<E>& sa) {
  // The base part goes first, then the owned members. Reference collections are left out because a
  // reference needs an id that its member gets only when it is announced by its owner.
  sa.Kiv::StreamAdapter::kivInstantiateSerialize();
  forEachColl<E>([&]<class C>() {
    if constexpr (C::kOwning) collColl<C>(sa);
  });
}

template <class E>
void remount(SaOf<E>& sa, OutPtr const& out) {
  // Members are found on the log this adapter leaves.
  OutPtr const old = sa.nboAttrLogOut();
  // From here on nboAttrLogOut() gives the new log, so the members' adapters have to be looked up
  // with the saved pointer. Only owned members are detached; referenced ones belong to another
  // parent.
  sa.Kiv::Entity::KivNboAttrLogSa::doRemountSelf(out);
  E* e = entityOf<E>(sa);
  if (!e) return;
  forEachColl<E>([&]<class C>() {
    if constexpr (C::kOwning)
      for (auto it = C::iter(*e); it; ++it)
        adapterDel<C>(Ptr<typename C::Member>(C::member(it.ptr())), old);
  });
}

template <class E>
void freeResync(Kiv::NboAttrLog::FlowOut* fo) {
  // Drops what is half sent at the attribute where the flow-out stands. Without the saved value a
  // string is read anew and sent from its start, and without the bookmark a collection begins
  // again at its first member. The dirty bits are not touched.
  Row<E> const* row = fo ? findRow<E>(fo->attrId()) : nullptr;
  if (!row) return;
  if (row->kind == Kind::string && fo->hasSavedValue())
    fo->savedValueDel();
  else if (isCollection(row->kind) && fo->hasBookmark())
    fo->bookmarkDel();
}

template <class E>
void notification(SaOf<E>& sa, AttributeId attr, void* key) {
  // The smallest id has no positive counterpart, so negating it below would overflow; it is turned
  // away first. Other negative ids select the row of their absolute value, for example -131 the
  // row of 131.
  if (attr == std::numeric_limits<AttributeId>::min()) return;
  Row<E> const* row = findRow<E>(attr < 0 ? -attr : attr);
  if (!row) return;
  if (isCollection(row->kind)) {
    // The key is enough for adding and deleting alike: the handler looks up the member and takes
    // its absence as a deletion. A collection notification without a key, and a negative id on a
    // scalar or string, do nothing.
    if (key) row->keyed(sa, key);
  } else if (attr > 0) {
    (sa.*row->on)();
  }
}

// Ends (or, entering sync mode 2, begins) the collections' transactions
// when the sync mode changes while a peer change is applied.
template <class E>
void syncModeCheck(SaOf<E>& sa) {
  // Called at the end of the adapter's constructor and after each change of the sync mode. Outside
  // a peer change it returns at once, so a local change of mode does not touch the transactions.
  auto* d = sa.streamDemuxer();
  if (!d || d->level() > 1 || !sa.hasFlag(F::isApplyingPeerChange)) return;
  auto const type = sa.syncMode() != Kiv::StreamAdapter::syncModeTransferring
                        ? Kiv::StreamAdapter::attrTransactionEnd
                        : Kiv::StreamAdapter::attrTransactionBegin;
  forEachColl<E>([&]<class C>() { sa.handleAttrTransaction(C::kId, type, 0); });
}

template <class E>
void dirtyFrom(DirtyWord<E>& w, AttributeId start) {
  // Sets up the bits for a walk from `start`. With start 131, a scalar 130 is clean and a string
  // 131 dirty (131 <= 131), while collection 130 gets its bit and counts as sent and collection
  // 132 does not. Start 0 leaves everything to be sent. The comparison is unsigned, so a negative
  // start would count as a very high one.
  for (U32 i = 0; i < std::size(Outputs<E>::attrs); ++i) {
    auto const id = static_cast<U32>(Outputs<E>::attrs[i].id);
    auto const s = static_cast<U32>(start);
    w.bitIs(i, isCollection(Outputs<E>::attrs[i].kind) ? s > id : s <= id);
  }
}

template <class E>
bool hasDirty(FlowOutOf<E> const& fo) {
  // Both meanings of the bits in two masks: a set bit under kScalarMask or a clear bit under
  // kSyncedMask is work left. The keys have to be asked for separately, as a collection that was
  // sent keeps its bit while keys become dirty.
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
  // The first way works for the notifiee adapters generated below, which return their stream
  // adapter directly. The result is null when the reactor is no adapter of this kind, and callers
  // must test it.
  if (Kiv::StreamAdapter* sa = n->kivRawStreamAdapter())
    return static_cast<Sab*>(sa);
  return dynamic_cast<Sab*>(n->kivRawReactor());
}

template <class E>
Ptr<Sab> saLookup(E& e, Ptr<Out const> const& out) {
  // With a log, the adapter on that log is found, or else one that shares an entity id with an
  // adapter of this entity and is known to the log's demultiplexer. With null, the first adapter
  // with a unified id whose reverse log is active is taken.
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
      // The id alone does not prove a match, as the reactor found under it may stand for another
      // entity; the notifier has to be this very entity.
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
  // Finds or makes this entity's adapter on the log. An existing adapter of the right type is
  // reused, with its notification flags changed only if they differ; an adapter of another type is
  // removed before a new one takes its place.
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
  // Done after construction has finished, so the adapter has its entity and its notifiee adapter
  // before notifications are switched on.
  sa->hasNotificationActiveIs(true);
  return Ptr<Sab>(std::move(sa));
}

template <class E>
Ptr<Sab> saDel(E& e, Ptr<Out const> const& out) {
  // Removal goes through the demultiplexer of the reverse log, so without a log or a demultiplexer
  // nothing is deleted and the result is empty. The local pointer keeps the adapter alive across
  // reactorDel and hands it to the caller.
  auto* d = out ? Kiv::demuxFor(out->reverseLog()) : nullptr;
  if (!d) return {};
  Ptr<Sab> sa = e.kivNboAttrLogSa(out);
  if (sa) d->reactorDel(sa->entityId());
  return sa;
}

template <class E>
Ptr<Sab> saForMsgChannel(E const& e, Ptr<Sab> const& other) {
  // Looks for another adapter of the same entity that reaches a live connection. If `other` has a
  // message channel the result must share it; without a channel an adapter with a unified entity
  // id is accepted.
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

// ---- The tables of the five types, from the schema's attribute tables

// A scalar's value as the bits its tagged form stores: bools 0 or 1,
// enumerations as their number (the int on the log).
#define EXTMGR_AL_VALUEOF_Bool(v) static_cast<Kiv::U64>(static_cast<bool>(v))
#define EXTMGR_AL_VALUEOF_U64(v) static_cast<Kiv::U64>(v)
// The row macro pastes the schema's type name onto this prefix, so a scalar type that is new to
// the schema needs a macro of its own here. Going through U32 clears the upper half, which a
// 4-byte value on the log does not use.
#define EXTMGR_AL_VALUEOF_Presence(v) static_cast<Kiv::U64>(static_cast<U32>(v))
#define EXTMGR_AL_VALUEOF_Status(v) static_cast<Kiv::U64>(static_cast<U32>(v))
#define EXTMGR_AL_VALUEOF_Format(v) static_cast<Kiv::U64>(static_cast<U32>(v))
#define EXTMGR_AL_VALUEOF_InitializationStatus(v) \
  static_cast<Kiv::U64>(static_cast<U32>(v))

// One Row; T and Sa are the entity and adapter of the table being built.
#define EXTMGR_AL_ROW(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_ROW, n, id, t, r)
// The lambda captures nothing, so it converts to the plain function pointer the row holds and the
// table needs no set-up of its own. The null entries are the slots of the other kinds.
#define EXTMGR_AL_ROW_scalar(n, id, t)               \
  Row<T>{id,           EXTMGR_AL_KIND_##t,           \
         bitOf<T>(id), &Sa::EXTMGR_AL_NAME(on, n, ), \
         nullptr,      [](T const& e) { return EXTMGR_AL_VALUEOF_##t(e.n()); },           \
         nullptr,      nullptr},
// The only kind that fills both `on` and `serialize`: a notification enters through the first, the
// walk through the second, and both end in stringOut.
#define EXTMGR_AL_ROW_string(n, id, t)                 \
  Row<T>{id,                                           \
         Kind::string,                                 \
         bitOf<T>(id),                                 \
         &Sa::EXTMGR_AL_NAME(on, n, ),                 \
         &Sa::EXTMGR_AL_NAME(kivHandle, n, Serialize), \
         nullptr,                                      \
         [](T const& e) { return e.n(); },             \
         nullptr},
// Shared by owned and referenced collections, which differ just in `kind`. The keyed lambda
// restores the key's type from void*; the type comes from MemberKey of the member type, as in the
// handler it calls.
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
// Attributes of this kind produce no row and no handler. They have to be missing from Outputs as
// well, or the size assertion in rowOf fails.
#define EXTMGR_AL_ROW_none(n, id, t)

namespace Extension::attrlog {
namespace {
// The templates above use Table<E>::rows for a dependent E, so the tables may follow them, but
// they must stand before the member definitions below, which instantiate those templates.
EXTMGR_AL_ROW_TABLES(Table, Row, EXTMGR_AL_ROW)
}  // namespace
}  // namespace Extension::attrlog

// ---- The generated members. EXTMGR_AL_T is the type being defined.

#define EXTMGR_AL_SA EXTMGR_AL_T::KivNboAttrLogSa
#define EXTMGR_AL_DEF(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_AL_DEF, n, id, t, r)
// The notification and the walk call the same handler, so gate, flow-out and room are judged in
// scalarOut for both.
#define EXTMGR_AL_DEF_scalar(n, id, t)                                       \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(on, n, )() {                             \
    attrlog::scalarOut<EXTMGR_AL_T>(*this, attrlog::rowOf<EXTMGR_AL_T>(id)); \
  }
// The notification drops the result. It is not needed there, because stringOut has left what
// remains in the flow-out, where the walk finds it.
#define EXTMGR_AL_DEF_string(n, id, t)                                       \
  void EXTMGR_AL_SA::EXTMGR_AL_NAME(on, n, )() {                             \
    EXTMGR_AL_NAME(kivHandle, n, Serialize)();                               \
  }                                                                          \
  bool EXTMGR_AL_SA::EXTMGR_AL_NAME(kivHandle, n, Serialize)() {             \
    return attrlog::stringOut<EXTMGR_AL_T>(*this,                            \
                                           attrlog::rowOf<EXTMGR_AL_T>(id)); \
  }
// The notification brings just a key, so the member is looked up first; null, for a missing entity
// or an empty place, is handled as a deletion. SerializeSing is for callers that have the member
// at hand.
#define EXTMGR_AL_DEF_ref(n, id, t)                                        \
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
// An owned collection has the handlers of a reference collection and, on top, the functions that
// make, announce and detach the members' adapters. The two lookup functions return empty for every
// member.
#define EXTMGR_AL_DEF_coll(n, id, t)                                           \
  EXTMGR_AL_DEF_ref(n, id, t) Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>           \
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
#define EXTMGR_AL_DEF_none(n, id, t)

// The entity's notifiee list holds the small adapter_ object and not the stream adapter, which is
// registered as no notifiee; adapterOf leads from one to the other. adapter_ keeps a plain pointer
// back, so the destructor must unhook it and clear that pointer. Each side passes
// hasNotificationActiveIs on to the other, and the equality test in the stream adapter is what
// ends the exchange. In the constructor adapter_ comes before notifierIs, which forwards to it.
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

// EXTMGR_AL_T has to stay defined until the attribute list is expanded, because the handler macros
// look it up at that point; the #undef frees it for the next type. Another type needs such a block
// and a row table.
#define EXTMGR_AL_T InstallationConfig
// Takes the type as an argument and defines the parts that are alike for the five types; the
// attribute list that follows adds the handlers the rows point to.
EXTMGR_AL_COMMON_DEFS(InstallationConfig)
EXTMGR_INSTALLATIONCONFIG_ATTRS(EXTMGR_AL_DEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Rpm
EXTMGR_AL_COMMON_DEFS(Rpm)
EXTMGR_RPM_ATTRS(EXTMGR_AL_DEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Info
EXTMGR_AL_COMMON_DEFS(Info)
EXTMGR_INFO_ATTRS(EXTMGR_AL_DEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Config
EXTMGR_AL_COMMON_DEFS(Config)
EXTMGR_CONFIG_ATTRS(EXTMGR_AL_DEF)
#undef EXTMGR_AL_T

#define EXTMGR_AL_T Status
EXTMGR_AL_COMMON_DEFS(Status)
EXTMGR_STATUS_ATTRS(EXTMGR_AL_DEF)
#undef EXTMGR_AL_T

}  // namespace Extension
