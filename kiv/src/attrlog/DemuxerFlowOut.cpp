// The flow-out scheduler: what each adapter still owes the log, drained
// in round-robin turns when the log has room.
#include <vector>

#include "Kiv/Demuxer.h"
#include "Kiv/ScopeExit.h"

namespace Kiv {
namespace NboAttrLog {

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
  draining_ = true;
  ScopeExit reset([this] {
    draining_ = false;
    turn_ = nullptr;
  });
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

}  // namespace NboAttrLog
}  // namespace Kiv
