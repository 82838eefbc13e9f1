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

namespace {

using namespace Extension;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

// The same trees every run, so recorded streams name the same entity ids.
void fill(Config& c, Status& s) {
  c.extensionsDirIs("/mnt/x");
  c.installationIs("a.swix", 1)->forceIs(true);
  c.installationIs("b.rpm", 2);
  s.initializationStatusIs(Status::inProgress);
  for (Kiv::U32 g = 1; g <= 2; ++g) {
    auto info = s.infoIs(InfoKey("a.swix", g));
    info->formatIs(Info::formatSwix);
    auto r = info->rpmIs("p");
    r->versionIs("1.0");
    info->rpmIs("q")->descriptionIs(std::string(600, 'd'));
    info->installedRpmIs(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  bool const readOnly = data[0] & 1;
  std::size_t const chunk = 1 + (data[0] >> 1) * 7;
  ++data;
  --size;

  Kiv::NboAttrLog::InProcessPair pair;
  auto config = Kiv::make<Config>("config");
  auto status = Kiv::make<Status>("status");
  fill(*config, *status);
  Bits const flags(readOnly ? Kiv::SaFlag::hasReadOnlyPeer : 0);
  auto sc = Kiv::NboAttrLog::mount(config, pair.a()->out(), flags);
  auto ss = Kiv::NboAttrLog::mount(status, pair.a()->out(), flags);
  pair.pump();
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
