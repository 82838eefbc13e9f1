// One end of a connection and what it holds by entity id: its adapters,
// its root directory and its constrainer.
#include "Kiv/Demuxer.h"

#include "Kiv/Text.h"

namespace Kiv {
namespace NboAttrLog {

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
  out_->hasFlowIns_ = false;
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
  // Bare members first, while the parents their adapters hold are alive.
  reactors.bareRelease();
  // Off this log for good: an adapter a host still holds writes nothing.
  reactors.forEach([this](EntityId, StreamAdapter* sa) {
    if (sa->nboAttrLogOut().ptr() == out_.ptr()) sa->doRemountSelf(nullptr);
  });
  flowIns_.clear();
  flowInsChanged();
  openStrings_ = 0;
  queue.clear();
}

EntityId Demuxer::entityIdNew() {
  // The peer may have named an id of our side; skip it.
  for (;;) {
    EntityId id((nextSeq_++ << 2) | (U64{side_} << 1) | 1);
    if (!reactors_.has(id)) return id;
  }
}

void Demuxer::entityIdFreeCheck(EntityId id, StreamAdapter const* self) const {
  if (!id.isAssigned())
    throwRangeException(format("entity id %llu is not an assigned id",
                               static_cast<unsigned long long>(id.value())));
  // A bare member's slot is never self's: its adapter is made elsewhere.
  if (reactors_.has(id) && (!self || reactors_.find(id) != self))
    throwNameInUseException(format("entity id %llu is in use on '%s'",
                                   static_cast<unsigned long long>(id.value()),
                                   name().c_str()));
}

void Demuxer::reactorIs(EntityId id, Ptr<StreamAdapter> const& sa) {
  entityIdFreeCheck(id, sa.ptr());
  if (!reactors_.find(id)) reactors_.set(id, sa);
}

void Demuxer::reactorBareIs(EntityId id, Ptr<Entity> const& e) {
  entityIdFreeCheck(id, nullptr);
  // Its list keeps the id, so that a local change or an observer finds the
  // adapter it needs; a member that is observed, or bare on another
  // connection, has no room for it.
  if (!e || e->kivBareId() || !e->kivBareIdIs(id.value()))
    throwRangeException(format("'%s' cannot be held without adapter on '%s'",
                               e ? e->fullName().c_str() : "", name().c_str()));
  reactors_.bareIs(id, e);
}

Entity* Demuxer::entityAt(EntityId id) const {
  ReactorTable::Slot const* s = reactors_.slot(id);
  if (!s) return nullptr;
  if (StreamAdapter* sa = s->adapter()) return sa->kivNotifierEntity();
  return s->bare();
}

bool Demuxer::holdsBare(Entity const& m) const {
  EntityId const id(m.kivBareId());
  ReactorTable::Slot const* s = id.isAssigned() ? reactors_.slot(id) : nullptr;
  return s && s->bare() == &m;
}

// A member's adapter made as its parent's collection handler makes one: the
// parent's flags less those about the parent alone, its message channel and
// sync mode, mount arg 1, and the id it was announced under.
StreamAdapter* Demuxer::adapterMade(EntityId id) {
  Ptr<Entity> const e(reactors_.slot(id)->bare());
  Entity* parent = e->parent();
  Ptr<Entity::KivNboAttrLogSa> const psa =
      parent ? parent->kivNboAttrLogSa(Ptr<Out const>(out_)) : nullptr;
  if (!psa) return nullptr;
  auto const flags = PtrInterface::NotifieeConst::Kiv_BitSet(
      psa->kiv_bitSet().value() &
      PtrInterface::NotifieeConst::Kiv_BitSet::notificationBitMask().value() &
      SaFlag::kMemberMask);
  bool const awaiting = e->kivBareAwaitingResync();
  reactors_.erase(id);  // the adapter takes the id below
  Ptr<Entity::KivNboAttrLogSa> sa;
  try {
    sa = e->kivNboAttrLogSaIs(flags, 1, out_, psa->msgChannel());
    // An id of this end's names a member it announced itself, which the
    // peer may not have read yet (a crossing is still possible).
    bool const peers = ((id.value() >> 1) & 1) != side_;
    sa->doEntityIdIs(id, this, peers);
    sa->isAnnouncedIs(true);
  } catch (...) {
    if (!reactors_.has(id) && e->kivBareIdIs(id.value())) {
      e->kivBareAwaitingResyncIs(awaiting);
      reactors_.bareIs(id, e);
    }
    throw;
  }
  sa->StreamAdapter::syncModeIs(psa->syncMode());
  // A resync of its collection under way finds it as it left it.
  if (awaiting) sa->flagIs(SaFlag::isAwaitingResync, true);
  return sa.ptr();  // the table holds it
}

}  // namespace NboAttrLog

namespace {
// The connection that holds a bare member is one where its parent has an
// adapter: the one whose table has the member under its id.
NboAttrLog::Demuxer* bareHolder(Entity& e, EntityId id) {
  Entity* p = e.parent();
  for (auto const* n = p ? p->kivNotifieeHead() : nullptr; n;
       n = n->kivNext()) {
    StreamAdapter* sa = n->kivRawStreamAdapter();
    if (!sa) sa = dynamic_cast<StreamAdapter*>(n->kivRawReactor());
    NboAttrLog::Demuxer* d = sa ? sa->streamDemuxer() : nullptr;
    if (d && d->entityAt(id) == &e) return d;
  }
  return nullptr;
}
}  // namespace

void Entity::kivBareRelease() {
  EntityId const id(kivBareId());
  if (!id.isAssigned()) return;
  Ptr<Entity> hold(this);
  if (NboAttrLog::Demuxer* d = bareHolder(*this, id))
    if (!d->reactor(id)) d->reactorDel(id);
  kivBareIdIs(0);
}

void Entity::kivBareWake() {
  EntityId const id(kivBareId());
  if (!id.isAssigned()) return;
  Ptr<Entity> hold(this);
  NboAttrLog::Demuxer* d = bareHolder(*this, id);
  if (d && !d->reactor(id)) {
    d->adapterFor(id);
    return;
  }
  // Nothing holds it under that id any more: the mark would only cost
  // every later change a lookup.
  if (!d) kivBareIdIs(0);
}

namespace NboAttrLog {

bool Demuxer::bareIfIdle(EntityId id) {
  StreamAdapter* const raw = reactors_.find(id);
  Ptr<Entity> const e(raw ? raw->kivNotifierEntity() : nullptr);
  // Only the table holds it, and it has nothing under way.
  if (!e || raw->references() != 1 || raw->flowOut_ || raw->inQueue_ ||
      flowIn(id) || raw->syncMode() != StreamAdapter::syncModeSynced ||
      raw->hasFlag(SaFlag::isAwaitingResync) || (id.value() >> 63))
    return false;
  Ptr<StreamAdapter> sa = reactorDel(id);
  sa->doRemountSelf(nullptr);
  sa = nullptr;
  if (e->kivBareId() || !e->kivBareIdIs(id.value())) return false;
  reactors_.bareIs(id, e);
  return true;
}

Ptr<StreamAdapter> Demuxer::reactorDel(EntityId id) {
  // What the peer had begun for the id is void: an adapter that takes the
  // id later must not find a parked piece of its predecessor.
  flowInDel(id);
  return reactors_.erase(id).adapterTaken();
}

bool Demuxer::checkEphemeralEntityDeletion(Entity* member, EntityId const& id,
                                           bool peerNamed) {
  if (!peerNamed) return false;
  if (!reactors_.has(id) || entityAt(id) == member) return false;
  Ptr<StreamAdapter> stale = reactors_.erase(id).adapterTaken();
  flowInDel(id);
  if (stale && stale->nboAttrLogOut().ptr() == out_.ptr())
    stale->doRemountSelf(nullptr);
  return true;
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

}  // namespace NboAttrLog
}  // namespace Kiv
