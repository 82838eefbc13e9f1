#include "Kiv/NboAttrLog.h"

#include "Kiv/Demuxer.h"
#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Kiv {

using Wire::putBig;

namespace NboAttrLog {

// ---- Out

Out::Out(U32 capacity) : Connection::Out(capacity) {}
Out::~Out() = default;

void Out::badKind(U32 kind) {
  throwInternalException(format("attribute log: message kind %u", kind));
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
  h.entityId = EntityId(Wire::load64(p));
  h.attrId = static_cast<AttributeId>(Wire::load32(p + 8));
  h.kind = p[12];
  h.trailing = 0;
  // The fields that do not travel, from the payload (see the header).
  U32 const n = bytesLeft();
  U8 const* const q = p + kHeaderSize;
  bool const tokens =
      n >= 4 && q[0] == Wire::kToken && q[n - 2] == Wire::kToken;
  if (tokens && n == 6 && q[2] == Wire::kBool) {
    h.variableSize = 0;
    h.payloadSize = 1;
  } else if (tokens && n == 13 && q[2] == Wire::kU64) {
    h.variableSize = 0;
    h.payloadSize = 8;
  } else {
    h.variableSize = 1;
    h.payloadSize = 0;
  }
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
