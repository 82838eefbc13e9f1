// The owner's side: verdicts, the queries a copy sends about its tree and
// the data it asks for again.
#include <algorithm>

#include "DigestVerifier.h"
#include "Kiv/Digest.h"
#include "Kiv/Text.h"

namespace Kiv {
namespace Digest {

void Verifier::verdictIn() {
  auto& in = *d_.in();
  // The sequence number of the summary judged, or 0 in a request for one; it is read only to reach
  // the next field.
  in.nextU64();
  EntityId const id = in.nextEntityId();
  U32 const state = in.nextU32();
  if (state > kSendSummary) protocolError(format("digest verdict %u", state));
  Root* r = rootFor(d_.entityAt(id));
  if (!r || !owns(d_, r->entity())) {
    d_.ignoredMessagesInc();
    return;
  }
  if (state == kSendSummary) {
    // Nothing is sent from here: sendSummaries picks the root up at the next quiet point and sets
    // kAsked in its flags.
    r->due = r->asked = true;
    return;
  }
  auto const s = static_cast<Verification::State>(state);
  // A repeated equal still goes to stateIs, which renews the time of the last good comparison
  // without calling the handler. Other repeated states keep their first time.
  if (s != r->v.state || s == Verification::equal)
    stateIs(*r, s, Event::stateChanged, s != r->v.state);
}

namespace {
// The node of entity id on d when it lies in a tree this end owns.
Node* ownedNode(Demuxer& d, EntityId id, StreamAdapter*& sa) {
  // Three things must hold: the adapter writes to this demultiplexer's log, the entity has a
  // digest node, and the top of its tree is a root this end owns. sa is set even when null is
  // returned, so callers must go by the node.
  sa = d.adapterFor(id);
  if (!sa || sa->nboAttrLogOut().ptr() != d.out().ptr()) return nullptr;
  Entity* e = sa->kivNotifierEntity();
  Node* n = e ? nodeOf(*e) : nullptr;
  Node* top = topOf(n);
  if (!top || !owns(d, top->entity())) return nullptr;
  return n;
}
}  // namespace

// Answers one query with a single queued reply: kTerms for attribute 0, kLeaves or kBuckets for a
// collection, and kGone with no body when the entity or the collection cannot be found here.
void Verifier::queryIn() {
  auto& in = *d_.in();
  U32 const q = in.nextU32();
  EntityId const id = in.nextEntityId();
  AttributeId const attr = in.nextint();
  U32 const level = in.nextU32();
  U64 const prefix = in.nextU64();
  // A prefix has four bits per level, so at level 2 255 passes and 256 does not. Level 16 would
  // use all 64 bits, and the test for level < 16 avoids a shift by 64, which is undefined.
  if (level > kMaxLevel || (level < 16 && prefix >> (4 * level) != 0))
    protocolError(format("digest query at level %u, prefix %llx", level,
                         static_cast<unsigned long long>(prefix)));
  if (outbox_.size() >= kMaxQueued)
    protocolError(format("more than %u digest messages queued on '%s'",
                         kMaxQueued, d_.name().c_str()));
  ++stats_.queriesServed;
  auto m = std::make_unique<Reply>();
  m->attr = NboAttrLog::kDigestReplyAttr;
  m->u32(q);
  // Tells the copy how many of its changes had arrived when this reply was made; leavesIn prunes
  // only when that is all of them.
  m->u64(ack());
  StreamAdapter* sa = nullptr;
  Node* n = ownedNode(d_, id, sa);
  U32 const slot = n && attr ? n->slotOf(attr) : 0;
  if (!n || (attr && (slot >= n->layout().size() ||
                      n->layout()[slot].kind == SlotKind::scalar))) {
    m->u32(kGone);
  } else if (!attr) {
    m->u32(kTerms);
    m->u64(n->digest());
    m->u32(static_cast<U32>(n->layout().size()));
    for (U32 i = 0; i < n->layout().size(); ++i) {
      m->i32(n->layout()[i].id);
      m->u64(n->term(i));
    }
  } else {
    membersReply(m.get(), n, slot, level, prefix);
  }
  outbox_.push_back(std::move(m));
  flush();
}

// A query about a collection's members under a prefix: the leaves when
// they fit in a message (or at the last level), else the buckets' sums.
void Verifier::membersReply(Reply* m, Node* n, U32 slot, U32 level,
                            U64 prefix) {
  // Leaves per message, from 1 to 32: a limit of 500 bytes gives (500 - 72) / 27 = 15. The inner
  // min keeps the unsigned subtraction from wrapping when the limit is below the overhead.
  U32 const fit =
      std::clamp<U32>((d_.out()->maxMessageSize() -
                       std::min(d_.out()->maxMessageSize(), kLeafOverhead)) /
                          kLeafBytes,
                      1, 32);
  struct Leaf {
    U64 h, c, id;
  };
  std::vector<Leaf> leaves;
  U64 sums[16] = {};
  U32 count = 0;
  bool const owning = n->layout()[slot].kind == SlotKind::owning;
  for (MemberView const& mv : n->members(slot)) {
    if (!inPrefix(mv.bucketHash, level, prefix)) continue;
    ++count;
    // At the last level leaves are sent whatever the count, so the sums go unused there; min just
    // keeps bucketOf within its levels.
    sums[bucketOf(mv.bucketHash, std::min(level, kMaxLevel))] +=
        mv.contribution;
    if (leaves.size() <= fit) {
      U64 mid = 0;
      if (owning)
        if (StreamAdapter* msa = adapterOf(d_, mv.entity))
          mid = msa->entityId().value();
      leaves.push_back({mv.keyHash, mv.contribution, mid});
    }
  }
  if (count <= fit || level >= kMaxLevel) {
    m->u32(kLeaves);
    // The flag for a list cut short, possible only at the last level, where no finer split is
    // left. The copy then prunes nothing, since a member it misses in the list may still exist
    // here.
    m->u32(count > fit ? 1 : 0);
    U32 const k = std::min<U32>(count, fit);
    m->u32(k);
    for (U32 i = 0; i < k; ++i) {
      m->u64(leaves[i].h);
      m->u64(leaves[i].c);
      m->id(leaves[i].id);
    }
  } else {
    m->u32(kBuckets);
    U32 mask = 0;
    // Only nonzero sums travel, lowest bucket first, in the order bucketsIn reads them; the copy
    // takes an absent one as 0.
    for (U32 j = 0; j < 16; ++j)
      if (sums[j]) mask |= 1u << j;
    m->u32(mask);
    for (U32 j = 0; j < 16; ++j)
      if (sums[j]) m->u64(sums[j]);
  }
}

void Verifier::resendIn() {
  auto& in = *d_.in();
  EntityId const id = in.nextEntityId();
  U32 const kind = in.nextU32();
  StreamAdapter* sa = nullptr;
  // Only this end's own data is ever sent again, and only of trees it owns:
  // a request about anything else changes nothing.
  Node* n = ownedNode(d_, id, sa);
  // An unknown entity gets an empty layout, so the slot tests below fail without touching n while
  // the fields are still read from the stream.
  auto const layout = n ? n->layout() : std::span<Slot const>();
  if (kind == kAttrs) {
    U32 const count = in.nextU32();
    if (count > 64)
      protocolError(format("digest resend of %u attributes", count));
    std::vector<AttributeId> ids;
    for (U32 i = 0; i < count; ++i) {
      AttributeId const a = in.nextint();
      U32 const s = n ? n->slotOf(a) : ~U32{0};
      // Unknown, non-scalar and repeated ids are dropped, so an attribute named twice is sent
      // again once.
      if (s < layout.size() && layout[s].kind == SlotKind::scalar &&
          std::find(ids.begin(), ids.end(), a) == ids.end())
        ids.push_back(a);
    }
    if (n && !ids.empty()) stats_.attrsResent += n->resendAttrs(*sa, ids);
    if (!n) d_.ignoredMessagesInc();
    return;
  }
  if (kind != kMember && kind != kReference)
    protocolError(format("digest resend of kind %u", kind));
  AttributeId const a = in.nextint();
  U32 const s = n ? n->slotOf(a) : ~U32{0};
  bool const valid = s < layout.size() &&
                     layout[s].kind == (kind == kMember ? SlotKind::owning
                                                        : SlotKind::reference);
  if (kind == kMember) {
    EntityId const mid = in.nextEntityId();
    Entity* m = valid ? d_.entityAt(mid) : nullptr;
    // The member must hang directly under this entity through this very attribute; an id from
    // elsewhere in the process is counted as ignored. m is set only when valid holds, which
    // implies that n is not null.
    if (m && m->parent() == n->entity() && m->parentAttrId() == a &&
        n->resendMember(*sa, s, m, 0)) {
      ++stats_.membersResent;
      return;
    }
  } else {
    U64 const h = in.nextU64();
    if (valid && n->resendMember(*sa, s, nullptr, h)) {
      ++stats_.membersResent;
      return;
    }
  }
  d_.ignoredMessagesInc();
}

}  // namespace Digest
}  // namespace Kiv
