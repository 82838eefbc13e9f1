// The trees the peer targets mount, shared with the seed recorder: the same
// trees every run, so recorded streams name the same entity ids, and the
// same drift, so a recorded repair is the one the target's copy needs.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Digest.h"
#include "Kiv/MsgChannel.h"
#include "tests/support/copies.h"

namespace peerfuzz {

// A seed's first byte: bit 0, the end fed owns the roots and its peer is
// read-only (else it holds the peer's writable copies); bit 1, the copies
// drifted before the bytes arrive; above, the chunk size.
struct Selector {
  bool readOnly;
  bool drift;
  std::size_t chunk;
};
inline Selector selector(Kiv::U8 b) {
  return {(b & 1) != 0, (b & 2) != 0, std::size_t{1} + (b >> 2) * 7u};
}
// The byte for chunks of 1 + 7 * step bytes (step < 64).
inline Kiv::U8 selectorByte(bool readOnly, bool drift, unsigned step) {
  return static_cast<Kiv::U8>((readOnly ? 1 : 0) | (drift ? 2 : 0) |
                              (step & 63) << 2);
}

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

using copies::copyOf;
using copies::suppress;

// Changes d's copies without a word to the peer: a value, a member gone, a
// member the owner lacks, a reference gone and a value one level down, so
// a repair takes every path.
inline void drift(Kiv::NboAttrLog::Demuxer& d, Extension::Config& c,
                  Extension::Status& s) {
  using namespace Extension;
  suppress(d, c, true);
  suppress(d, s, true);
  c.extensionsDirIs("/mnt/drifted");
  c.installationDel(2);
  auto one = s.info(InfoKey("a.swix", 1));
  one->rpmIs("z")->versionIs("9");
  one->rpm("q")->descriptionIs("short");
  s.info(InfoKey("a.swix", 2))->installedRpmDel("p");
  suppress(d, c, false);
  suppress(d, s, false);
}

// Audits the end fed: every report names it and comes while a peer's
// change is applied.
struct Audit : Kiv::MsgChannel::Constrainer {
  explicit Audit(Kiv::NboAttrLog::Demuxer const* e) : end(e) {}
  Kiv::NboAttrLog::Demuxer const* end;
  void check(Kiv::NboAttrLog::Demuxer const& c) const {
    Kiv::NboAttrLog::PeerChange const* pc = Kiv::NboAttrLog::peerChange();
    if (&c != end || !pc || pc->connection != end) std::abort();
  }
  void onMode(Kiv::NboAttrLog::Demuxer& c, Kiv::EntityId, Kiv::AttributeId,
              Kiv::MsgChannel::Mode) override {
    check(c);
  }
  void onDeserializing(Kiv::NboAttrLog::Demuxer& c, Kiv::EntityId,
                       Kiv::Entity*) override {
    check(c);
  }
};

// Digests on at both ends, the audit on `fed`, both trees mounted on
// `owner` (their peer read-only or not), then `pump` until quiet, so the
// other end holds verified copies; with `driftIt` they drift after.
template <class Pump>
void prepare(Kiv::NboAttrLog::Demuxer& owner, Kiv::NboAttrLog::Demuxer& copies,
             Kiv::NboAttrLog::Demuxer& fed, Selector s, Pump&& pump,
             Kiv::Ptr<Extension::Config> const& config,
             Kiv::Ptr<Extension::Status> const& status,
             Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>& sc,
             Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>& ss) {
  owner.verifier().enabledIs(true);
  copies.verifier().enabledIs(true);
  fed.constrainerIs(Kiv::make<Audit>(&fed));
  fill(*config, *status);
  Kiv::PtrInterface::NotifieeConst::Kiv_BitSet const flags(
      s.readOnly ? Kiv::SaFlag::hasReadOnlyPeer : 0);
  sc = Kiv::NboAttrLog::mount(config, owner.out(), flags);
  ss = Kiv::NboAttrLog::mount(status, owner.out(), flags);
  pump();
  if (!s.drift) return;
  auto c = copyOf<Extension::Config>(copies, "config");
  auto st = copyOf<Extension::Status>(copies, "status");
  if (!c || !st) std::abort();
  drift(copies, *c, *st);
}

// Digests kept up to date through every change the bytes made must equal
// digests made afresh: turning them off and on again rebuilds the tree of
// every root still on the connection (the peer's stream may have released
// one, whose tree then is not rebuilt).
inline void checkDigests(Kiv::NboAttrLog::Demuxer& d,
                         std::initializer_list<Kiv::Entity*> roots) {
  if (!d.isOpen() || !d.verifier().enabled()) return;
  auto kept = [&d](Kiv::Entity* e) -> Kiv::Digest::Node const* {
    if (!e ||
        !e->kivNboAttrLogSa(Kiv::Ptr<Kiv::NboAttrLog::Out const>(d.out())))
      return nullptr;
    return Kiv::Digest::nodeOf(*e);
  };
  std::vector<Kiv::U64> before;
  for (Kiv::Entity* e : roots) {
    Kiv::Digest::Node const* n = kept(e);
    before.push_back(n ? n->digest() : 0);
  }
  d.verifier().enabledIs(false);
  d.verifier().enabledIs(true);
  std::size_t i = 0;
  for (Kiv::Entity* e : roots) {
    Kiv::Digest::Node const* n = kept(e);
    if (before[i++] != (n ? n->digest() : 0)) std::abort();
  }
}

// checkDigests on the roots whose digests the end fed keeps: its own, or
// its copies.
inline void checkFedDigests(Kiv::NboAttrLog::Demuxer& fed, Selector s,
                            Kiv::Ptr<Extension::Config> const& config,
                            Kiv::Ptr<Extension::Status> const& status) {
  if (s.readOnly) return checkDigests(fed, {config.ptr(), status.ptr()});
  auto c = copyOf<Extension::Config>(fed, "config");
  auto st = copyOf<Extension::Status>(fed, "status");
  checkDigests(fed, {c.ptr(), st.ptr()});
}

// The in-process pair: a owns the trees, b holds the copies; the end fed
// is a when its peer is read-only, else b.
struct Setup {
  explicit Setup(Selector sel) : s(sel) {
    prepare(
        *pair.a(), *pair.b(), fed(), s, [this] { pair.pump(); }, config, status,
        sc, ss);
  }
  Kiv::NboAttrLog::Demuxer& fed() { return s.readOnly ? *pair.a() : *pair.b(); }
  Selector s;
  Kiv::NboAttrLog::InProcessPair pair;
  Kiv::Ptr<Extension::Config> config = Kiv::make<Extension::Config>("config");
  Kiv::Ptr<Extension::Status> status = Kiv::make<Extension::Status>("status");
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sc, ss;
};

}  // namespace peerfuzz
