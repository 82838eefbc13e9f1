// Feeds arbitrary bytes, in chunks, into a connection end that holds
// mounted copies, as a peer would send them. The first byte picks the
// variant and the chunk size: even, the end holds the writable copies a peer
// declared; odd, the end owns the roots and its peer is a read-only proxy,
// so nothing the bytes say may change them. Exceptions are the input side
// refusing a message; crashes, leaks, hangs and (read-only) a changed tree
// are findings.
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

using namespace Extension;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  bool const readOnly = data[0] & 1;
  std::size_t const chunk = 1 + (data[0] >> 1) * 7;
  ++data;
  --size;

  peerfuzz::Setup setup(readOnly);
  auto& pair = setup.pair;
  auto& config = setup.config;
  auto& status = setup.status;
  Kiv::NboAttrLog::Demuxer& end = readOnly ? *pair.a() : *pair.b();
  std::string const before =
      Kiv::canonicalDump(*config) + Kiv::canonicalDump(*status);

  for (std::size_t at = 0; at < size && end.isOpen();) {
    std::size_t const n = std::min(chunk, size - at);
    at += end.in()->receive(data + at, static_cast<Kiv::U32>(n));
    for (int step = 0; step < 64 && end.isOpen(); ++step) {
      try {
        if (!end.processInput(16)) break;
      } catch (Kiv::Exception const&) {
      }
    }
    if (end.in()->freeSpace() == 0) break;
  }
  end.inputEnded();
  if (readOnly &&
      Kiv::canonicalDump(*config) + Kiv::canonicalDump(*status) != before)
    std::abort();
  return 0;
}
