// Flow-ins: what the peer has begun for an entity and not finished, such
// as a string arriving in pieces.
#include "Kiv/Demuxer.h"
#include "Kiv/Text.h"
#include "ProtocolError.h"

namespace Kiv {
namespace NboAttrLog {

FlowIn* Demuxer::flowInFind(EntityId id) const {
  auto it = flowIns_.find(id);
  return it == flowIns_.end() ? nullptr : it->second.get();
}

// Finding and creating both call flowInsChanged; openStrings_ is left to the caller, which counts
// a string once it has started.
FlowIn* Demuxer::flowInIs(EntityId id) {
  auto& slot = flowIns_[id];
  if (!slot) slot = std::make_unique<FlowIn>();
  flowInsChanged();
  return slot.get();
}

// Does nothing for an unknown id. Only a started string was counted, so only that one is taken off
// openStrings_.
void Demuxer::flowInDel(EntityId id) {
  auto it = flowIns_.find(id);
  if (it == flowIns_.end()) return;
  if (it->second->value.started()) --openStrings_;
  flowIns_.erase(it);
  flowInsChanged();
}

bool Demuxer::stringPieceIn(EntityId id, AttributeId a, In& in, unsigned length,
                            String8& value) {
  FlowIn* f = flowIn(id);
  if (f && f->value.started() && f->aid != a)
    protocolError(
        format("piece of attribute %d while one of %d is parked", a, f->aid));
  // A string that arrives whole is built in the local assembly and never enters the table.
  StringAssembly local;
  StringAssembly& s = f ? f->value : local;
  bool const wasStarted = s.started();
  if (length) {
    ConnectionInSizeAnchor limit(in, length);
    in.nextPiece(s);
  }
  if (!s.started() || s.complete()) {
    value = s.value();
    if (f) {
      s.clear();
      if (wasStarted) --openStrings_;
      flowIns_.erase(id);
      flowInsChanged();
    }
    return true;
  }
  if (wasStarted) return false;
  // Checked before an entry is made or counted. The clear matters when s belongs to an existing
  // flow-in: flowInDel would otherwise subtract a string that was never added.
  if (openStrings_ >= kMaxOpenStrings) {
    s.clear();
    protocolError(format("more than %u strings open on '%s'", kMaxOpenStrings,
                         name().c_str()));
  }
  if (!f) {
    f = flowInIs(id);
    // From here on s still names the emptied local, so the parked string is reached through f.
    f->value = std::move(local);
  }
  f->aidIs(a);
  ++openStrings_;
  return false;
}

}  // namespace NboAttrLog
}  // namespace Kiv
