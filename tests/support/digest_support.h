// Shared by the digest tests: a pair of ends with digests on, and the
// means to change b's copy behind the log's back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Digest.h"
#include "Kiv/Dump.h"
#include "tests/support/copies.h"

namespace digest_test {

using namespace Extension;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::U64;
using Kiv::NboAttrLog::InProcessPair;

using copies::behindTheLog;
using copies::suppress;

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
    return copies::copyOf<E>(*pair.b(), name);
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
