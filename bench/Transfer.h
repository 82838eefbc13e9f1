// Moving what end a of an in-process pair writes: away undelivered (to
// time or record the writer alone), or into b and applied (a transfer end
// to end).
#pragma once

#include <vector>

#include "Kiv/Demuxer.h"

namespace benchpair {

// Drains a's flow-outs into its log, taking the bytes away; returns them
// counted, and kept when `keep` is given.
inline Kiv::U64 writeAll(Kiv::NboAttrLog::InProcessPair& pair,
                         std::vector<Kiv::U8>* keep = nullptr) {
  auto& out = *pair.a()->out();
  Kiv::U64 bytes = 0;
  for (;;) {
    pair.a()->drainFlowOuts();
    auto r = out.ready();
    if (r.empty()) return bytes;
    if (keep) keep->insert(keep->end(), r.begin(), r.end());
    bytes += r.size();
    out.consume(static_cast<Kiv::U32>(r.size()));
  }
}

// Moves everything a writes to b and applies it; returns the bytes moved,
// and keeps them when `keep` is given.
inline Kiv::U64 transfer(Kiv::NboAttrLog::InProcessPair& pair,
                         std::vector<Kiv::U8>* keep = nullptr) {
  Kiv::U64 bytes = 0;
  auto& out = *pair.a()->out();
  for (;;) {
    pair.a()->drainFlowOuts();
    auto r = out.ready();
    if (r.empty()) {
      if (!pair.b()->processInput()) return bytes;
      continue;
    }
    Kiv::U32 const n =
        pair.b()->in()->receive(r.data(), static_cast<Kiv::U32>(r.size()));
    // Only what b took: the rest comes round again.
    if (keep) keep->insert(keep->end(), r.begin(), r.begin() + n);
    out.consume(n);
    bytes += n;
    pair.b()->processInput();
  }
}

}  // namespace benchpair
