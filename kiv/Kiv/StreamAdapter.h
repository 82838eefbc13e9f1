// Stream adapters: the objects that carry an entity over an attribute log.
//
// One stream adapter exists per entity and log. It holds the log, the
// entity's id on that connection, the sync mode and, while changes are
// deferred, a flow-out (Kiv/Demuxer.h) that the demultiplexer drains.
//
// What the framework values mean here:
//  - entity id: handed out by the log's demultiplexer when the adapter is
//    initialised (kivOnInit), or taken from the peer (doEntityIdIs with
//    `unified`: both ends then use the id the peer chose);
//  - announced: the peer knows the id, because this end declared the entity
//    (orphan message), announced it as a collection member, or the peer
//    named it; references are only written to announced entities;
//  - sync mode: 0 before the first transfer, 2 while the initial transfer
//    runs (doThis), 1 once it is complete (a sync-mode message tells the
//    peer so);
//  - arg: 0 for a root mounted by the host, 1 for a member whose adapter its
//    parent created;
//  - message channel: an opaque tag of the host grouping adapters of one
//    entity that serve the same peer; passed on to member adapters;
//  - isWriteThrough: clear exactly while the adapter has a flow-out;
//  - isOutputEnabled: set while the adapter is on a log;
//  - continueFlowOut(): the log has room for a message and the adapter's
//    turn in the demultiplexer's round has budget left;
//  - handlingFlowInFor(a): the peer is part way through a value or a
//    transaction of attribute a of this entity (its flow-in);
//  - convertedToWritable: a host made this read-only mount writable; it
//    then takes local changes, and changes from a read-only peer too;
//  - readOnlyRemoteOk(a): a read-only peer may send attribute a: only the
//    framework's messages that change no entity (ids below 6, and the
//    digest messages of Kiv/Digest.h);
//  - the base transaction handler: an end or abort of the attribute whose
//    flow-in the begin opened removes that flow-in;
//  - the base message handler (doBaseKivNboAttrLogSaMsg): framework and key
//    attributes the module does not apply are skipped and counted.
#pragma once

#include <string>

#include "Kiv/Entity.h"
#include "Kiv/Exception.h"
#include "Kiv/MsgChannel.h"
#include "Kiv/NboAttrLog.h"

namespace Kiv {

class KivAttr;
namespace NboAttrLog {
class FlowOut;
class Demuxer;
}  // namespace NboAttrLog

// A path of an entity, naming the ends of a transfer; informational.
class EntityUriPath {
 public:
  explicit EntityUriPath(String8 p = {}) : path_(std::move(p)) {}
  String8 const& path() const { return path_; }

 private:
  String8 path_;
};

struct ConnectDesc {
  ConnectDesc() = default;
  ConnectDesc(EntityUriPath l, EntityUriPath r)
      : local(std::move(l)), remote(std::move(r)) {}
  EntityUriPath local;
  EntityUriPath remote;
};

// Bits of a stream adapter's flag word. Those outside
// Kiv_BitSet::notificationBitMask() (0x05700000) are the framework's state.
namespace SaFlag {
// Set by the creator: local changes are refused (doThrowReadOnly) unless the
// mount was converted to writable.
inline constexpr U32 isReadOnlyMount = 0x00000004;
// Set by the creator: the peer is a read-only proxy; the input side refuses
// its changes.
inline constexpr U32 hasReadOnlyPeer = 0x00000008;
// Set by the input side just before it applies a peer's change: the output
// handler it reaches writes nothing back, and clears it.
inline constexpr U32 isApplyingPeerChange = 0x00000010;
// A member adapter whose peer is resending its collection: nothing is
// written until the peer announces the member again.
inline constexpr U32 isAwaitingResync = 0x00000020;
// Set by the creator: the adapter holds no count on its entity.
inline constexpr U32 wantsWeakReference = 0x00000040;
// Set by a host: nothing is written.
inline constexpr U32 isOutputSuppressed = 0x00000100;
// Set by the input side around another adapter's syncModeIs: handlers
// return at once.
inline constexpr U32 isSyncModeUpdating = 0x00002000;
// State: no flow-out; changes go straight into the log while it has room.
inline constexpr U32 isWriteThrough = 0x00100000;
// State: handleAttrFlowOut is running; handlers write at once.
inline constexpr U32 isHandlingScheduledFlowOut = 0x00400000;
// Set by the creator: an existing member adapter is not announced again.
inline constexpr U32 skipsReannouncement = 0x02000000;
// State: the adapter is on a log; clear, nothing is written.
inline constexpr U32 isOutputEnabled = 0x04000000;
// Set by the creator: changes wait for the next drain even when the log has
// room.
inline constexpr U32 defersWrites = 0x08000000;
// Flags of member adapters that a collection handler creates: the parent's
// without the peer-change, resync and transient bits.
inline constexpr U32 kMemberMask = 0xFFFFC3CF;
}  // namespace SaFlag

class KIV_EXPORT StreamAdapter : public PtrInterface::NotifieeConst {
 public:
  enum SyncMode : U32 {
    syncModeNone = 0,
    syncModeSynced = 1,
    syncModeTransferring = 2,
  };
  enum AttrTransactionType : U32 {
    attrTransactionBegin = 0,
    attrTransactionAbort = 1,
    attrTransactionEnd = 2,
  };
  using DeserializationOptions = U32;

  // An adapter on no log.
  StreamAdapter();
  // Notification bits from `flags`; state: write-through, output enabled.
  StreamAdapter(Kiv_BitSet flags, U32 arg, Ptr<NboAttrLog::Out> const& out,
                PtrInterface* channel);
  ~StreamAdapter() override;

  bool isStreamAdapter() const override { return true; }

  // Any of `bits` set in the flag word.
  bool hasFlag(U32 bits) const { return (kiv_bitSet().value() & bits) != 0; }
  void flagIs(U32 bits, bool on) {
    Kiv_BitSet f = kiv_bitSet();
    f.set(bits, on);
    kiv_bitSetIs(f);
  }

  Ptr<NboAttrLog::Out> const& nboAttrLogOut() const { return out_; }
  NboAttrLog::Demuxer* streamDemuxer() const;
  EntityId entityId() const { return entityId_; }
  // The id was chosen by the peer.
  bool hasUnifiedEntityId() const { return unified_; }
  bool isAnnounced() const { return announced_; }
  void isAnnouncedIs(bool v) { announced_ = v; }
  // The entity id, or EntityIdUnavailableException when none is assigned.
  EntityId assignedEntityId() const;
  SyncMode syncMode() const { return static_cast<SyncMode>(syncMode_); }
  PtrInterface* msgChannel() const {
    return channel_ == Channel::none ? nullptr : channelSlow();
  }
  // The message channel as an audit entry (Kiv/MsgChannel.h); null when
  // the connection has no constrainer.
  MsgChannel::Constrainer::KivEntry* msgChannelEntry() const {
    return channel_ == Channel::none ? nullptr : channelEntrySlow();
  }
  // May a read-only peer send attribute a? See the top of this header.
  bool readOnlyRemoteOk(AttributeId a) const;
  // The sync mode numbered n; RangeException for a number no mode has.
  static SyncMode SyncModeInstance(unsigned n);
  // The framework's handling of a message the module does not apply.
  void doBaseKivNboAttrLogSaMsg(AttributeId aid, DeserializationOptions options,
                                unsigned length, Ptr<NboAttrLog::In> const& in);
  U32 mountArg() const { return arg_; }
  Ptr<NboAttrLog::FlowOut> const& flowOut() const { return flowOut_; }
  bool continueFlowOut() const;

  // Starts the entity's initial transfer: sync mode 2 and a flow-out from
  // the first attribute, which the demultiplexer drains.
  void doThis();
  // A member adapter follows its parent: output enabled with it, and the
  // parent's message channel.
  void doFixChildFlags(Ptr<StreamAdapter> const& child) const;
  // Takes id on demultiplexer d (leaving any id this adapter had there).
  // Raises RangeException for an unassigned id and NameInUseException for
  // one another adapter holds. `unified`: the peer chose it, so the peer
  // knows it.
  void doEntityIdIs(EntityId id, NboAttrLog::Demuxer* d, bool unified);
  // Raises RangeException: a change of attribute `attr` (its descriptor,
  // or null and its id) on a read-only mount.
  [[noreturn]] void doThrowReadOnly(KivAttr const* attr,
                                    AttributeId id = 0) const;

  // ---- Virtual operations, in slot order

  // Writes the sync-mode message.
  virtual void handleSyncMode();
  // The framework's part of a flow-out walk, for starts below 6: none of the
  // framework's own attributes travels, so it returns 0.
  virtual AttributeId handleAttrFlowOut(AttributeId start);
  // Releases what an abandoned flow-out keeps for resuming; nothing here.
  virtual void freeResyncState(Ptr<NboAttrLog::FlowOut> const& flowOut);
  // Gives the adapter its entity id on its log's demultiplexer.
  virtual void kivOnInit();
  // The framework's part of announcing the entity's members again: none.
  virtual void kivInstantiateSerialize();
  virtual Entity const* kivNotifierEntity() const;
  virtual Entity* kivNotifierEntity();
  // Declares the entity as a root; only entity types know how.
  virtual void doSerializeOrphan();
  // The input side; the default skips the message.
  virtual void handleAttrDeserialization(AttributeId aid,
                                         DeserializationOptions options,
                                         unsigned length,
                                         Ptr<NboAttrLog::In> const& in);
  virtual void handleAttrTransaction(AttributeId aid, AttrTransactionType type,
                                     unsigned arg);
  // Starts loading what applying a message touches (the entity, its
  // notifiee), so those cache misses overlap instead of following one
  // another; the default knows no entity type and does nothing.
  virtual void prefetchForInput() const {}
  virtual void doAssignEntityId();
  virtual Ptr<NboAttrLog::FlowOut> flowOutIs(Ptr<NboAttrLog::Out> const& out,
                                             ConnectDesc const& desc,
                                             bool initial, AttributeId start);
  virtual EntityId realEntityId() const { return entityId_; }
  virtual void doNotification(AttributeId attr, void* key);
  virtual void syncModeIs(SyncMode m) { syncMode_ = static_cast<U8>(m); }
  // Stores the id without registering it.
  virtual void entityIdIs(EntityId const& id) { entityId_ = id; }
  virtual void msgChannelIs(PtrInterface* c);
  virtual void kivDoZombieReactors(bool z);
  // Moves the adapter to `out` (null: off every log): it leaves its
  // demultiplexer and drops its flow-out, then takes a new id on `out`.
  virtual void doRemountSelf(Ptr<NboAttrLog::Out> const& out);

 protected:
  // The demultiplexer's side of flow-outs.
  void flowOutSet(Ptr<NboAttrLog::FlowOut> f);

 private:
  friend class NboAttrLog::Demuxer;

  // Where the message channel is kept. Most adapters have none, and those
  // of a connection with a constrainer share its demultiplexer's entry; any
  // other channel sits in a side table, so the pointer costs no word in
  // every adapter.
  enum class Channel : U8 { none, demuxerEntry, side };
  PtrInterface* channelSlow() const;
  MsgChannel::Constrainer::KivEntry* channelEntrySlow() const;
  void channelForget();

  // Ordered so that nothing pads: there is an adapter per member, and with
  // its notifiee it fits the allocator's 112-byte size.
  Ptr<NboAttrLog::Out> out_;
  Ptr<NboAttrLog::FlowOut> flowOut_;
  EntityId entityId_;
  U8 syncMode_ = syncModeNone;
  U8 arg_ = 0;  // the constructor refuses what does not fit
  Channel channel_ = Channel::none;
  bool unified_ = false;
  bool announced_ = false;
  bool inQueue_ = false;  // in the demultiplexer's drain queue
};

// Stream adapter of one entity on one attribute log. Notifiees whose reactor
// is one of these stand at the front of their entity's list, so the log sees
// a change before any other observer does.
class KIV_EXPORT Entity::KivNboAttrLogSa : public StreamAdapter {
 public:
  KivNboAttrLogSa() = default;
  KivNboAttrLogSa(Kiv_BitSet flags, U32 arg, Ptr<NboAttrLog::Out> const& out,
                  PtrInterface* channel)
      : StreamAdapter(flags, arg, out, channel) {}
  ~KivNboAttrLogSa() override;

  // Stores the notifier, counted unless the adapter is a weak reference; the
  // adapter itself is never on the entity's list.
  void notifierIs(Ptr<PtrInterface const> const& n) override;

  // Exceptions of output handlers, reported by the notification pass. They
  // are rare and there is an adapter per member, so their record sits in a
  // side table rather than in every adapter.
  void onNotificationException() override;
  void onNotificationException(AttributeId id) override;
  U32 notificationExceptionCount() const;
  AttributeId lastExceptionAttr() const;
  // Empty when there was none.
  std::string lastExceptionText() const;

  // The entity is going: a weak adapter forgets it and drops its flow-out.
  void onZeroReferences() override;

  // May attribute a be written now although a flow-out is active? Not when
  // the buffer is short, an abort of a is still to be sent, or the adapter
  // defers writes and the walk is not running. A value of a
  // parked part way through is void either way: it is dropped and an abort
  // marker for a is scheduled, so the peer drops its pieces.
  bool prepareImmediateTransmission(AttributeId a, bool bufferShort);
  bool handlingFlowInFor(AttributeId a) const;
  // With `convert`, makes this read-only mount writable. Returns whether it
  // is.
  bool convertedToWritable(bool convert);
  // Writes a transaction marker for attribute a.
  void sendTransactionMarker(AttributeId a, AttrTransactionType type,
                             unsigned arg);

  // Sets or clears isHandlingScheduledFlowOut for its lifetime.
  class KIV_EXPORT HandlingScheduledFlowOutAnchor {
   public:
    HandlingScheduledFlowOutAnchor(StreamAdapter& sa, bool on);
    ~HandlingScheduledFlowOutAnchor();
    HandlingScheduledFlowOutAnchor(HandlingScheduledFlowOutAnchor const&) =
        delete;
    HandlingScheduledFlowOutAnchor& operator=(
        HandlingScheduledFlowOutAnchor const&) = delete;

   private:
    StreamAdapter& sa_;
    bool saved_;
  };

 private:
  bool writable_ = false;
  bool hasExceptionRecord_ = false;  // an entry in the side table
};

template <class T>
Ptr<T> NboAttrLog::In::nextEntity() {
  Ptr<Entity> e = nextEntity();
  if (!e) return {};
  if (auto* t = dynamic_cast<T*>(e.ptr())) return Ptr<T>(t);
  AttrLogEntityException x(String8("Entity is the wrong type"),
                           Exception::IdBitArray(Exception::kAttrLogEntity),
                           true);
  x.kivNoteRaised();
  throw x;
}

}  // namespace Kiv
