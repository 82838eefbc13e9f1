// The trees the peer target mounts, shared with the seed recorder: the same
// trees every run, so recorded streams name the same entity ids.
#pragma once

#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"

namespace peerfuzz {

inline void fill(Extension::Config& c, Extension::Status& s) {
  using namespace Extension;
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

}  // namespace peerfuzz
