// Verified copies: a digest of every mounted entity, kept up to date as it
// changes, compared between the two ends of a connection at sync points and
// repaired by descending the tree to the entities that differ.
//
// The hash. 64 bits from a multiply-fold mix in the style of wyhash with
// fixed constants and seed, implemented here: fast on 64-bit machines (one
// 64x64->128 multiply per 16 bytes of a string), well mixed, and the same in
// every process, build and byte order, because integers are hashed as
// numbers and strings as their bytes, never as memory images. 64 bits keep
// the chance that two different trees of 100,000 members look equal near
// 2^-64 per comparison; it is not a cryptographic hash, which it need not be:
// each end trusts only its own tree.
//
// The digest of an entity mixes its type and key with the sum (mod 2^64) of
// one term per attribute the log carries: a scalar's term hashes its id and
// value; a collection's hashes its id, member count and the sum of its
// members' contributions, where a member contributes a mix of its key hash
// with its own digest (an owned member) or with a locator of the entity it
// names (a reference). Sums do not depend on the order in which hash maps
// iterate, and replacing one term is a subtraction and an addition: a change
// costs one value hash and one update per ancestor.
//
// Messages (connection messages: header entity id 1, so no module message
// changes and a read-only peer may send them; they change no entity):
//
//   summary  139  U32 flags (1: asked for), U64 ack, U64 seq, entity id of
//                 a root the sender owns, U64 its digest
//   verdict  140  U64 seq, root id, U32 state (Verification::State; 4: send
//                 a summary)
//   query    141  U32 query id, entity id, int attribute (0: the terms),
//                 U32 level, U64 prefix (the bucket nibbles above level)
//   reply    142  U32 query id, U64 ack, U32 kind, then by kind:
//                 terms: U64 digest, U32 n, n x (int id, U64 term);
//                 buckets: U32 mask of the 16 sub-buckets, a U64 sum for
//                 each bit; leaves: U32 truncated, U32 n, n x (U64 key hash,
//                 U64 contribution, entity id of an owned member or 0);
//                 gone: nothing
//   resend   143  entity id, U32 kind, then: attributes: U32 n, n x int id;
//                 member: int collection, entity id; reference: int
//                 collection, U64 key hash
//
// `ack` counts the frames of the peer that the sender had applied, digest
// messages excepted: a comparison only counts when it equals what the
// receiver wrote, so that changes still in flight are never taken for
// drift. The end that declared a root owns it and only ever answers and
// resends; the end holding the copy compares, descends and prunes its own
// members that the owner says it does not have.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

class Entity;
class StreamAdapter;

namespace NboAttrLog {
class Demuxer;
struct MsgHeader;
}  // namespace NboAttrLog

namespace Digest {

// ---- The hash

inline constexpr U64 kP0 = 0xa0761d6478bd642full;
inline constexpr U64 kP1 = 0xe7037ed1a0b428dbull;
inline constexpr U64 kP2 = 0x8ebc6af09c88c6e3ull;
inline constexpr U64 kP3 = 0x589965cc75374cc3ull;
inline constexpr U64 kSeed = 0x2d358dccaa6c78a5ull;

// The 128-bit product of a and b, folded to 64 bits.
inline U64 mum(U64 a, U64 b) {
#if defined(__SIZEOF_INT128__)
  __extension__ using U128 = unsigned __int128;
  U128 const r = static_cast<U128>(a) * b;
  return static_cast<U64>(r) ^ static_cast<U64>(r >> 64);
#else
  U64 const ha = a >> 32, la = a & 0xffffffffu, hb = b >> 32,
            lb = b & 0xffffffffu;
  U64 const hh = ha * hb, hl = ha * lb, lh = la * hb, ll = la * lb;
  U64 const mid = (ll >> 32) + (hl & 0xffffffffu) + (lh & 0xffffffffu);
  U64 const lo = (ll & 0xffffffffu) | (mid << 32);
  U64 const hi = hh + (hl >> 32) + (lh >> 32) + (mid >> 32);
  return lo ^ hi;
#endif
}
inline U64 mix(U64 a, U64 b) { return mum(a ^ kP0, b ^ kP1); }
// A bijection: spreads a sum's terms before they are added.
inline U64 fmix(U64 h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
KIV_EXPORT U64 hashBytes(void const* p, std::size_t n, U64 seed = kSeed);
inline U64 hashString(std::string_view s) {
  return hashBytes(s.data(), s.size());
}
inline U64 hashU64(U64 v) { return mix(v ^ kP2, kSeed); }

// The term of attribute id with value v: a number itself, or a string's
// hashString.
inline U64 scalarTerm(AttributeId id, U64 v) {
  return mix(v ^ kP2, static_cast<U64>(static_cast<U32>(id)) ^ kP3);
}
// The term of collection id with `count` members whose contributions sum
// to `sum`.
inline U64 collectionTerm(AttributeId id, U64 count, U64 sum) {
  return mix((static_cast<U64>(static_cast<U32>(id)) ^ kP2) + count * kP3, sum);
}
// What a member contributes to its collection's sum: the product's fold
// is not linear, so no set of members cancels another's sum by design.
inline U64 memberContribution(U64 keyHash, U64 digest) {
  return mix(keyHash, digest);
}
// Members are spread over buckets by a second hash of their key.
inline U64 bucketHash(U64 keyHash) { return fmix(keyHash ^ kP3); }
// The bucket at `level` (0..15): a nibble of the bucket hash, from the top.
inline U32 bucketOf(U64 bucketHash, U32 level) {
  return static_cast<U32>((bucketHash >> (60 - 4 * level)) & 15);
}
// Whether the member lies under `prefix`, the nibbles of levels below
// `level`.
inline bool inPrefix(U64 bucketHash, U32 level, U64 prefix) {
  return level == 0 || (bucketHash >> (64 - 4 * level)) == prefix;
}
inline constexpr U32 kMaxLevel = 15;

// ---- The digest of one entity

// How a slot of a node's layout is kept.
enum class SlotKind : U8 { scalar, owning, reference };
struct Slot {
  AttributeId id;
  SlotKind kind;
  U8 coll;  // collections: their number among the layout's collections
};

// A member of a collection, kept densely per collection so that the repair
// scans them without chasing pointers.
struct MemberView {
  U64 keyHash;
  U64 bucketHash;  // bucketHash(keyHash)
  U64 contribution;
  class Node* node;  // an owned member's node; null for a reference
  Entity* entity;    // the member, or the entity a reference names
  U32* back;         // where the member's index is kept, updated on moves
};

// The digest state of one entity. The module's subclass observes the
// entity and calls termIs / member* as it changes; everything here is a
// constant-time update plus one call per ancestor.
class KIV_EXPORT Node {
 public:
  // terms: one per slot; sums: one per collection slot.
  Node(std::span<Slot const> layout, U64* terms, U64* sums);
  virtual ~Node();
  Node(Node const&) = delete;
  Node& operator=(Node const&) = delete;

  U64 digest() const { return digest_; }
  U64 keyHash() const { return keyHash_; }
  Node* parentNode() const { return parent_; }
  std::span<Slot const> layout() const { return layout_; }
  U64 term(U32 slot) const { return terms_[slot]; }
  U64 memberCount(U32 slot) const { return members(slot).size(); }
  // The members of collection `slot`.
  std::span<MemberView const> members(U32 slot) const {
    return members_[layout_[slot].coll];
  }
  // The slot of attribute id; ~0 when the layout has none.
  U32 slotOf(AttributeId id) const;
  // Depth below the root: 0 for a root.
  U32 depth() const;

  // ---- What the module's subclass provides

  virtual Entity* entity() const = 0;
  // The counted object this node is (the module's notifiee).
  virtual PtrInterface* object() = 0;
  // Owner side: writes attributes `ids` of the entity again through `sa`.
  virtual U32 resendAttrs(StreamAdapter& sa,
                          std::span<AttributeId const> ids) = 0;
  // Owner side: writes member `m` of collection `slot` again (announcement
  // and whole state; a reference: the reference), or, with m null, the
  // member or deletion under key hash h.
  virtual bool resendMember(StreamAdapter& sa, U32 slot, Entity* m, U64 h) = 0;
  // Copy side: deletes this end's member of `slot` under key hash h as a
  // resync, writing nothing to the peer. True when one went.
  virtual bool pruneMember(StreamAdapter* sa, U32 slot, U64 h) = 0;

 protected:
  // The constant part: type and key (and constructor arguments).
  void identityIs(U64 typeKey, U64 keyHash);
  // Replaces the term of `slot`.
  void termIs(U32 slot, U64 v) {
    U64& t = terms_[slot];
    if (t == v) return;
    sum_ += v - t;
    t = v;
    refresh();
  }
  // Collection `slot` gains a member (its contribution and index are
  // kept: *m.back is its index), loses the one at `index`, or the one at
  // `index` contributes c.
  void memberAdd(U32 slot, MemberView const& m);
  void memberRemove(U32 slot, U32 index);
  void memberContributionIs(U32 slot, U32 index, U64 c) {
    U32 const k = layout_[slot].coll;
    MemberView& m = members_[k][index];
    if (m.contribution == c) return;
    sums_[k] += c - m.contribution;
    m.contribution = c;
    collectionRefresh(slot);
  }
  // This node becomes member `entity` of `parent`'s collection `slot`; its
  // contribution goes into the parent's sum until detach().
  void attachTo(Node* parent, U32 slot, Entity* entity);
  void detach();
  // Forgets every member, for a node that is leaving its tree.
  void membersClear();

 private:
  // The change path, inline: a mutator's cost is these few products per
  // ancestor.
  void refresh() {
    U64 const d = mix(typeKey_, sum_);
    if (d == digest_) return;
    digest_ = d;
    if (parent_)
      parent_->memberContributionIs(parentSlot_, parentIndex_,
                                    memberContribution(keyHash_, d));
  }
  void collectionRefresh(U32 slot) {
    U32 const k = layout_[slot].coll;
    termIs(slot,
           collectionTerm(layout_[slot].id, members_[k].size(), sums_[k]));
  }

  std::span<Slot const> layout_;
  U64* terms_;
  U64* sums_;
  std::vector<std::vector<MemberView>> members_;
  U64 typeKey_ = 0;
  U64 keyHash_ = 0;
  U64 sum_ = 0;
  U64 digest_ = 0;
  Node* parent_ = nullptr;
  U32 parentSlot_ = 0;
  U32 parentIndex_ = 0;
};

// How the framework reaches the module's nodes: the node of an entity (null
// when it has none) and the digest tree made for a root (held by the
// result; null for a type the module does not know).
struct Binding {
  Node* (*nodeOf)(Entity const& e);
  Ptr<PtrInterface> (*treeIs)(Entity& root);
};
// Modules register theirs when they load.
KIV_EXPORT void bindingIs(Binding const* b);
KIV_EXPORT Node* nodeOf(Entity const& e);

// ---- Per connection

// Are the copies equal, as of when?
struct Verification {
  enum State : U32 { unknown = 0, equal = 1, repairing = 2, differs = 3 };
  State state = unknown;
  // When the state was last settled, and the frames this end had read then.
  std::chrono::steady_clock::time_point asOf{};
  U64 asOfMessage = 0;
};
KIV_EXPORT char const* stateName(Verification::State s);

// Counters of one connection.
struct Stats {
  U64 summariesSent = 0;
  U64 summariesCompared = 0;      // conclusive comparisons
  U64 summariesInconclusive = 0;  // changes were in flight
  U64 mismatches = 0;             // a root's digests differed
  U64 repairsCompleted = 0;       // a repair ended with equal digests
  U64 repairsFailed = 0;          // rounds ran out
  U64 queriesSent = 0;
  U64 queriesServed = 0;
  U64 attrsRequested = 0;    // copy side: attributes asked again
  U64 membersRequested = 0;  // copy side: members asked again
  U64 membersPruned = 0;     // copy side: members the owner does not have
  U64 attrsResent = 0;       // owner side
  U64 membersResent = 0;     // owner side
  U32 lastDepth = 0;         // deepest entity repaired in the last round
  U32 maxDepth = 0;
};

// What the host is told: a comparison found a mismatch, a repair ended
// (equal again, or rounds ran out), or the state changed.
struct Event {
  enum Kind : U32 { mismatch, repaired, failed, stateChanged };
  Kind kind;
  Entity* root;  // the copy's root (null for a verdict about a root gone)
  Verification verification;
  Stats stats;
};

class KIV_EXPORT Verifier {
 public:
  // Queries this end has outstanding; replies queued for a log without
  // room (a peer that asks for more is in protocol error).
  static constexpr U32 kMaxOutstanding = 64;
  static constexpr U32 kMaxQueued = 1024;
  // Requests one copy makes in a round, and rounds before it gives up.
  static constexpr U32 kMaxRequestsPerRound = 1024;
  static constexpr U32 kMaxRounds = 4;

  explicit Verifier(NboAttrLog::Demuxer& d);
  ~Verifier();
  Verifier(Verifier const&) = delete;
  Verifier& operator=(Verifier const&) = delete;

  // Digests on this connection: roots mounted or declared get their tree.
  // Off (the default), the byte stream is what it is without digests.
  void enabledIs(bool on);
  bool enabled() const { return enabled_; }
  // Sends the owned roots' digests when the connection is next quiet;
  // interval: then again every `interval` (zero: only at transfer ends and
  // on request).
  void verifyNow();
  void intervalIs(std::chrono::milliseconds interval) { interval_ = interval; }

  Verification verification() const;
  Stats const& stats() const { return stats_; }
  using Handler = std::function<void(NboAttrLog::Demuxer&, Event const&)>;
  void handlerIs(Handler h) { handler_ = std::move(h); }

  // ---- The demultiplexer's hooks

  void rootIs(Entity& root);
  void transferEnded(StreamAdapter& sa);
  void beforeDrain();
  void afterDrain();
  // A connection message with a digest id; false for any other id.
  bool connectionMessage(NboAttrLog::MsgHeader const& h);
  void released();

 private:
  struct Root;
  struct Pending;
  struct Reply;
  Root* rootFor(Entity const* e);
  void compare(Root& r, U64 seq, U64 peerDigest);
  void summaryIn();
  void verdictIn();
  void queryIn();
  void replyIn();
  // The three kinds of reply to a query, after its header.
  void termsIn(Pending const& p, U64 id);
  void bucketsIn(Pending const& p, U64 id, U32 slot);
  void leavesIn(Pending const& p, StreamAdapter* localSa, U32 slot,
                U64 peerAck);
  void resendIn();
  // The leaves or the buckets of a collection under a prefix.
  void membersReply(Reply* m, Node* n, U32 slot, U32 level, U64 prefix);
  void startRepair(Root& r);
  void roundDone(Root& r);
  void query(Root& r, Node* local, U64 id, AttributeId attr, U32 level,
             U64 prefix, U32 depth);
  void resendRequest(Root& r, U64 id, U32 kind, U32 a, U64 x,
                     std::vector<AttributeId> const* ids, U32 depth);
  void stateIs(Root& r, Verification::State s, Event::Kind k, bool tell);
  void sendSummaries();
  void flush();
  U64 ack() const;
  U64 ownWritten() const;
  bool quiet() const;
  void beginFrame(AttributeId a);
  void endFrame();

  NboAttrLog::Demuxer& d_;
  bool enabled_ = false;
  std::chrono::milliseconds interval_{0};
  std::chrono::steady_clock::time_point lastSummary_{};
  U64 seq_ = 0;
  U32 nextQuery_ = 1;
  U64 digestIn_ = 0;
  U64 digestOut_ = 0;
  std::vector<std::unique_ptr<Root>> roots_;
  std::unordered_map<U32, std::unique_ptr<Pending>> pending_;
  std::vector<std::unique_ptr<Reply>> outbox_;
  Stats stats_;
  Handler handler_;
};

}  // namespace Digest

namespace NboAttrLog {
// Attribute ids of the digest messages (connection messages).
inline constexpr AttributeId kDigestSummaryAttr = 139;
inline constexpr AttributeId kDigestVerdictAttr = 140;
inline constexpr AttributeId kDigestQueryAttr = 141;
inline constexpr AttributeId kDigestReplyAttr = 142;
inline constexpr AttributeId kDigestResendAttr = 143;
inline constexpr bool isDigestAttr(AttributeId a) {
  return a >= kDigestSummaryAttr && a <= kDigestResendAttr;
}
}  // namespace NboAttrLog

}  // namespace Kiv
