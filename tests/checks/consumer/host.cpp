// A host program: it checks that the libraries it loaded are the ones its
// headers describe and that a change reaches an observer. Exit status 0
// when all holds.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ExtensionMgr/Version.h"
#include "ExtensionMgr/model/Model.h"
#include "Kiv/Version.h"

namespace {

int failures = 0;

void check(bool ok, char const* what) {
  if (!ok) {
    std::fprintf(stderr, "host: %s\n", what);
    ++failures;
  }
}

class ForceCount : public Extension::InstallationConfig::Notifiee {
 public:
  void onForce() override { ++calls; }
  int calls = 0;
};

// The directory of the library that holds `symbol`, as the loader found it.
std::string libraryDir(void const* symbol) {
  Dl_info info{};
  if (!dladdr(symbol, &info) || !info.dli_fname) return {};
  char* real = realpath(info.dli_fname, nullptr);
  if (!real) return {};
  std::string dir(real);
  std::free(real);
  return dir.substr(0, dir.rfind('/'));
}

}  // namespace

int main() {
  Kiv::Version const kiv = Kiv::version();
  Kiv::Version const module = Extension::version();
  std::printf("libkiv %s, libExtensionMgr %s\n", kiv.text, module.text);
  check(std::strcmp(kiv.text, KIV_VERSION_STRING) == 0,
        "libkiv is not the version of its headers");
  check(kiv.major == KIV_VERSION_MAJOR && kiv.minor == KIV_VERSION_MINOR &&
            kiv.patch == KIV_VERSION_PATCH,
        "libkiv's version numbers differ from its headers'");
  check(std::strcmp(module.text, EXTMGR_VERSION_STRING) == 0,
        "libExtensionMgr is not the version of its headers");
  check(std::strcmp(module.text, EXPECTED_VERSION) == 0,
        "libExtensionMgr is not the version the build asked for");

  // An installed host must load the installed libraries, not the build's.
  if (*EXPECTED_LIBDIR) {
    std::string const kivDir =
        libraryDir(reinterpret_cast<void const*>(&Kiv::version));
    std::string const moduleDir =
        libraryDir(reinterpret_cast<void const*>(&Extension::version));
    std::printf("loaded from %s and %s\n", kivDir.c_str(), moduleDir.c_str());
    check(kivDir == EXPECTED_LIBDIR, "libkiv loaded from elsewhere");
    check(moduleDir == EXPECTED_LIBDIR,
          "libExtensionMgr loaded from elsewhere");
  }

  auto config = Kiv::make<Extension::Config>("config");
  auto inst = config->installationIs("a.swix", 1);
  auto counter = Kiv::make<ForceCount>();
  counter->isRegisteredNotifieeIs(true);
  counter->notifierIs(Kiv::Ptr(inst));
  inst->forceIs(true);
  inst->forceIs(true);
  check(counter->calls == 1, "the observer was not told exactly once");
  check(config->installation(1) == inst, "the installation is not in place");
  return failures == 0 ? 0 : 1;
}
