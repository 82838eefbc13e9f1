// The README's attribute-log host: a configuration mounted on one end of an
// in-process pair, its initial transfer and a later change carried across.
#include <cstdio>

#include "ExtensionMgr/attrlog/AttrLog.h"

int main() {
  Kiv::NboAttrLog::InProcessPair pair;  // two ends in one process
  auto config = Kiv::make<Extension::Config>("config");
  config->installationIs("a.swix", 1);

  auto sa = Kiv::NboAttrLog::mount(config, pair.a()->out());
  pair.pump();  // drains flow-outs and moves bytes until nothing moves

  config->extensionsDirIs("/mnt/flash/ext");  // written as it happens
  bool const moved = pair.pump() > 0;
  std::printf("initial transfer done: %s\n",
              pair.a()->pendingFlowOuts() == 0 ? "yes" : "no");
  std::printf("change carried across: %s\n", moved ? "yes" : "no");
}
