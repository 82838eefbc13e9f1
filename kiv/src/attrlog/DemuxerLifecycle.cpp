// A connection's life: the hellos that open it, keepalives, the goodbye
// and the one close() that ends it.
#include "Kiv/Demuxer.h"
#include "Kiv/Text.h"
#include "ProtocolError.h"

namespace Kiv {
namespace NboAttrLog {

char const* endReasonName(EndReason r) {
  switch (r) {
    case EndReason::open:
      return "open";
    case EndReason::closed:
      return "closed";
    case EndReason::peerClosed:
      return "peer closed";
    case EndReason::truncated:
      return "truncated";
    case EndReason::protocolError:
      return "protocol error";
    case EndReason::frameTooLarge:
      return "frame too large";
    case EndReason::timeout:
      return "timeout";
    case EndReason::reset:
      return "reset";
    case EndReason::cut:
      return "cut";
  }
  return "unknown";
}

// Called from the constructor so that it is the first frame out: the peer's dispatch refuses
// anything that comes before it. helloIn reads the three numbers in this same order.
void Demuxer::helloOut() {
  out_->nextHeaderIs({kConnectionEntityId, kHelloAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putU32(kProtocolVersion);
  out_->putU32(in_->capacity());
  out_->putU32(StringAssembly::kMaxSize);
  out_->putToken(Connection::Out::kPayloadEnd);
}

void Demuxer::helloIn() {
  U32 const version = in_->nextU32();
  U32 const capacity = in_->nextU32();
  U32 const longest = in_->nextU32();
  if (peerKnown_) protocolError("a second hello");
  if (version != kProtocolVersion) {
    String8 const what = format(
        "attribute log: the peer speaks protocol version %u, this end %u",
        version, kProtocolVersion);
    // Closed here first so that the end reason carries the two versions; the throw then takes the
    // caller out of processInput.
    close(EndReason::protocolError, what);
    throwRangeException(what);
  }
  // Tested before any member is set, so a refused hello leaves peerKnown_ false and the output
  // limits as they were.
  if (capacity < Out::kMinCapacity)
    protocolError(format("the peer reads frames of %u bytes only", capacity));
  peerKnown_ = true;
  peerInCapacity_ = capacity;
  peerMaxString_ = longest;
  out_->peerLimitIs(capacity);
  // maxString looks at peerKnown_ and peerMaxString_, so both must be set by now. The handler
  // comes last and finds the limits in place.
  out_->maxStringIs(maxString());
  if (connectedHandler_) connectedHandler_(*this);
}

U32 Demuxer::maxString() const {
  return peerKnown_ ? std::min(peerMaxString_, StringAssembly::kMaxSize)
                    : StringAssembly::kMaxSize;
}

// The first call decides the reason and detail; later ones return at once, including one made from
// the end handler.
void Demuxer::close(EndReason r, String8 detail) {
  if (!isOpen()) return;
  // The release and the handlers below may drop the last outside reference.
  Ptr<Demuxer> hold(this);
  endReason_ = r == EndReason::open ? EndReason::closed : r;
  endDetail_ = std::move(detail);
  // Both streams are stopped and emptied before releaseAll, so adapters let go there face an
  // inactive log.
  out_->isActiveIs(false);
  out_->discardAll();
  in_->isActiveIs(false);
  in_->discardAll();
  releaseAll();
  if (entry_) entry_->connection_ = nullptr;
  // Moved into a local so that it runs once and whatever it captured is let go right after the
  // call.
  if (EndHandler h = std::move(endHandler_)) h(*this);
  connectedHandler_ = nullptr;
  rootHandler_ = nullptr;
  outputErrorHandler_ = nullptr;
  unregisterSelf();
}

// Bytes still queued count as a broken frame, so processInput must have taken the whole frames
// before this is called.
void Demuxer::inputEnded() {
  if (!isOpen()) return;
  if (in_->bytesQueued() > 0 || in_->inFrame())
    close(EndReason::truncated,
          format("the stream ended inside a frame (%u bytes held)",
                 in_->bytesQueued()));
  else
    close(EndReason::peerClosed, String8("the peer closed the connection"));
}

void Demuxer::keepaliveIs() {
  if (!isOpen() || !out_->hasSufficientBuffer()) return;
  out_->nextHeaderIs({kConnectionEntityId, kKeepaliveAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putToken(Connection::Out::kPayloadEnd);
}

// Skipped without room, and this end stays open: closing is a separate step. The text is cut by
// bytes, which can split a multibyte character.
void Demuxer::goodbyeIs(std::string_view why) {
  if (!isOpen() || !out_->hasSufficientBuffer()) return;
  out_->nextHeaderIs({kConnectionEntityId, kGoodbyeAttr, 1, 0, 0, 0});
  out_->putToken(Connection::Out::kPayloadBegin);
  out_->putString(why.substr(0, kGoodbyeBytes));
  out_->putToken(Connection::Out::kPayloadEnd);
}

void Demuxer::goodbyeIn() {
  std::string_view const why = in_->nextStringBytes();
  // The peer's words go into one line of a log or an error message.
  std::string text = "the peer ended the connection: ";
  // Cut again because the peer's length is not bound by ours. Control bytes become question marks,
  // one for one; the unsigned cast keeps bytes from 0x80 up from comparing as negative and being
  // replaced too.
  for (char c : why.substr(0, kGoodbyeBytes))
    text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  close(EndReason::peerClosed, String8(std::string_view(text)));
}

void Demuxer::outputErrorIs(StreamAdapter& sa, AttributeId a,
                            String8 const& text) {
  // Counted and kept even with no handler set.
  ++outputErrors_;
  lastOutputError_ = text;
  if (outputErrorHandler_)
    outputErrorHandler_(*this, sa.kivNotifierEntity(), a, text);
}

}  // namespace NboAttrLog
}  // namespace Kiv
