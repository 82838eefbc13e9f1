// The input side of the five stream adapters: a peer's messages applied to
// the local copy through the same mutators and collection operations, so
// the copy's observers fire. One dispatch, one value rule per kind and one
// collection rule, over a table of rows per type built from the schema's
// attribute tables, as the output side is.
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "ExtensionMgr/attrlog/PeerChange.h"
#include "ExtensionMgr/attrlog/Tables.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "Kiv/MsgChannel.h"
#include "Kiv/ScopeExit.h"

namespace Extension {
namespace attrlog {
namespace {

using Kiv::String8;
using Kiv::NboAttrLog::Demuxer;
using InPtr = Ptr<In>;
using Type = Kiv::StreamAdapter::AttrTransactionType;
template <class C>
using SaC = SaOf<typename C::Owner>;

// The candidate-id envelope: a member message of an instantiating
// collection wrapped with a list of attribute ids.
constexpr AttributeId kEnvelope = 144;

// ---- Rows: the scalar and string attributes a type applies.

template <class E>
struct InRow {
  AttributeId id;
  Kind kind;
  // Scalars: reads the value; applies it, or calls the adapter's handler.
  void (*scalar)(SaOf<E>& sa, E& e, In& in, bool apply);
  // Strings: applies a whole value; the re-announce handler.
  void (*set)(E& e, String8 const& v);
  void (*reannounce)(SaOf<E>& sa);
  // Scalars: applies the zero value (a value batch left it out).
  void (*zero)(E& e);
  // The value is the zero value: applying a left-out entry would not
  // change it.
  bool (*isZero)(E const& e);
};

template <class E>
struct InTable;

// The row of each output bit, made at compile time from the rows: a
// lookup is the output's bit table and one more load.
template <class E>
struct InIndex {
  static constexpr auto kRows = [] {
    std::array<std::uint8_t, std::size(Outputs<E>::attrs)> r{};
    for (auto& x : r) x = 0xFF;
    for (std::size_t i = 0; i < std::size(InTable<E>::rows); ++i)
      r[bitOf<E>(InTable<E>::rows[i].id)] = static_cast<std::uint8_t>(i);
    return r;
  }();
};

template <class E>
InRow<E> const* inRow(AttributeId id) {
  U32 const bit = bitOf<E>(id);
  if (bit >= std::size(Outputs<E>::attrs)) return nullptr;
  std::uint8_t const row = InIndex<E>::kRows[bit];
  return row == 0xFF ? nullptr : &InTable<E>::rows[row];
}

// An enumeration number, kept as it is when this end does not know it.
template <class Enum>
Enum enumIn(In& in, Sab& sa, Enum (*instance)(unsigned)) {
  auto const n = static_cast<U32>(in.nextint());
  try {
    Kiv::Expect expect(Kiv::Exception::kRange);
    return instance(n);
  } catch (Kiv::RangeException const&) {
    if (Demuxer* d = sa.streamDemuxer()) d->unknownEnumsInc(1);
    return static_cast<Enum>(n);
  }
}

// ---- Shared steps

void modeIs(Sab& sa, Kiv::MsgChannel::Mode m) {
  if (auto* entry = sa.msgChannelEntry()) entry->modeIs(m);
}

[[noreturn]] void malformed(String8 const& what) {
  Kiv::throwRangeException("attribute log: " + what);
}

// A read-only peer may send attribute aid only if the framework allows it
// or the host converted the mount to writable.
void readOnlyCheck(Sab& sa, Kiv::Entity const& e, AttributeId aid) {
  if (!sa.hasFlag(F::hasReadOnlyPeer) || sa.readOnlyRemoteOk(aid) ||
      sa.convertedToWritable(false))
    return;
  OutPtr const& o = sa.nboAttrLogOut();
  Kiv::throwInternalException(
      "write-update from readonly proxy: " + e.fullName() +
      " peerName: " + (o ? o->peerName() : String8()));
}

// ---- Collections

// What the peer deletes is freed with its members, even if the peer had
// made them nondestructing: nobody here could release them later.
template <class M>
void released(Ptr<M> const& gone) {
  if (gone) gone->kivReleaseTree();
}

// Both ends made a member under one key at once and announced it, each
// with an id of its own: the lower id names it on both ends, and its
// member wins whole. `keep`: the id is this end's; the peer's
// announcement is dropped (what the peer sends under its id finds nobody
// here) and the peer takes this member when it reads its announcement.
// `yield`: this end's member is replaced by the peer's, so nothing it
// still had to write goes out under the id it loses.
enum class Crossing { none, keep, yield };

template <class C>
Crossing crossing(SaC<C>& sa, Ptr<typename C::Member> const& mine,
                  EntityId peerId) {
  if (!mine) return Crossing::none;
  // A whole collection being sent holds no crossing: the peer sends what it
  // has, and this end's member is replaced.
  Demuxer* d = sa.streamDemuxer();
  Kiv::NboAttrLog::FlowIn const* f = d ? d->flowIn(sa.entityId()) : nullptr;
  if ((f && f->aid == C::kId) ||
      sa.syncMode() == Kiv::StreamAdapter::syncModeTransferring)
    return Crossing::none;
  // Only an id the peer handed out names a member the peer made.
  if (!d || ((peerId.value() >> 1) & 1) == d->side()) return Crossing::none;
  Ptr<Sab> m = mine->kivNboAttrLogSa(Ptr<Out const>(sa.nboAttrLogOut()));
  auto* msa = dynamic_cast<SaOf<typename C::Member>*>(m.ptr());
  if (!msa || !msa->isAnnounced() || msa->hasUnifiedEntityId() ||
      !msa->entityId().isAssigned() || msa->entityId() == peerId)
    return Crossing::none;
  if (peerId < msa->entityId()) return Crossing::yield;
  // The peer has the key: a resync must not prune it.
  msa->flagIs(F::isAwaitingResync, false);
  mine->kivMarkedForDeletionIs(false);
  return Crossing::keep;
}

template <class E>
void batchCheck(In& in, AttributeId last);

// The last value attribute of E, up to which a member's values go.
template <class E>
AttributeId lastValue() {
  return std::end(InTable<E>::rows)[-1].id;
}

// A member sent with its values: the rest of the message, checked before
// anything is created. Only a type of values alone is sent so.
template <class C>
void memberValuesCheck(In& in) {
  using M = typename C::Member;
  bool collections = false;
  forEachColl<M>([&]<class>() { collections = true; });
  if (collections) malformed("member values for a type with collections");
  batchCheck<M>(in, lastValue<M>());
}

// The values applied to the member that took id; skipped when nobody here
// holds it (this end kept its own member under the key).
template <class C>
void memberValues(SaC<C>& sa, Ptr<typename C::Member> const& m, EntityId id) {
  Demuxer* d = sa.streamDemuxer();
  Kiv::StreamAdapter* msa = d ? d->adapterFor(id) : nullptr;
  if (!m || !msa || msa->kivNotifierEntity() != m.ptr()) {
    if (d) d->orphanedMessagesInc();
    return;
  }
  d->memberValuesIn(*msa, lastValue<typename C::Member>());
  // A member of values alone needs its adapter only once it changes here
  // or is observed (it then wakes it), or the peer sends to it.
  if (m->kivNotifiees().count() == 1) d->bareIfIdle(id);
}

// A member instantiation of owning collection C, with the member's values
// when `withValues`.
// `peer`: the change being applied; null for this end's re-announce.
template <class C>
void instantiation(SaC<C>& sa, typename C::Owner& e, In& in, PeerChange* peer,
                   U32 payloadStart, U32 keyEnd, bool withValues) {
  // A new member's strings, its key's among them, in one block.
  Kiv::StringRoom room(peer && withValues ? in.stringRoomAhead() : 0);
  Kiv::StringRoom* const outer = in.stringRoom();
  in.stringRoomIs(&room);
  Kiv::ScopeExit unroom([&in, outer] { in.stringRoomIs(outer); });
  auto const announced = C::readAnnounced(in);
  auto const key = announced.key();
  if (keyEnd) {
    U32 const at = payloadStart + keyEnd;
    if (at < in.position()) malformed("envelope key end inside the key");
    in.nextBytes(at - in.position());
  }
  Kiv::Expect expect(Kiv::Exception::kEntityIdUnavailable);
  if (!peer) {
    C::on(sa, key);
    return;
  }
  Demuxer* d = sa.streamDemuxer();
  // The member's id stays in the stream for the collection handler.
  U32 const pos = in.position();
  EntityId const id = in.nextEntityId();
  if (!id.isAssigned())
    malformed(Kiv::format("member announced with entity id %llu",
                          static_cast<unsigned long long>(id.value())));
  if (withValues) memberValuesCheck<C>(in);
  in.positionIs(pos);
  {
    // One lookup of the key for both checks; dropped before anything is
    // deleted or created.
    Ptr<typename C::Member> mine = C::find(e, key);
    switch (crossing<C>(sa, mine, id)) {
      case Crossing::keep:
        if (withValues && d) d->orphanedMessagesInc();
        modeIs(sa, Kiv::MsgChannel::modeChanged);
        return;
      case Crossing::yield:
        mine = nullptr;
        released(C::del(e, key));
        peer->again();
        break;
      case Crossing::none:
        break;
    }
    // Checked before anything is created, so a bad id changes nothing.
    if (d) d->checkEphemeralEntityDeletion(mine.ptr(), id, true);
  }
  Ptr<typename C::Member> m;
  try {
    Kiv::MsgChannel::DeserializingEidAnchor anchor(id, &e);
    Kiv::Expect retry(Kiv::Exception::kNameInUse);
    m = C::create(e, announced);
  } catch (Kiv::NameInUseException const&) {
    // The key is held by a member the peer no longer has: replace it.
    released(C::del(e, key));
    peer->again();
    m = C::create(e, announced);
  }
  // Still set: the member was there and nobody was told, so the handler
  // gives it the peer's id here.
  if (PeerChange::isOn(&sa)) C::on(sa, key);
  if (m) m->kivMarkedForDeletionIs(false);
  modeIs(sa, Kiv::MsgChannel::modeChanged);
  if (withValues) memberValues<C>(sa, m, id);
}

template <class C>
void deletion(SaC<C>& sa, typename C::Owner& e, In& in, bool peer) {
  auto const key = C::readKey(in);
  if (peer) {
    if constexpr (C::kOwning)
      released(C::del(e, key));
    else
      C::del(e, key);
    return;
  }
  C::on(sa, key);
}

// A reference of collection C (installedRpm).
template <class C>
void reference(SaC<C>& sa, typename C::Owner& e, In& in, bool peer) {
  Ptr<typename C::Member> r = in.template nextEntity<typename C::Member>();
  modeIs(sa, Kiv::MsgChannel::modeChanged);
  if (peer) {
    e.installedRpmIs(r);
    for (auto it = e.installedRpmIter(); it; ++it)
      if (it->fwkKey() == r->name()) {
        it->kivMarkedForDeletionIs(false);
        break;
      }
    return;
  }
  if (!r) {
    // A re-announce naming no entity: nothing to announce.
    if (Demuxer* d = sa.streamDemuxer()) d->ignoredMessagesInc();
    return;
  }
  sa.onInstalledRpm(r->name());
}

// Reads the envelope; returns the chosen attribute id and the key end.
AttributeId envelope(In& in, AttributeId aid, AttributeId collection,
                     U32 payloadStart, U32& keyEnd) {
  U32 const idsEnd = in.nextU16();
  keyEnd = in.nextU16();
  AttributeId chosen = aid;
  while (in.position() - payloadStart < idsEnd) {
    AttributeId const c = in.nextint();
    if (c == collection || c == -collection) {
      U32 const at = payloadStart + idsEnd;
      if (at < in.position()) malformed("envelope id list end");
      in.nextBytes(at - in.position());
      chosen = c;
      break;
    }
  }
  if (chosen > 0) in.nextU32();
  return chosen;
}

// The id of E's instantiating collection; 0 for types without one.
template <class E>
constexpr AttributeId kOwningId = 0;
template <>
constexpr AttributeId kOwningId<Config> = 260;
template <>
constexpr AttributeId kOwningId<Info> = 268;
template <>
constexpr AttributeId kOwningId<Status> = 258;

// ---- Sync mode

template <class E>
void syncModeApply(SaOf<E>& sa, Kiv::StreamAdapter::SyncMode m);

template <class E>
void syncModeIn(SaOf<E>& sa, In& in) {
  syncModeApply<E>(sa, Kiv::StreamAdapter::SyncModeInstance(in.nextU32()));
}

// The sync mode of one adapter, set with its handlers quiet.
inline void syncModeSet(Kiv::StreamAdapter& o, Kiv::StreamAdapter::SyncMode m) {
  Ptr<Kiv::StreamAdapter> hold(&o);
  o.flagIs(F::isSyncModeUpdating, true);
  Kiv::ScopeExit updating([&o] { o.flagIs(F::isSyncModeUpdating, false); });
  o.syncModeIs(m);
}

// Registered under sa's id on its own connection.
inline bool holdsId(Kiv::StreamAdapter& o, EntityId id) {
  Demuxer* d = o.streamDemuxer();
  return d && d->reactor(id) == &o;
}

// Every adapter of e that its connection knows by sa's id (sa, and those
// of connections where the peer's id was taken too) goes to mode m. They
// are reached from the entity's own notifiees, so the cost does not grow
// with the connections the process holds.
template <class E>
void syncModeSpread(SaOf<E>& sa, E& e, Kiv::StreamAdapter::SyncMode m) {
  EntityId const id = sa.entityId();
  std::vector<Ptr<Kiv::StreamAdapter>> others;
  for (Kiv::Entity::NotifieeConst const* n = e.kivNotifiees().head(); n;
       n = n->kivNext()) {
    Kiv::StreamAdapter* o = n->kivRawStreamAdapter();
    if (!o) o = dynamic_cast<Kiv::StreamAdapter*>(n->kivRawReactor());
    if (o && o != &sa && o->entityId() == id && holdsId(*o, id))
      others.emplace_back(o);
  }
  if (holdsId(sa, id)) syncModeSet(sa, m);
  for (auto const& o : others)
    if (o->kivNotifierEntity() == &e && holdsId(*o, id)) syncModeSet(*o, m);
}

template <class E>
void syncModeApply(SaOf<E>& sa, Kiv::StreamAdapter::SyncMode m) {
  Kiv::Entity* e = sa.kivNotifierEntity();
  if (!e) {
    if (Demuxer* d = sa.streamDemuxer()) d->ignoredMessagesInc();
    return;
  }
  if (sa.entityId().isAssigned()) syncModeSpread<E>(sa, *static_cast<E*>(e), m);
  modeIs(sa, Kiv::MsgChannel::modeSynced);
  // Only a root sits in a directory; a member's adapter (argument 1) skips
  // the cast, which would fail on every member of a transfer.
  if (m != Kiv::StreamAdapter::syncModeSynced || sa.mountArg() != 0) return;
  if (auto* dir = dynamic_cast<Kiv::Dir*>(e->parent())) {
    PeerChange::spend(sa);
    Kiv::Dir::Entry* entry = dir->entry(e->name());
    if (entry && entry->entity().ptr() == e)
      entry->stateIs(Kiv::Dir::stateSynced);
  }
}

// ---- Value batches

// The rest of the message checked whole, before anything of it is
// applied: ascending value attributes up to `last`, each with a value of
// its kind. The stream is left where it was.
template <class E>
void batchCheck(In& in, AttributeId last) {
  U32 const start = in.position();
  AttributeId previous = 0;
  while (in.bytesLeft()) {
    AttributeId const a = in.nextU16();
    InRow<E> const* row = inRow<E>(a);
    if (!row || a > last || a <= previous)
      malformed(
          Kiv::format("value batch entry %d out of order or not a value "
                      "up to %d",
                      a, last));
    previous = a;
    switch (row->kind) {
      case Kind::boolean:
        in.nextbool();
        break;
      case Kind::u64:
        in.nextU64();
        break;
      case Kind::enumeration:
        in.nextint();
        break;
      default:
        in.nextStringBytes();
        break;
    }
  }
  in.positionIs(start);
}

// Every scalar and string up to `last`, in order, one by one through the
// mutators: the entry's value, or the zero value for one left out.
template <class E>
void valueBatch(SaOf<E>& sa, E& e, In& in, AttributeId last, bool synced,
                PeerChange& change) {
  if (Demuxer* d = sa.streamDemuxer())
    if (auto* f = d->flowIn(sa.entityId()); f && f->value.started())
      malformed("a value batch while a string is parked");
  batchCheck<E>(in, last);
  bool have = in.bytesLeft() != 0;
  AttributeId next = have ? in.nextU16() : 0;
  for (auto const& row : InTable<E>::rows) {
    if (row.id > last) break;
    bool const present = have && next == row.id;
    // A new member's values start at zero, and its batch leaves zeros
    // out: no call to a mutator that would store what is there.
    if (!present && row.isZero(e)) continue;
    // The output handler a change reaches spends it: up for each value.
    change.again();
    Kiv::NboAttrLog::peerChangeAttrIs(row.id);
    if (row.kind != Kind::string) {
      if (present)
        row.scalar(sa, e, in, true);
      else
        row.zero(e);
    } else {
      row.set(e, present ? in.nextString() : String8());
    }
    if (!present) continue;
    have = in.bytesLeft() != 0;
    if (have) next = in.nextU16();
  }
  modeIs(sa, Kiv::MsgChannel::modeChanged);
  if (synced) {
    // As the sync-mode message this batch stands for. The handler of the
    // last value applied spent the peer-change flag, and the sync-mode
    // step ends the collection transactions only while it is up.
    Kiv::NboAttrLog::peerChangeAttrIs(Kiv::NboAttrLog::kSyncModeAttr, true);
    change.again();
    syncModeApply<E>(sa, Kiv::StreamAdapter::syncModeSynced);
  }
  Kiv::NboAttrLog::peerChangeAttrIs(last);
}

// ---- The frame

// A scalar, or a string piece, of attribute `row`.
template <class E>
void valueIn(SaOf<E>& sa, E& e, In& in, InRow<E> const& row, unsigned length,
             bool peer) {
  if (row.kind != Kind::string) {
    row.scalar(sa, e, in, peer);
    modeIs(sa, Kiv::MsgChannel::modeChanged);
    return;
  }
  modeIs(sa, Kiv::MsgChannel::modeChanged);
  if (!peer) {
    row.reannounce(sa);
    return;
  }
  String8 v;
  Demuxer* d = sa.streamDemuxer();
  if (!d) malformed("a string piece on an input without demultiplexer");
  if (d->stringPieceIn(sa.entityId(), row.id, in, length, v)) row.set(e, v);
}

// A member's instantiation, reference or deletion; false when aid names
// none of E's collections.
template <class E>
bool memberIn(SaOf<E>& sa, E& e, In& in, AttributeId aid, PeerChange* peer,
              U32 payloadStart, U32 keyEnd, bool withValues) {
  bool handled = false;
  forEachColl<E>([&]<class C>() {
    if (handled) return;
    if (withValues && (aid != C::kId || !C::kOwning)) return;
    if (aid == C::kId) {
      handled = true;
      if constexpr (C::kOwning)
        instantiation<C>(sa, e, in, peer, payloadStart, keyEnd, withValues);
      else
        reference<C>(sa, e, in, peer != nullptr);
    } else if (aid == -C::kId) {
      handled = true;
      deletion<C>(sa, e, in, peer != nullptr);
    }
  });
  return handled;
}

// One message other than a value batch.
template <class E>
void messageIn(SaOf<E>& sa, E& e, In& in, AttributeId aid,
               Kiv::StreamAdapter::DeserializationOptions options,
               unsigned length, InPtr const& caller, PeerChange* peer) {
  U32 keyEnd = 0;
  U32 const payloadStart = in.position();
  if constexpr (kOwningId<E> != 0) {
    if (aid == kEnvelope || aid == -kEnvelope)
      aid = envelope(in, aid, kOwningId<E>, payloadStart, keyEnd);
  }
  if (options & Kiv::NboAttrLog::kMemberValuesOption) {
    if (!memberIn<E>(sa, e, in, aid, peer, payloadStart, keyEnd, true))
      malformed(
          Kiv::format("member values under attribute %d, which "
                      "announces no member",
                      aid));
    return;
  }
  if (aid == Kiv::NboAttrLog::kSyncModeAttr) {
    syncModeIn<E>(sa, in);
    return;
  }
  if (InRow<E> const* row = inRow<E>(aid)) {
    valueIn<E>(sa, e, in, *row, length, peer != nullptr);
    return;
  }
  if (!memberIn<E>(sa, e, in, aid, peer, payloadStart, keyEnd, false))
    sa.doBaseKivNboAttrLogSaMsg(aid, options, length, caller);
}

// A scalar change: aid must name one of E's scalars.
template <class E>
void scalarChangeIn(SaOf<E>& sa, E& e, In& in, AttributeId aid,
                    PeerChange* peer) {
  InRow<E> const* row = inRow<E>(aid);
  if (!row || row->kind == Kind::string)
    malformed(Kiv::format(
        "scalar change of attribute %d, which is no scalar of type '%.*s'", aid,
        static_cast<int>(typeDesc<E>().qualifiedName.size()),
        typeDesc<E>().qualifiedName.data()));
  valueIn<E>(sa, e, in, *row, in.bytesLeft(), peer != nullptr);
}

template <class E>
void deserialize(SaOf<E>& sa, AttributeId aid,
                 Kiv::StreamAdapter::DeserializationOptions options,
                 unsigned length, InPtr const& caller) {
  // The peer's stream is the demultiplexer's to hold while it reads.
  In* s = caller.ptr();
  if (!s)
    if (Demuxer* d =
            sa.nboAttrLogOut() ? sa.nboAttrLogOut()->demuxer() : nullptr)
      s = d->in().ptr();
  if (!s) return;
  In& in = *s;
  Ptr<E> hold(entityOf<E>(sa));
  E* e = hold.ptr();
  bool const scalar = options & Kiv::NboAttrLog::kScalarOption;
  if (aid == Kiv::NboAttrLog::kSyncModeAttr && !e && !scalar) {
    syncModeIn<E>(sa, in);
    return;
  }
  if (!e) {
    if (Demuxer* d = sa.streamDemuxer()) d->ignoredMessagesInc();
    return;
  }
  // What the peer sends is its change; a caller's stream is this end's.
  std::optional<PeerChange> peer;
  if (!caller) {
    peer.emplace(sa, PeerChange::Entry{});
    readOnlyCheck(sa, *e, aid);
  }
  if (scalar) {
    scalarChangeIn<E>(sa, *e, in, aid, peer ? &*peer : nullptr);
    return;
  }
  if (options & Kiv::NboAttrLog::kValueBatchOption) {
    if (!peer) malformed("a value batch outside the peer's stream");
    valueBatch<E>(sa, *e, in, aid, options & Kiv::NboAttrLog::kSyncedOption,
                  *peer);
    return;
  }
  messageIn<E>(sa, *e, in, aid, options, length, caller,
               peer ? &*peer : nullptr);
}

// ---- Transactions

// Member m is held without adapter by the connection of log.
inline bool bareOn(Kiv::Entity& m, OutPtr const& log) {
  Demuxer* d = log ? Kiv::demuxFor(log->reverseLog()) : nullptr;
  return d && d->holdsBare(m);
}

// Marks member m of an owning collection, or at the end tells whether it
// is still marked. A bare member carries the mark in its list, where an
// adapter has its flag: the pass wakes none.
template <class MSa>
bool ownedPass(Kiv::Entity& m, OutPtr const& log, bool end) {
  if (bareOn(m, log)) {
    if (!end) m.kivBareAwaitingResyncIs(true);
    return end && m.kivBareAwaitingResync();
  }
  Ptr<Sab> a = m.kivNboAttrLogSa(Ptr<Out const>(log));
  auto* msa = dynamic_cast<MSa*>(a.ptr());
  if (end) return !msa || msa->hasFlag(F::isAwaitingResync);
  if (msa) msa->flagIs(F::isAwaitingResync, true);
  return false;
}

// Marks, or deletes what stayed marked, in collection C.
template <class C>
void collectionPass(SaC<C>& sa, typename C::Owner& e, Type t) {
  if (t == Kiv::StreamAdapter::attrTransactionAbort) return;
  bool const end = t == Kiv::StreamAdapter::attrTransactionEnd;
  OutPtr const& log = sa.nboAttrLogOut();
  using MSa = SaOf<typename C::Member>;
  // A pass that deleted something runs again: the iterators re-seek by key
  // after a deletion, and a second pass confirms nothing was skipped.
  for (bool again = true; again;) {
    again = false;
    for (auto it = C::iter(e); it; ++it) {
      bool del = false;
      if constexpr (C::kOwning) {
        del = ownedPass<MSa>(*it, log, end);
      } else {
        if (!end)
          it->kivMarkedForDeletionIs(true);
        else
          del = it->kivMarkedForDeletion();
      }
      if (!del) continue;
      // Copied only here: a pass that keeps every member would read each
      // member's key block for nothing.
      auto const key = it->fwkKey();
      PeerChange applying(&sa);
      if constexpr (C::kOwning)
        released(C::del(e, key));
      else
        C::del(e, key);
      again = true;
    }
  }
}

template <class E>
void transaction(SaOf<E>& sa, AttributeId aid, Type t, unsigned arg) {
  // A read-only peer's markers would mark, prune or hold back this end's
  // members and values: refused like its other messages.
  if (Kiv::Entity const* e = sa.kivNotifierEntity()) readOnlyCheck(sa, *e, aid);
  auto base = [&] {
    sa.Kiv::Entity::KivNboAttrLogSa::handleAttrTransaction(aid, t, arg);
  };
  if constexpr (std::is_same_v<E, InstallationConfig>) {
    base();
  } else {
    Demuxer* d = sa.streamDemuxer();
    EntityId const id = sa.entityId();
    Kiv::NboAttrLog::FlowIn* f = d ? d->flowIn(id) : nullptr;
    if (f && t == Kiv::StreamAdapter::attrTransactionEnd && f->aid == aid)
      f->handlingTransactionIs(true);
    if (!f && d && !sa.hasFlag(F::isSyncModeUpdating) &&
        t == Kiv::StreamAdapter::attrTransactionBegin) {
      f = d->flowInIs(id);
      f->aidIs(aid);
    }
    if (InRow<E> const* row = inRow<E>(aid); row && row->kind == Kind::string) {
      if (!f || f->aid != aid) return;
      // A string still parked is dropped; the attribute keeps its value.
      if (t != Kiv::StreamAdapter::attrTransactionBegin) d->flowInDel(id);
      base();
      return;
    }
    E* e = entityOf<E>(sa);
    Ptr<E> hold(e);
    forEachColl<E>([&]<class C>() {
      if (aid != C::kId || !e) return;
      // A begin's argument is the sender's count of the collection.
      if constexpr (requires { C::expect(*e, arg); })
        if (t == Kiv::StreamAdapter::attrTransactionBegin) C::expect(*e, arg);
      collectionPass<C>(sa, *e, t);
    });
    base();
  }
}

}  // namespace
}  // namespace attrlog
}  // namespace Extension

// ---- The tables of the five types, from the schema's attribute tables

#define EXTMGR_IN_VALUE_Bool(in) (in).nextbool()
#define EXTMGR_IN_VALUE_U64(in) (in).nextU64()
#define EXTMGR_IN_VALUE_Presence(in) enumIn(in, s, &T::PresenceInstance)
#define EXTMGR_IN_VALUE_Status(in) enumIn(in, s, &T::StatusInstance)
#define EXTMGR_IN_VALUE_Format(in) enumIn(in, s, &T::FormatInstance)
#define EXTMGR_IN_VALUE_InitializationStatus(in) \
  enumIn(in, s, &T::InitializationStatusInstance)

#define EXTMGR_IN_ROW(n, id, t, r, c) \
  EXTMGR_AL_DISPATCH(EXTMGR_IN_ROW, n, id, t, r)
#define EXTMGR_IN_ROW_scalar(n, id, t)               \
  InRow<T>{id,                                       \
           EXTMGR_AL_KIND_##t,                       \
           [](Sa& s, T& e, In& in, bool apply) {     \
             auto const v = EXTMGR_IN_VALUE_##t(in); \
             if (apply)                              \
               e.n##Is(v);                           \
             else                                    \
               s.EXTMGR_AL_NAME(on, n, )();          \
           },                                        \
           nullptr,                                  \
           nullptr,                                  \
           [](T& e) { e.n##Is({}); },                \
           [](T const& e) { return e.n() == decltype(e.n()){}; }},
#define EXTMGR_IN_ROW_string(n, id, t)                            \
  InRow<T>{id,                                                    \
           Kind::string,                                          \
           nullptr,                                               \
           [](T& e, String8 const& v) { e.n##Is(v); },            \
           [](Sa& s) { s.adapter()->EXTMGR_AL_NAME(on, n, )(); }, \
           nullptr,                                               \
           [](T const& e) { return e.n().size() == 0; }},
#define EXTMGR_IN_ROW_coll(n, id, t)
#define EXTMGR_IN_ROW_ref(n, id, t)
#define EXTMGR_IN_ROW_none(n, id, t)

namespace Extension::attrlog {
namespace {
EXTMGR_AL_ROW_TABLES(InTable, InRow, EXTMGR_IN_ROW)
}  // namespace
}  // namespace Extension::attrlog

// kivReleaseTree: the entity's own flag, then every owned member's tree.
namespace Extension::attrlog {
namespace {
template <class E>
void releaseTree(E& e) {
  e.Kiv::Entity::kivReleaseTree();
  forEachColl<E>([&]<class C>() {
    if constexpr (C::kOwning)
      for (auto it = C::iter(e); it; ++it) it->kivReleaseTree();
  });
}
// kivBareReleaseTree: the entity's own slot, then every owned member's.
template <class E>
void bareReleaseTree(E& e) {
  e.kivBareRelease();
  forEachColl<E>([&]<class C>() {
    if constexpr (C::kOwning)
      for (auto it = C::iter(e); it; ++it) it->kivBareReleaseTree();
  });
}
}  // namespace
}  // namespace Extension::attrlog

#define EXTMGR_IN_DEFS(X)                                                    \
  void X::kivReleaseTree() { attrlog::releaseTree<X>(*this); }               \
  void X::kivBareReleaseTree() { attrlog::bareReleaseTree<X>(*this); }       \
  void X::KivNboAttrLogSa::handleAttrDeserialization(                        \
      Kiv::AttributeId aid, DeserializationOptions options, unsigned length, \
      Kiv::Ptr<Kiv::NboAttrLog::In> const& in) {                             \
    attrlog::deserialize<X>(*this, aid, options, length, in);                \
  }                                                                          \
  void X::KivNboAttrLogSa::handleAttrTransaction(                            \
      Kiv::AttributeId aid, AttrTransactionType type, unsigned arg) {        \
    attrlog::transaction<X>(*this, aid, type, arg);                          \
  }

namespace Extension {
EXTMGR_IN_DEFS(InstallationConfig)
EXTMGR_IN_DEFS(Rpm)
EXTMGR_IN_DEFS(Info)
EXTMGR_IN_DEFS(Config)
EXTMGR_IN_DEFS(Status)
}  // namespace Extension
