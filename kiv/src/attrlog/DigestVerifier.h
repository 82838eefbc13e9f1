// What the verifier's three parts share: the wire's constants, the
// records of roots, queries and queued messages, and the ends' adapters.
#pragma once

#include <utility>
#include <vector>

#include "Kiv/Demuxer.h"
#include "Kiv/Digest.h"
#include "ProtocolError.h"

namespace Kiv {
namespace Digest {

using NboAttrLog::Demuxer;
using NboAttrLog::MsgHeader;
using NboAttrLog::protocolError;

inline constexpr U32 kAsked = 1;
// The verdict asking the owner for a summary.
inline constexpr U32 kSendSummary = 4;
enum ReplyKind : U32 { kTerms = 0, kBuckets = 1, kLeaves = 2, kGone = 3 };
enum ResendKind : U32 { kAttrs = 0, kMember = 1, kReference = 2 };
// A leaf entry: U64 key hash, U64 contribution, entity id.
inline constexpr U32 kLeafBytes = 27;
// Header, tokens and the fixed fields of a leaves reply, rounded up.
inline constexpr U32 kLeafOverhead = 72;

// The digest tree a binding makes for a root; null when none knows it.
Ptr<PtrInterface> treeFor(Entity& root);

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

// This end's adapter of `e` on d's log.
inline StreamAdapter* adapterOf(Demuxer& d, Entity const* e) {
  if (!e) return nullptr;
  Ptr<Entity::KivNboAttrLogSa> sa =
      e->kivNboAttrLogSa(Ptr<NboAttrLog::Out const>(d.out()));
  return sa.ptr();
}
// A root this end declared (owns) rather than one the peer declared.
inline bool owns(Demuxer& d, Entity const* e) {
  StreamAdapter* sa = adapterOf(d, e);
  return sa && sa->entityId().isAssigned() && !sa->hasUnifiedEntityId();
}
inline Node* topOf(Node* n) {
  while (n && n->parentNode()) n = n->parentNode();
  return n;
}

}  // namespace Digest
}  // namespace Kiv
