// Byte streams of a connection: the bounded output buffer that a transport
// drains and the input buffer that a transport fills, with length-prefixed
// frames and tagged primitive values, all in network byte order.
//
// The transport seam is four calls: Connection::Out::ready() and consume()
// on the sending end, Connection::In::freeSpace() and receive() on the
// receiving end. An in-process pair (Kiv/Demuxer.h) moves bytes between
// them on the host's request; a descriptor transport writes what ready()
// shows and reads into In::receiveRoom(), saving the copy receive() makes.
//
// Frames. A frame is a U32 length L followed by L bytes. A reader finds the
// end of a frame without understanding it, and takes a frame only once all
// of it has arrived.
//
// Values. Inside a frame every value is one tag byte (Wire::Tag) followed
// by its encoding; integers are big-endian:
//
//   token      0x01  U8: Connection::Out::TransactToken
//   section    0x02  U8: payload section number
//   bool       0x10  U8: 0 or 1
//   int        0x11  I32, two's complement
//   U16        0x12  U16
//   U32        0x13  U32
//   U64        0x14  U64
//   entity id  0x15  U64
//   string     0x20  U32 n, then n bytes
//   short str  0x23  U8 n, then n bytes: a string of fewer than 256 bytes,
//                    as putString writes those; readers of strings take
//                    either form
//   piece      0x21  U32 total, U32 offset, U32 n, then n bytes: the bytes
//                    [offset, offset + n) of a string of `total` bytes, so
//                    the reader knows how much is still outstanding
//   type id    0x22  U32 n, then the n bytes of a qualified type name
//
// The tag costs one byte per value and lets a reader refuse a value of the
// wrong type instead of misreading the bytes that follow.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/String.h"
#include "Kiv/Types.h"

namespace Kiv {

namespace Wire {
enum Tag : U8 {
  kToken = 0x01,
  kSection = 0x02,
  kBool = 0x10,
  kInt = 0x11,
  kU16 = 0x12,
  kU32 = 0x13,
  kU64 = 0x14,
  kEntityId = 0x15,
  kString = 0x20,
  kPiece = 0x21,
  kTypeId = 0x22,
  kShortString = 0x23,
};
// Tag, total, offset and length of a piece.
inline constexpr U32 kPieceOverhead = 13;

// Big-endian integers of fixed width: one byte swap and one unaligned
// store or load each.
inline void store16(U8* p, U16 v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void store32(U8* p, U32 v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store64(U8* p, U64 v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline U16 load16(U8 const* p) {
  U16 v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline U32 load32(U8 const* p) {
  U32 v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline U64 load64(U8 const* p) {
  U64 v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
// Big-endian integers of `size` bytes (1, 2, 4 or 8).
inline void putBig(U8* p, U64 v, U32 size) {
  switch (size) {
    case 1:
      p[0] = static_cast<U8>(v);
      return;
    case 2:
      store16(p, static_cast<U16>(v));
      return;
    case 4:
      store32(p, static_cast<U32>(v));
      return;
    default:
      store64(p, v);
      return;
  }
}
inline U64 getBig(U8 const* p, U32 size) {
  switch (size) {
    case 1:
      return p[0];
    case 2:
      return load16(p);
    case 4:
      return load32(p);
    default:
      return load64(p);
  }
}
// A tagged value of `size` bytes at p; returns the byte after it.
inline U8* storeTagged(U8* p, U8 tag, U32 size, U64 v) {
  p[0] = tag;
  putBig(p + 1, v, size);
  return p + 1 + size;
}
}  // namespace Wire

// A string and a position in it: a value being written piece by piece. It
// holds the string, so a parked value stays readable after the attribute
// changed.
struct StringCursor {
  String8 value;
  U32 position = 0;
  bool atEnd() const { return position >= value.size(); }
  U32 remaining() const { return atEnd() ? 0 : value.size() - position; }
};

// The pieces of one string as they arrive. Pieces must come in order and
// agree on the total; the total is capped at kMaxSize, the limit writers
// keep too. Memory grows with the bytes that arrived, never with the total
// a piece claims.
class KIV_EXPORT StringAssembly {
 public:
  static constexpr U32 kMaxSize = 16u << 20;

  bool started() const { return started_; }
  bool complete() const { return started_ && text_.size() == total_; }
  U32 total() const { return total_; }
  U32 received() const { return static_cast<U32>(text_.size()); }
  // The joined string so far.
  String8 value() const { return String8(std::string_view(text_)); }
  std::string_view view() const { return text_; }
  void clear();
  // Checks one piece against what arrived before and appends it; raises
  // RangeException for a piece out of order or beyond the total.
  void pieceIs(U32 total, U32 offset, std::string_view bytes);

 private:
  std::string text_;
  U32 total_ = 0;
  bool started_ = false;
};

namespace Connection {

// The sending end: a buffer of bounded capacity holding frames until the
// transport takes them.
//
// The capacity is what flow control sees: freeBytes() is capacity minus the
// bytes held, and writers check it before a message starts. The buffer
// itself has kSlack bytes more, for the framework's small messages
// (transaction markers, sync mode) that may follow a room check. A frame is
// never split: a value that does not fit removes the whole frame and raises.
class KIV_EXPORT Out : public PtrInterface {
 public:
  enum TransactToken : U8 { kPayloadBegin = 1, kPayloadEnd = 3 };

  static constexpr U32 kDefaultCapacity = 256 * 1024;
  static constexpr U32 kMinCapacity = 256;
  static constexpr U32 kLargestMessage = 32768;
  static constexpr U32 kSlack = 4096;
  // Far below where capacity plus slack or an offset plus a message could
  // overflow 32 bits.
  static constexpr U32 kMaxCapacity = 1u << 30;

  // Capacities below kMinCapacity or above kMaxCapacity raise
  // RangeException.
  explicit Out(U32 capacity = kDefaultCapacity);
  ~Out() override;
  Out(Out const&) = delete;
  Out& operator=(Out const&) = delete;

  U32 capacity() const { return capacity_; }
  // Bytes held: closed frames not yet taken, and the open frame.
  U32 bytesQueued() const { return tail_ - head_; }
  U32 freeBytes() const {
    U32 q = bytesQueued();
    return q < capacity_ ? capacity_ - q : 0;
  }
  // The largest frame this log takes: 32768, or the capacity of a smaller
  // buffer, or the peer's input capacity. A buffer with this many free
  // bytes takes any message.
  U32 maxMessageSize() const { return maxMessage_; }
  // Active, the peer's limits known, and room for a message of the largest
  // size: a change may be written at once. One compare, for every change
  // asks: the bound is kept current with what it is made of.
  bool hasSufficientBuffer() const { return bytesQueued() < sufficientBelow_; }

  // The largest frame the peer reads (its input capacity); 0 while it is
  // not known, and frames then stay within kMinCapacity, which every input
  // takes. A bare log, with no peer to ask, takes its own limits.
  U32 peerLimit() const { return peerLimit_; }
  // A limit below kMinCapacity counts as kMinCapacity, which every input
  // takes (a demultiplexer refuses a peer that claims less).
  void peerLimitIs(U32 n) {
    peerLimit_ = n;
    maxMessage_ = messageLimit();
    sufficientBelow_ = sufficientBound();
  }
  // The longest string written, whole or in pieces; a longer one raises
  // RangeException before anything of it is written.
  U32 maxString() const { return maxString_; }
  void maxStringIs(U32 n) { maxString_ = n; }

  // An inactive log (a cut connection) drops every frame written to it.
  bool isActive() const { return active_; }
  void isActiveIs(bool v) {
    active_ = v;
    sufficientBelow_ = sufficientBound();
    inPlaceEnd_ = inPlaceBound();
  }

  String8 const& peerName() const { return peerName_; }
  void peerNameIs(String8 n) { peerName_ = std::move(n); }

  U64 framesWritten() const { return framesWritten_; }
  U64 framesDropped() const { return framesDropped_; }

  // ---- Frames

  // Starts a frame, closing the one still open.
  void frameBegin();
  // Starts a frame (closing the one still open) with n bytes after its
  // length field, checked once, for the caller to fill; frameEnd() or the
  // end token closes it. Raises as grab does.
  U8* frameReserve(U32 n) {
    if (frameStart_ != kNoFrame) frameEnd();
    U32 const end = tail_ + 4 + n;
    if (n + 4 > maxMessage_ || end > physical_) return frameReserveSlow(n);
    U8* const p = buf_.get() + tail_ + 4;
    frameStart_ = tail_;
    tail_ = end;
    return p;
  }
  // Closes the open frame: its length is final and the transport may take
  // it. Writing the token kPayloadEnd closes the frame too.
  void frameEnd() {
    if (!inFrame()) return;
    if (!active_) return frameDrop();
    Wire::store32(buf_.get() + frameStart_, tail_ - frameStart_ - 4);
    ++framesWritten_;
    frameStart_ = kNoFrame;
  }
  bool inFrame() const { return frameStart_ != kNoFrame; }
  // A whole frame of at most Max bytes after its length field, closed at
  // once: fill(p) stores them at p and returns where they end. The common
  // case (see fitsInPlace) writes in place and stores the length after;
  // the rest goes through a copy. Raises as frameReserve does.
  template <U32 Max, class Fill>
  [[gnu::always_inline]] void frameUpTo(Fill fill) {
    if (!fitsInPlace<Max>()) [[unlikely]]
      return frameCopied<Max>(fill);
    frameInPlace(fill);
  }
  // No frame open, active, and room for a frame of max bytes. Two tests:
  // activity is folded into a bound kept current, and a frame of at most
  // kMinCapacity is never over the largest message.
  template <U32 Max>
  bool fitsInPlace() const {
    static_assert(Max + 4 <= kMinCapacity);
    return frameStart_ == kNoFrame && tail_ + Max <= inPlaceEnd_;
  }
  // frameUpTo's common case, for a caller that has checked fitsInPlace.
  template <class Fill>
  [[gnu::always_inline]] void frameInPlace(Fill fill) {
    // tail_ read once: the stores through p might alias it.
    U32 const t = tail_;
    U8* const p = buf_.get() + t;
    auto const n = static_cast<U32>(fill(p + 4) - (p + 4));
    Wire::store32(p, n);
    tail_ = t + 4 + n;
    ++framesWritten_;
  }
  // frameUpTo's other case. A caller keeps it out of line: inline, its
  // buffer and calls give every frame a stack frame and saved registers.
  template <U32 Max, class Fill>
  void frameCopied(Fill fill) {
    static_assert(Max + 4 <= kMinCapacity);
    U8 body[Max];
    auto const n = static_cast<U32>(fill(body) - body);
    std::memcpy(frameReserve(n), body, n);
    frameEnd();
  }
  // Bytes of the open frame so far, its length field included.
  U32 frameSize() const { return inFrame() ? tail_ - frameStart_ : 0; }

  // ---- Values (tagged, see the top of this header)

  void putToken(TransactToken t);
  void putSection(U8 s);
  void putBool(bool v);
  void putInt(std::int32_t v);
  void putU16(U16 v);
  void putU32(U32 v);
  void putU64(U64 v);
  void putEntityId(U64 v);
  void putString(std::string_view s);
  void putTypeId(std::string_view qualifiedName);
  // Writes from c's position as much of its string as the frame can take,
  // leaving room for the closing token, and advances c. Returns the number
  // of bytes written; no more than the free bytes allow.
  U32 putPiece(StringCursor& c);

  // ---- Transport side

  // Bytes of closed frames, oldest first.
  std::span<U8 const> ready() const {
    U32 end = inFrame() ? frameStart_ : tail_;
    return {buf_.get() + head_, end - head_};
  }
  // The transport took the first n bytes of ready(). Inline: a transport
  // calls it once per write, often for one small frame.
  void consume(U32 n) {
    head_ += std::min<U32>(n, static_cast<U32>(ready().size()));
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Drops everything held, the open frame included; for a cut connection.
  void discardAll();

 protected:
  static constexpr U32 kNoFrame = ~U32{0};

  // n bytes at the end of the open frame. Raises when there is no open
  // frame, when the frame would outgrow maxMessageSize() (RangeException)
  // or when the buffer has no room for it (AttrLogRecordException); either
  // failure removes the frame first.
  U8* grab(U32 n) {
    // One test of frame, message size and room; the rare rest out of line.
    U32 const end = tail_ + n;
    if (frameStart_ == kNoFrame || end - frameStart_ > maxMessage_ ||
        end > physical_)
      return grabSlow(n);
    U8* const p = buf_.get() + tail_;
    tail_ = end;
    return p;
  }
  void putTagged(U8 tag, U32 size, U64 v) {
    Wire::storeTagged(grab(1 + size), tag, size, v);
  }
  void putBytes(U8 tag, std::string_view s);

 private:
  U8* grabSlow(U32 n);
  void frameDrop();
  U8* frameReserveSlow(U32 n);
  U32 messageLimit() const;
  // Active, the peer's limits known, and free bytes for a message of the
  // largest size: bytesQueued() below this. The largest message is never
  // over the capacity, so a queue under capacity - largest + 1 has room.
  U32 sufficientBound() const {
    return active_ && peerLimit_ != 0 ? capacity_ - maxMessage_ + 1 : 0;
  }
  // Active: a frame's end and its length field up to the buffer's end.
  U32 inPlaceBound() const { return active_ ? physical_ - 4 : 0; }
  void compact();
  [[noreturn]] void fail(bool tooLarge, U32 size);

  std::unique_ptr<U8[]> buf_;
  U32 capacity_;
  U32 physical_;
  U32 head_ = 0;
  U32 tail_ = 0;
  U32 frameStart_ = kNoFrame;
  bool active_ = true;
  U32 peerLimit_ = kMaxCapacity;
  U32 maxMessage_ = 0;       // messageLimit(), kept current
  U32 sufficientBelow_ = 0;  // sufficientBound(), kept current
  U32 inPlaceEnd_ = 0;       // inPlaceBound(), kept current
  U32 maxString_ = StringAssembly::kMaxSize;
  U64 framesWritten_ = 0;
  U64 framesDropped_ = 0;
  String8 peerName_;
};

// The receiving end: a buffer of fixed capacity that the transport fills.
// The reader takes whole frames; every read is bounded by the current
// frame (or a tighter limit, ConnectionInSizeAnchor) and raises
// RangeException on truncated or malformed input.
class KIV_EXPORT In : public PtrInterface {
 public:
  static constexpr U32 kDefaultCapacity = 64 * 1024;

  // Capacities below Out::kMinCapacity or above Out::kMaxCapacity raise
  // RangeException.
  explicit In(U32 capacity = kDefaultCapacity);
  ~In() override;
  In(In const&) = delete;
  In& operator=(In const&) = delete;

  // ---- Transport side
  U32 capacity() const { return capacity_; }
  U32 bytesQueued() const { return tail_ - head_; }
  U32 freeSpace() const { return capacity_ - bytesQueued(); }
  // Appends as much of p as fits; returns the bytes taken.
  U32 receive(U8 const* p, U32 n);
  // Where a transport reads to without a copy of its own: all of
  // freeSpace(), in one piece (held bytes move to the front first). Empty
  // while inactive. received(n) then appends the first n bytes written
  // there.
  std::span<U8> receiveRoom();
  void received(U32 n) {
    if (active_) tail_ += std::min(n, freeSpace());
  }
  // An inactive input takes no bytes and yields no frames. Malformed framing
  // makes it inactive: the frame boundaries after it cannot be trusted.
  bool isActive() const { return active_; }
  void isActiveIs(bool v) { active_ = v; }
  void discardAll();

  // ---- Frames

  // Leaves the current frame (unread bytes are skipped) and makes the next
  // one current. False while no whole frame has arrived. A length that
  // could never fit the buffer raises RangeException.
  bool nextFrame();
  bool inFrame() const { return inFrame_; }
  // Length of the current frame's body.
  U32 frameLength() const { return inFrame_ ? frameLength_ : 0; }
  // Read offset in the current frame's body.
  U32 position() const { return pos_; }
  // Moves the read offset, within the current limit.
  void positionIs(U32 p);
  U32 limit() const { return limit_; }
  // Reads stop at p (at most the frame's end).
  void limitIs(U32 p);
  U32 bytesLeft() const { return limit_ - pos_; }
  // Skips n bytes.
  void nextBytes(unsigned n);

 protected:
  // The next n bytes, advancing; raises when fewer are left. Inline: every
  // value read takes bytes, and a call per read showed in transfers.
  U8 const* take(U32 n, char const* what) {
    if (!inFrame_ || n > bytesLeft()) [[unlikely]]
      takeRefused(n, what);
    U8 const* p = buf_.get() + head_ + 4 + pos_;
    pos_ += n;
    return p;
  }
  // The byte at the read offset; only while bytesLeft() is not 0.
  U8 const* peek() const { return buf_.get() + head_ + 4 + pos_; }
  // n writable bytes at body offset p of the current frame.
  U8* bodyAt(U32 p, U32 n);
  [[noreturn]] static void malformed(char const* what);
  [[noreturn]] void takeRefused(U32 n, char const* what) const;

 private:
  std::unique_ptr<U8[]> buf_;
  U32 capacity_;
  U32 head_ = 0;  // start of the current frame's length field
  U32 tail_ = 0;
  bool inFrame_ = false;
  bool active_ = true;
  U32 frameLength_ = 0;
  U32 pos_ = 0;
  U32 limit_ = 0;
};

// Moves up to `max` bytes of closed frames from `from` into `to` and returns
// how many moved: the in-process transport, and the shape of any other.
KIV_EXPORT U32 moveBytes(Out& from, In& to, U32 max = ~U32{0});

}  // namespace Connection

namespace ByteConnection {

// The primitive readers, in the order and types they were written.
class KIV_EXPORT In : public Connection::In {
 public:
  using Connection::In::In;

  // The tag of the next value without reading it; 0 at the limit.
  U8 peekTag() const;
  Connection::Out::TransactToken nextToken();
  U8 nextSection();
  bool nextbool();
  std::int32_t nextint();
  U16 nextU16() { return static_cast<U16>(nextTagged(Wire::kU16, 2, "U16")); }
  U32 nextU32() { return static_cast<U32>(nextTagged(Wire::kU32, 4, "U32")); }
  U64 nextU64() { return nextTagged(Wire::kU64, 8, "U64"); }
  String8 nextString();
  // Reads one piece into a.
  void nextPiece(StringAssembly& a);
  // The bytes of a string, in either form, valid while the frame is.
  std::string_view nextStringBytes();

  // While set, nextString places what it reads in this room where it fits.
  void stringRoomIs(StringRoom* r) { stringRoom_ = r; }
  StringRoom* stringRoom() const { return stringRoom_; }
  // What the strings from the read offset to the limit take in a room;
  // the scan stops at a value it cannot size. Reads nothing.
  U32 stringRoomAhead() const;

 protected:
  // Inline when the tag is right and the value whole, the common case.
  U64 nextTagged(U8 tag, U32 size, char const* what) {
    if (bytesLeft() <= size || *peek() != tag) [[unlikely]]
      return nextTaggedChecked(tag, size, what);
    return Wire::getBig(take(size + 1, what) + 1, size);
  }
  U64 nextTaggedChecked(U8 tag, U32 size, char const* what);
  // The bytes of a length-prefixed value with tag `tag`.
  std::string_view nextBytesTagged(U8 tag, char const* what);

 private:
  StringRoom* stringRoom_ = nullptr;
};

}  // namespace ByteConnection

// Limits reads of `in` to the next n bytes while it lives.
class KIV_EXPORT ConnectionInSizeAnchor {
 public:
  ConnectionInSizeAnchor(Connection::In& in, U32 n);
  ~ConnectionInSizeAnchor();
  ConnectionInSizeAnchor(ConnectionInSizeAnchor const&) = delete;
  ConnectionInSizeAnchor& operator=(ConnectionInSizeAnchor const&) = delete;

 private:
  Connection::In& in_;
  U32 saved_;
};

// Writes the next piece of c (Connection::Out::putPiece).
inline Ptr<Connection::Out> const& operator<<(Ptr<Connection::Out> const& o,
                                              StringCursor& c) {
  o->putPiece(c);
  return o;
}
// Reads the next piece into a.
inline Ptr<ByteConnection::In> const& operator>>(
    Ptr<ByteConnection::In> const& in, StringAssembly& a) {
  in->nextPiece(a);
  return in;
}

}  // namespace Kiv
