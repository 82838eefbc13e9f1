// The verifier: the roots it watches, its queued messages and the
// summaries an owner sends when the connection is quiet.
#include "DigestVerifier.h"

#include <algorithm>
#include <chrono>

#include "Kiv/Digest.h"
#include "Kiv/Text.h"

namespace Kiv {
namespace Digest {

Verifier::Verifier(Demuxer& d) : d_(d) {}
Verifier::~Verifier() = default;

void Verifier::enabledIs(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (!on) {
    released();
    return;
  }
  // Roots that were attached before digests were switched on are picked up here; later ones come
  // through rootIs.
  d_.reactors_.forEach([this](EntityId, StreamAdapter* sa) {
    if (sa->mountArg() == 0 && sa->nboAttrLogOut().ptr() == d_.out_.ptr())
      if (Entity* e = sa->kivNotifierEntity()) rootIs(*e);
  });
}

void Verifier::verifyNow() {
  for (auto& r : roots_) r->due = true;
}

Verification Verifier::verification() const {
  // The worst state of any root; equal as of the oldest comparison.
  Verification out;
  bool first = true;
  // Ranks the states from best to worst, with unknown worse than equal: roots that are equal,
  // unknown and repairing give repairing. Without any root the result is a default Verification.
  auto rank = [](Verification::State st) {
    switch (st) {
      case Verification::equal:
        return 0;
      case Verification::unknown:
        return 1;
      case Verification::repairing:
        return 2;
      case Verification::differs:
        return 3;
    }
    return 1;
  };
  for (auto const& r : roots_) {
    Verification const& v = r->v;
    if (first || rank(v.state) > rank(out.state) ||
        (v.state == out.state && v.asOf < out.asOf))
      out = v;
    first = false;
  }
  return out;
}

Verifier::Root* Verifier::rootFor(Entity const* e) {
  if (!e) return nullptr;
  for (auto& r : roots_)
    if (r->entity() == e) return r.get();
  return nullptr;
}

// Does nothing for a root already watched. treeFor comes before nodeOf because it makes the tree
// in which the node is then found; Root keeps a reference to that tree beside the plain node
// pointer.
void Verifier::rootIs(Entity& root) {
  if (!enabled_ || rootFor(&root)) return;
  Ptr<PtrInterface> tree = treeFor(root);
  Node* n = nodeOf(root);
  if (!tree || !n) return;
  auto r = std::make_unique<Root>();
  r->tree = std::move(tree);
  r->node = n;
  r->due = true;  // compared once its transfer has ended
  roots_.push_back(std::move(r));
}

void Verifier::released() {
  // Pending entries go before the roots they point to. nextQuery_ is not reset, so a late reply
  // does not match a query sent after digests are switched on again.
  pending_.clear();
  outbox_.clear();
  roots_.clear();
}

void Verifier::transferEnded(StreamAdapter& sa) {
  if (!enabled_ || sa.mountArg() != 0) return;
  if (Root* r = rootFor(sa.kivNotifierEntity())) r->due = true;
}

// Counts the peer's messages without digest traffic: 120 received with 5 digests among them gives
// 115. The peer compares this with its ownWritten, and counting digests would make the check
// disturb its own result.
U64 Verifier::ack() const { return d_.messagesIn() - digestIn_; }
U64 Verifier::ownWritten() const {
  return d_.out()->framesWritten() - digestOut_;
}
bool Verifier::quiet() const {
  return d_.queue_.empty() && outbox_.empty() &&
         d_.out()->hasSufficientBuffer();
}

void Verifier::beginFrame(AttributeId a) {
  d_.out()->nextHeaderIs({NboAttrLog::kConnectionEntityId, a, 1, 0, 0, 0});
  d_.out()->putToken(Connection::Out::kPayloadBegin);
}
// Every beginFrame needs its endFrame: besides closing the payload, this is where the frame is
// counted as digest traffic, without which ownWritten would be too high and the peer's summaries
// would stay inconclusive.
void Verifier::endFrame() {
  d_.out()->putToken(Connection::Out::kPayloadEnd);
  ++digestOut_;
}

// Writes queued messages in order while the buffer has room. Room is tested only between messages,
// so each one goes out whole, and the rest wait for the next drain.
void Verifier::flush() {
  auto& out = *d_.out();
  std::size_t i = 0;
  for (; i < outbox_.size() && out.hasSufficientBuffer(); ++i) {
    Reply const& m = *outbox_[i];
    beginFrame(m.attr);
    for (auto const& [tag, v] : m.values) switch (tag) {
        case Wire::kU32:
          out.putU32(static_cast<U32>(v));
          break;
        case Wire::kU64:
          out.putU64(v);
          break;
        case Wire::kEntityId:
          out.putEntityId(v);
          break;
        default:
          out.putInt(static_cast<std::int32_t>(static_cast<U32>(v)));
          break;
      }
    endFrame();
  }
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<long>(i));
}

void Verifier::beforeDrain() {
  if (!outbox_.empty()) flush();
}

// Queued messages go out even with digests off. With them on, a due interval merely marks the
// roots, and summaries leave only if the connection is quiet; an interval of 0 turns the periodic
// check off.
void Verifier::afterDrain() {
  if (!outbox_.empty()) flush();
  if (!enabled_) return;
  auto const now = std::chrono::steady_clock::now();
  if (interval_.count() > 0 && now - lastSummary_ >= interval_) {
    lastSummary_ = now;
    verifyNow();
  }
  if (!quiet()) return;
  sendSummaries();
  for (auto& r : roots_) {
    // Tested again for each root, as the flush for the previous one may have left messages queued
    // or the buffer full. askSummary stays set then and is served after a later drain.
    if (!r->askSummary || !quiet()) continue;
    r->askSummary = false;
    StreamAdapter* sa = adapterOf(d_, r->entity());
    if (!sa) continue;
    auto m = std::make_unique<Reply>();
    m->attr = NboAttrLog::kDigestVerdictAttr;
    m->u64(0);
    m->id(sa->entityId().value());
    m->u32(kSendSummary);
    outbox_.push_back(std::move(m));
    flush();
  }
}

// Sends one summary for each due root this end owns. A root still in transfer, or not reached
// because the buffer is full, stays due for a later call; a root owned by the peer merely loses
// the mark.
void Verifier::sendSummaries() {
  for (auto& r : roots_) {
    if (!r->due) continue;
    Entity* e = r->entity();
    if (!owns(d_, e)) {
      r->due = false;
      continue;
    }
    StreamAdapter* sa = adapterOf(d_, e);
    // A root whose initial transfer runs is compared when it ends.
    if (sa->syncMode() != StreamAdapter::syncModeSynced) continue;
    if (!d_.out()->hasSufficientBuffer()) break;
    beginFrame(NboAttrLog::kDigestSummaryAttr);
    auto& out = *d_.out();
    out.putU32(r->asked ? kAsked : 0);
    r->due = r->asked = false;
    // The count and the digest below are taken in the same call, so they describe one state; the
    // copy relies on this when it decides whether its own changes are included.
    out.putU64(ack());
    out.putU64(++seq_);
    out.putEntityId(sa->entityId().value());
    out.putU64(r->node->digest());
    endFrame();
    ++stats_.summariesSent;
  }
}

// The time and message count are renewed on every call; tell governs only whether the handler
// hears of it.
void Verifier::stateIs(Root& r, Verification::State s, Event::Kind k,
                       bool tell) {
  r.v.state = s;
  r.v.asOf = std::chrono::steady_clock::now();
  r.v.asOfMessage = d_.messagesIn();
  if (tell && handler_) handler_(d_, Event{k, r.entity(), r.v, stats_});
}

bool Verifier::connectionMessage(MsgHeader const& h) {
  if (!NboAttrLog::isDigestAttr(h.attrId)) return false;
  // Counted before the enabled check and before any handler runs, so that ack leaves this message
  // out even when it is dropped or answered at once.
  ++digestIn_;
  // With digests off the peer's digests are read and dropped.
  if (!enabled_) {
    d_.ignoredMessagesInc();
    return true;
  }
  switch (h.attrId) {
    case NboAttrLog::kDigestSummaryAttr:
      summaryIn();
      break;
    case NboAttrLog::kDigestVerdictAttr:
      verdictIn();
      break;
    case NboAttrLog::kDigestQueryAttr:
      queryIn();
      break;
    case NboAttrLog::kDigestReplyAttr:
      replyIn();
      break;
    default:
      resendIn();
      break;
  }
  return true;
}

}  // namespace Digest

namespace NboAttrLog {

Digest::Verifier& Demuxer::verifier() {
  if (!verifier_) verifier_ = std::make_unique<Digest::Verifier>(*this);
  return *verifier_;
}

// Creates no verifier, unlike verifier(); without one it reports a default Verification.
Digest::Verification Demuxer::verification() const {
  return verifier_ ? verifier_->verification() : Digest::Verification{};
}

}  // namespace NboAttrLog
}  // namespace Kiv
