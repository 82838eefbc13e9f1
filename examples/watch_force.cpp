// The README's first host: an observer of one installation's force flag.
#include <cstdio>

#include "ExtensionMgr/model/Model.h"

class Watcher : public Extension::InstallationConfig::Notifiee {
 public:
  void onForce() override {
    std::printf("force is now %d\n", notifier()->force());
  }
};

int main() {
  auto config = Kiv::make<Extension::Config>("config");
  auto inst = config->installationIs("a.swix", 1);

  auto w = Kiv::make<Watcher>();
  w->isRegisteredNotifieeIs(true);
  w->notifierIs(inst);   // a strong observer keeps its entity alive
  inst->forceIs(true);   // prints once ...
  inst->forceIs(true);   // ... setting it to true again is silent
  inst->forceIs(false);  // prints again
}
