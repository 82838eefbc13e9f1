/*
 * Reads attribute-log message headers and scalar fields from frames, and raises this end's own
 * errors for bad outgoing headers. In::nextHeader steps to the next frame and fills one MsgHeader
 * from either the full fixed-size form or the compact scalar form, so callers need not know which
 * one arrived. After it returns true, the read position is at the payload, which the tagged
 * readers then consume.
 */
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

// A bad kind or id on the way out is this end's own mistake, so it raises an internal exception;
// the value checks in In raise range exceptions instead.
void Out::badKind(U32 kind) {
  throwInternalException(format("attribute log: message kind %u", kind));
}

void Out::badEntityId(EntityId id) {
  throwInternalException(format("attribute log: entity id %llu in a header",
                                static_cast<unsigned long long>(id.value())));
}

Ptr<In> Out::reverseLog() const {
  return demuxer_ ? demuxer_->in() : Ptr<In>();
}

// ---- In

In::In(U32 capacity) : ByteConnection::In(capacity) {}
In::~In() = default;

bool In::nextHeader(MsgHeader& h) {
  if (!nextFrame()) return false;
  // The first byte picks the form: nonzero means compact. An empty frame has no byte to peek at
  // and falls through to the size check, which rejects it.
  if (frameLength() != 0 && *peek() != 0) {
    compactHeader(h);
    return true;
  }
  if (frameLength() < kHeaderSize) malformed("message shorter than its header");
  U8 const* p = take(kHeaderSize, "header");
  h.entityId = EntityId(Wire::load64(p));
  h.attrId = static_cast<AttributeId>(Wire::load32(p + 8));
  h.kind = p[12];
  h.trailing = 0;
  // The fields that do not travel, from the payload (see the header).
  U32 const n = bytesLeft();
  U8 const* const q = p + kHeaderSize;
  // The test of n comes first, so q[n - 2] cannot reach back before the payload.
  bool const tokens =
      n >= 4 && q[0] == Wire::kToken && q[n - 2] == Wire::kToken;
  // Two bytes of token at each end, one tag byte and one value byte make 6; with an 8-byte U64 the
  // sum is 2 + 1 + 8 + 2 = 13.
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

// Seven bits per byte, lowest group first, with the high bit meaning that more follow: 0xAC 0x02
// gives 0x2C + (2 << 7) = 300.
U64 In::nextVarint(unsigned maxBytes, char const* what) {
  U64 v = 0;
  for (unsigned i = 0; i < maxBytes; ++i) {
    U8 const b = *take(1, what);
    v |= U64{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      // The last byte of a ten-byte id holds one bit; a longer value, or a
      // needless zero byte, is not one this end writes.
      if ((i == 9 && b > 1) || (i != 0 && b == 0))
        throwRangeException(
            format("attribute log: scalar change: %s is not a minimal "
                   "LEB128 number",
                   what));
      return v;
    }
  }
  throwRangeException(format(
      "attribute log: scalar change: %s runs past %u bytes", what, maxBytes));
}

void In::compactHeader(MsgHeader& h) {
  U8 const kind = *take(1, "compact kind");
  if (kind != kCompactScalar)
    throwRangeException(
        format("attribute log: unknown compact message kind %u", kind));
  h.entityId = EntityId(nextVarint(10, "entity id"));
  U64 const a = nextVarint(5, "attribute id");
  // Five bytes can carry 35 bits, so the range is checked before the cast to AttributeId.
  if (a == 0 || a > 0x7FFFFFFF)
    throwRangeException(
        format("attribute log: scalar change of attribute id %llu, not 1 to %d",
               static_cast<unsigned long long>(a), 0x7FFFFFFF));
  h.attrId = static_cast<AttributeId>(a);
  h.kind = kScalarChange;
  h.trailing = 0;
  // The tag is only peeked at, so it is still there for whoever reads the value.
  U8 const tag = bytesLeft() != 0 ? *peek() : 0;
  U32 const size = tag == Wire::kBool  ? 1
                   : tag == Wire::kInt ? 4
                   : tag == Wire::kU64 ? 8
                                       : 0;
  if (size == 0)
    throwRangeException(
        format("attribute log: scalar change of attribute %d with a value "
               "of tag 0x%02x, not a bool, int or U64",
               h.attrId, tag));
  // The value must fill the rest of the frame exactly: a U64 needs 1 + 8 = 9 bytes, and both a
  // cut-off value and trailing bytes are refused.
  if (bytesLeft() != 1 + size)
    throwRangeException(
        format("attribute log: scalar change of attribute %d: %u bytes for "
               "a value of %u",
               h.attrId, bytesLeft(), 1 + size));
  // An int is reported as variable-sized, as nextHeader does for whatever is not a bool or U64 in
  // the full form.
  h.variableSize = tag == Wire::kInt ? 1 : 0;
  h.payloadSize = tag == Wire::kInt ? 0 : size;
}

EntityId In::nextEntityId() {
  U64 const v = nextTagged(Wire::kEntityId, 8, "entity id");
  if (v > kMaxEntityId)
    throwRangeException(
        format("attribute log: entity id %llu beyond the largest, %llu",
               static_cast<unsigned long long>(v),
               static_cast<unsigned long long>(kMaxEntityId)));
  return EntityId(v);
}

TypeId In::nextTypeId() {
  return TypeId(Name(nextBytesTagged(Wire::kTypeId, "type id")));
}

// Overwrites an id already in the body. The 9 bytes are the tag and the 8-byte id, and the tag is
// checked first so that a wrong position cannot damage another field.
void In::entityIdAtIs(U32 position, EntityId id) {
  U8* p = bodyAt(position, 9);
  if (p[0] != Wire::kEntityId) malformed("no entity id at the patch position");
  putBig(p + 1, id.value(), 8);
}

}  // namespace NboAttrLog
}  // namespace Kiv
