// A peer's copies of the module's trees: finding them on an end, and
// changing them behind the log's back (the drift the digest tests and the
// peer fuzz targets need). No GoogleTest here: the fuzz targets use it too.
#pragma once

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"

namespace copies {

// The root `name` that end d holds, as an E (null when absent or another
// type).
template <class E>
Kiv::Ptr<E> copyOf(Kiv::NboAttrLog::Demuxer& d, char const* name) {
  return Kiv::Ptr<E>(dynamic_cast<E*>(d.rootDir()->entity(name).ptr()));
}

// Sets or clears isOutputSuppressed on the adapters that d's end has for
// e and everything it owns, so changes made there are not written.
inline void suppress(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity& e, bool on) {
  using namespace Extension;
  if (auto sa =
          e.kivNboAttrLogSa(Kiv::Ptr<Kiv::NboAttrLog::Out const>(d.out())))
    sa->flagIs(Kiv::SaFlag::isOutputSuppressed, on);
  if (auto* c = dynamic_cast<Config*>(&e))
    for (auto it = c->installationIter(); it; ++it) suppress(d, *it, on);
  if (auto* s = dynamic_cast<Status*>(&e))
    for (auto it = s->infoIter(); it; ++it) suppress(d, *it, on);
  if (auto* i = dynamic_cast<Info*>(&e))
    for (auto it = i->rpmIter(); it; ++it) suppress(d, *it, on);
}

// Runs f on d's tree under root with d's adapters suspended: the log never
// hears of it.
template <class F>
void behindTheLog(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity& root, F&& f) {
  suppress(d, root, true);
  f();
  suppress(d, root, false);
}

}  // namespace copies
