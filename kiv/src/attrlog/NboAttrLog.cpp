#include "Kiv/NboAttrLog.h"

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"

namespace Kiv {

using Wire::getBig;
using Wire::putBig;

namespace NboAttrLog {

// ---- Out

Out::Out(U32 capacity) : Connection::Out(capacity) {}
Out::~Out() = default;

void Out::nextHeaderIs(MsgHeader const& h) {
  frameBegin();
  U8* p = grab(kHeaderSize);
  putBig(p, h.entityId.value(), 8);
  putBig(p + 8, static_cast<U32>(h.attrId), 4);
  p[12] = h.variableSize;
  putBig(p + 13, h.payloadSize, 4);
  putBig(p + 17, h.kind, 4);
  p[21] = h.trailing;
}

Ptr<In> Out::reverseLog() const {
  return demuxer_ ? demuxer_->in() : Ptr<In>();
}

// ---- In

In::In(U32 capacity) : ByteConnection::In(capacity) {}
In::~In() = default;

bool In::nextHeader(MsgHeader& h) {
  if (!nextFrame()) return false;
  if (frameLength() < kHeaderSize) malformed("message shorter than its header");
  U8 const* p = take(kHeaderSize, "header");
  h.entityId = EntityId(getBig(p, 8));
  h.attrId = static_cast<AttributeId>(static_cast<U32>(getBig(p + 8, 4)));
  h.variableSize = p[12];
  h.payloadSize = static_cast<U32>(getBig(p + 13, 4));
  h.kind = static_cast<U32>(getBig(p + 17, 4));
  h.trailing = p[21];
  return true;
}

EntityId In::nextEntityId() {
  return EntityId(nextTagged(Wire::kEntityId, 8, "entity id"));
}

TypeId In::nextTypeId() {
  return TypeId(Name(nextBytesTagged(Wire::kTypeId, "type id")));
}

void In::entityIdAtIs(U32 position, EntityId id) {
  U8* p = bodyAt(position, 9);
  if (p[0] != Wire::kEntityId) malformed("no entity id at the patch position");
  putBig(p + 1, id.value(), 8);
}

}  // namespace NboAttrLog
}  // namespace Kiv
