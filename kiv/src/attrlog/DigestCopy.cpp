// The copy's side: it compares the owner's summary with its own digest and
// repairs what differs, a query and a resend at a time.
#include <algorithm>
#include <unordered_map>

#include "DigestVerifier.h"
#include "Kiv/Digest.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/Text.h"

namespace Kiv {
namespace Digest {

// Every field is read before the root is judged, so an ignored summary is still consumed in full.
// Only a root with mount argument 0 whose entity id is unified, that is, one the peer declared, is
// compared.
void Verifier::summaryIn() {
  auto& in = *d_.in();
  U32 const flags = in.nextU32();
  U64 const peerAck = in.nextU64();
  U64 const seq = in.nextU64();
  EntityId const id = in.nextEntityId();
  U64 const digest = in.nextU64();
  StreamAdapter* sa = d_.reactor(id);
  Root* r = sa ? rootFor(sa->kivNotifierEntity()) : nullptr;
  if (!r || !sa->hasUnifiedEntityId() || sa->mountArg() != 0) {
    d_.ignoredMessagesInc();
    return;
  }
  bool const asked = flags & kAsked;
  // Changes of this end still in flight, or waiting to be written: the
  // owner's digest cannot include them yet.
  if (peerAck != ownWritten() || !d_.queue_.empty()) {
    ++stats_.summariesInconclusive;
    // Only an unasked summary leads to a request for another; an inconclusive answer to such a
    // request does not ask again, which keeps the two ends from going round in a loop.
    if (!asked) r->askSummary = true;
    return;
  }
  compare(*r, seq, digest);
}

// Decides what a conclusive summary means for the root: equal ends any repair, a mismatch starts a
// round, and a mismatch after kMaxRounds rounds gives up. Each outcome is recorded through stateIs
// and sent to the owner as a verdict with the summary's sequence number.
void Verifier::compare(Root& r, U64 seq, U64 peerDigest) {
  ++stats_.summariesCompared;
  StreamAdapter* sa = adapterOf(d_, r.entity());
  if (!sa) return;
  auto verdict = [&](Verification::State s) {
    auto m = std::make_unique<Reply>();
    m->attr = NboAttrLog::kDigestVerdictAttr;
    m->u64(seq);
    m->id(sa->entityId().value());
    m->u32(s);
    outbox_.push_back(std::move(m));
    flush();
  };
  if (r.node->digest() == peerDigest) {
    bool const wasRepairing = r.repairing;
    r.repairing = false;
    r.rounds = 0;
    if (wasRepairing) ++stats_.repairsCompleted;
    bool const changed = r.v.state != Verification::equal;
    stateIs(r, Verification::equal,
            wasRepairing ? Event::repaired : Event::stateChanged,
            changed || wasRepairing);
    verdict(Verification::equal);
    return;
  }
  ++stats_.mismatches;
  if (r.outstanding) return;  // a round is still under way
  // The counter goes back to 0 on giving up, so a later mismatch begins a new series of rounds
  // instead of failing at once.
  if (r.rounds >= kMaxRounds) {
    r.repairing = false;
    r.rounds = 0;
    ++stats_.repairsFailed;
    stateIs(r, Verification::differs, Event::failed, true);
    verdict(Verification::differs);
    return;
  }
  stateIs(r, Verification::repairing, Event::mismatch, true);
  verdict(Verification::repairing);
  startRepair(r);
}

// Opens a round with a query for attribute 0, which stands for the entity itself and brings back
// the terms of all its attributes.
void Verifier::startRepair(Root& r) {
  ++r.rounds;
  r.repairing = true;
  r.requests = 0;
  r.depth = 0;
  StreamAdapter* sa = adapterOf(d_, r.entity());
  query(r, r.node, sa->entityId().value(), 0, 0, 0, 0);
  // query sends nothing when pending_ is full, and then no reply would ever close the round.
  // Closing it here still sets askSummary, so the repair goes on with the owner's next summary.
  if (!r.outstanding) roundDone(r);
}

void Verifier::roundDone(Root& r) {
  stats_.lastDepth = r.depth;
  stats_.maxDepth = std::max(stats_.maxDepth, r.depth);
  // The owner's summary, once it is quiet, tells whether the round mended
  // everything.
  r.askSummary = true;
}

// Asks about one entity or, with attr set, about the members of a collection whose bucket hash
// lies under prefix. The Pending entry keeps a reference to the local object until the reply
// comes, and its key q is what the owner echoes.
void Verifier::query(Root& r, Node* local, U64 id, AttributeId attr, U32 level,
                     U64 prefix, U32 depth) {
  if (pending_.size() >= kMaxOutstanding || r.requests >= kMaxRequestsPerRound)
    return;  // the next round goes on from here
  ++r.requests;
  U32 const q = nextQuery_++;
  pending_[q] =
      std::make_unique<Pending>(Pending{&r, Ptr<PtrInterface>(local->object()),
                                        local, attr, level, prefix, depth});
  ++r.outstanding;
  ++stats_.queriesSent;
  auto m = std::make_unique<Reply>();
  m->attr = NboAttrLog::kDigestQueryAttr;
  m->u32(q);
  m->id(id);
  m->i32(attr);
  m->u32(level);
  m->u64(prefix);
  outbox_.push_back(std::move(m));
  flush();
}

// Shares the round's request budget with query but does not raise outstanding, as no digest reply
// answers it. For kAttrs the ids are sent and ids must not be null; otherwise x is an entity id
// for kMember and a key hash for kReference.
void Verifier::resendRequest(Root& r, U64 id, U32 kind, U32 a, U64 x,
                             std::vector<AttributeId> const* ids, U32 depth) {
  if (r.requests >= kMaxRequestsPerRound) return;
  ++r.requests;
  r.depth = std::max(r.depth, depth);
  auto m = std::make_unique<Reply>();
  m->attr = NboAttrLog::kDigestResendAttr;
  m->id(id);
  m->u32(kind);
  if (kind == kAttrs) {
    m->u32(static_cast<U32>(ids->size()));
    for (AttributeId i : *ids) m->i32(i);
    stats_.attrsRequested += ids->size();
  } else {
    m->i32(static_cast<AttributeId>(a));
    if (kind == kMember)
      m->id(x);
    else
      m->u64(x);
    ++stats_.membersRequested;
  }
  outbox_.push_back(std::move(m));
  flush();
}

void Verifier::replyIn() {
  auto& in = *d_.in();
  U32 const q = in.nextU32();
  U64 const peerAck = in.nextU64();
  U32 const kind = in.nextU32();
  auto it = pending_.find(q);
  if (it == pending_.end()) {
    d_.ignoredMessagesInc();  // of a round given up
    return;
  }
  // Taken out of the map first, because the handlers below may call query, which inserts into
  // pending_ and may invalidate the iterator.
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  Root& r = *p->root;
  // Runs after the handler, so follow-up queries are counted before this one is taken off: with 1
  // outstanding and 2 new queries the count goes to 3, then 2, and the round stays open.
  ScopeExit done([this, &r] {
    if (r.outstanding && --r.outstanding == 0) roundDone(r);
  });
  Node* local = p->local;
  if (!local->entity() || kind == kGone) return;
  StreamAdapter* localSa = adapterOf(d_, local->entity());
  U64 const id = localSa ? localSa->entityId().value() : 0;
  auto const layout = local->layout();
  if (kind == kTerms) return termsIn(*p, id);
  U32 const slot = local->slotOf(p->attr);
  if (slot >= layout.size() || layout[slot].kind == SlotKind::scalar) return;
  if (kind == kBuckets) return bucketsIn(*p, id, slot);
  if (kind != kLeaves) protocolError(format("digest reply of kind %u", kind));
  leavesIn(*p, localSa, slot, peerAck);
}

void Verifier::termsIn(Pending const& p, U64 id) {
  auto& in = *d_.in();
  Root& r = *p.root;
  Node* local = p.local;
  auto const layout = local->layout();
  in.nextU64();  // the owner's digest of the entity
  U32 const n = in.nextU32();
  // Both ends must have the same attributes in the same order, as terms are matched by position; a
  // different count or id is a protocol error.
  if (n != layout.size())
    protocolError(format("digest terms of %u attributes for %u", n,
                         static_cast<U32>(layout.size())));
  std::vector<AttributeId> attrs;
  for (U32 i = 0; i < n; ++i) {
    AttributeId const a = in.nextint();
    U64 const t = in.nextU64();
    if (a != layout[i].id)
      protocolError(
          format("digest term of attribute %d for %d", a, layout[i].id));
    // Differing scalars are gathered into a single resend request, while each differing collection
    // gets its own query from level 0.
    if (t == local->term(i)) continue;
    if (layout[i].kind == SlotKind::scalar)
      attrs.push_back(a);
    else
      query(r, local, id, a, 0, 0, p.depth);
  }
  if (!attrs.empty()) resendRequest(r, id, kAttrs, 0, 0, &attrs, p.depth);
}

void Verifier::bucketsIn(Pending const& p, U64 id, U32 slot) {
  auto& in = *d_.in();
  Node* local = p.local;
  if (p.level >= kMaxLevel)
    protocolError("digest buckets below the last level");
  U32 const mask = in.nextU32();
  // A bucket missing from the mask counts as 0, so a bucket filled only at this end also differs
  // and is followed down.
  U64 theirs[16] = {}, ours[16] = {};
  for (U32 j = 0; j < 16; ++j)
    if (mask & (1u << j)) theirs[j] = in.nextU64();
  for (MemberView const& m : local->members(slot))
    if (inPrefix(m.bucketHash, p.level, p.prefix))
      ours[bucketOf(m.bucketHash, p.level)] += m.contribution;
  // Each level adds one hexadecimal digit to the prefix: bucket 5 under prefix 3 at level 1 is
  // asked for as prefix 3 * 16 + 5 = 53 at level 2.
  for (U32 j = 0; j < 16; ++j)
    if (theirs[j] != ours[j])
      query(*p.root, local, id, p.attr, p.level + 1, p.prefix * 16 + j,
            p.depth);
}

void Verifier::leavesIn(Pending const& p, StreamAdapter* localSa, U32 slot,
                        U64 peerAck) {
  auto& in = *d_.in();
  Root& r = *p.root;
  Node* local = p.local;
  U64 const id = localSa ? localSa->entityId().value() : 0;
  bool const owning = local->layout()[slot].kind == SlotKind::owning;
  bool const truncated = in.nextU32() != 0;
  U32 const n = in.nextU32();
  // Bounds the count by the bytes that are left before the loop trusts it.
  if (n > in.bytesLeft() / kLeafBytes)
    protocolError("digest leaves past the frame");
  std::unordered_map<U64, MemberView> mine;
  for (MemberView const& m : local->members(slot))
    if (inPrefix(m.bucketHash, p.level, p.prefix)) mine.emplace(m.keyHash, m);
  for (U32 i = 0; i < n; ++i) {
    U64 const h = in.nextU64();
    U64 const c = in.nextU64();
    U64 const member = in.nextEntityId().value();
    auto f = mine.find(h);
    if (f != mine.end()) {
      MemberView const m = f->second;
      // Matched entries leave the map, so what remains after the loop is what the owner did not
      // list.
      mine.erase(f);
      if (m.contribution == c) continue;
      // Same key and same entity but another contribution: the difference lies inside the member,
      // so its own terms are queried instead of having the whole member sent again. A key that now
      // belongs to another entity falls through to a resend.
      if (owning && m.node && member) {
        StreamAdapter* msa = adapterOf(d_, m.entity);
        if (msa && msa->entityId().value() == member) {
          query(r, m.node, member, 0, 0, 0, p.depth + 1);
          continue;
        }
      }
    }
    if (owning && member)
      resendRequest(r, id, kMember, static_cast<U32>(p.attr), member, nullptr,
                    p.depth + 1);
    else if (!owning)
      resendRequest(r, id, kReference, static_cast<U32>(p.attr), h, nullptr,
                    p.depth + 1);
  }
  // What the owner does not have goes, unless the list was cut short or
  // this end's own changes were still on their way to the owner.
  if (truncated || peerAck != ownWritten() || !d_.queue_.empty()) return;
  // mine holds copies of the views, so pruneMember may change the node's member list during this
  // loop.
  for (auto const& [h, m] : mine) {
    (void)m;
    if (local->pruneMember(localSa, slot, h)) {
      ++stats_.membersPruned;
      r.depth = std::max(r.depth, p.depth + 1);
    }
  }
}

}  // namespace Digest
}  // namespace Kiv
