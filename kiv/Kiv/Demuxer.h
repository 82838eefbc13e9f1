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
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "Kiv/Exception.h"
#include "Kiv/NboAttrLog.h"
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

class KIV_EXPORT Demuxer : public PtrInterface {
 public:
  // `side` (0 or 1) tells the two ends of a connection apart in the ids
  // they hand out.
  Demuxer(Name name, U32 side, U32 outCapacity = Out::kDefaultCapacity,
          U32 inCapacity = In::kDefaultCapacity);
  // Releases the adapters it holds and detaches its log and input.
  ~Demuxer() override;
  Demuxer(Demuxer const&) = delete;
  Demuxer& operator=(Demuxer const&) = delete;

  Name const& name() const { return name_; }
  U32 side() const { return side_; }
  Ptr<Out> const& out() const { return out_; }
  Ptr<In> const& in() const { return in_; }

  // ---- Entity ids and the reactor table

  // A fresh id: bit 0 set, bit 1 the side, a sequence number above.
  EntityId entityIdNew();
  StreamAdapter* reactor(EntityId id) const;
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

  // How deep the input side is in applying peer messages; 0 when idle.
  U32 level() const { return level_; }
  class KIV_EXPORT LevelAnchor {
   public:
    explicit LevelAnchor(Demuxer& d) : d_(d) { ++d_.level_; }
    ~LevelAnchor() { --d_.level_; }
    LevelAnchor(LevelAnchor const&) = delete;
    LevelAnchor& operator=(LevelAnchor const&) = delete;

   private:
    Demuxer& d_;
  };
  FlowIn* flowIn(EntityId id) const;
  FlowIn* flowInIs(EntityId id);
  void flowInDel(EntityId id);

 private:
  void finish(Ptr<StreamAdapter> const& sa);

  Name name_;
  U32 side_;
  Ptr<Out> out_;
  Ptr<In> in_;
  U64 nextSeq_ = 1;
  std::unordered_map<EntityId, Ptr<StreamAdapter>> reactors_;
  std::deque<Ptr<StreamAdapter>> queue_;
  std::unordered_map<EntityId, std::unique_ptr<FlowIn>> flowIns_;
  U32 quantum_ = 32;
  U32 level_ = 0;
  bool draining_ = false;
  StreamAdapter const* turn_ = nullptr;
  U64 turnStart_ = 0;
};

// Two connection ends in one process, a ("a", side 0) and b ("b", side 1),
// each log's peer name the other's name. Bytes move only when the host asks.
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
  // Drains both ends' flow-outs and moves bytes both ways until nothing
  // moves (an input that nobody reads stops it).
  U64 pump();
  // Cuts the connection: both logs and inputs go inactive and what they
  // held is lost.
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
