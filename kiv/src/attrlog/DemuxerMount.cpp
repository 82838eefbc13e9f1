// Mounting: a root entity put on a log, its tree transferred.
#include "Kiv/Demuxer.h"
#include "Kiv/Text.h"

namespace Kiv {
namespace NboAttrLog {

Ptr<Entity::KivNboAttrLogSa> mount(
    Ptr<Entity> const& root, Ptr<Out> const& out,
    PtrInterface::NotifieeConst::Kiv_BitSet flags) {
  if (!root || !out) throwNullValidPtr();
  if (!out->demuxer())
    throwRangeException("mounting needs the log of a demultiplexer");
  if (!out->hasSufficientBuffer())
    throwAttrLogRecordException(
        format("attribute log '%s' has no room to mount '%s'",
               out->peerName().c_str(), root->fullName().c_str()));
  Ptr<Entity::KivNboAttrLogSa> sa =
      root->kivNboAttrLogSaIs(flags, 0, out, nullptr);
  sa->kivOnInit();
  // A read-only mount mirrors what the peer sends; it declares nothing.
  if (!flags.test(SaFlag::isReadOnlyMount)) sa->doSerializeOrphan();
  // The owner's digest tree, when the connection has digests on.
  out->demuxer()->verifier().rootIs(*root);
  return sa;
}

}  // namespace NboAttrLog
}  // namespace Kiv
