// Two ends joined in one process, for tests and in-process hosts.
#include "Kiv/Demuxer.h"

namespace Kiv {
namespace NboAttrLog {

InProcessPair::InProcessPair() : InProcessPair(Options()) {}

// Different sides keep new entity ids apart: sequence number 5 gives 21 on side 0 and 23 on side
// 1.
InProcessPair::InProcessPair(Options const& o)
    : a_(make<Demuxer>("a", 0, o.outCapacity, o.inCapacity)),
      b_(make<Demuxer>("b", 1, o.outCapacity, o.inCapacity)) {
  a_->out()->peerNameIs("b");
  b_->out()->peerNameIs("a");
  // The hellos: each end's first frame.
  for (Demuxer* d : {a_.ptr(), b_.ptr()}) {
    // The constructors have already written the hellos, so one transfer and one message each way
    // make both peers known.
    transfer(*d);
    peerOf(*d).processInput(1);
  }
}

// After cut() these closes do nothing and the cut stays the reason.
InProcessPair::~InProcessPair() {
  a_->close(EndReason::closed, String8("the pair is gone"));
  b_->close(EndReason::closed, String8("the pair is gone"));
}

Demuxer& InProcessPair::peerOf(Demuxer const& d) const {
  return &d == a_.ptr() ? *b_ : *a_;
}

U32 InProcessPair::transfer(Demuxer& from, U32 max) {
  if (cut_) return 0;
  return Connection::moveBytes(*from.out(), *peerOf(from).in(), max);
}

// Applying input can queue new output, so it stops only after a round that moved no bytes and
// applied no message.
U64 InProcessPair::pump() {
  U64 total = 0;
  for (;;) {
    a_->drainFlowOuts();
    b_->drainFlowOuts();
    U64 n = transfer(*a_) + transfer(*b_);
    U32 const applied = a_->processInput() + b_->processInput();
    if (!n && !applied) return total;
    total += n;
  }
}

void InProcessPair::cut() {
  // Set before the closes, so an end handler can no longer move bytes.
  cut_ = true;
  a_->close(EndReason::cut, String8("the connection was cut"));
  b_->close(EndReason::cut, String8("the connection was cut"));
}

}  // namespace NboAttrLog
}  // namespace Kiv
