// A host that configures one installation and watches its force flag.
#include <cstdio>

#include "ExtensionMgr/model/Model.h"

namespace {

class ForceWatcher : public Extension::InstallationConfig::Notifiee {
 public:
  void onForce() override {
    std::printf("installation %s (%s): force is now %s\n", name().c_str(),
                notifier()->filename().c_str(),
                notifier()->force() ? "true" : "false");
  }
};

class ConfigWatcher : public Extension::Config::Notifiee {
 public:
  void onInstallation(Kiv::U32 index) override {
    // The callback carries only the index, so the entry is looked up again: non-null prints
    // "added", null prints "removed", as for index 1 after installationDel(1).
    std::printf("config %s: installation %u %s\n", name().c_str(), index,
                notifier()->installation(index) ? "added" : "removed");
  }
};

// N appears only in the return type, so callers must name it; E is deduced from the argument.
template <class N, class E>
Kiv::Ptr<N> observe(Kiv::Ptr<E> const& entity) {
  auto n = Kiv::make<N>();
  n->isRegisteredNotifieeIs(true);
  n->notifierIs(entity);
  return n;
}

}  // namespace

int main() {
  auto config = Kiv::make<Extension::Config>("config");
  auto configWatcher = observe<ConfigWatcher>(config);

  auto inst = config->installationIs("a.swix", 1);
  // Deducing E needs an actual Kiv::Ptr, since template deduction tries no conversions; hence the
  // explicit wrap of inst.
  auto forceWatcher = observe<ForceWatcher>(Kiv::Ptr(inst));

  inst->forceIs(true);
  inst->forceIs(true);  // the same value: nobody is told
  inst->forceIs(false);
  config->installationDel(1);
  return 0;
}
