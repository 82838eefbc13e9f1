// The attribute log: messages about entities, in network byte order, over
// the frames and values of Kiv/ByteConnection.h.
//
// Message layout. One message is one frame:
//
//   offset  size  field
//        0     4  frame length L (bytes after this field)
//        4     8  entity id             MsgHeader::entityId
//       12     4  attribute id (I32)    MsgHeader::attrId; negated: deletion
//       16     1  kind                  MsgHeader::kind (0 to 255)
//       17        payload: L - 13 bytes of tagged values
//
// The header carries only what the reader cannot work out. The payload's
// size is the frame's; the reader recomputes the header's other fields
// from the payload: a payload of one bool is fixed-size (variableSize 0,
// payloadSize 1), one of one U64 is fixed-size (0, 8), every other payload
// is variable (1, 0); trailing is always 0. Writers set them as they like;
// they do not travel. A payload is framed by the tokens
// kPayloadBegin (1) and kPayloadEnd (3); writing the end token closes the
// message. Payload sections (currentPayloadSectionIs) mark the parts of a
// declaration: 1 the type, 3 the constructor arguments, 4 the entity id.
//
// Entity ids. An id names one entity on one connection, for both ends. Bit 0
// set means assigned; bit 1 tells which end assigned it (Demuxer side), so
// the two ends never hand out the same id; id 1 addresses the connection
// itself (declarations of root entities); 0 is no id.
//
// The framework's own messages, headers given as MsgHeader fields (entity
// id, attribute, variableSize, payloadSize, kind, trailing), of which id,
// attribute and kind travel:
//
//   transaction marker  (adapter's id, attribute A, 1, 0, kTransactionMarker,
//                       0): T1, U32 type (0 begin, 1 abort, 2 end), U32
//                       argument (a collection's begin: the writer's count
//                       of it, a hint for sizing the copy; else 0), T3
//   sync mode           (adapter's id, kSyncModeAttr, 1, 0, 0, 0): T1, U32
//                       mode, T3
//   hello               (1, kHelloAttr, 1, 0, 0, 0): T1, U32 protocol
//                       version, U32 input capacity (the largest frame,
//                       length field included, this end reads), U32 longest
//                       string this end takes, T3; the first frame of each
//                       end
//   keepalive           (1, kKeepaliveAttr, 1, 0, 0, 0): T1, T3
//   goodbye             (1, kGoodbyeAttr, 1, 0, 0, 0): T1, string why the
//                       writer ends the connection, T3; its last frame
//   declaration         (1, kOrphanAttr, 1, 0, 0, 0): T1, section 1, type id,
//                       section 3, the type's constructor arguments,
//                       section 4, the root's entity id, T3
//
// Value batch (kind kValueBatch): an entity's values in one message, as an
// initial transfer starts. Header: the entity's id, attribute A (the last
// one the batch covers), kind 153. Payload: T1, then for each scalar or
// string attribute of the entity's type, in attribute order, up to and
// including A, whose value is not the zero value (false, 0, enumeration 0,
// the empty string): a U16 with the attribute id and the value as its own
// message would carry it (strings whole); then T3. The reader applies every
// scalar and string attribute up to A in order, one by one, through its
// mutator: the listed value, or the zero value for one left out. An entry
// out of order, or of an attribute that is not a scalar or string of the
// type, is malformed, and the batch is refused before anything of it is
// applied. Attributes after A (a string too long for the batch,
// collections) follow in their own messages. Kind kValueBatchSynced (154)
// is a batch that ends the entity's initial transfer: after the values the
// reader takes sync mode 1, as from a sync-mode message, which then does
// not follow.
//
// Member with values (kind kMemberWithValues, 155): a member instantiation
// and the member's whole initial transfer in one message, for a member
// whose attributes are all scalars and strings and fit. Header: the
// parent's id, the collection, kind 155. Payload: T1, the key and the
// member's entity id as an instantiation carries them, then the entries of
// a value batch of the member (kValueBatchSynced) covering every attribute
// of its type, T3. A member that does not fit, or has collections, is
// announced alone and sends its values in messages of its own.
//
// Scalar change (a compact message, kind kScalarChange): one bool,
// enumeration or U64 attribute's new value, the commonest message of a
// synced tree, in about a third of a full message's bytes:
//
//   offset  size  field
//        0     4  frame length L
//        4     1  compact kind: kCompactScalar (a full header's entity id
//                 is below 2^56, so its first byte is 0)
//        5   1-10 entity id, LEB128 (seven bits a byte, low bits first)
//             1-5 attribute id, LEB128, 1 to 0x7FFFFFFF
//             2-9 the value, tagged as in a full message: bool, int or U64
//
// The length says where the value ends: no tokens. The reader checks the
// whole frame before anything applies it: a truncated or overlong id, a
// value of another tag, bytes after the value, or a compact kind it does
// not know are malformed. The attribute must be a scalar of the entity's
// type; the reader applies it as it applies the same value in a full
// message.
#pragma once

#include <compare>

#include "Kiv/ByteConnection.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

class Entity;

class EntityId {
 public:
  constexpr EntityId() = default;
  constexpr explicit EntityId(U64 v) : v_(v) {}
  constexpr U64 value() const { return v_; }
  constexpr bool isNull() const { return v_ == 0; }
  // Lowest bit 1: handed out by a demultiplexer (or taken from the peer).
  constexpr bool isAssigned() const { return (v_ & 1) != 0; }
  constexpr auto operator<=>(EntityId const&) const = default;

 private:
  U64 v_ = 0;
};

// The type of an entity on the log, by its qualified name.
class TypeId {
 public:
  TypeId() = default;
  explicit TypeId(Name qualifiedName) : name_(std::move(qualifiedName)) {}
  Name const& qualifiedName() const { return name_; }
  bool operator==(TypeId const&) const = default;

 private:
  Name name_;
};

// Tag of the decoding constructors: `T(in, StreamBogon{})` reads a T from
// an attribute log as the T's writer put it there.
struct StreamBogon {};

namespace NboAttrLog {

class Demuxer;
class In;

// Kinds of message.
inline constexpr U32 kPlainMessage = 0;
inline constexpr U32 kMemberInstantiation = 151;
inline constexpr U32 kTransactionMarker = 152;
inline constexpr U32 kValueBatch = 153;
inline constexpr U32 kValueBatchSynced = 154;
inline constexpr U32 kMemberWithValues = 155;
// A scalar change's kind as MsgHeader carries it: above a byte, so no full
// header can claim it.
inline constexpr U32 kScalarChange = 0x100;
// The first body byte of a scalar change.
inline constexpr U8 kCompactScalar = 0x01;

// Deserialization options: the message is a value batch; one that ends the
// initial transfer; a member instantiation with the member's values.
inline constexpr U32 kValueBatchOption = 1;
inline constexpr U32 kSyncedOption = 2;
inline constexpr U32 kMemberValuesOption = 4;
// A scalar change: the next value is attribute aid's, and aid must be a
// scalar of the type.
inline constexpr U32 kScalarOption = 8;

// Attribute ids of the framework's messages.
inline constexpr AttributeId kSyncModeAttr = 135;
inline constexpr AttributeId kOrphanAttr = 136;
// Connection messages (header entity id 1): the hello each end writes first,
// and a keepalive that changes nothing.
inline constexpr AttributeId kHelloAttr = 137;
inline constexpr AttributeId kKeepaliveAttr = 138;
// Why the peer ends the connection (digest messages take 139 to 143).
inline constexpr AttributeId kGoodbyeAttr = 144;

// Header entity id of a declaration of a root entity.
inline constexpr EntityId kConnectionEntityId{1};

// The largest entity id: a full header's first byte is 0. No end hands
// out more; a reader refuses a larger one.
inline constexpr U64 kMaxEntityId = (U64{1} << 56) - 1;

// Size of the header fields after the frame length.
inline constexpr U32 kHeaderSize = 13;

struct MsgHeader {
  EntityId entityId;
  AttributeId attrId = 0;
  U8 variableSize = 1;
  U32 payloadSize = 0;
  U32 kind = kPlainMessage;
  U8 trailing = 0;
  bool operator==(MsgHeader const&) const = default;
};

class KIV_EXPORT Out : public Connection::Out {
 public:
  enum PayloadSection : U8 {
    kTypeSection = 1,
    kParentSection = 2,
    kCtorArgsSection = 3,
    kEntityIdSection = 4,
  };

  explicit Out(U32 capacity = kDefaultCapacity);
  ~Out() override;

  // Starts a message (closing one still open) with header h.
  void nextHeaderIs(MsgHeader const& h) {
    storeHeader(frameReserve(kHeaderSize), h);
  }
  // Starts a message with header h and `payload` bytes reserved after it,
  // checked once; returns where the payload goes. The caller stores all of
  // it, tokens included, and closes the frame (frameEnd()).
  U8* messageIs(MsgHeader const& h, U32 payload) {
    U8* const p = frameReserve(kHeaderSize + payload);
    storeHeader(p, h);
    return p + kHeaderSize;
  }
  void currentPayloadSectionIs(PayloadSection s) { putSection(s); }
  // n more bytes of the open message, for the caller to fill; raises as
  // the writers do (AttrLogRecordException without room, RangeException
  // past the largest message), removing the message first.
  U8* payloadReserve(U32 n) { return grab(n); }
  // Writes and closes a whole scalar change (see the top): entity id,
  // attribute a (1 to 0x7FFFFFFF), and a value of tag Tag in Size bytes.
  // Inline, so that a constant a folds. Raises as frameReserve does.
  template <U8 Tag, U32 Size>
  [[gnu::always_inline]] void scalarChangeIs(EntityId id, AttributeId a,
                                             U64 v) {
    // The copying case takes values, not a closure: the common case then
    // needs no stack frame, and the other is a tail call.
    if (!scalarChangeInPlace<Tag, Size>(id, a, v)) [[unlikely]]
      return scalarChangeCopied<Tag, Size>(id, a, v);
  }
  // scalarChangeIs's common case alone: false, and nothing written, when
  // the change would need the copy. Neither raises nor allocates.
  template <U8 Tag, U32 Size>
  [[gnu::always_inline]] bool scalarChangeInPlace(EntityId id, AttributeId a,
                                                  U64 v) {
    if (!fitsInPlace<scalarChangeMax(Size)>()) [[unlikely]]
      return false;
    frameInPlace(scalarChangeFill<Tag, Size>(id, a, v));
    return true;
  }
  // Changes the kind of the open message.
  void messageKindIs(U32 kind) {
    if (kind > 0xFF) badKind(kind);
    U8* const start = grab(0) - frameSize();
    start[4 + 12] = static_cast<U8>(kind);
  }

  // The input stream of the same connection end: what the peer sends back.
  Ptr<In> reverseLog() const;
  // The demultiplexer of this connection end; null for a bare log.
  Demuxer* demuxer() const { return demuxer_; }
  // Whether the peer has values part way in (its demultiplexer's
  // flow-ins). Kept here by the demultiplexer, so a change asks with one
  // load instead of two dependent ones.
  bool hasFlowIns() const { return hasFlowIns_; }

 private:
  friend class Demuxer;
  static void storeHeader(U8* p, MsgHeader const& h) {
    if (h.kind > 0xFF) badKind(h.kind);
    if (h.entityId.value() > kMaxEntityId) badEntityId(h.entityId);
    Wire::store64(p, h.entityId.value());
    Wire::store32(p + 8, static_cast<U32>(h.attrId));
    p[12] = static_cast<U8>(h.kind);
  }
  [[noreturn]] static void badKind(U32 kind);
  [[noreturn]] static void badEntityId(EntityId id);
  template <U8 Tag, U32 Size>
  [[gnu::noinline, gnu::cold]] void scalarChangeCopied(EntityId id,
                                                       AttributeId a, U64 v) {
    frameCopied<scalarChangeMax(Size)>(scalarChangeFill<Tag, Size>(id, a, v));
  }
  // A scalar change's bytes at most: token, id, attribute, tag, value.
  static constexpr U32 scalarChangeMax(U32 size) {
    return 1 + 10 + 5 + 1 + size;
  }
  template <U8 Tag, U32 Size>
  [[gnu::always_inline]] static auto scalarChangeFill(EntityId id,
                                                      AttributeId a, U64 v) {
    return [=](U8* p) {
      *p++ = kCompactScalar;
      p = storeVarint(p, id.value());
      p = storeVarint(p, static_cast<U32>(a));
      return Wire::storeTagged(p, Tag, Size, v);
    };
  }
  static U8* storeVarint(U8* p, U64 v) {
    while (v >= 0x80) {
      *p++ = static_cast<U8>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<U8>(v);
    return p;
  }
  Demuxer* demuxer_ = nullptr;
  bool hasFlowIns_ = false;
};

class KIV_EXPORT In : public ByteConnection::In {
 public:
  explicit In(U32 capacity = kDefaultCapacity);
  ~In() override;

  // Makes the next whole message current and reads its header; false while
  // none has arrived. A frame too short for a header, or a malformed
  // compact message, raises RangeException; the message is then skipped by
  // the next call. A scalar change comes as kind kScalarChange with the
  // read offset at its value and the attribute's fields as a full
  // message's would be (fixed size for a bool or U64).
  bool nextHeader(MsgHeader& h);
  // Payload bytes of the current message.
  U32 payloadSize() const {
    return frameLength() > kHeaderSize ? frameLength() - kHeaderSize : 0;
  }

  EntityId nextEntityId();
  TypeId nextTypeId();
  // The entity whose id comes next, through the reactor table of this
  // input's demultiplexer: null for the null id or an id nobody holds.
  Ptr<Entity> nextEntity();
  // The same, as a T: AttrLogEntityException "Entity is the wrong type"
  // (id 42) for an entity of another type. Defined in Kiv/StreamAdapter.h.
  template <class T>
  Ptr<T> nextEntity();
  // Overwrites the entity id whose tag stands at `position` of the current
  // message (as position() gave it before the id was read).
  void entityIdAtIs(U32 position, EntityId id);

  Demuxer* demuxer() const { return demuxer_; }

 private:
  friend class Demuxer;
  void compactHeader(MsgHeader& h);
  U64 nextVarint(unsigned maxBytes, char const* what);
  Demuxer* demuxer_ = nullptr;
};

// ---- Writers. Each writes one value into the open message and returns the
// log, so writes chain.

using TransactToken = Connection::Out::TransactToken;

inline Ptr<Out> const& operator<<(Ptr<Out> const& o, TransactToken t) {
  o->putToken(t);
  return o;
}
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, bool v) {
  o->putBool(v);
  return o;
}
// Enumerations travel as their number through this writer.
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, int v) {
  o->putInt(v);
  return o;
}
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, unsigned int v) {
  o->putU32(v);
  return o;
}
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, unsigned long const& v) {
  o->putU64(v);
  return o;
}
inline Ptr<Out> const& operator<<(Ptr<Out> const& o,
                                  unsigned long long const& v) {
  o->putU64(v);
  return o;
}
// A whole String8 or Name.
inline Ptr<Out> const& operator<<(Ptr<Out> const& o,
                                  StringN<unsigned char> const& s) {
  o->putString(s.view());
  return o;
}
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, EntityId const& id) {
  o->putEntityId(id.value());
  return o;
}
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, TypeId const& t) {
  o->putTypeId(t.qualifiedName().view());
  return o;
}
// A literal would otherwise convert to bool.
Ptr<Out> const& operator<<(Ptr<Out> const& o, char const* s) = delete;
// The next piece of a string value.
inline Ptr<Out> const& operator<<(Ptr<Out> const& o, StringCursor& c) {
  o->putPiece(c);
  return o;
}

}  // namespace NboAttrLog

// The demultiplexer that reads `in`; null for a bare input.
inline NboAttrLog::Demuxer* demuxFor(Ptr<NboAttrLog::In> const& in) {
  return in ? in->demuxer() : nullptr;
}

}  // namespace Kiv

template <>
struct std::hash<Kiv::EntityId> {
  std::size_t operator()(Kiv::EntityId const& id) const {
    return std::hash<Kiv::U64>()(id.value());
  }
};
