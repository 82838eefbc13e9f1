#include "Kiv/Demuxer.h"

#include <mutex>
#include <vector>

#include "Kiv/KivType.h"
#include "Kiv/Text.h"

namespace Kiv {
namespace NboAttrLog {

// ---- FlowOut

FlowOut::FlowOut(Ptr<Out> const& out, Ptr<Entity::KivNboAttrLogSa> const& sa,
                 ConnectDesc const& desc, bool initial, AttributeId start)
    : out_(out),
      sa_(sa.ptr()),
      desc_(desc),
      initial_(initial),
      start_(start),
      attrId_(start) {}

FlowOut::~FlowOut() = default;

bool FlowOut::hasDirtyAttributes() const {
  return !pendingAbort_.empty() || value_ != nullptr;
}

// ---- Change origin

namespace {
thread_local PeerChange const* tlsPeerChange
    __attribute__((tls_model("initial-exec"))) = nullptr;

struct PeerChangeScope {
  PeerChange change;
  PeerChange const* saved;
  explicit PeerChangeScope(PeerChange c) : change(c), saved(tlsPeerChange) {
    tlsPeerChange = &change;
  }
  ~PeerChangeScope() { tlsPeerChange = saved; }
  PeerChangeScope(PeerChangeScope const&) = delete;
  PeerChangeScope& operator=(PeerChangeScope const&) = delete;
};

[[noreturn]] void protocolError(String8 const& what) {
  throwRangeException("attribute log: " + what);
}
}  // namespace

PeerChange const* peerChange() { return tlsPeerChange; }

void peerChangeAttrIs(AttributeId a, bool isResync) {
  // The scope's own object, which is not const.
  if (!tlsPeerChange) return;
  auto* c = const_cast<PeerChange*>(tlsPeerChange);
  c->attr = a;
  c->isResync = isResync;
}

char const* endReasonName(EndReason r) {
  switch (r) {
    case EndReason::open:
      return "open";
    case EndReason::closed:
      return "closed";
    case EndReason::peerClosed:
      return "peer closed";
    case EndReason::truncated:
      return "truncated";
    case EndReason::protocolError:
      return "protocol error";
    case EndReason::frameTooLarge:
      return "frame too large";
    case EndReason::timeout:
      return "timeout";
    case EndReason::reset:
      return "reset";
    case EndReason::cut:
      return "cut";
  }
  return "unknown";
}

// ---- Registry of demultiplexers

namespace {
std::mutex& managerMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

BaseDemuxer::~BaseDemuxer() = default;

void BaseDemuxer::registerSelf() {
  DemuxerManager& m = globalNboAttrLogDemuxerManager();
  std::lock_guard<std::mutex> lock(managerMutex());
  if (registered_) return;
  Name n = name_;
  for (U32 i = 2; m.map_.find(n); ++i)
    n = Name(format("%s#%u", name_.c_str(), i).view());
  name_ = n;
  m.map_.newMember(this);
  registered_ = true;
}

void BaseDemuxer::unregisterSelf() {
  Ptr<BaseDemuxer> held;
  {
    std::lock_guard<std::mutex> lock(managerMutex());
    if (!registered_) return;
    registered_ = false;
    held = globalNboAttrLogDemuxerManager().map_.deleteMember(this);
  }
  // The map's count goes here, outside the lock: it may be the last.
}

DemuxerManager::NboDemuxerIterator::NboDemuxerIterator(Map const& m)
    : it_(m.iterator()) {
  skip();
}

Demuxer* DemuxerManager::NboDemuxerIterator::ptr() const {
  return static_cast<Demuxer*>(it_.ptr());
}

DemuxerManager::NboDemuxerIterator&
DemuxerManager::NboDemuxerIterator::operator++() {
  ++it_;
  skip();
  return *this;
}

void DemuxerManager::NboDemuxerIterator::skip() {
  while (it_ && !dynamic_cast<Demuxer*>(it_.ptr())) ++it_;
}

}  // namespace NboAttrLog

NboAttrLog::DemuxerManager& globalNboAttrLogDemuxerManager() {
  // Never destroyed: connections may end during static destruction.
  static auto* const m = new NboAttrLog::DemuxerManager;
  return *m;
}

namespace NboAttrLog {

// ---- Demuxer

Demuxer::Demuxer(Name name, U32 side, U32 outCapacity, U32 inCapacity)
    : BaseDemuxer(std::move(name)),
      side_(side & 1),
      out_(make<Out>(outCapacity)),
      in_(make<In>(inCapacity)) {
  out_->demuxer_ = this;
  in_->demuxer_ = this;
  out_->peerLimitIs(0);
  helloOut();
  registerSelf();
}

Demuxer::~Demuxer() {
  releaseAll();
  // Copies nobody else can reach any more go with this end, whatever the
  // peer made of their lifetime.
  if (rootDir_ && rootDir_->references() == 1)
    for (auto const& root : rootDir_->entities()) root->kivReleaseTree();
  out_->demuxer_ = nullptr;
  in_->demuxer_ = nullptr;
  if (entry_) entry_->connection_ = nullptr;
}

void Demuxer::releaseAll() {
  // Digest trees first: they observe the entities the adapters hold.
  if (verifier_) verifier_->released();
  // Adapters released here may release their entities; keep the tables
  // out of reach while that happens.
  auto queue = std::move(queue_);
  for (auto& sa : queue) {
    sa->inQueue_ = false;
    if (sa->flowOut_) {
      sa->flowOut_->sa_ = nullptr;
      sa->flowOutSet(nullptr);
    }
  }
  ReactorTable reactors(std::move(reactors_));
  // Off this log for good: an adapter a host still holds writes nothing.
  reactors.forEach([this](EntityId, Ptr<StreamAdapter> const& sa) {
    if (sa->nboAttrLogOut().ptr() == out_.ptr()) sa->doRemountSelf(nullptr);
  });
  flowIns_.clear();
  openStrings_ = 0;
  queue.clear();
}

EntityId Demuxer::entityIdNew() {
  // The peer may have named an id of our side; skip it.
  for (;;) {
    EntityId id((nextSeq_++ << 2) | (U64{side_} << 1) | 1);
    if (!reactors_.find(id)) return id;
  }
}

void Demuxer::reactorIs(EntityId id, Ptr<StreamAdapter> const& sa) {
  if (!id.isAssigned())
    throwRangeException(format("entity id %llu is not an assigned id",
                               static_cast<unsigned long long>(id.value())));
  StreamAdapter* had = reactors_.find(id);
  if (had && had != sa.ptr())
    throwNameInUseException(format("entity id %llu is in use on '%s'",
                                   static_cast<unsigned long long>(id.value()),
                                   name().c_str()));
  if (!had) reactors_.set(id, sa);
}

Ptr<StreamAdapter> Demuxer::reactorDel(EntityId id) {
  // What the peer had begun for the id is void: an adapter that takes the
  // id later must not find a parked piece of its predecessor.
  flowInDel(id);
  return reactors_.erase(id);
}

Ptr<FlowOut> Demuxer::createFlowOut(Ptr<StreamAdapter> const& sa,
                                    ConnectDesc const& desc, bool initial,
                                    AttributeId start) {
  if (!sa) return {};
  Ptr<FlowOut> old = sa->flowOut_;
  std::vector<AttributeId> aborts;
  if (old) {
    for (auto const& [a, pending] : old->pendingAbort_)
      if (pending) aborts.push_back(a);
    if (old->hasSavedValue()) aborts.push_back(old->valueAttr_);
    if (old->hasBookmark()) aborts.push_back(old->attrId_);
    sa->freeResyncState(old);
    old->sa_ = nullptr;
    sa->flowOutSet(nullptr);
  }
  Ptr<FlowOut> fo = sa->flowOutIs(out_, desc, initial, start);
  if (!fo) return {};
  for (AttributeId a : aborts) fo->pendingAbortIs(a, true);
  sa->flowOutSet(fo);
  if (!sa->inQueue_ && turn_ != sa.ptr()) {
    sa->inQueue_ = true;
    queue_.push_back(sa);
  }
  return fo;
}

void Demuxer::flowOutDel(StreamAdapter* sa) {
  if (!sa || !sa->flowOut_) return;
  Ptr<FlowOut> fo = sa->flowOut_;
  sa->freeResyncState(fo);
  fo->sa_ = nullptr;
  sa->flowOutSet(nullptr);
}

void Demuxer::finish(Ptr<StreamAdapter> const& sa) {
  bool const initial = sa->flowOut_->isInitialTransfer();
  sa->flowOut_->sa_ = nullptr;
  sa->flowOutSet(nullptr);
  if (!initial) return;
  sa->syncModeIs(StreamAdapter::syncModeSynced);
  sa->handleSyncMode();
  // A sync point: the digests follow once the connection is quiet.
  if (verifier_) verifier_->transferEnded(*sa);
}

bool Demuxer::continueFlowOut(StreamAdapter const* sa) const {
  if (!out_->hasSufficientBuffer()) return false;
  return turn_ != sa || out_->framesWritten() - turnStart_ < quantum_;
}

U64 Demuxer::drainFlowOuts(std::size_t maxTurns) {
  if (draining_ || !out_->isActive()) return 0;
  struct Reset {
    Demuxer& d;
    ~Reset() {
      d.draining_ = false;
      d.turn_ = nullptr;
    }
  } reset{*this};
  draining_ = true;
  // Digest messages waiting for room go first; the summaries go once every
  // flow-out has drained (afterDrain).
  if (verifier_) verifier_->beforeDrain();
  auto requeue = [this](Ptr<StreamAdapter> const& sa) {
    sa->inQueue_ = true;
    queue_.push_back(sa);
  };
  U64 const start = out_->framesWritten();
  std::size_t idle = 0;
  for (std::size_t turns = 0;
       turns < maxTurns && !queue_.empty() && out_->hasSufficientBuffer();) {
    Ptr<StreamAdapter> sa = std::move(queue_.front());
    queue_.pop_front();
    sa->inQueue_ = false;
    Ptr<FlowOut> fo = sa->flowOut_;
    if (!fo) continue;
    ++turns;
    U64 const before = out_->framesWritten();
    turn_ = sa.ptr();
    turnStart_ = before;
    AttributeId r;
    try {
      AttributeId const from = fo->resumeAttr();
      r = sa->handleAttrFlowOut(from);
      // Complete with something dirty: a change landed behind the walk.
      // Go round once more while the turn lasts.
      if (r == 0 && from != 0 && sa->flowOut_ == fo &&
          fo->hasDirtyAttributes() && continueFlowOut(sa.ptr()))
        r = sa->handleAttrFlowOut(0);
    } catch (...) {
      requeue(sa);
      throw;
    }
    turn_ = nullptr;
    bool const progress = out_->framesWritten() != before;
    if (sa->flowOut_ != fo) {
      // Replaced or ended during the turn.
      if (sa->flowOut_) requeue(sa);
      idle = 0;
      continue;
    }
    if (r == 0 && !fo->hasDirtyAttributes()) {
      finish(sa);
      idle = 0;
      continue;
    }
    fo->resumeAttrIs(r);
    requeue(sa);
    idle = progress ? 0 : idle + 1;
    // A whole round without progress: every walk is stalled.
    if (idle >= queue_.size()) break;
  }
  if (verifier_) verifier_->afterDrain();
  return out_->framesWritten() - start;
}

FlowIn* Demuxer::flowInFind(EntityId id) const {
  auto it = flowIns_.find(id);
  return it == flowIns_.end() ? nullptr : it->second.get();
}

FlowIn* Demuxer::flowInIs(EntityId id) {
  auto& slot = flowIns_[id];
  if (!slot) slot = std::make_unique<FlowIn>();
  return slot.get();
}

void Demuxer::flowInDel(EntityId id) {
  auto it = flowIns_.find(id);
  if (it == flowIns_.end()) return;
  if (it->second->value.started()) --openStrings_;
  flowIns_.erase(it);
}

bool Demuxer::stringPieceIn(EntityId id, AttributeId a, In& in, unsigned length,
                            String8& value) {
  FlowIn* f = flowIn(id);
  if (f && f->value.started() && f->aid != a)
    protocolError(
        format("piece of attribute %d while one of %d is parked", a, f->aid));
  StringAssembly local;
  StringAssembly& s = f ? f->value : local;
  bool const wasStarted = s.started();
  if (length) {
    ConnectionInSizeAnchor limit(in, length);
    in.nextPiece(s);
  }
  if (!s.started() || s.complete()) {
    value = s.value();
    if (f) {
      s.clear();
      if (wasStarted) --openStrings_;
      flowIns_.erase(id);
    }
    return true;
  }
  if (wasStarted) return false;
  if (openStrings_ >= kMaxOpenStrings) {
    s.clear();
    protocolError(format("more than %u strings open on '%s'", kMaxOpenStrings,
                         name().c_str()));
  }
  if (!f) {
    f = flowInIs(id);
    f->value = std::move(local);
  }
  f->aidIs(a);
  ++openStrings_;
  return false;
}

bool Demuxer::checkEphemeralEntityDeletion(Entity* member, EntityId const& id,
                                           bool peerNamed) {
  if (!peerNamed) return false;
  StreamAdapter* had = reactors_.find(id);
  if (!had || had->kivNotifierEntity() == member) return false;
  Ptr<StreamAdapter> stale = reactors_.erase(id);
  flowInDel(id);
  if (stale->nboAttrLogOut().ptr() == out_.ptr()) stale->doRemountSelf(nullptr);
  return true;
}

// ---- Input

Ptr<Entity> In::nextEntity() {
  EntityId const id = nextEntityId();
  if (id.isNull() || !demuxer_) return {};
  StreamAdapter* sa = demuxer_->reactor(id);
  return sa ? Ptr<Entity>(sa->kivNotifierEntity()) : nullptr;
}

U32 Demuxer::processInput(U32 maxMessages) {
  if (!isOpen()) return 0;
  Ptr<Demuxer> hold(this);
  LevelAnchor level(*this);
  U32 n = 0;
  MsgHeader h;
  while (n < maxMessages && isOpen()) {
    try {
      if (!in_->nextHeader(h)) break;
    } catch (Exception const& e) {
      // Past a bad frame length no boundary can be trusted.
      if (!in_->isActive()) close(EndReason::frameTooLarge, e.message());
      throw;
    }
    ++n;
    ++messagesIn_;
    dispatch(h);
  }
  return n;
}

void Demuxer::dispatch(MsgHeader const& h) {
  bool const connection = h.entityId == kConnectionEntityId;
  if (!peerKnown_ && !(connection && h.attrId == kHelloAttr))
    protocolError("a message before the peer's hello");
  if (in_->nextToken() != Connection::Out::kPayloadBegin)
    protocolError("a message without its payload token");
  // The closing token ends the frame; the readers stop before it.
  U32 const start = in_->position();
  U32 const body = in_->bytesLeft();
  if (body < 2) protocolError("a message without its closing token");
  in_->positionIs(start + body - 2);
  if (in_->nextToken() != Connection::Out::kPayloadEnd)
    protocolError("a message without its closing token");
  in_->positionIs(start);
  in_->limitIs(start + body - 2);
  unsigned const length = body - 2;

  if (connection) {
    connectionMessage(h);
    return;
  }
  StreamAdapter* raw = reactor(h.entityId);
  if (!raw) {
    ++orphanedMessages_;
    return;
  }
  Ptr<StreamAdapter> sa(raw);
  if (h.kind == kTransactionMarker) {
    U32 const type = in_->nextU32();
    U32 const arg = in_->nextU32();
    if (type > StreamAdapter::attrTransactionEnd)
      protocolError(format("transaction marker of type %u", type));
    PeerChangeScope scope({this, h.entityId, h.attrId,
                           type != StreamAdapter::attrTransactionBegin});
    sa->handleAttrTransaction(
        h.attrId, static_cast<StreamAdapter::AttrTransactionType>(type), arg);
    return;
  }
  PeerChangeScope scope(
      {this, h.entityId, h.attrId, h.attrId == kSyncModeAttr});
  U32 const options = h.kind == kValueBatch ? kValueBatchOption
                      : h.kind == kValueBatchSynced
                          ? kValueBatchOption | kSyncedOption
                          : 0;
  sa->handleAttrDeserialization(h.attrId, options, length, nullptr);
}

void Demuxer::connectionMessage(MsgHeader const& h) {
  switch (h.attrId) {
    case kHelloAttr:
      helloIn();
      return;
    case kOrphanAttr:
      orphanIn();
      return;
    case kKeepaliveAttr:
      return;
    case kGoodbyeAttr:
      goodbyeIn();
      return;
    default: {
      // Digest messages (Kiv/Digest.h), read even with digests off. What a
      // repair prunes on this end is a resync, as a marker's prunes are.
      PeerChangeScope scope({this, h.entityId, h.attrId, true});
      if (verifier().connectionMessage(h)) return;
    }
      protocolError(format("unknown connection message %d", h.attrId));
  }
}

void Demuxer::helloOut() {
  out_->nextHeaderIs({kConnectionEntityId, kHelloAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putU32(kProtocolVersion);
  out_->putU32(in_->capacity());
  out_->putU32(StringAssembly::kMaxSize);
  out_->putToken(Connection::Out::kPayloadEnd);
}

void Demuxer::helloIn() {
  U32 const version = in_->nextU32();
  U32 const capacity = in_->nextU32();
  U32 const longest = in_->nextU32();
  if (peerKnown_) protocolError("a second hello");
  if (version != kProtocolVersion) {
    String8 const what = format(
        "attribute log: the peer speaks protocol version %u, this end %u",
        version, kProtocolVersion);
    close(EndReason::protocolError, what);
    throwRangeException(what);
  }
  if (capacity < Out::kMinCapacity)
    protocolError(format("the peer reads frames of %u bytes only", capacity));
  peerKnown_ = true;
  peerInCapacity_ = capacity;
  peerMaxString_ = longest;
  out_->peerLimitIs(capacity);
  out_->maxStringIs(maxString());
  if (connectedHandler_) connectedHandler_(*this);
}

U32 Demuxer::maxString() const {
  return peerKnown_ ? std::min(peerMaxString_, StringAssembly::kMaxSize)
                    : StringAssembly::kMaxSize;
}

void Demuxer::orphanIn() {
  if (in_->nextSection() != Out::kTypeSection)
    protocolError("a declaration without its type");
  TypeId const type = in_->nextTypeId();
  KivType const* t = KivType::typeNode(type.qualifiedName());
  if (!t)
    protocolError(format("declaration of unknown type '%s'",
                         type.qualifiedName().c_str()));
  if (in_->nextSection() != Out::kCtorArgsSection)
    protocolError("a declaration without its constructor arguments");
  Ptr<Entity> made = t->newEntity(in_, {}, 0, nullptr);
  if (!made)
    protocolError(format("type '%s' made nothing from a declaration",
                         type.qualifiedName().c_str()));
  if (in_->nextSection() != Out::kEntityIdSection)
    protocolError("a declaration without its entity id");
  EntityId const id = in_->nextEntityId();
  // The peer names its roots with ids of its own side.
  if (!id.isAssigned() || ((id.value() >> 1) & 1) == side_)
    protocolError(
        format("declaration with entity id %llu, not one of the "
               "peer's",
               static_cast<unsigned long long>(id.value())));
  if (StreamAdapter* other = reactor(id))
    protocolError(format("declaration with entity id %llu, which names '%s'",
                         static_cast<unsigned long long>(id.value()),
                         other->kivNotifierEntity()
                             ? other->kivNotifierEntity()->fullName().c_str()
                             : ""));
  Dir& dir = *rootDir();
  Ptr<Entity> root = dir.entity(made->name());
  if (root && root->fwkType() != made->fwkType())
    throwNameInUseException(
        format("directory '%s' holds '%s', of another type than '%s'",
               dir.name().c_str(), made->name().c_str(),
               type.qualifiedName().c_str()));
  if (!root) root = made;
  PtrInterface::NotifieeConst::Kiv_BitSet const flags =
      rootFlags_ ? rootFlags_(*t, root->name())
                 : PtrInterface::NotifieeConst::Kiv_BitSet();
  Ptr<Entity::KivNboAttrLogSa> sa =
      root->kivNboAttrLogSaIs(flags, 0, out_, entry_.ptr());
  sa->doEntityIdIs(id, this, true);
  dir.entityIs(root);
  if (Dir::Entry* e = dir.entry(root->name())) e->stateIs(Dir::stateDeclared);
  if (verifier_) verifier_->rootIs(*root);  // the copy's digest tree
  if (rootHandler_) rootHandler_(*this, *root);
}

Ptr<Dir> const& Demuxer::rootDir() {
  if (!rootDir_) rootDir_ = make<Dir>(name());
  return rootDir_;
}

void Demuxer::constrainerIs(Ptr<MsgChannel::Constrainer> c) {
  if (entry_) entry_->connection_ = nullptr;
  constrainer_ = std::move(c);
  entry_ = constrainer_ ? make<MsgChannel::Constrainer::KivEntry>(
                              constrainer_.ptr(), this)
                        : nullptr;
}

// ---- Lifecycle

void Demuxer::close(EndReason r, String8 detail) {
  if (!isOpen()) return;
  Ptr<Demuxer> hold(this);
  endReason_ = r == EndReason::open ? EndReason::closed : r;
  endDetail_ = std::move(detail);
  out_->isActiveIs(false);
  out_->discardAll();
  in_->isActiveIs(false);
  in_->discardAll();
  releaseAll();
  if (entry_) entry_->connection_ = nullptr;
  if (EndHandler h = std::move(endHandler_)) h(*this);
  connectedHandler_ = nullptr;
  rootHandler_ = nullptr;
  outputErrorHandler_ = nullptr;
  unregisterSelf();
}

void Demuxer::inputEnded() {
  if (!isOpen()) return;
  if (in_->bytesQueued() > 0 || in_->inFrame())
    close(EndReason::truncated,
          format("the stream ended inside a frame (%u bytes held)",
                 in_->bytesQueued()));
  else
    close(EndReason::peerClosed, String8("the peer closed the connection"));
}

void Demuxer::keepaliveIs() {
  if (!isOpen() || !out_->hasSufficientBuffer()) return;
  out_->nextHeaderIs({kConnectionEntityId, kKeepaliveAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putToken(Connection::Out::kPayloadEnd);
}

void Demuxer::goodbyeIs(std::string_view why) {
  if (!isOpen() || !out_->hasSufficientBuffer()) return;
  out_->nextHeaderIs({kConnectionEntityId, kGoodbyeAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putString(why.substr(0, kGoodbyeBytes));
  out_->putToken(Connection::Out::kPayloadEnd);
}

void Demuxer::goodbyeIn() {
  std::string_view const why = in_->nextStringBytes();
  // The peer's words go into one line of a log or an error message.
  std::string text = "the peer ended the connection: ";
  for (char c : why.substr(0, kGoodbyeBytes))
    text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  close(EndReason::peerClosed, String8(std::string_view(text)));
}

void Demuxer::outputErrorIs(StreamAdapter& sa, AttributeId a,
                            String8 const& text) {
  ++outputErrors_;
  lastOutputError_ = text;
  if (outputErrorHandler_)
    outputErrorHandler_(*this, sa.kivNotifierEntity(), a, text);
}

// ---- Verified copies

Digest::Verifier& Demuxer::verifier() {
  if (!verifier_) verifier_ = std::make_unique<Digest::Verifier>(*this);
  return *verifier_;
}

Digest::Verification Demuxer::verification() const {
  return verifier_ ? verifier_->verification() : Digest::Verification{};
}

// ---- InProcessPair

InProcessPair::InProcessPair() : InProcessPair(Options()) {}

InProcessPair::InProcessPair(Options const& o)
    : a_(make<Demuxer>("a", 0, o.outCapacity, o.inCapacity)),
      b_(make<Demuxer>("b", 1, o.outCapacity, o.inCapacity)) {
  a_->out()->peerNameIs("b");
  b_->out()->peerNameIs("a");
  // The hellos: each end's first frame.
  for (Demuxer* d : {a_.ptr(), b_.ptr()}) {
    transfer(*d);
    peerOf(*d).processInput(1);
  }
}

InProcessPair::~InProcessPair() {
  a_->close(EndReason::closed, String8("the pair is gone"));
  b_->close(EndReason::closed, String8("the pair is gone"));
}

Demuxer& InProcessPair::peerOf(Demuxer const& d) const {
  return &d == a_.ptr() ? *b_ : *a_;
}

U32 InProcessPair::transfer(Demuxer& from, U32 max) {
  if (cut_) return 0;
  return Connection::moveBytes(*from.out(), *peerOf(from).in(), max);
}

U64 InProcessPair::pump() {
  U64 total = 0;
  for (;;) {
    a_->drainFlowOuts();
    b_->drainFlowOuts();
    U64 n = transfer(*a_) + transfer(*b_);
    U32 const applied = a_->processInput() + b_->processInput();
    if (!n && !applied) return total;
    total += n;
  }
}

void InProcessPair::cut() {
  cut_ = true;
  a_->close(EndReason::cut, String8("the connection was cut"));
  b_->close(EndReason::cut, String8("the connection was cut"));
}

// ---- Mounting

Ptr<Entity::KivNboAttrLogSa> mount(
    Ptr<Entity> const& root, Ptr<Out> const& out,
    PtrInterface::NotifieeConst::Kiv_BitSet flags) {
  if (!root || !out) throwNullValidPtr();
  if (!out->demuxer())
    throwRangeException("mounting needs the log of a demultiplexer");
  if (!out->hasSufficientBuffer())
    throwAttrLogRecordException(
        format("attribute log '%s' has no room to mount '%s'",
               out->peerName().c_str(), root->fullName().c_str()));
  Ptr<Entity::KivNboAttrLogSa> sa =
      root->kivNboAttrLogSaIs(flags, 0, out, nullptr);
  sa->kivOnInit();
  // A read-only mount mirrors what the peer sends; it declares nothing.
  if (!flags.test(SaFlag::isReadOnlyMount)) sa->doSerializeOrphan();
  // The owner's digest tree, when the connection has digests on.
  out->demuxer()->verifier().rootIs(*root);
  return sa;
}

}  // namespace NboAttrLog
}  // namespace Kiv
