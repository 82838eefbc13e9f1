#include "Kiv/Digest.h"

#include <algorithm>
#include <mutex>

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"
#include "ProtocolError.h"

namespace Kiv {
namespace Digest {

// ---- The hash

namespace {
// Little-endian loads assembled byte by byte: the same value on every
// machine (compilers turn these into plain loads where they can).
inline U64 r8(U8 const* p) {
  U64 v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline U64 r4(U8 const* p) {
  return U64{p[0]} | U64{p[1]} << 8 | U64{p[2]} << 16 | U64{p[3]} << 24;
}
inline U64 r3(U8 const* p, std::size_t k) {
  return (U64{p[0]} << 16) | (U64{p[k >> 1]} << 8) | p[k - 1];
}
}  // namespace

U64 hashBytes(void const* data, std::size_t n, U64 seed) {
  auto const* p = static_cast<U8 const*>(data);
  seed ^= mix(seed ^ kP0, kP1);
  U64 a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      std::size_t const m = (n >> 3) << 2;
      a = (r4(p) << 32) | r4(p + m);
      b = (r4(p + n - 4) << 32) | r4(p + n - 4 - m);
    } else if (n > 0) {
      a = r3(p, n);
    }
  } else {
    std::size_t i = n;
    if (i > 48) {
      U64 s1 = seed, s2 = seed;
      do {
        seed = mum(r8(p) ^ kP1, r8(p + 8) ^ seed);
        s1 = mum(r8(p + 16) ^ kP2, r8(p + 24) ^ s1);
        s2 = mum(r8(p + 32) ^ kP3, r8(p + 40) ^ s2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= s1 ^ s2;
    }
    while (i > 16) {
      seed = mum(r8(p) ^ kP1, r8(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  return mix(mum(a ^ kP1, b ^ seed) ^ n, seed ^ kP0);
}

// ---- Node

Node::Node(std::span<Slot const> layout, U64* terms, U64* sums)
    : layout_(layout), terms_(terms), sums_(sums) {
  U32 colls = 0;
  for (U32 i = 0; i < layout_.size(); ++i) {
    terms_[i] = 0;
    if (layout_[i].kind == SlotKind::scalar) continue;
    sums_[layout_[i].coll] = 0;
    colls = std::max<U32>(colls, layout_[i].coll + 1u);
    U64 const t = collectionTerm(layout_[i].id, 0, 0);
    terms_[i] = t;
    sum_ += t;
  }
  members_.resize(colls);
  refresh();
}

Node::~Node() = default;

U32 Node::slotOf(AttributeId id) const {
  for (U32 i = 0; i < layout_.size(); ++i)
    if (layout_[i].id == id) return i;
  return ~U32{0};
}

U32 Node::depth() const {
  U32 d = 0;
  for (Node const* n = parent_; n; n = n->parent_) ++d;
  return d;
}

void Node::identityIs(U64 typeKey, U64 keyHash) {
  keyHash_ = keyHash;
  typeKey_ = typeKey;
  refresh();
}

void Node::memberAdd(U32 slot, MemberView const& m) {
  U32 const k = layout_[slot].coll;
  *m.back = static_cast<U32>(members_[k].size());
  members_[k].push_back(m);
  sums_[k] += m.contribution;
  collectionRefresh(slot);
}

void Node::memberRemove(U32 slot, U32 index) {
  U32 const k = layout_[slot].coll;
  auto& v = members_[k];
  if (index >= v.size()) return;
  sums_[k] -= v[index].contribution;
  if (index + 1 != v.size()) {
    v[index] = v.back();
    *v[index].back = index;
  }
  v.pop_back();
  collectionRefresh(slot);
}

void Node::attachTo(Node* parent, U32 slot, Entity* entity) {
  detach();
  if (!parent) return;
  parent_ = parent;
  parentSlot_ = slot;
  parent->memberAdd(slot, MemberView{keyHash_, bucketHash(keyHash_),
                                     memberContribution(keyHash_, digest_),
                                     this, entity, &parentIndex_});
}

void Node::membersClear() {
  for (auto& v : members_) v.clear();
}

void Node::detach() {
  if (!parent_) return;
  Node* p = parent_;
  parent_ = nullptr;
  p->memberRemove(parentSlot_, parentIndex_);
}

// ---- Bindings

namespace {
std::mutex& bindingMutex() {
  static std::mutex m;
  return m;
}
std::vector<Binding const*>& bindings() {
  static auto* const v = new std::vector<Binding const*>;
  return *v;
}
Ptr<PtrInterface> treeFor(Entity& root) {
  std::vector<Binding const*> bs;
  {
    std::lock_guard<std::mutex> lock(bindingMutex());
    bs = bindings();
  }
  for (Binding const* b : bs)
    if (Ptr<PtrInterface> t = b->treeIs(root)) return t;
  return {};
}
}  // namespace

void bindingIs(Binding const* b) {
  std::lock_guard<std::mutex> lock(bindingMutex());
  if (std::find(bindings().begin(), bindings().end(), b) == bindings().end())
    bindings().push_back(b);
}

Node* nodeOf(Entity const& e) {
  std::vector<Binding const*> bs;
  {
    std::lock_guard<std::mutex> lock(bindingMutex());
    bs = bindings();
  }
  for (Binding const* b : bs)
    if (Node* n = b->nodeOf(e)) return n;
  return nullptr;
}

char const* stateName(Verification::State s) {
  switch (s) {
    case Verification::unknown:
      return "unknown";
    case Verification::equal:
      return "equal";
    case Verification::repairing:
      return "repairing";
    case Verification::differs:
      return "differs";
  }
  return "unknown";
}

// ---- Verifier

using NboAttrLog::Demuxer;
using NboAttrLog::MsgHeader;

namespace {
constexpr U32 kAsked = 1;
// The verdict asking the owner for a summary.
constexpr U32 kSendSummary = 4;
enum ReplyKind : U32 { kTerms = 0, kBuckets = 1, kLeaves = 2, kGone = 3 };
enum ResendKind : U32 { kAttrs = 0, kMember = 1, kReference = 2 };
// A leaf entry: U64 key hash, U64 contribution, entity id.
constexpr U32 kLeafBytes = 27;
// Header, tokens and the fixed fields of a leaves reply, rounded up.
constexpr U32 kLeafOverhead = 72;

using NboAttrLog::protocolError;
}  // namespace

struct Verifier::Root {
  Ptr<PtrInterface> tree;
  Node* node = nullptr;
  Verification v;
  // The owner's summary: due at the next quiet point; asked for by the copy.
  bool due = false;
  bool asked = false;
  // The copy's repair.
  bool repairing = false;
  bool askSummary = false;
  U32 rounds = 0;
  U32 outstanding = 0;
  U32 requests = 0;
  U32 depth = 0;
  Entity* entity() const { return node ? node->entity() : nullptr; }
};

struct Verifier::Pending {
  Root* root;
  Ptr<PtrInterface> hold;
  Node* local;
  AttributeId attr;
  U32 level;
  U64 prefix;
  U32 depth;
};

// One message waiting for room: its id and tagged values.
struct Verifier::Reply {
  AttributeId attr;
  std::vector<std::pair<U8, U64>> values;
  void u32(U32 v) { values.emplace_back(Wire::kU32, v); }
  void u64(U64 v) { values.emplace_back(Wire::kU64, v); }
  void id(U64 v) { values.emplace_back(Wire::kEntityId, v); }
  void i32(AttributeId v) {
    values.emplace_back(Wire::kInt, static_cast<U64>(static_cast<U32>(v)));
  }
};

Verifier::Verifier(Demuxer& d) : d_(d) {}
Verifier::~Verifier() = default;

void Verifier::enabledIs(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  if (!on) {
    released();
    return;
  }
  d_.reactors_.forEach([this](EntityId, Ptr<StreamAdapter> const& sa) {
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
  pending_.clear();
  outbox_.clear();
  roots_.clear();
}

void Verifier::transferEnded(StreamAdapter& sa) {
  if (!enabled_ || sa.mountArg() != 0) return;
  if (Root* r = rootFor(sa.kivNotifierEntity())) r->due = true;
}

namespace {
// This end's adapter of `e` on d's log.
StreamAdapter* adapterOf(Demuxer& d, Entity const* e) {
  if (!e) return nullptr;
  Ptr<Entity::KivNboAttrLogSa> sa =
      e->kivNboAttrLogSa(Ptr<NboAttrLog::Out const>(d.out()));
  return sa.ptr();
}
// A root this end declared (owns) rather than one the peer declared.
bool owns(Demuxer& d, Entity const* e) {
  StreamAdapter* sa = adapterOf(d, e);
  return sa && sa->entityId().isAssigned() && !sa->hasUnifiedEntityId();
}
Node* topOf(Node* n) {
  while (n && n->parentNode()) n = n->parentNode();
  return n;
}
}  // namespace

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
void Verifier::endFrame() {
  d_.out()->putToken(Connection::Out::kPayloadEnd);
  ++digestOut_;
}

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
    out.putU64(ack());
    out.putU64(++seq_);
    out.putEntityId(sa->entityId().value());
    out.putU64(r->node->digest());
    endFrame();
    ++stats_.summariesSent;
  }
}

void Verifier::stateIs(Root& r, Verification::State s, Event::Kind k,
                       bool tell) {
  r.v.state = s;
  r.v.asOf = std::chrono::steady_clock::now();
  r.v.asOfMessage = d_.messagesIn();
  if (tell && handler_) handler_(d_, Event{k, r.entity(), r.v, stats_});
}

bool Verifier::connectionMessage(MsgHeader const& h) {
  if (!NboAttrLog::isDigestAttr(h.attrId)) return false;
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

// ---- The copy's side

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
    if (!asked) r->askSummary = true;
    return;
  }
  compare(*r, seq, digest);
}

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

void Verifier::startRepair(Root& r) {
  ++r.rounds;
  r.repairing = true;
  r.requests = 0;
  r.depth = 0;
  StreamAdapter* sa = adapterOf(d_, r.entity());
  query(r, r.node, sa->entityId().value(), 0, 0, 0, 0);
  if (!r.outstanding) roundDone(r);
}

void Verifier::roundDone(Root& r) {
  stats_.lastDepth = r.depth;
  stats_.maxDepth = std::max(stats_.maxDepth, r.depth);
  // The owner's summary, once it is quiet, tells whether the round mended
  // everything.
  r.askSummary = true;
}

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
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  Root& r = *p->root;
  struct Done {
    Verifier& v;
    Root& r;
    ~Done() {
      if (r.outstanding && --r.outstanding == 0) v.roundDone(r);
    }
  } done{*this, r};
  Node* local = p->local;
  if (!local->entity() || kind == kGone) return;
  StreamAdapter* localSa = adapterOf(d_, local->entity());
  U64 const id = localSa ? localSa->entityId().value() : 0;
  auto const layout = local->layout();
  if (kind == kTerms) {
    in.nextU64();  // the owner's digest of the entity
    U32 const n = in.nextU32();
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
      if (t == local->term(i)) continue;
      if (layout[i].kind == SlotKind::scalar)
        attrs.push_back(a);
      else
        query(r, local, id, a, 0, 0, p->depth);
    }
    if (!attrs.empty()) resendRequest(r, id, kAttrs, 0, 0, &attrs, p->depth);
    return;
  }
  U32 const slot = local->slotOf(p->attr);
  if (slot >= layout.size() || layout[slot].kind == SlotKind::scalar) return;
  bool const owning = layout[slot].kind == SlotKind::owning;
  if (kind == kBuckets) {
    if (p->level >= kMaxLevel)
      protocolError("digest buckets below the last level");
    U32 const mask = in.nextU32();
    U64 theirs[16] = {}, ours[16] = {};
    for (U32 j = 0; j < 16; ++j)
      if (mask & (1u << j)) theirs[j] = in.nextU64();
    for (MemberView const& m : local->members(slot))
      if (inPrefix(m.bucketHash, p->level, p->prefix))
        ours[bucketOf(m.bucketHash, p->level)] += m.contribution;
    for (U32 j = 0; j < 16; ++j)
      if (theirs[j] != ours[j])
        query(r, local, id, p->attr, p->level + 1, p->prefix * 16 + j,
              p->depth);
    return;
  }
  if (kind != kLeaves) protocolError(format("digest reply of kind %u", kind));
  bool const truncated = in.nextU32() != 0;
  U32 const n = in.nextU32();
  if (n > in.bytesLeft() / kLeafBytes)
    protocolError("digest leaves past the frame");
  std::unordered_map<U64, MemberView> mine;
  for (MemberView const& m : local->members(slot))
    if (inPrefix(m.bucketHash, p->level, p->prefix)) mine.emplace(m.keyHash, m);
  for (U32 i = 0; i < n; ++i) {
    U64 const h = in.nextU64();
    U64 const c = in.nextU64();
    U64 const member = in.nextEntityId().value();
    auto f = mine.find(h);
    if (f != mine.end()) {
      MemberView const m = f->second;
      mine.erase(f);
      if (m.contribution == c) continue;
      if (owning && m.node && member) {
        StreamAdapter* msa = adapterOf(d_, m.entity);
        if (msa && msa->entityId().value() == member) {
          query(r, m.node, member, 0, 0, 0, p->depth + 1);
          continue;
        }
      }
    }
    if (owning && member)
      resendRequest(r, id, kMember, static_cast<U32>(p->attr), member, nullptr,
                    p->depth + 1);
    else if (!owning)
      resendRequest(r, id, kReference, static_cast<U32>(p->attr), h, nullptr,
                    p->depth + 1);
  }
  // What the owner does not have goes, unless the list was cut short or
  // this end's own changes were still on their way to the owner.
  if (truncated || peerAck != ownWritten() || !d_.queue_.empty()) return;
  for (auto const& [h, m] : mine) {
    (void)m;
    if (local->pruneMember(localSa, slot, h)) {
      ++stats_.membersPruned;
      r.depth = std::max(r.depth, p->depth + 1);
    }
  }
}

// ---- The owner's side

void Verifier::verdictIn() {
  auto& in = *d_.in();
  in.nextU64();
  EntityId const id = in.nextEntityId();
  U32 const state = in.nextU32();
  if (state > kSendSummary) protocolError(format("digest verdict %u", state));
  StreamAdapter* sa = d_.reactor(id);
  Root* r = sa ? rootFor(sa->kivNotifierEntity()) : nullptr;
  if (!r || !owns(d_, r->entity())) {
    d_.ignoredMessagesInc();
    return;
  }
  if (state == kSendSummary) {
    r->due = r->asked = true;
    return;
  }
  auto const s = static_cast<Verification::State>(state);
  if (s != r->v.state || s == Verification::equal)
    stateIs(*r, s, Event::stateChanged, s != r->v.state);
}

namespace {
// The node of entity id on d when it lies in a tree this end owns.
Node* ownedNode(Demuxer& d, EntityId id, StreamAdapter*& sa) {
  sa = d.reactor(id);
  if (!sa || sa->nboAttrLogOut().ptr() != d.out().ptr()) return nullptr;
  Entity* e = sa->kivNotifierEntity();
  Node* n = e ? nodeOf(*e) : nullptr;
  Node* top = topOf(n);
  if (!top || !owns(d, top->entity())) return nullptr;
  return n;
}
}  // namespace

void Verifier::queryIn() {
  auto& in = *d_.in();
  U32 const q = in.nextU32();
  EntityId const id = in.nextEntityId();
  AttributeId const attr = in.nextint();
  U32 const level = in.nextU32();
  U64 const prefix = in.nextU64();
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
      for (U32 j = 0; j < 16; ++j)
        if (sums[j]) mask |= 1u << j;
      m->u32(mask);
      for (U32 j = 0; j < 16; ++j)
        if (sums[j]) m->u64(sums[j]);
    }
  }
  outbox_.push_back(std::move(m));
  flush();
}

void Verifier::resendIn() {
  auto& in = *d_.in();
  EntityId const id = in.nextEntityId();
  U32 const kind = in.nextU32();
  StreamAdapter* sa = nullptr;
  // Only this end's own data is ever sent again, and only of trees it owns:
  // a request about anything else changes nothing.
  Node* n = ownedNode(d_, id, sa);
  auto const layout = n ? n->layout() : std::span<Slot const>();
  if (kind == kAttrs) {
    U32 const count = in.nextU32();
    if (count > 64)
      protocolError(format("digest resend of %u attributes", count));
    std::vector<AttributeId> ids;
    for (U32 i = 0; i < count; ++i) {
      AttributeId const a = in.nextint();
      U32 const s = n ? n->slotOf(a) : ~U32{0};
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
    StreamAdapter* msa = valid ? d_.reactor(mid) : nullptr;
    Entity* m = msa ? msa->kivNotifierEntity() : nullptr;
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

namespace NboAttrLog {

Digest::Verifier& Demuxer::verifier() {
  if (!verifier_) verifier_ = std::make_unique<Digest::Verifier>(*this);
  return *verifier_;
}

Digest::Verification Demuxer::verification() const {
  return verifier_ ? verifier_->verification() : Digest::Verification{};
}

}  // namespace NboAttrLog
}  // namespace Kiv
