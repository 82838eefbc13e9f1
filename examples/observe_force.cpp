// A host that watches an installation's force flag.
#include <cstdio>

#include "ExtensionMgr/model/Model.h"

namespace {

class ForceWatcher : public Extension::InstallationConfig::Notifiee {
 public:
  void onForce() override {
    std::printf("onForce: %s force=%s\n", name().c_str(),
                notifier()->force() ? "true" : "false");
  }
};

}  // namespace

int main() {
  auto inst = Kiv::make<Extension::InstallationConfig>("1", "a.swix", 1);
  auto watcher = Kiv::make<ForceWatcher>();
  watcher->isRegisteredNotifieeIs(true);
  watcher->notifierIs(inst);

  inst->forceIs(true);
  inst->forceIs(true);  // same value: nobody is told
  inst->forceIs(false);
  return 0;
}
