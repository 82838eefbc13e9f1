#include "Kiv/Demuxer.h"

#include <vector>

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

// ---- Demuxer

Demuxer::Demuxer(Name name, U32 side, U32 outCapacity, U32 inCapacity)
    : name_(std::move(name)),
      side_(side & 1),
      out_(make<Out>(outCapacity)),
      in_(make<In>(inCapacity)) {
  out_->demuxer_ = this;
  in_->demuxer_ = this;
}

Demuxer::~Demuxer() {
  out_->demuxer_ = nullptr;
  in_->demuxer_ = nullptr;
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
  auto reactors = std::move(reactors_);
  reactors.clear();
  queue.clear();
}

EntityId Demuxer::entityIdNew() {
  // The peer may have named an id of our side; skip it.
  for (;;) {
    EntityId id((nextSeq_++ << 2) | (U64{side_} << 1) | 1);
    if (!reactors_.count(id)) return id;
  }
}

StreamAdapter* Demuxer::reactor(EntityId id) const {
  auto it = reactors_.find(id);
  return it == reactors_.end() ? nullptr : it->second.ptr();
}

void Demuxer::reactorIs(EntityId id, Ptr<StreamAdapter> const& sa) {
  if (!id.isAssigned())
    throwRangeException(format("entity id %llu is not an assigned id",
                               static_cast<unsigned long long>(id.value())));
  auto& slot = reactors_[id];
  if (slot && slot != sa)
    throwNameInUseException(format("entity id %llu is in use on '%s'",
                                   static_cast<unsigned long long>(id.value()),
                                   name_.c_str()));
  slot = sa;
}

Ptr<StreamAdapter> Demuxer::reactorDel(EntityId id) {
  auto it = reactors_.find(id);
  if (it == reactors_.end()) return {};
  Ptr<StreamAdapter> sa = std::move(it->second);
  reactors_.erase(it);
  return sa;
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
  return out_->framesWritten() - start;
}

FlowIn* Demuxer::flowIn(EntityId id) const {
  auto it = flowIns_.find(id);
  return it == flowIns_.end() ? nullptr : it->second.get();
}

FlowIn* Demuxer::flowInIs(EntityId id) {
  auto& slot = flowIns_[id];
  if (!slot) slot = std::make_unique<FlowIn>();
  return slot.get();
}

void Demuxer::flowInDel(EntityId id) { flowIns_.erase(id); }

// ---- InProcessPair

InProcessPair::InProcessPair() : InProcessPair(Options()) {}

InProcessPair::InProcessPair(Options const& o)
    : a_(make<Demuxer>("a", 0, o.outCapacity, o.inCapacity)),
      b_(make<Demuxer>("b", 1, o.outCapacity, o.inCapacity)) {
  a_->out()->peerNameIs("b");
  b_->out()->peerNameIs("a");
}

InProcessPair::~InProcessPair() = default;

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
    if (!n) return total;
    total += n;
  }
}

void InProcessPair::cut() {
  cut_ = true;
  for (Demuxer* d : {a_.ptr(), b_.ptr()}) {
    d->out()->isActiveIs(false);
    d->out()->discardAll();
    d->in()->isActiveIs(false);
    d->in()->discardAll();
  }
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
  return sa;
}

}  // namespace NboAttrLog
}  // namespace Kiv
