/*
 * Ties an entity to one attribute log: an adapter holds the outgoing log, its entity id there, a
 * sync mode, a message channel and at times a flow-out. The demuxer is looked up through out_ at
 * each use and maps ids back to adapters, so an id is set or given up in both places together.
 * Message channels and exception records live in process-wide tables, each with its own mutex and
 * keyed by adapter address, so the destructors remove their entries. The Entity methods at the top
 * are defaults that give no adapter and refuse mounting.
 */
#include "Kiv/StreamAdapter.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "Kiv/KivType.h"
#include "Kiv/Text.h"

namespace Kiv {

using NboAttrLog::Demuxer;
using NboAttrLog::FlowOut;

// ---- The attribute-log defaults of Kiv::Entity

Ptr<Entity::KivNboAttrLogSa> Entity::kivNboAttrLogSa(
    Ptr<NboAttrLog::Out const> const&) const {
  return {};
}
Ptr<Entity::KivNboAttrLogSa> Entity::kivNboAttrLogSa(
    Ptr<NboAttrLog::Out const> const&) {
  return {};
}
Ptr<Entity::KivNboAttrLogSa> Entity::kivNboAttrLogSaForMsgChannel(
    Ptr<KivNboAttrLogSa> const&) const {
  return {};
}
ValidPtr<Entity::KivNboAttrLogSa> Entity::kivNboAttrLogSaIs(
    PtrInterface::NotifieeConst::Kiv_BitSet, U32, Ptr<NboAttrLog::Out> const&,
    PtrInterface*) {
  // The return type cannot carry null, so refusal has to be an exception here, where the other
  // defaults return an empty pointer.
  throwRangeException(
      format("'%s' cannot be mounted on an attribute log", fullName().c_str()));
}
Ptr<Entity::KivNboAttrLogSa> Entity::kivNboAttrLogSaDel(
    Ptr<NboAttrLog::Out const> const&) {
  return {};
}

// Takes each adapter that is still on a log off it. Reactors of other types, and adapters without
// a log, are left alone.
void kivReleaseStreamAdapters(Entity::NotifieeConst const* head) {
  // Collected first: a released adapter leaves the notifiee list.
  std::vector<Ptr<StreamAdapter>> adapters;
  for (auto const* n = head; n; n = n->kivNext())
    if (auto* sa = dynamic_cast<StreamAdapter*>(n->kivRawReactor()))
      if (sa->nboAttrLogOut()) adapters.emplace_back(sa);
  for (auto& sa : adapters) sa->doRemountSelf(nullptr);
}

EntityId Entity::entityId(Ptr<NboAttrLog::Out const> const& out, bool assign,
                          bool announcedOnly, bool raise) const {
  Ptr<KivNboAttrLogSa> sa = kivNboAttrLogSa(out);
  // Assigning needs an existing adapter; none is created here. It also happens before the
  // announced test, so with both assign and announcedOnly set, an id may be assigned and still not
  // be returned.
  if (sa && assign && !sa->entityId().isAssigned()) sa->kivOnInit();
  if (sa && sa->entityId().isAssigned() &&
      (!announcedOnly || sa->isAnnounced()))
    return sa->entityId();
  if (raise)
    throwEntityIdUnavailableException(
        format("'%s' has no entity id on attribute log '%s'",
               fullName().c_str(), out ? out->peerName().c_str() : ""));
  return {};
}

// ---- StreamAdapter

StreamAdapter::StreamAdapter() = default;

StreamAdapter::StreamAdapter(Kiv_BitSet flags, U32 arg,
                             Ptr<NboAttrLog::Out> const& out,
                             PtrInterface* channel)
    : out_(out), arg_(static_cast<U8>(arg)) {
  // arg_ keeps one byte, so 256 would be stored as 0; larger values are refused instead.
  if (arg > 0xFF)
    throwRangeException(format("mount argument %u is over 255", arg));
  // A new adapter has no flow-out and so starts as write-through, the rule that flowOutSet keeps
  // from then on. Output is enabled only when there is a log.
  Kiv_BitSet f(SaFlag::isWriteThrough | (out ? SaFlag::isOutputEnabled : 0));
  f.notificationFlagsIs(flags);
  kiv_bitSetIs(f);
  StreamAdapter::msgChannelIs(channel);
}

// The flow-out is counted and may outlive the adapter, so its back pointer is cleared. The channel
// entry must go too, or the table would keep a key to a dead address.
StreamAdapter::~StreamAdapter() {
  if (flowOut_) flowOut_->sa_ = nullptr;
  channelForget();
}

namespace {
// The message channels that are not their connection's entry, by adapter.
struct ChannelTable {
  std::mutex mutex;
  std::unordered_map<StreamAdapter const*, PtrInterface*> channels;
};
ChannelTable& channelTable() {
  // Allocated once and not destroyed, so adapters that die during program exit can still lock the
  // mutex and erase their entries.
  static auto* const t = new ChannelTable;
  return *t;
}
}  // namespace

// For demuxerEntry no pointer is stored: the entry is looked up through the current log, and the
// answer is null once there is no demuxer.
PtrInterface* StreamAdapter::channelSlow() const {
  if (channel_ == Channel::demuxerEntry) {
    Demuxer* d = streamDemuxer();
    return d ? d->msgChannelEntry() : nullptr;
  }
  if (channel_ == Channel::none) return nullptr;
  ChannelTable& t = channelTable();
  std::lock_guard<std::mutex> const lock(t.mutex);
  auto it = t.channels.find(this);
  return it == t.channels.end() ? nullptr : it->second;
}

// Every change the peer sends asks this: the connection's own entry is
// typed already, only a channel of the adapter's own needs the cast.
MsgChannel::Constrainer::KivEntry* StreamAdapter::channelEntrySlow() const {
  if (channel_ == Channel::demuxerEntry) {
    Demuxer* d = streamDemuxer();
    return d ? d->msgChannelEntry() : nullptr;
  }
  return dynamic_cast<MsgChannel::Constrainer::KivEntry*>(channelSlow());
}

// Only the side state has a table entry, so the other states skip the lock.
void StreamAdapter::channelForget() {
  if (channel_ == Channel::side) {
    ChannelTable& t = channelTable();
    std::lock_guard<std::mutex> const lock(t.mutex);
    t.channels.erase(this);
  }
  channel_ = Channel::none;
}

// The connection's own entry is kept as a mere state, without lock or table; another channel goes
// into the table as a plain pointer, with no reference taken.
void StreamAdapter::msgChannelIs(PtrInterface* c) {
  Demuxer* d = streamDemuxer();
  if (c && d && c == d->msgChannelEntry()) {
    channelForget();
    channel_ = Channel::demuxerEntry;
    return;
  }
  if (!c) {
    channelForget();
    return;
  }
  ChannelTable& t = channelTable();
  std::lock_guard<std::mutex> const lock(t.mutex);
  t.channels[this] = c;
  // Set after the insertion, so that if the insertion throws, the old state still stands.
  channel_ = Channel::side;
}

// Null both without a log and for a log that has no demuxer; callers must handle either case.
Demuxer* StreamAdapter::streamDemuxer() const {
  return out_ ? out_->demuxer() : nullptr;
}

EntityId StreamAdapter::assignedEntityId() const {
  if (!entityId_.isAssigned()) {
    Entity const* e = const_cast<StreamAdapter*>(this)->kivNotifierEntity();
    throwEntityIdUnavailableException(format(
        "'%s' has no entity id on attribute log '%s'",
        e ? e->fullName().c_str() : "", out_ ? out_->peerName().c_str() : ""));
  }
  return entityId_;
}

// With a demuxer the decision is its own, made for this adapter; otherwise room in the log's
// buffer decides.
bool StreamAdapter::continueFlowOut() const {
  if (Demuxer* d = streamDemuxer()) return d->continueFlowOut(this);
  return out_ && out_->hasSufficientBuffer();
}

void StreamAdapter::doThis() {
  Demuxer* d = streamDemuxer();
  // Without a demuxer the sync mode is left untouched as well.
  if (!d) return;
  syncModeIs(syncModeTransferring);
  d->createFlowOut(Ptr<StreamAdapter>(this), ConnectDesc(), true, 0);
}

void StreamAdapter::doFixChildFlags(Ptr<StreamAdapter> const& child) const {
  if (!child) return;
  // A child may send only if the parent may and the child has a log of its own.
  child->flagIs(SaFlag::isOutputEnabled,
                hasFlag(SaFlag::isOutputEnabled) && child->out_);
  child->msgChannelIs(msgChannel());
}

// Moves the adapter to a new id, in the demuxer's table and in its own field. Without a demuxer
// only the field changes.
void StreamAdapter::doEntityIdIs(EntityId id, Demuxer* d, bool unified) {
  if (!id.isAssigned())
    throwRangeException(format("entity id %llu is not an assigned id",
                               static_cast<unsigned long long>(id.value())));
  if (d) {
    d->entityIdFreeCheck(id, this);  // before the old id is given up
    // Giving up the old id may drop the table's reference, so this one keeps the adapter alive
    // until it is registered again.
    Ptr<StreamAdapter> hold(this);
    if (entityId_ != id && entityId_.isAssigned() &&
        d->reactor(entityId_) == this)
      d->reactorDel(entityId_);
    d->reactorIs(id, hold);
  }
  entityIdIs(id);
  unified_ = unified;
  // A unified id counts as announced; passing false leaves announced_ as it was.
  if (unified) announced_ = true;
}

void StreamAdapter::doThrowReadOnly(KivAttr const* attr, AttributeId id) const {
  Entity const* e = kivNotifierEntity();
  // The name comes from the attribute if given, else from the entity by id, else it stays empty.
  String8 name =
      attr ? String8(attr->name()) : (e ? e->attributeString(id) : String8());
  throwRangeException(format(
      "attribute '%s' of '%s' is read-only on attribute log '%s'", name.c_str(),
      e ? e->fullName().c_str() : "", out_ ? out_->peerName().c_str() : ""));
}

void StreamAdapter::handleSyncMode() {
  if (!out_) return;
  out_->nextHeaderIs({entityId_, NboAttrLog::kSyncModeAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putU32(syncMode_);
  out_->putToken(Connection::Out::kPayloadEnd);
}

AttributeId StreamAdapter::handleAttrFlowOut(AttributeId) { return 0; }

void StreamAdapter::freeResyncState(Ptr<FlowOut> const&) {}

void StreamAdapter::kivOnInit() {
  if (!entityId_.isAssigned()) doAssignEntityId();
}

void StreamAdapter::kivInstantiateSerialize() {}

Entity const* StreamAdapter::kivNotifierEntity() const {
  return dynamic_cast<Entity const*>(notifier());
}
Entity* StreamAdapter::kivNotifierEntity() {
  return const_cast<Entity*>(dynamic_cast<Entity const*>(notifier()));
}

void StreamAdapter::doSerializeOrphan() {}

void StreamAdapter::handleAttrDeserialization(AttributeId,
                                              DeserializationOptions, unsigned,
                                              Ptr<NboAttrLog::In> const&) {}

// Closes the flow-in that a transaction left open, on any type but begin. The attribute must
// match, so that the end of one attribute's transaction does not close the flow-in of another.
void StreamAdapter::handleAttrTransaction(AttributeId aid,
                                          AttrTransactionType type, unsigned) {
  if (type == attrTransactionBegin) return;
  Demuxer* d = streamDemuxer();
  if (!d || !entityId_.isAssigned()) return;
  NboAttrLog::FlowIn* f = d->flowIn(entityId_);
  // A collection's begin opened it; a parked string is the string rule's.
  if (f && f->aid == aid && !f->value.started()) d->flowInDel(entityId_);
}

// Lets through attributes from 0 up to but not including isNondestructing; a negative id passes
// only as a digest attribute.
bool StreamAdapter::readOnlyRemoteOk(AttributeId a) const {
  // Digest messages change nothing on this end either (Kiv/Digest.h).
  return (a >= 0 && a < FwkAttr::isNondestructing) ||
         NboAttrLog::isDigestAttr(a);
}

StreamAdapter::SyncMode StreamAdapter::SyncModeInstance(unsigned n) {
  // The check relies on syncModeTransferring being the highest mode, and comes before the cast so
  // that no unnamed value gets through.
  if (n > syncModeTransferring)
    throwRangeException(format("attribute log: unknown sync mode %u", n));
  return static_cast<SyncMode>(n);
}

void StreamAdapter::doBaseKivNboAttrLogSaMsg(AttributeId,
                                             DeserializationOptions, unsigned,
                                             Ptr<NboAttrLog::In> const&) {
  // A message that ends up in this default is dropped but counted.
  if (Demuxer* d = streamDemuxer()) d->ignoredMessagesInc();
}

void StreamAdapter::doAssignEntityId() {
  // The new id is marked as not unified. Without a demuxer the adapter simply stays without an id.
  if (Demuxer* d = streamDemuxer()) doEntityIdIs(d->entityIdNew(), d, false);
}

Ptr<FlowOut> StreamAdapter::flowOutIs(Ptr<NboAttrLog::Out> const& out,
                                      ConnectDesc const& desc, bool initial,
                                      AttributeId start) {
  return Ptr<FlowOut>::adopt(
      new FlowOut(out,
                  Ptr<Entity::KivNboAttrLogSa>(
                      dynamic_cast<Entity::KivNboAttrLogSa*>(this)),
                  desc, initial, start));
}

void StreamAdapter::doNotification(AttributeId, void*) {}

void StreamAdapter::kivDoZombieReactors(bool z) {
  if (z != kivMarkedForDeletion()) kivMarkedForDeletionIs(z);
}

// Moves the adapter to another log, or to none when out is null. All ties to the old log must be
// cut while out_ still names it, since the demuxer is found through out_; only then are the id and
// the sync mode cleared and the new log set.
void StreamAdapter::doRemountSelf(Ptr<NboAttrLog::Out> const& out) {
  Ptr<StreamAdapter> hold(this);
  Demuxer* d = streamDemuxer();
  if (flowOut_) {
    if (d)
      d->flowOutDel(this);
    else
      flowOutSet(nullptr);
  }
  // The table is asked who holds the id, so that an entry belonging to another adapter is not
  // removed.
  if (d && entityId_.isAssigned() && d->reactor(entityId_) == this)
    d->reactorDel(entityId_);
  entityId_ = EntityId();
  unified_ = announced_ = false;
  syncMode_ = syncModeNone;
  // The channel is kept as it was, not as the new log's entry.
  PtrInterface* const channel = msgChannel();
  channelForget();
  out_ = out;
  // If the old channel is not the new demuxer's entry, this puts it into the side table; the
  // lookup above had to come before out_ changed.
  StreamAdapter::msgChannelIs(channel);
  flagIs(SaFlag::isOutputEnabled, out != nullptr);
  if (out) kivOnInit();
}

// Keeps isWriteThrough the exact opposite of having a flow-out; setting flowOut_ elsewhere would
// break that.
void StreamAdapter::flowOutSet(Ptr<FlowOut> f) {
  flowOut_ = std::move(f);
  flagIs(SaFlag::isWriteThrough, !flowOut_);
}

// ---- Entity::KivNboAttrLogSa

namespace {
// The count covers all exceptions of an adapter, while attr and text describe only the latest.
struct ExceptionRecord {
  U32 count = 0;
  AttributeId attr = 0;
  std::string text;
};
// The exception records of the adapters that have one.
struct ExceptionTable {
  std::mutex mutex;
  std::unordered_map<Entity::KivNboAttrLogSa const*, ExceptionRecord> records;
};
ExceptionTable& exceptionTable() {
  static auto* const t = new ExceptionTable;
  return *t;
}
}  // namespace

Entity::KivNboAttrLogSa::~KivNboAttrLogSa() {
  // The flag spares adapters that never recorded an exception the lock.
  if (!hasExceptionRecord_) return;
  ExceptionTable& t = exceptionTable();
  std::lock_guard<std::mutex> const lock(t.mutex);
  t.records.erase(this);
}

void Entity::KivNboAttrLogSa::notifierIs(Ptr<PtrInterface const> const& n) {
  PtrInterface const* old = notifier();
  if (old != n.ptr()) {
    // A weak adapter holds no count; the base releases the old notifier and
    // counts the new one, so balance around it.
    if (isWeakReference() && old) old->newRef();
    PtrInterface::NotifieeConst::notifierIs(n);
    if (isWeakReference() && n) n->deleteRef();
  }
  isRegisteredNotifieeIs(false);
}

namespace {
// Reads the exception being handled, so it must be called from within a handler; outside one it
// returns an empty string.
std::string currentExceptionText() {
  try {
    if (std::exception_ptr e = std::current_exception())
      std::rethrow_exception(e);
  } catch (std::exception const& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
  return {};
}
}  // namespace

void Entity::KivNboAttrLogSa::onNotificationException() {
  onNotificationException(0);
}

void Entity::KivNboAttrLogSa::onNotificationException(AttributeId id) {
  // The text is fetched before the lock is taken, which keeps the rethrow out of the locked
  // section.
  std::string text = currentExceptionText();
  ExceptionTable& t = exceptionTable();
  std::lock_guard<std::mutex> const lock(t.mutex);
  ExceptionRecord& r = t.records[this];
  hasExceptionRecord_ = true;
  ++r.count;
  r.attr = id;
  r.text = std::move(text);
}

namespace {
// Calls f under the lock, or on an empty record if there is none. The result is returned by value,
// so a text is copied before the lock is released; f must not call back into the table.
template <class F>
auto withRecord(Entity::KivNboAttrLogSa const* sa, bool has, F&& f) {
  ExceptionRecord const none;
  if (!has) return f(none);
  ExceptionTable& t = exceptionTable();
  std::lock_guard<std::mutex> const lock(t.mutex);
  auto it = t.records.find(sa);
  return f(it == t.records.end() ? none : it->second);
}
}  // namespace

U32 Entity::KivNboAttrLogSa::notificationExceptionCount() const {
  return withRecord(this, hasExceptionRecord_,
                    [](ExceptionRecord const& r) { return r.count; });
}
AttributeId Entity::KivNboAttrLogSa::lastExceptionAttr() const {
  return withRecord(this, hasExceptionRecord_,
                    [](ExceptionRecord const& r) { return r.attr; });
}
std::string Entity::KivNboAttrLogSa::lastExceptionText() const {
  return withRecord(this, hasExceptionRecord_,
                    [](ExceptionRecord const& r) { return r.text; });
}

void Entity::KivNboAttrLogSa::onZeroReferences() {
  // A weak adapter holds no count on its notifier, so it must forget it rather than have it
  // released.
  if (isWeakReference()) kivNotifierForget();
  if (flowOut()) {
    if (Demuxer* d = streamDemuxer())
      d->flowOutDel(this);
    else
      flowOutSet(nullptr);
  }
}

// Says whether a change to attribute a may be sent at once. Without a flow-out, that takes an
// active log with enough buffer; with one, the attribute must also have no pending abort.
bool Entity::KivNboAttrLogSa::prepareImmediateTransmission(AttributeId a,
                                                           bool bufferShort) {
  bool const active = nboAttrLogOut() && nboAttrLogOut()->isActive();
  FlowOut* fo = flowOut().ptr();
  if (!fo) return !bufferShort && active;
  // Done before the early returns, so a saved value that the change makes stale is dropped even
  // when nothing can be sent now.
  if (fo->hasSavedValue(a)) {
    fo->savedValueDel();
    fo->pendingAbortIs(a, true);
  }
  if (bufferShort || !active) return false;
  // A deferring adapter holds changes for the walk.
  if (hasFlag(SaFlag::defersWrites) &&
      !hasFlag(SaFlag::isHandlingScheduledFlowOut))
    return false;
  return fo->pendingAbort().count(a) == 0;
}

bool Entity::KivNboAttrLogSa::handlingFlowInFor(AttributeId a) const {
  Demuxer* d = streamDemuxer();
  if (!d || !entityId().isAssigned()) return false;
  NboAttrLog::FlowIn* f = d->flowIn(entityId());
  return f && f->aid == a;
}

bool Entity::KivNboAttrLogSa::convertedToWritable(bool convert) {
  // One-way: once writable, passing false merely asks for the state.
  if (convert) writable_ = true;
  return writable_;
}

void Entity::KivNboAttrLogSa::sendTransactionMarker(AttributeId a,
                                                    AttrTransactionType type,
                                                    unsigned arg) {
  auto const& out = nboAttrLogOut();
  if (!out) return;
  out->nextHeaderIs({entityId(), a, 1, 0, NboAttrLog::kTransactionMarker, 0});
  out->putToken(Connection::Out::kPayloadBegin);
  // The payload is the type and then the argument, in this order; the header's kind sets it apart
  // from an attribute value.
  out->putU32(type);
  out->putU32(arg);
  out->putToken(Connection::Out::kPayloadEnd);
}

Entity::KivNboAttrLogSa::HandlingScheduledFlowOutAnchor::
    HandlingScheduledFlowOutAnchor(StreamAdapter& sa, bool on)
    : sa_(sa), saved_(sa.hasFlag(SaFlag::isHandlingScheduledFlowOut)) {
  sa.flagIs(SaFlag::isHandlingScheduledFlowOut, on);
}
Entity::KivNboAttrLogSa::HandlingScheduledFlowOutAnchor::
    ~HandlingScheduledFlowOutAnchor() {
  sa_.flagIs(SaFlag::isHandlingScheduledFlowOut, saved_);
}

}  // namespace Kiv
