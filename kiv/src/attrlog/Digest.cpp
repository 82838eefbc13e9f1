/*
 * Computes the byte hash, keeps each digest node's member lists and sums, and holds the
 * process-wide list of bindings that lead from an entity to its tree and node. A child joins its
 * parent with attachTo, which hands over a MemberView, and the parent adds that contribution to
 * the slot's sum or subtracts it again, so no collection is rescanned. The parent keeps the
 * child's index current through a pointer, which lets detach remove it in constant time.
 */
#include "Kiv/Digest.h"

#include <algorithm>
#include <mutex>

#include "DigestVerifier.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"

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
// Covers one to three bytes without branching: for k = 1 all three loads read p[0], for k = 2 they
// read p[0], p[1], p[1], and for k = 3 each byte once.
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
      // Four loads that overlap as needed cover 4 to 16 bytes and stay inside the input: n = 7
      // gives m = 0 and offsets 0, 0, 3, 3; n = 16 gives m = 8 and offsets 0, 8, 12, 4.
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
    // The last 16 bytes of the input, which may reach back into bytes already mixed: with n = 20,
    // p has moved by 16 and i is 4, so the loads start at offsets 4 and 12.
    a = r8(p + i - 16);
    b = r8(p + i - 8);
  }
  return mix(mum(a ^ kP1, b ^ seed) ^ n, seed ^ kP0);
}

// ---- Node

Node::Node(std::span<Slot const> layout, U64* terms, U64* sums)
    : layout_(layout), terms_(terms), sums_(sums) {
  // Collection slots start with the term of an empty collection, scalar slots with 0. members_ is
  // indexed by coll, hence its size of the highest coll plus one.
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
  // The last entry fills the gap and learns its new index through its back pointer, so member
  // order is not kept: removing index 1 of 4 moves entry 3 to 1.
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

// Leaves the sums and the children's parent links as they are; a child that detaches while the
// list is empty is stopped by the range check in memberRemove.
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
}  // namespace

Ptr<PtrInterface> treeFor(Entity& root) {
  std::vector<Binding const*> bs;
  {
    // The list is copied so that bindings run without the lock; one that calls back into treeFor,
    // nodeOf or bindingIs would otherwise deadlock. The first binding with an answer wins.
    std::lock_guard<std::mutex> lock(bindingMutex());
    bs = bindings();
  }
  for (Binding const* b : bs)
    if (Ptr<PtrInterface> t = b->treeIs(root)) return t;
  return {};
}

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

}  // namespace Digest
}  // namespace Kiv
