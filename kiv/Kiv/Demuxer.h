// One end of an attribute-log connection: its demultiplexer with the output
// log and the input stream, its flow-outs, and an in-process pair of ends.
//
// The demultiplexer keeps the reactor table (stream adapters by entity id),
// hands out entity ids and runs the flow-outs: an adapter that cannot
// write a change at once gets a flow-out recording what is pending, and the
// host calls drainFlowOuts() whenever the log has room again. Each pending
// adapter gets a turn in round-robin order; a turn calls the adapter's
// handleAttrFlowOut, resuming at the attribute the previous turn returned,
// and lasts while continueFlowOut() holds: room for a message and fewer
// than flowOutQuantum() messages written in this turn. A flow-out whose walk
// is complete and that has nothing dirty is dropped; after an initial
// transfer the adapter's sync mode becomes 1 and the peer is told.
//
// The input side. processInput() takes the whole frames that have arrived
// and dispatches each: a message about an entity id goes to the stream
// adapter registered under that id (handleAttrDeserialization, reading from
// this end's input), a transaction marker to its handleAttrTransaction, a
// root's declaration to its type object (KivType::newEntity from the
// stream), and the framework's connection messages are handled here.
//
// Connection lifecycle. Each end writes a hello first: its protocol
// version and its limits (input capacity, longest string). Until the peer's
// hello has been read the log has no room (hasSufficientBuffer() is false),
// so no frame is written that the peer could not take. A connection ends
// once, by close(): both streams go inactive, every adapter, flow-out and
// flow-in of the connection is released (the entities stay with their
// owners), and the host's end handler is told why.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "Kiv/Digest.h"
#include "Kiv/Dir.h"
#include "Kiv/Exception.h"
#include "Kiv/HashMap.h"
#include "Kiv/MsgChannel.h"
#include "Kiv/NboAttrLog.h"
#include "Kiv/ReactorTable.h"
#include "Kiv/StreamAdapter.h"

namespace Kiv {

namespace NboAttrLog {

// What one adapter still has to write. The module's subclasses add their
// dirty state; the framework keeps the walk's position, a bookmark (where
// an interrupted collection transfer resumes), one parked value (a string
// written part way) and the attributes whose transaction must be aborted.
class KIV_EXPORT FlowOut : public PtrInterface {
 public:
  // Data bits.
  static constexpr U8 kSkipsFullTransfer = 0x04;
  static constexpr U8 kIsStalled = 0x10;

  FlowOut(Ptr<Out> const& out, Ptr<Entity::KivNboAttrLogSa> const& sa,
          ConnectDesc const& desc, bool initial, AttributeId start);
  ~FlowOut() override;

  // Framework part: aborts still to be sent, or a parked value.
  virtual bool hasDirtyAttributes() const;

  Ptr<Out> const& out() const { return out_; }
  StreamAdapter* streamAdapter() const { return sa_; }
  ConnectDesc const& connectDesc() const { return desc_; }
  // Created for an entity's initial transfer (doThis).
  bool isInitialTransfer() const { return initial_; }
  // Cleared by an adapter that ended the initial transfer itself (its last
  // message told the peer): the end of the flow-out then sends nothing.
  void isInitialTransferIs(bool v) { initial_ = v; }
  AttributeId start() const { return start_; }

  // The attribute the walk is on.
  AttributeId attrId() const { return attrId_; }
  void attrIdIs(AttributeId a) { attrId_ = a; }

  U8 kivDataBits() const { return dataBits_; }
  void kivDataBitsIs(U8 b) { dataBits_ = b; }
  bool isStalled() const { return dataBits_ & kIsStalled; }
  // Set by a host whose peer already holds the collections: a collection
  // handler then only sends the changes recorded per key.
  bool skipsFullTransfer() const { return dataBits_ & kSkipsFullTransfer; }

  // Values parked part way: 0 or 1.
  U32 outstandingKeys() const { return outstandingKeys_; }
  void outstandingKeysIs(U32 n) { outstandingKeys_ = n; }

  bool hasBookmark() const { return bookmark_ != nullptr; }
  void bookmarkDel() { bookmark_.reset(); }
  // The parked value and the attribute it belongs to.
  bool hasSavedValue() const { return value_ != nullptr; }
  bool hasSavedValue(AttributeId a) const { return value_ && valueAttr_ == a; }
  AttributeId savedValueAttr() const { return value_ ? valueAttr_ : 0; }
  void savedValueDel() {
    value_.reset();
    outstandingKeys_ = 0;
  }

  // Attributes whose open transaction the peer must drop, in id order.
  std::map<AttributeId, bool> const& pendingAbort() const {
    return pendingAbort_;
  }
  void pendingAbortIs(AttributeId a, bool v) { pendingAbort_[a] = v; }
  void pendingAbortDel(AttributeId a) { pendingAbort_.erase(a); }

  // Demultiplexer bookkeeping: where the next turn starts; before the first
  // turn, the attribute the flow-out is on.
  AttributeId resumeAttr() const { return resumed_ ? resumeAttr_ : attrId_; }
  void resumeAttrIs(AttributeId a) {
    resumeAttr_ = a;
    resumed_ = true;
  }

  // A typed value held by the flow-out; see the templates below.
  struct Held {
    virtual ~Held() = default;
  };
  template <class T>
  struct HeldValue : Held {
    explicit HeldValue(T const& x) : v(x) {}
    T v;
  };

 private:
  template <class T>
  friend void kivFlowOutValueEnq(FlowOut* f, T const& v);
  template <class T>
  friend T kivFlowOutValueDeq(FlowOut* f);
  template <class K>
  friend void kivFlowOutBookmarkEnq(FlowOut* f, K const& k);
  template <class K>
  friend K kivFlowOutBookmarkDeq(FlowOut* f);
  friend class Demuxer;
  friend class Kiv::StreamAdapter;

  template <class T>
  static T take(std::unique_ptr<Held>& h) {
    auto* v = dynamic_cast<HeldValue<T>*>(h.get());
    if (!v) throwInternalException("flow-out: no saved value of this type");
    T r = std::move(v->v);
    h.reset();
    return r;
  }

  Ptr<Out> out_;
  StreamAdapter* sa_;
  ConnectDesc desc_;
  bool initial_;
  AttributeId start_;
  AttributeId attrId_;
  AttributeId resumeAttr_ = 0;
  bool resumed_ = false;
  U8 dataBits_ = 0;
  U32 outstandingKeys_ = 0;
  std::unique_ptr<Held> bookmark_;
  std::unique_ptr<Held> value_;
  AttributeId valueAttr_ = 0;
  std::map<AttributeId, bool> pendingAbort_;
};

// Parks v for the attribute the flow-out is on, replacing a parked value.
template <class T>
void kivFlowOutValueEnq(FlowOut* f, T const& v) {
  f->value_ = std::make_unique<FlowOut::HeldValue<T>>(v);
  f->valueAttr_ = f->attrId_;
  f->outstandingKeys_ = 1;
}
// Takes the parked value back.
template <class T>
T kivFlowOutValueDeq(FlowOut* f) {
  f->outstandingKeys_ = 0;
  return FlowOut::take<T>(f->value_);
}
// Saves the key at which a collection transfer resumes; there must be none.
template <class K>
void kivFlowOutBookmarkEnq(FlowOut* f, K const& k) {
  if (f->bookmark_) throwInternalException("!rsc->bookmark()");
  f->bookmark_ = std::make_unique<FlowOut::HeldValue<K>>(k);
}
template <class K>
K kivFlowOutBookmarkDeq(FlowOut* f) {
  return FlowOut::take<K>(f->bookmark_);
}

// Input-side state of one entity: a value or a transaction of `aid` that
// the peer has begun and not finished.
struct FlowIn {
  AttributeId aid = 0;
  StringAssembly value;
  bool handlingTransaction = false;
  void aidIs(AttributeId a) { aid = a; }
  void handlingTransactionIs(bool v) { handlingTransaction = v; }
};

// Why a connection ended.
enum class EndReason : U8 {
  open,           // not ended
  closed,         // this end's host closed it
  peerClosed,     // the peer ended its stream between frames
  truncated,      // the stream ended inside a frame
  protocolError,  // the peer sent what cannot be read or is not allowed
  frameTooLarge,  // a frame over this end's input capacity
  timeout,        // the peer was silent too long
  reset,          // the transport failed (reset, refused, broken pipe)
  cut,            // an in-process pair was cut
};
KIV_EXPORT char const* endReasonName(EndReason r);

// Where the change being applied comes from. While the input side applies
// a peer's message, peerChange() names the connection, the entity id and
// attribute of the message, and whether it is a resync (an end or abort
// marker or a sync-mode report: deletions then are prunes of members the
// peer no longer has). Null while a change is local. Observers on either
// end ask this to tell a peer's change from their host's own.
struct PeerChange {
  Demuxer* connection;
  EntityId entity;
  AttributeId attr;
  bool isResync;
};
KIV_EXPORT PeerChange const* peerChange();
// The input side moving to the next attribute of one message (a value
// batch); nothing while no peer change is being applied.
KIV_EXPORT void peerChangeAttrIs(AttributeId a, bool isResync = false);

// What the registry of demultiplexers keys and links. The name is unique
// among registered demultiplexers: a name already taken gets "#2", "#3"...
class KIV_EXPORT BaseDemuxer : public PtrInterface {
 public:
  Name const& name() const { return name_; }
  Name fwkKey() const { return name_; }
  Ptr<BaseDemuxer>& fwkHmNext() const { return hmNext_; }

 protected:
  explicit BaseDemuxer(Name name) : name_(std::move(name)) {}
  ~BaseDemuxer() override;
  // Enters this demultiplexer in the global manager, which holds a count
  // until unregisterSelf(): a registered connection lives until it ends.
  void registerSelf();
  void unregisterSelf();
  bool isRegistered() const { return registered_; }

 private:
  friend class DemuxerManager;
  Name name_;
  mutable Ptr<BaseDemuxer> hmNext_;
  bool registered_ = false;
};

// The process's demultiplexers by name. Registration is synchronized, so
// connections may come and go on several threads; iterate on the thread
// that owns the connections being visited.
class KIV_EXPORT DemuxerManager {
 public:
  using Map = HashMap<BaseDemuxer, Name, BaseDemuxer>;

  // Visits the attribute-log demultiplexers in the map's order, passing
  // over other kinds.
  class KIV_EXPORT NboDemuxerIterator {
   public:
    explicit NboDemuxerIterator(Map const& m);
    Demuxer* ptr() const;
    Demuxer* operator->() const { return ptr(); }
    explicit operator bool() const { return static_cast<bool>(it_); }
    NboDemuxerIterator& operator++();

   private:
    void skip();
    Map::IteratorConst it_;
  };

  NboDemuxerIterator nboDemuxerIterator() const {
    return NboDemuxerIterator(map_);
  }
  BaseDemuxer* demuxer(Name const& name) const { return map_.find(name); }
  U32 demuxerCount() const { return map_.count(); }

 private:
  friend class BaseDemuxer;
  Map map_;
};

}  // namespace NboAttrLog

KIV_EXPORT NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager();

namespace NboAttrLog {

class KIV_EXPORT Demuxer : public BaseDemuxer {
 public:
  // Protocol version in the hello; a peer with another one is refused.
  static constexpr U32 kProtocolVersion = 4;
  // Open string assemblies (flow-ins with a parked piece) per connection:
  // one more is a protocol error, so a peer cannot make this end hold
  // partial strings for every entity id it invents.
  static constexpr U32 kMaxOpenStrings = 256;

  // `side` (0 or 1) tells the two ends of a connection apart in the ids
  // they hand out. The hello goes into the log at once.
  Demuxer(Name name, U32 side, U32 outCapacity = Out::kDefaultCapacity,
          U32 inCapacity = In::kDefaultCapacity);
  // Releases the adapters it holds and detaches its log and input.
  ~Demuxer() override;
  Demuxer(Demuxer const&) = delete;
  Demuxer& operator=(Demuxer const&) = delete;

  U32 side() const { return side_; }
  Ptr<Out> const& out() const { return out_; }
  Ptr<In> const& in() const { return in_; }

  // ---- Entity ids and the reactor table

  // A fresh id: bit 0 set, bit 1 the side, a sequence number above.
  EntityId entityIdNew();
  // The adapter registered under id; null for none or a member that has
  // no adapter yet.
  StreamAdapter* reactor(EntityId id) const { return reactors_.find(id); }
  // The adapter of id, made from its parent's adapter on this log when id
  // names a member that has none yet. Null when id names nothing, or a
  // member whose parent has no adapter here.
  StreamAdapter* adapterFor(EntityId id) {
    StreamAdapter* sa = reactors_.find(id);
    return sa || !reactors_.has(id) ? sa : adapterMade(id);
  }
  // The entity under id, with or without adapter; null for none.
  Entity* entityAt(EntityId id) const;
  // Member m is held here without adapter, under the id it keeps.
  bool holdsBare(Entity const& m) const;
  bool reactorHas(EntityId id) const { return reactors_.has(id); }
  // Registers member e, without adapter, under id; NameInUseException
  // when id is taken.
  void reactorBareIs(EntityId id, Ptr<Entity> const& e);
  // RangeException for an id that is not assigned; NameInUseException when
  // anything but adapter self (null: anything at all) holds id.
  void entityIdFreeCheck(EntityId id, StreamAdapter const* self) const;
  // Drops the adapter of member id when only the table holds it and it has
  // nothing under way, and keeps the member bare under id. False when it
  // keeps its adapter (the caller's member must have no other notifiee).
  bool bareIfIdle(EntityId id);
  // Registers sa under id; NameInUseException when another adapter has it.
  void reactorIs(EntityId id, Ptr<StreamAdapter> const& sa);
  // Unregisters id; returns the adapter that had it.
  Ptr<StreamAdapter> reactorDel(EntityId id);
  std::size_t reactorCount() const { return reactors_.size(); }

  // ---- Flow-outs

  // Gives sa a new flow-out (sa->flowOutIs) and queues sa for draining. A
  // flow-out that sa had is abandoned: its resume state is freed
  // (freeResyncState), and the peer is told to drop a value or collection
  // it was part way through.
  Ptr<FlowOut> createFlowOut(Ptr<StreamAdapter> const& sa,
                             ConnectDesc const& desc, bool initial,
                             AttributeId start);
  // Ends sa's flow-out without writing anything more.
  void flowOutDel(StreamAdapter* sa);
  std::size_t pendingFlowOuts() const { return queue_.size(); }
  // The drain step; at most `maxTurns` turns. Stops when the log lacks room
  // or a whole round made no progress. Returns the messages written.
  U64 drainFlowOuts(std::size_t maxTurns = ~std::size_t{0});
  U32 flowOutQuantum() const { return quantum_; }
  void flowOutQuantumIs(U32 q) { quantum_ = q ? q : 1; }
  // During a turn: room and budget left; otherwise room.
  bool continueFlowOut(StreamAdapter const* sa) const;

  // ---- Input side

  // Applies up to maxMessages whole messages that have arrived and returns
  // how many it took (0: none is waiting). A message the peer should not
  // have sent (malformed, unknown, refused from a read-only peer) raises a
  // framework exception after its frame is consumed and before anything of
  // it is applied, so the host may go on with the next call or close; a
  // stream that cannot be framed any more (a frame over the input
  // capacity) ends the connection first (frameTooLarge) and raises.
  U32 processInput(U32 maxMessages = ~U32{0});
  // How deep the input side is in applying peer messages; 0 when idle.
  U32 level() const { return level_; }
  // Most connections have nothing part way: one test then.
  FlowIn* flowIn(EntityId id) const {
    return flowIns_.empty() ? nullptr : flowInFind(id);
  }
  bool hasFlowIns() const { return !flowIns_.empty(); }
  FlowIn* flowInIs(EntityId id);
  void flowInDel(EntityId id);
  // Reads the next piece of entity id's string attribute a from `in`
  // (limited to `length` bytes) into its flow-in. True when the string is
  // whole: it is in `value` and the flow-in is gone. A piece that does not
  // continue the parked one, or one assembly over kMaxOpenStrings, raises.
  bool stringPieceIn(EntityId id, AttributeId a, In& in, unsigned length,
                     String8& value);
  U32 openStrings() const { return openStrings_; }
  // The values of a member announced with them (kMemberWithValues): what
  // is left of the current message, applied to `member` as a value batch
  // up to attribute `last` that ends its initial transfer, as a change
  // from the member itself.
  void memberValuesIn(StreamAdapter& member, AttributeId last);
  // A message, or the part of one, that named an entity nobody holds here.
  void orphanedMessagesInc() { ++orphanedMessages_; }

  // Enumeration numbers the peer sent that this end does not know.
  U64 unknownEnums() const { return unknownEnums_; }
  void unknownEnumsInc(unsigned n) { unknownEnums_ += n; }
  // Messages for entity ids nobody holds here, skipped (a member deleted
  // on this end while the peer was still writing to it).
  U64 orphanedMessages() const { return orphanedMessages_; }
  // Messages of the module that could not be applied but are harmless to
  // skip (a re-announce naming no entity, a sync-mode report on an adapter
  // without entity).
  U64 ignoredMessages() const { return ignoredMessages_; }
  void ignoredMessagesInc() { ++ignoredMessages_; }
  U64 messagesIn() const { return messagesIn_; }

  // `member`, found under the key of a peer's instantiation message, is
  // about to take the peer's entity id `id`. An adapter of this connection
  // registered under `id` for another entity is a leftover of an entity
  // this end no longer has (ephemeral): it is unregistered and released,
  // so the id can name `member`. True when one was released. `peerNamed`:
  // the id came from the peer (only then is a leftover released).
  bool checkEphemeralEntityDeletion(Entity* member, EntityId const& id,
                                    bool peerNamed);

  // ---- Roots the peer declares

  // Where they are placed, by name: a directory of this connection (made
  // on first use, named after the connection), or one the host gives, such
  // as the directory of a previous connection to the same peer: a root
  // already there is bound to the peer's declaration instead of made anew,
  // so the peer's resync prunes it to what the peer has.
  Ptr<Dir> const& rootDir();
  void rootDirIs(Ptr<Dir> d) { rootDir_ = std::move(d); }
  // Flags for the stream adapter of a root the peer declares (for example
  // SaFlag::isReadOnlyMount for a copy the host must not change). Default:
  // none.
  using RootFlags = std::function<PtrInterface::NotifieeConst::Kiv_BitSet(
      KivType const& type, Name const& name)>;
  void rootFlagsIs(RootFlags f) { rootFlags_ = std::move(f); }
  // Told when a root the peer declares is in place.
  using RootHandler = std::function<void(Demuxer&, Entity&)>;
  void rootHandlerIs(RootHandler h) { rootHandler_ = std::move(h); }

  // ---- Audit: what this connection deserializes (Kiv/MsgChannel.h)

  // The constrainer given to every adapter of this connection as its
  // message-channel entry; null: none.
  void constrainerIs(Ptr<MsgChannel::Constrainer> c);
  MsgChannel::Constrainer* constrainer() const { return constrainer_.ptr(); }
  MsgChannel::Constrainer::KivEntry* msgChannelEntry() const {
    return entry_.ptr();
  }

  // ---- Connection lifecycle

  bool isOpen() const { return endReason_ == EndReason::open; }
  // The peer's hello has been read: its limits are known.
  bool isPeerKnown() const { return peerKnown_; }
  U32 peerInCapacity() const { return peerInCapacity_; }
  U32 peerMaxString() const { return peerMaxString_; }
  EndReason endReason() const { return endReason_; }
  String8 const& endDetail() const { return endDetail_; }
  // Ends the connection (once; later calls do nothing).
  void close(EndReason r, String8 detail);
  // The transport saw the peer's stream end: truncated when part of a
  // frame is held, peerClosed otherwise.
  void inputEnded();
  // A frame that tells the peer this end is alive and changes nothing.
  void keepaliveIs();
  // A last frame telling the peer why this end goes (at most
  // kGoodbyeBytes of `why`); the peer ends with peerClosed and that
  // detail. Nothing before the peer's hello, or when the log has no room.
  static constexpr U32 kGoodbyeBytes = 240;
  void goodbyeIs(std::string_view why);
  using EndHandler = std::function<void(Demuxer&)>;
  void endHandlerIs(EndHandler h) { endHandler_ = std::move(h); }
  // Told when the peer's hello has been read.
  using ConnectedHandler = std::function<void(Demuxer&)>;
  void connectedHandlerIs(ConnectedHandler h) {
    connectedHandler_ = std::move(h);
  }

  // ---- Output errors

  // A change that cannot be written at all (a string over the longest the
  // peer takes): the peer keeps its previous value. Counted and told to the
  // host; the adapter keeps the text too.
  using OutputErrorHandler =
      std::function<void(Demuxer&, Entity const*, AttributeId, String8 const&)>;
  void outputErrorHandlerIs(OutputErrorHandler h) {
    outputErrorHandler_ = std::move(h);
  }
  void outputErrorIs(StreamAdapter& sa, AttributeId a, String8 const& text);
  U64 outputErrors() const { return outputErrors_; }
  String8 const& lastOutputError() const { return lastOutputError_; }
  // The longest string both ends take.
  U32 maxString() const;

  // ---- Verified copies (Kiv/Digest.h): digests of the trees on this
  // connection, compared and repaired. Off until verifier().enabledIs(true).
  Digest::Verifier& verifier();
  // Are the copies equal, as of when? Unknown while digests are off.
  Digest::Verification verification() const;

 private:
  friend class Digest::Verifier;
  FlowIn* flowInFind(EntityId id) const;
  StreamAdapter* adapterMade(EntityId id);
  void finish(Ptr<StreamAdapter> const& sa);
  void releaseAll();
  void dispatch(MsgHeader const& h);
  Ptr<StreamAdapter> addressed(EntityId id);
  void scalarChangeIn(MsgHeader const& h);
  void connectionMessage(MsgHeader const& h);
  void orphanIn();
  void helloIn();
  void helloOut();
  void goodbyeIn();
  // After every change of flowIns_: the log's copy of whether it is empty.
  void flowInsChanged() { out_->hasFlowIns_ = !flowIns_.empty(); }

  U32 side_;
  Ptr<Out> out_;
  Ptr<In> in_;
  U64 nextSeq_ = 1;
  ReactorTable reactors_;
  std::deque<Ptr<StreamAdapter>> queue_;
  std::unordered_map<EntityId, std::unique_ptr<FlowIn>> flowIns_;
  U32 quantum_ = 32;
  U32 level_ = 0;
  bool draining_ = false;
  StreamAdapter const* turn_ = nullptr;
  U64 turnStart_ = 0;
  U32 openStrings_ = 0;
  U64 unknownEnums_ = 0;
  U64 orphanedMessages_ = 0;
  U64 ignoredMessages_ = 0;
  U64 messagesIn_ = 0;
  U64 outputErrors_ = 0;
  String8 lastOutputError_;
  Ptr<Dir> rootDir_;
  RootFlags rootFlags_;
  RootHandler rootHandler_;
  Ptr<MsgChannel::Constrainer> constrainer_;
  Ptr<MsgChannel::Constrainer::KivEntry> entry_;
  bool peerKnown_ = false;
  U32 peerInCapacity_ = 0;
  U32 peerMaxString_ = 0;
  EndReason endReason_ = EndReason::open;
  String8 endDetail_;
  EndHandler endHandler_;
  ConnectedHandler connectedHandler_;
  OutputErrorHandler outputErrorHandler_;
  std::unique_ptr<Digest::Verifier> verifier_;  // made on first use
};

// Two connection ends in one process, a ("a", side 0) and b ("b", side 1),
// each log's peer name the other's name. Bytes move only when the host asks;
// the hellos are exchanged when the pair is made, so both logs have room
// at once.
class KIV_EXPORT InProcessPair {
 public:
  struct Options {
    U32 outCapacity = Out::kDefaultCapacity;
    U32 inCapacity = In::kDefaultCapacity;
  };
  InProcessPair();
  explicit InProcessPair(Options const& o);
  ~InProcessPair();

  Ptr<Demuxer> const& a() const { return a_; }
  Ptr<Demuxer> const& b() const { return b_; }
  Demuxer& peerOf(Demuxer const& d) const;

  // Moves up to max bytes from `from`'s log into its peer's input; returns
  // the bytes moved. Holding bytes back is not calling this; small chunks
  // are small maxima.
  U32 transfer(Demuxer& from, U32 max = ~U32{0});
  // Drains both ends' flow-outs, moves bytes both ways and applies what
  // arrived, until nothing moves. Returns the bytes moved.
  U64 pump();
  // Cuts the connection: both ends close (EndReason::cut) and what their
  // logs and inputs held is lost.
  void cut();
  bool isCut() const { return cut_; }

 private:
  Ptr<Demuxer> a_;
  Ptr<Demuxer> b_;
  bool cut_ = false;
};

}  // namespace NboAttrLog

namespace NboAttrLog {

// Mounts root entity `root` on `out` for hosts: its stream adapter
// (kivNboAttrLogSaIs with `flags`, arg 0), an entity id registered in the
// log's demultiplexer, then its declaration (doSerializeOrphan), which
// starts the initial transfer that drainFlowOuts() carries out; a
// read-only mount (SaFlag::isReadOnlyMount) is not declared. Needs a log
// of a demultiplexer with room for a message: RangeException without a
// demultiplexer, AttrLogRecordException without room.
KIV_EXPORT Ptr<Entity::KivNboAttrLogSa> mount(
    Ptr<Entity> const& root, Ptr<Out> const& out,
    PtrInterface::NotifieeConst::Kiv_BitSet flags = {});

}  // namespace NboAttrLog
}  // namespace Kiv
