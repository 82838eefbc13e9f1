/*
 * Turns values into tagged bytes inside length-prefixed frames and reads them back. Out opens a
 * frame with four reserved bytes, appends each value behind its tag, and closes the frame on a
 * kPayloadEnd token. moveBytes carries finished bytes from an Out to an In, where nextFrame opens
 * one complete frame at a time and the ByteConnection readers decode it. Long strings can travel
 * as pieces, cut by putPiece and joined in order by StringAssembly. Both buffers are flat arrays
 * with head_ and tail_ offsets, and making room moves the bytes, so a pointer or view into a
 * buffer must not be kept across such a move.
 */
#include "Kiv/ByteConnection.h"

#include <algorithm>
#include <cstring>

#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Kiv {

namespace {

using Wire::getBig;
using Wire::putBig;

void checkCapacity(U32 capacity) {
  if (capacity < Connection::Out::kMinCapacity)
    throwRangeException(format("attribute log buffer of %u bytes is below %u",
                               capacity, Connection::Out::kMinCapacity));
  if (capacity > Connection::Out::kMaxCapacity)
    throwRangeException(format("attribute log buffer of %u bytes is above %u",
                               capacity, Connection::Out::kMaxCapacity));
}

// Bytes of a value of fixed size with tag `tag`, the tag included; 0 for
// the others.
U32 fixedSize(U8 tag) {
  // A kU32 is one tag byte and four value bytes, hence 5. Strings, pieces and type ids carry their
  // own length and give 0, which makes stringRoomAhead handle them separately or stop.
  switch (tag) {
    case Wire::kToken:
    case Wire::kSection:
    case Wire::kBool:
      return 2;
    case Wire::kU16:
      return 3;
    case Wire::kInt:
    case Wire::kU32:
      return 5;
    case Wire::kU64:
    case Wire::kEntityId:
      return 9;
    default:
      return 0;
  }
}

}  // namespace

// ---- StringAssembly

void StringAssembly::clear() {
  text_.clear();
  total_ = 0;
  started_ = false;
}

// Pieces must come in order and without gaps, each repeating the full size. After 6 bytes of a
// 10-byte string, the next piece must say total 10, offset 6, and hold at most 4 bytes. Every
// check precedes the append, so a refused piece leaves the collected text as it was.
void StringAssembly::pieceIs(U32 total, U32 offset, std::string_view bytes) {
  if (total > kMaxSize)
    throwRangeException(format("attribute log: string of %u bytes exceeds %u",
                               total, kMaxSize));
  if (!started_) {
    if (offset != 0)
      throwRangeException(
          format("attribute log: string starts with a piece at %u", offset));
    // Checked before the assembly counts as started: a refused first piece
    // leaves nothing behind.
    if (bytes.size() > total)
      throwRangeException("attribute log: piece runs past its string");
    started_ = true;
    total_ = total;
  } else if (total != total_ || offset != received()) {
    throwRangeException(
        format("attribute log: piece at %u of %u does not continue %u of %u",
               offset, total, received(), total_));
  }
  if (bytes.size() > total_ - received())
    throwRangeException("attribute log: piece runs past its string");
  text_.append(bytes);
}

namespace Connection {

// ---- Out

Out::Out(U32 capacity) : capacity_(capacity) {
  checkCapacity(capacity);
  physical_ = capacity + kSlack;
  buf_.reset(new U8[physical_]);
  maxMessage_ = messageLimit();
  sufficientBelow_ = sufficientBound();
  inPlaceEnd_ = inPlaceBound();
}

Out::~Out() = default;

// The smallest of the format's limit, this buffer and the peer's limit, where a peer limit below
// kMinCapacity counts as kMinCapacity.
U32 Out::messageLimit() const {
  U32 const own = std::min(kLargestMessage, capacity_);
  return std::min(own, std::max(peerLimit_, kMinCapacity));
}

// Frames never nest: one still open is ended first. The four bytes skipped here hold the length
// that In::nextFrame reads.
void Out::frameBegin() {
  if (inFrame()) frameEnd();
  if (tail_ + 4 > physical_) compact();
  if (tail_ + 4 > physical_) fail(false, 4);
  frameStart_ = tail_;
  tail_ += 4;
}

void Out::frameDrop() {
  // A cut connection loses what is written to it.
  tail_ = frameStart_;
  ++framesDropped_;
  frameStart_ = kNoFrame;
}

// Every offset into the buffer has to shift by the same head_. With head_ 100, frameStart_ 140 and
// tail_ 160, the result is 0, 40 and 60. The ranges can overlap, hence memmove.
void Out::compact() {
  if (head_ == 0) return;
  std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
  if (inFrame()) frameStart_ -= head_;
  tail_ -= head_;
  head_ = 0;
}

void Out::fail(bool tooLarge, U32 size) {
  // Taken before the rollback, since the messages below report it. The rollback removes the whole
  // open frame, so no half-written message stays in the buffer, while frames before it are kept.
  U32 frame = frameSize();
  if (inFrame()) tail_ = frameStart_;
  frameStart_ = kNoFrame;
  if (tooLarge)
    throwRangeException(
        format("attribute log message of %u bytes exceeds the largest "
               "message of %u bytes",
               frame + size, maxMessageSize()));
  throwAttrLogRecordException(
      format("attribute log '%s' has no room for a message of %u bytes",
             peerName_.c_str(), frame + size));
}

U8* Out::frameReserveSlow(U32 n) {
  frameBegin();
  return grab(n);
}

U8* Out::grabSlow(U32 n) {
  if (!inFrame())
    throwInternalException("attribute log: value written outside a message");
  // The message limit comes first because moving bytes cannot cure it; lack of room is final only
  // after compact() has been tried.
  if (frameSize() + n > maxMessageSize()) fail(true, n);
  if (tail_ + n > physical_) compact();
  if (tail_ + n > physical_) fail(false, n);
  U8* p = buf_.get() + tail_;
  tail_ += n;
  return p;
}

void Out::putToken(TransactToken t) {
  putTagged(Wire::kToken, 1, t);
  // The end token closes the frame, so a value put after it needs a new one.
  if (t == kPayloadEnd) frameEnd();
}
void Out::putSection(U8 s) { putTagged(Wire::kSection, 1, s); }
void Out::putBool(bool v) { putTagged(Wire::kBool, 1, v ? 1 : 0); }
void Out::putInt(std::int32_t v) {
  // Negative values travel as their two's complement bits: -1 goes out as 0xFFFFFFFF and nextint
  // casts it back.
  putTagged(Wire::kInt, 4, static_cast<U32>(v));
}
void Out::putU16(U16 v) { putTagged(Wire::kU16, 2, v); }
void Out::putU32(U32 v) { putTagged(Wire::kU32, 4, v); }
void Out::putU64(U64 v) { putTagged(Wire::kU64, 8, v); }
void Out::putEntityId(U64 v) { putTagged(Wire::kEntityId, 8, v); }

// The size is capped before it is narrowed to 32 bits; otherwise a size of 2^32 + 3 would become 3
// and pass as a short value.
void Out::putBytes(U8 tag, std::string_view s) {
  // A size beyond a message is refused by grab as too large.
  U32 n =
      static_cast<U32>(std::min<std::size_t>(s.size(), kLargestMessage + 1));
  U8* p = grab(5 + n);
  p[0] = tag;
  putBig(p + 1, n, 4);
  if (n) std::memcpy(p + 5, s.data(), n);
}

void Out::putString(std::string_view s) {
  // Up to 255 characters the length fits one byte: 255 characters take 257 bytes, while 256 take
  // 261 in the long form.
  if (s.size() > 0xFF) return putBytes(Wire::kString, s);
  auto const n = static_cast<U32>(s.size());
  U8* p = grab(2 + n);
  p[0] = Wire::kShortString;
  p[1] = static_cast<U8>(n);
  if (n) std::memcpy(p + 2, s.data(), n);
}
void Out::putTypeId(std::string_view n) { putBytes(Wire::kTypeId, n); }

// Writes as much of the string as fits, advances the cursor and returns the count. The count is 0
// for an empty string, or when there is room for the fields but no characters; c.remaining() tells
// whether more pieces are due.
U32 Out::putPiece(StringCursor& c) {
  if (!inFrame())
    throwInternalException("attribute log: value written outside a message");
  if (c.value.size() > maxString_) {
    // The peer would refuse it: drop the message rather than send a part.
    tail_ = frameStart_;
    frameStart_ = kNoFrame;
    throwRangeException(
        format("attribute log: string of %u bytes exceeds the limit of %u",
               c.value.size(), maxString_));
  }
  // Room for the piece's fields and the closing token (tag and value).
  U32 const fixed = Wire::kPieceOverhead + 2;
  U32 room = std::min(
      maxMessageSize() - std::min(maxMessageSize(), frameSize()), freeBytes());
  // With fixed at 15, a room of 115 leaves 100 characters. The comparison keeps the subtraction
  // from wrapping when room is smaller than fixed.
  U32 n = std::min(c.remaining(), room > fixed ? room - fixed : 0);
  U8* p = grab(Wire::kPieceOverhead + n);
  p[0] = Wire::kPiece;
  // Full size, offset and piece length follow the tag at bytes 1, 5 and 9; nextPiece reads them at
  // the same places.
  putBig(p + 1, c.value.size(), 4);
  putBig(p + 5, c.position, 4);
  putBig(p + 9, n, 4);
  if (n) std::memcpy(p + 13, c.value.c_str() + c.position, n);
  c.position += n;
  return n;
}

void Out::discardAll() {
  head_ = tail_ = 0;
  frameStart_ = kNoFrame;
}

// ---- In

In::In(U32 capacity) : capacity_(capacity) {
  checkCapacity(capacity);
  buf_.reset(new U8[capacity]);
}

In::~In() = default;

// Takes only what fits and returns that count; the caller still owns the rest.
U32 In::receive(U8 const* p, U32 n) {
  if (!active_) return 0;
  n = std::min(n, freeSpace());
  // Free space may be split between front and back. With capacity 100, head_ 60 and tail_ 90, 40
  // bytes fit only after the 30 queued ones move to the front. Read positions count from head_, so
  // an open frame stays readable.
  if (tail_ + n > capacity_) {
    std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  if (n) std::memcpy(buf_.get() + tail_, p, n);
  tail_ += n;
  return n;
}

// The span covers all free space behind the queued bytes. tail_ does not move here, so bytes
// written into it are not yet queued.
std::span<U8> In::receiveRoom() {
  if (!active_) return {};
  // A transport asks after it applied the whole frames, so what moves is
  // part of one.
  if (head_ > 0) {
    std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  return {buf_.get() + tail_, capacity_ - tail_};
}

void In::discardAll() {
  // active_ is left alone: an input that nextFrame has switched off stays off.
  head_ = tail_ = 0;
  inFrame_ = false;
  pos_ = limit_ = frameLength_ = 0;
}

// Moving on gives up the previous frame, so views into it must be used or copied before this call.
bool In::nextFrame() {
  if (inFrame_) {
    head_ += 4 + frameLength_;
    inFrame_ = false;
    pos_ = limit_ = frameLength_ = 0;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  if (!active_ || bytesQueued() < 4) return false;
  U32 length = static_cast<U32>(getBig(buf_.get() + head_, 4));
  // The length bytes share the buffer, so a capacity of 1000 admits at most 996. A longer frame
  // could never become complete, so the input is switched off for good measure before the throw.
  if (length > capacity_ - 4) {
    active_ = false;
    throwRangeException(format(
        "attribute log: frame of %u bytes exceeds the input buffer of %u",
        length, capacity_));
  }
  // Nothing has changed yet, so the call can be repeated once more bytes arrive.
  if (bytesQueued() - 4 < length) return false;
  inFrame_ = true;
  frameLength_ = limit_ = length;
  pos_ = 0;
  return true;
}

void In::positionIs(U32 p) {
  if (p > limit_) malformed("position beyond the message");
  pos_ = p;
}

// The limit can also go up again, as far as the frame's end; ConnectionInSizeAnchor relies on that
// to restore it.
void In::limitIs(U32 p) { limit_ = std::min(p, frameLength()); }

void In::nextBytes(unsigned n) { take(n, "bytes"); }

void In::takeRefused(U32 n, char const* what) const {
  if (!inFrame_) malformed("read outside a message");
  throwRangeException(
      format("attribute log: truncated message: %s needs %u bytes, %u left",
             what, n, bytesLeft()));
}

U8* In::bodyAt(U32 p, U32 n) {
  // Compared by subtraction because p + n could wrap: 4 + 0xFFFFFFFE gives 2. The bound is the
  // whole frame, not the current limit.
  if (!inFrame_ || p > frameLength_ || n > frameLength_ - p)
    malformed("patch outside the message");
  return buf_.get() + head_ + 4 + p;
}

void In::malformed(char const* what) {
  throwRangeException(format("attribute log: %s", what));
}

U32 moveBytes(Out& from, In& to, U32 max) {
  if (!from.isActive() || !to.isActive()) return 0;
  auto r = from.ready();
  U32 n = std::min({max, static_cast<U32>(r.size()), to.freeSpace()});
  n = to.receive(r.data(), n);
  // Consumed only after the copy, since r points into the sender's buffer, and only by the count
  // the receiver took.
  from.consume(n);
  return n;
}

}  // namespace Connection

// ---- ByteConnection::In

namespace ByteConnection {

namespace {
char const* tagName(U8 t) {
  switch (t) {
    case Wire::kToken:
      return "token";
    case Wire::kSection:
      return "section";
    case Wire::kBool:
      return "bool";
    case Wire::kInt:
      return "int";
    case Wire::kU16:
      return "U16";
    case Wire::kU32:
      return "U32";
    case Wire::kU64:
      return "U64";
    case Wire::kEntityId:
      return "entity id";
    case Wire::kString:
    case Wire::kShortString:
      return "string";
    case Wire::kPiece:
      return "string piece";
    case Wire::kTypeId:
      return "type id";
    default:
      return "unknown value";
  }
}
}  // namespace

U8 In::peekTag() const { return bytesLeft() ? *peek() : 0; }

U64 In::nextTaggedChecked(U8 tag, U32 size, char const* what) {
  U8 t = *take(1, what);
  if (t != tag) {
    // Back onto the tag, so the value can still be read as what it is.
    positionIs(position() - 1);
    throwRangeException(format("attribute log: expected %s, found %s (0x%02x)",
                               tagName(tag), tagName(t), t));
  }
  return getBig(take(size, what), size);
}

Connection::Out::TransactToken In::nextToken() {
  U64 v = nextTagged(Wire::kToken, 1, "token");
  if (v != Connection::Out::kPayloadBegin && v != Connection::Out::kPayloadEnd)
    throwRangeException(
        format("attribute log: unknown token %u", static_cast<unsigned>(v)));
  return static_cast<Connection::Out::TransactToken>(v);
}
U8 In::nextSection() {
  return static_cast<U8>(nextTagged(Wire::kSection, 1, "section"));
}
bool In::nextbool() {
  U64 v = nextTagged(Wire::kBool, 1, "bool");
  if (v > 1)
    throwRangeException(
        format("attribute log: bool of value %u", static_cast<unsigned>(v)));
  return v == 1;
}
std::int32_t In::nextint() {
  return static_cast<std::int32_t>(
      static_cast<U32>(nextTagged(Wire::kInt, 4, "int")));
}

std::string_view In::nextBytesTagged(U8 tag, char const* what) {
  U32 start = position();
  U32 n = static_cast<U32>(nextTagged(tag, 4, what));
  if (n > bytesLeft()) {
    // Stepping back makes bytesLeft() count the five header bytes again, hence the 5 subtracted
    // below. The short form in nextStringBytes does the same with 2.
    positionIs(start);
    throwRangeException(
        format("attribute log: truncated message: %s of %u bytes, %u left",
               what, n, bytesLeft() - 5));
  }
  return {reinterpret_cast<char const*>(take(n, what)), n};
}

std::string_view In::nextStringBytes() {
  if (peekTag() != Wire::kShortString)
    return nextBytesTagged(Wire::kString, "string");
  take(1, "string");
  U32 const n = *take(1, "string");
  if (n > bytesLeft()) {
    positionIs(position() - 2);
    throwRangeException(
        format("attribute log: truncated message: string of %u bytes, %u left",
               n, bytesLeft() - 2));
  }
  return {reinterpret_cast<char const*>(take(n, "string")), n};
}

String8 In::nextString() {
  std::string_view const s = nextStringBytes();
  return stringRoom_ ? stringRoom_->string(s) : String8(s);
}

// Adds up what the strings ahead would take in a StringRoom, without moving the position. It stops
// quietly at a tag it cannot size or at a cut value; reporting bad input is left to the readers.
U32 In::stringRoomAhead() const {
  U8 const* p = peek();
  U8 const* const end = p + bytesLeft();
  U64 total = 0;
  while (p < end) {
    U64 n;
    switch (*p) {
      case Wire::kShortString:
        if (end - p < 2) return static_cast<U32>(total);
        n = p[1];
        // Five characters need 13 header bytes, 5 and a NUL, 19 in all, rounded up to 24.
        total += StringRoom::bytesFor(n);
        p += 2;
        break;
      case Wire::kString:
        if (end - p < 5) return static_cast<U32>(total);
        n = Wire::load32(p + 1);
        // Without the cap, a claimed length of 0xFFFFFFFF would wrap in bytesFor and count as 16
        // bytes.
        total += StringRoom::bytesFor(std::min<U64>(n, StringRoom::kMaxBytes));
        p += 5;
        break;
      default: {
        U32 const size = fixedSize(*p);
        if (!size) return static_cast<U32>(total);
        n = size - 1;
        ++p;
      }
    }
    // Measured against the bytes left, so p never passes end. Stopping once the total exceeds
    // kMaxBytes also keeps the final return within it.
    if (n > static_cast<U64>(end - p) || total > StringRoom::kMaxBytes)
      return static_cast<U32>(std::min<U64>(total, StringRoom::kMaxBytes));
    p += n;
  }
  return static_cast<U32>(total);
}

void In::nextPiece(StringAssembly& a) {
  U32 start = position();
  U8 const* h = take(Wire::kPieceOverhead, "string piece");
  if (h[0] != Wire::kPiece) {
    positionIs(start);
    throwRangeException(format("attribute log: expected %s, found %s (0x%02x)",
                               tagName(Wire::kPiece), tagName(h[0]), h[0]));
  }
  U32 total = static_cast<U32>(getBig(h + 1, 4));
  U32 offset = static_cast<U32>(getBig(h + 5, 4));
  U32 n = static_cast<U32>(getBig(h + 9, 4));
  U8 const* p = take(n, "string piece");
  // The assembly appends the characters to its own text, so the frame may go afterwards.
  a.pieceIs(total, offset,
            std::string_view(reinterpret_cast<char const*>(p), n));
}

}  // namespace ByteConnection

ConnectionInSizeAnchor::ConnectionInSizeAnchor(Connection::In& in, U32 n)
    : in_(in), saved_(in.limit()) {
  // Narrows reading to the next n bytes and never widens it: at position 10 with limit 50, n of 20
  // gives 30 and n of 100 gives 50. Capping n first keeps the sum from wrapping.
  in.limitIs(std::min(saved_, in.position() + std::min(n, in.bytesLeft())));
}
// Only the limit returns; the position stays where reading stopped, even if part of the section
// was left unread. Nested anchors must end in reverse order.
ConnectionInSizeAnchor::~ConnectionInSizeAnchor() { in_.limitIs(saved_); }

}  // namespace Kiv
