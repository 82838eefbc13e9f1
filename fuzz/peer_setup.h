// The trees the peer target mounts, shared with the seed recorder: the same
// trees every run, so recorded streams name the same entity ids.
#pragma once

#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"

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

// The pair with both trees on a, mounted (their peer read-only or not) and
// pumped, so b holds the copies.
struct Setup {
  explicit Setup(bool readOnly) {
    fill(*config, *status);
    Kiv::PtrInterface::NotifieeConst::Kiv_BitSet const flags(
        readOnly ? Kiv::SaFlag::hasReadOnlyPeer : 0);
    sc = Kiv::NboAttrLog::mount(config, pair.a()->out(), flags);
    ss = Kiv::NboAttrLog::mount(status, pair.a()->out(), flags);
    pair.pump();
  }
  Kiv::NboAttrLog::InProcessPair pair;
  Kiv::Ptr<Extension::Config> config = Kiv::make<Extension::Config>("config");
  Kiv::Ptr<Extension::Status> status = Kiv::make<Extension::Status>("status");
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sc, ss;
};

}  // namespace peerfuzz
