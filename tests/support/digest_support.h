// Shared by the digest tests: a pair of ends with digests on, and the
// means to change b's copy behind the log's back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Digest.h"
#include "Kiv/Dump.h"

namespace digest_test {

using namespace Extension;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::U64;
using Kiv::NboAttrLog::InProcessPair;

// Sets or clears isOutputSuppressed on the adapters that `d`'s end has for
// e and everything it owns, so changes made there are not written.
inline void suppress(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity& e, bool on) {
  if (auto sa = e.kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(d.out())))
    sa->flagIs(Kiv::SaFlag::isOutputSuppressed, on);
  if (auto* c = dynamic_cast<Config*>(&e))
    for (auto it = c->installationIter(); it; ++it) suppress(d, *it, on);
  if (auto* s = dynamic_cast<Status*>(&e))
    for (auto it = s->infoIter(); it; ++it) suppress(d, *it, on);
  if (auto* i = dynamic_cast<Info*>(&e))
    for (auto it = i->rpmIter(); it; ++it) suppress(d, *it, on);
}

// Runs f on b's copy with b's adapters suspended: the log never hears of it.
template <class F>
void behindTheLog(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity& root, F&& f) {
  suppress(d, root, true);
  f();
  suppress(d, root, false);
}

inline U64 digestOf(Kiv::Entity const& e) {
  Kiv::Digest::Node const* n = Kiv::Digest::nodeOf(e);
  return n ? n->digest() : 0;
}

struct Ends {
  explicit Ends(InProcessPair::Options o = {}) : pair(o) {
    pair.a()->verifier().enabledIs(true);
    pair.b()->verifier().enabledIs(true);
  }
  InProcessPair pair;
  Kiv::NboAttrLog::Demuxer& a() { return *pair.a(); }
  Kiv::NboAttrLog::Demuxer& b() { return *pair.b(); }
  template <class E>
  Ptr<E> copy(char const* name) {
    return Ptr<E>(dynamic_cast<E*>(pair.b()->rootDir()->entity(name).ptr()));
  }
  // Pumps with the bytes counted; returns what moved a -> b.
  U64 pump() {
    U64 ab = 0;
    for (;;) {
      pair.a()->drainFlowOuts();
      pair.b()->drainFlowOuts();
      U64 const x = pair.transfer(*pair.a());
      U64 const y = pair.transfer(*pair.b());
      ab += x;
      U32 const applied = pair.a()->processInput() + pair.b()->processInput();
      if (!x && !y && !applied) return ab;
    }
  }
};

}  // namespace digest_test
