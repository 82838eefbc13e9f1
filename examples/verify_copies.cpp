// Verified copies: digests on both ends, a copy that drifts behind the
// log's back, and the repair that the next sync point brings.
#include <cstdio>

#include "ExtensionMgr/attrlog/AttrLog.h"

int main() {
  Kiv::NboAttrLog::InProcessPair pair;
  pair.a()->verifier().enabledIs(true);  // each end turns digests on
  pair.b()->verifier().enabledIs(true);
  pair.b()->verifier().handlerIs([](auto&, Kiv::Digest::Event const& e) {
    if (e.kind == Kiv::Digest::Event::repaired)
      std::printf("repaired: %llu attribute(s) asked again, depth %u\n",
                  static_cast<unsigned long long>(e.stats.attrsRequested),
                  e.stats.lastDepth);
  });

  auto config = Kiv::make<Extension::Config>("config");
  config->installationIs("a.swix", 1);
  auto sa = Kiv::NboAttrLog::mount(config, pair.a()->out());
  pair.pump();  // the transfer ends: a sends its digest, b compares
  auto v = pair.b()->verification();
  std::printf("copy: %s\n", Kiv::Digest::stateName(v.state));

  // Drift: b's copy changes while its adapter writes nothing.
  auto copy = pair.b()->rootDir()->entity("config");
  auto* c = dynamic_cast<Extension::Config*>(copy.ptr());
  auto isa = c->installation(1)->kivNboAttrLogSa(
      Kiv::Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
  isa->flagIs(Kiv::SaFlag::isOutputSuppressed, true);
  c->installation(1)->forceIs(true);
  isa->flagIs(Kiv::SaFlag::isOutputSuppressed, false);

  pair.a()->verifier().verifyNow();  // a sync point; or intervalIs(...)
  pair.pump();
  std::printf("copy: %s, force %d\n",
              Kiv::Digest::stateName(pair.b()->verification().state),
              c->installation(1)->force());
}
