// The large tree the scale tests and the transfer benchmarks share: one
// Info holding `members` Rpm members with a few values each.
#pragma once

#include <string>

#include "ExtensionMgr/model/Model.h"

namespace bigtree {

inline Kiv::Ptr<Extension::Status> bigStatus(Kiv::U32 members) {
  auto s = Kiv::make<Extension::Status>("status");
  auto info = s->infoIs(Extension::InfoKey("big.swix", 1));
  for (Kiv::U32 i = 0; i < members; ++i) {
    auto r = info->rpmIs(Kiv::Name(("pkg-" + std::to_string(i)).c_str()));
    r->versionIs("1.0");
    r->summaryIs("a package of the big extension");
    r->installedSizeIs(i);
  }
  return s;
}

}  // namespace bigtree
