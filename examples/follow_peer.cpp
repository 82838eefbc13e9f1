// Two ends of a connection in one process: b follows a's Config, and an
// observer on b tells its host's changes from the peer's.
#include <cstdio>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"

namespace {

using Kiv::U32;

class Origin : public Extension::Config::Notifiee {
 public:
  void onInstallation(Kiv::U32 index) override {
    if (auto const* pc = Kiv::NboAttrLog::peerChange())
      std::printf("installation %u changed by %s%s\n", index,
                  pc->connection->out()->peerName().c_str(),
                  pc->isResync ? " (resync)" : "");
  }
};

// Moves a's bytes to b and applies them, in bounded steps.
void follow(Kiv::NboAttrLog::InProcessPair& pair) {
  Kiv::NboAttrLog::Demuxer* demuxer = pair.b().ptr();
  for (;;) {
    pair.a()->drainFlowOuts();
    U32 const moved = pair.transfer(*pair.a());
    U32 n = demuxer->processInput(64);  // messages applied; 0: none waiting
    if (!moved && !n) return;
  }
}

}  // namespace

int main() {
  Kiv::NboAttrLog::InProcessPair pair;
  auto config = Kiv::make<Extension::Config>("config");
  config->installationIs("a.swix", 1);
  auto sa = Kiv::NboAttrLog::mount(config, pair.a()->out());
  follow(pair);

  Kiv::Ptr<Kiv::Entity> copy = pair.b()->rootDir()->entity("config");
  auto origin = Kiv::make<Origin>();
  origin->isRegisteredNotifieeIs(true);
  origin->notifierIs(Kiv::Ptr<Extension::Config>(
      dynamic_cast<Extension::Config*>(copy.ptr())));

  config->installationIs("b.swix", 2);
  follow(pair);
  std::printf(
      "copies equal: %s\n",
      Kiv::canonicalDump(*config) == Kiv::canonicalDump(*copy) ? "yes" : "no");
  return 0;
}
