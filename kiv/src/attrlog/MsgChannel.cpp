/*
 * Passes mode changes and the start of an entity's deserialization to the connection's
 * constrainer, and keeps the entity id and parent being deserialized in it for as long as an
 * anchor lives.
 */
#include "Kiv/MsgChannel.h"

#include "Kiv/Demuxer.h"

namespace Kiv {
namespace MsgChannel {

void Constrainer::KivEntry::modeIs(Mode m) {
  NboAttrLog::PeerChange const* pc = NboAttrLog::peerChange();
  if (!connection_ || !constrainer_) return;
  constrainer_->onMode(*connection_, pc ? pc->entity : EntityId(),
                       pc ? pc->attr : 0, m);
}

void Constrainer::onMode(NboAttrLog::Demuxer&, EntityId, AttributeId, Mode) {}
void Constrainer::onDeserializing(NboAttrLog::Demuxer&, EntityId, Entity*) {}

DeserializingEidAnchor::DeserializingEidAnchor(EntityId id, Entity* parent) {
  NboAttrLog::PeerChange const* pc = NboAttrLog::peerChange();
  if (!pc || !pc->connection || !pc->connection->constrainer()) return;
  c_ = Ptr<Constrainer>(pc->connection->constrainer());
  // Anchors nest: if one for entity 9 opens inside one for entity 5, its destructor puts 5 and its
  // parent back. They must therefore end in reverse order.
  savedEid_ = c_->eid_;
  savedParent_ = c_->parent_;
  c_->eid_ = id;
  c_->parent_ = parent;
  c_->onDeserializing(*pc->connection, id, parent);
}

DeserializingEidAnchor::~DeserializingEidAnchor() {
  if (!c_) return;
  c_->eid_ = savedEid_;
  c_->parent_ = savedParent_;
}

}  // namespace MsgChannel
}  // namespace Kiv
