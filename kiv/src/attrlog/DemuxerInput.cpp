// The input side: whole frames taken from the stream and dispatched to the
// adapter of their entity id, to a root's type object, or to the
// connection's own messages.
#include <utility>

#include "Kiv/Demuxer.h"
#include "Kiv/KivType.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/Text.h"
#include "ProtocolError.h"

namespace Kiv {
namespace NboAttrLog {

namespace {
thread_local PeerChange const* tlsPeerChange
    __attribute__((tls_model("initial-exec"))) = nullptr;

// Makes `change` the origin of what the scope changes.
[[nodiscard]] auto peerChangeScope(PeerChange& change) {
  PeerChange const* const saved = std::exchange(tlsPeerChange, &change);
  return ScopeExit([saved] { tlsPeerChange = saved; });
}
}  // namespace

PeerChange const* peerChange() { return tlsPeerChange; }

void peerChangeAttrIs(AttributeId a, bool isResync) {
  // The scope's own object, which is not const.
  if (!tlsPeerChange) return;
  auto* c = const_cast<PeerChange*>(tlsPeerChange);
  c->attr = a;
  c->isResync = isResync;
}

Ptr<Entity> In::nextEntity() {
  EntityId const id = nextEntityId();
  if (id.isNull() || !demuxer_) return {};
  return Ptr<Entity>(demuxer_->entityAt(id));
}

U32 Demuxer::processInput(U32 maxMessages) {
  if (!isOpen()) return 0;
  Ptr<Demuxer> hold(this);
  ++level_;
  ScopeExit leave([this] { --level_; });
  U32 n = 0;
  MsgHeader h;
  while (n < maxMessages && isOpen()) {
    try {
      if (!in_->nextHeader(h)) break;
    } catch (Exception const& e) {
      // Past a bad frame length no boundary can be trusted.
      if (!in_->isActive()) close(EndReason::frameTooLarge, e.message());
      throw;
    }
    ++n;
    ++messagesIn_;
    dispatch(h);
  }
  return n;
}

// A message for an id this end does not know is counted and skipped: the
// peer may still be sending to a member that was deleted here.
Ptr<StreamAdapter> Demuxer::addressed(EntityId id) {
  StreamAdapter* const raw = adapterFor(id);
  if (!raw) {
    ++orphanedMessages_;
    return nullptr;
  }
  raw->prefetchForInput();
  return Ptr<StreamAdapter>(raw);
}

void Demuxer::dispatch(MsgHeader const& h) {
  bool const connection = h.entityId == kConnectionEntityId;
  if (!peerKnown_ && !(connection && h.attrId == kHelloAttr))
    protocolError("a message before the peer's hello");
  if (h.kind == kScalarChange) {
    scalarChangeIn(h);
    return;
  }
  if (in_->nextToken() != Connection::Out::kPayloadBegin)
    protocolError("a message without its payload token");
  // The closing token ends the frame; the readers stop before it.
  U32 const start = in_->position();
  U32 const body = in_->bytesLeft();
  if (body < 2) protocolError("a message without its closing token");
  in_->positionIs(start + body - 2);
  if (in_->nextToken() != Connection::Out::kPayloadEnd)
    protocolError("a message without its closing token");
  in_->positionIs(start);
  in_->limitIs(start + body - 2);
  unsigned const length = body - 2;

  if (connection) {
    connectionMessage(h);
    return;
  }
  Ptr<StreamAdapter> const sa = addressed(h.entityId);
  if (!sa) return;
  if (h.kind == kTransactionMarker) {
    U32 const type = in_->nextU32();
    U32 const arg = in_->nextU32();
    if (type > StreamAdapter::attrTransactionEnd)
      protocolError(format("transaction marker of type %u", type));
    PeerChange change{this, h.entityId, h.attrId,
                      type != StreamAdapter::attrTransactionBegin};
    auto restore = peerChangeScope(change);
    sa->handleAttrTransaction(
        h.attrId, static_cast<StreamAdapter::AttrTransactionType>(type), arg);
    return;
  }
  PeerChange change{this, h.entityId, h.attrId, h.attrId == kSyncModeAttr};
  auto restore = peerChangeScope(change);
  U32 const options = h.kind == kValueBatch ? kValueBatchOption
                      : h.kind == kValueBatchSynced
                          ? kValueBatchOption | kSyncedOption
                      : h.kind == kMemberWithValues ? kMemberValuesOption
                                                    : 0;
  sa->handleAttrDeserialization(h.attrId, options, length, nullptr);
}

// The reader checked the frame; the value is all that is left of it.
void Demuxer::scalarChangeIn(MsgHeader const& h) {
  if (h.entityId == kConnectionEntityId)
    protocolError("a scalar change addressed to the connection");
  Ptr<StreamAdapter> const sa = addressed(h.entityId);
  if (!sa) return;
  PeerChange change{this, h.entityId, h.attrId, false};
  auto restore = peerChangeScope(change);
  sa->handleAttrDeserialization(h.attrId, kScalarOption, in_->bytesLeft(),
                                nullptr);
}

void Demuxer::memberValuesIn(StreamAdapter& member, AttributeId last) {
  Ptr<StreamAdapter> hold(&member);
  PeerChange change{this, member.entityId(), last, false};
  auto restore = peerChangeScope(change);
  member.handleAttrDeserialization(last, kValueBatchOption | kSyncedOption,
                                   in_->bytesLeft(), nullptr);
}

void Demuxer::connectionMessage(MsgHeader const& h) {
  switch (h.attrId) {
    case kHelloAttr:
      helloIn();
      return;
    case kOrphanAttr:
      orphanIn();
      return;
    case kKeepaliveAttr:
      return;
    case kGoodbyeAttr:
      goodbyeIn();
      return;
    default: {
      // Digest messages (Kiv/Digest.h), read even with digests off. What a
      // repair prunes on this end is a resync, as a marker's prunes are.
      PeerChange change{this, h.entityId, h.attrId, true};
      auto restore = peerChangeScope(change);
      if (verifier().connectionMessage(h)) return;
    }
      protocolError(format("unknown connection message %d", h.attrId));
  }
}

void Demuxer::orphanIn() {
  if (in_->nextSection() != Out::kTypeSection)
    protocolError("a declaration without its type");
  TypeId const type = in_->nextTypeId();
  KivType const* t = KivType::typeNode(type.qualifiedName());
  if (!t)
    protocolError(format("declaration of unknown type '%s'",
                         type.qualifiedName().c_str()));
  if (in_->nextSection() != Out::kCtorArgsSection)
    protocolError("a declaration without its constructor arguments");
  Ptr<Entity> made = t->newEntity(in_, {}, 0, nullptr);
  if (!made)
    protocolError(format("type '%s' made nothing from a declaration",
                         type.qualifiedName().c_str()));
  if (in_->nextSection() != Out::kEntityIdSection)
    protocolError("a declaration without its entity id");
  EntityId const id = in_->nextEntityId();
  // The peer names its roots with ids of its own side.
  if (!id.isAssigned() || ((id.value() >> 1) & 1) == side_)
    protocolError(
        format("declaration with entity id %llu, not one of the "
               "peer's",
               static_cast<unsigned long long>(id.value())));
  if (reactorHas(id))
    protocolError(format("declaration with entity id %llu, which names '%s'",
                         static_cast<unsigned long long>(id.value()),
                         entityAt(id) ? entityAt(id)->fullName().c_str() : ""));
  Dir& dir = *rootDir();
  Ptr<Entity> root = dir.entity(made->name());
  if (root && root->fwkType() != made->fwkType())
    throwNameInUseException(
        format("directory '%s' holds '%s', of another type than '%s'",
               dir.name().c_str(), made->name().c_str(),
               type.qualifiedName().c_str()));
  if (!root) root = made;
  PtrInterface::NotifieeConst::Kiv_BitSet const flags =
      rootFlags_ ? rootFlags_(*t, root->name())
                 : PtrInterface::NotifieeConst::Kiv_BitSet();
  Ptr<Entity::KivNboAttrLogSa> sa =
      root->kivNboAttrLogSaIs(flags, 0, out_, entry_.ptr());
  sa->doEntityIdIs(id, this, true);
  dir.entityIs(root);
  if (Dir::Entry* e = dir.entry(root->name())) e->stateIs(Dir::stateDeclared);
  if (verifier_) verifier_->rootIs(*root);  // the copy's digest tree
  if (rootHandler_) rootHandler_(*this, *root);
}

}  // namespace NboAttrLog
}  // namespace Kiv
