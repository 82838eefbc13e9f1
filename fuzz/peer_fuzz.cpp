// Feeds arbitrary bytes, in chunks, into a connection end with digests on,
// as a peer would send them (peer_setup.h: the first byte picks the
// variant and the chunk size). The end fed either holds writable copies a
// peer declared, or owns the roots and its peer is a read-only proxy, so
// nothing the bytes say may change them. What the end writes back is taken
// and dropped, as a peer that reads would. Exceptions are the input side
// refusing a message; crashes, leaks, hangs, digests that drifted from
// their trees and (read-only) a changed tree are findings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"
#include "Kiv/Exception.h"
#include "peer_setup.h"

namespace {

void dropOutput(Kiv::NboAttrLog::Demuxer& d) {
  if (!d.isOpen()) return;
  d.drainFlowOuts();
  d.out()->consume(static_cast<Kiv::U32>(d.out()->ready().size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  peerfuzz::Selector const sel = peerfuzz::selector(data[0]);
  ++data;
  --size;

  peerfuzz::Setup setup(sel);
  Kiv::NboAttrLog::Demuxer& end = setup.fed();
  std::string const before =
      Kiv::canonicalDump(*setup.config) + Kiv::canonicalDump(*setup.status);

  for (std::size_t at = 0; at < size && end.isOpen();) {
    std::size_t const n = std::min(sel.chunk, size - at);
    at += end.in()->receive(data + at, static_cast<Kiv::U32>(n));
    for (int step = 0; step < 64 && end.isOpen(); ++step) {
      try {
        if (!end.processInput(16)) break;
      } catch (Kiv::Exception const&) {
      }
      dropOutput(end);
    }
    dropOutput(end);
    if (end.in()->freeSpace() == 0) break;
  }
  peerfuzz::checkFedDigests(end, sel, setup.config, setup.status);
  end.inputEnded();
  if (sel.readOnly &&
      Kiv::canonicalDump(*setup.config) + Kiv::canonicalDump(*setup.status) !=
          before)
    std::abort();
  return 0;
}
