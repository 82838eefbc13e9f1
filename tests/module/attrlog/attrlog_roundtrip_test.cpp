// Round trip, property-based: seeded random sequences of every mutator and
// collection operation on end a's Config and Status, moved in random chunks
// through logs of random capacity, leave end b's copies equal to a's; and
// changes made on b's writable Config copy come back to a. No step on
// either end raises. A failure prints its seed and how to replay it
// (EXTMGR_SEED=n); EXTMGR_SEEDS=n runs n seeds instead of the default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "Kiv/Dump.h"
#include "roundtrip_world.h"
#include "tests/support/seeds.h"

namespace {

using namespace roundtrip;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr U32 kSeeds = 25;  // each seed costs some fifteen times as much
#else
constexpr U32 kSeeds = 200;
#endif

// Mostly small logs, where long strings go in pieces over many turns.
U32 capacityFor(U32 seed) {
  static U32 const large[] = {65536, 256 * 1024};
  if (seed % 4 == 3) return large[seed / 4 % 2];
  return 256 + seed * 2654435761u % (4096 - 256 + 1);
}

// One seed's sequence.
void runSeed(U32 seed, U32 i) {
  std::mt19937 rng(seed);
  World w(rng, capacityFor(seed));
  // EXTMGR_WRITE_CORPUS=dir records what a sends, as peer_fuzz seeds.
  std::string stream;
  char const* corpus = std::getenv("EXTMGR_WRITE_CORPUS");
  if (corpus && i < 4) w.tap = &stream;
  w.mountAfterSomeChanges();
  for (int round = 0; round < 8; ++round) {
    // Changes land while the transfer is still under way.
    for (int k = 0; k < 25; ++k) {
      if (w.coin()) w.configOp(*w.config);
      w.statusOp();
      if (w.pick(5) == 0) {
        w.moveFromA(w.pick(2000));
        w.pair.b()->processInput(w.pick(10));
        w.pair.a()->drainFlowOuts(1);
      }
    }
    w.pump();
    auto cb = w.copy<Config>("config");
    auto sb = w.copy<Status>("status");
    ASSERT_TRUE(cb && sb);
    ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
    ASSERT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*sb));
    // The other way: b's writable copy.
    for (int k = 0; k < 6; ++k) w.configOp(*cb);
    w.pump();
    ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
    ASSERT_EQ(w.pair.a()->outputErrors(), 0u);
    // A seed holds the initial transfer and the first round of changes.
    if (w.tap) {
      std::ofstream f(
          std::string(corpus) + "/roundtrip-" + std::to_string(seed),
          std::ios::binary);
      f.put(static_cast<char>(0x10 | (i & 1) << 6));  // writable variant
      f << stream;
      w.tap = nullptr;
    }
  }
}

TEST(AttrLogRoundTrip, CopiesFollowBothWaysFromRandomOperations) {
  seeds::forEach(1000, kSeeds, runSeed);
}

}  // namespace

namespace {

using Kiv::EntityId;

EntityId idOn(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity const& e) {
  auto sa = e.kivNboAttrLogSa(Ptr<Kiv::NboAttrLog::Out const>(d.out()));
  return sa ? sa->entityId() : EntityId();
}

// Every member of a's Config and of b's copy is named by one id on both
// ends, and the trees are equal.
void expectConverged(World& w, Config& cb) {
  ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(cb));
  for (auto it = w.config->installationIter(); it; ++it) {
    auto other = cb.installation(it->index());
    ASSERT_TRUE(other);
    EXPECT_EQ(idOn(*w.pair.a(), *it), idOn(*w.pair.b(), *other))
        << "installation " << it->index();
  }
}

// Both ends make a member under one key before either hears of the
// other's: with the same or another file name, both end with one member
// under one id, and a change on either end reaches the other.
TEST(AttrLogRoundTrip, ConcurrentCreationOfOneKeyConverges) {
  for (char const* bName : {"x.swix", "y.swix"}) {
    SCOPED_TRACE(bName);
    std::mt19937 rng(7);
    World w(rng, 4096);
    w.configSa = Kiv::NboAttrLog::mount(w.config, w.pair.a()->out());
    w.pump();
    auto cb = w.copy<Config>("config");
    ASSERT_TRUE(cb);
    w.config->installationIs("x.swix", 3)->forceIs(true);
    cb->installationIs(bName, 3);
    w.pump();
    expectConverged(w, *cb);
    cb->installation(3)->forceIs(!cb->installation(3)->force());
    w.pump();
    expectConverged(w, *cb);
    w.config->installation(3)->forceIs(!w.config->installation(3)->force());
    w.pump();
    expectConverged(w, *cb);
  }
}

// Seeded: both ends make members of one collection at once, with random
// file names, while bytes move in random chunks both ways; then one end
// changes or deletes some alone. After every quiet point the ends agree
// on every member and its id.
TEST(AttrLogRoundTrip, BothEndsCreatingAtOnceConverge) {
  seeds::forEach(5000, kSeeds, [](U32 seed, U32) {
    std::mt19937 rng(seed);
    World w(rng, capacityFor(seed));
    w.configSa = Kiv::NboAttrLog::mount(w.config, w.pair.a()->out());
    w.pump();
    auto cb = w.copy<Config>("config");
    ASSERT_TRUE(cb);
    auto create = [&](Config& c) {
      U32 const index = w.pick(8);
      try {
        c.installationIs(w.coin() ? "x.swix" : "y.swix", index);
      } catch (Kiv::NameInUseException const&) {
      }
    };
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 12; ++k) {
        create(w.coin() ? *w.config : *cb);
        if (w.pick(3) == 0) {
          w.moveFromA(w.pick(300));
          w.pair.transfer(*w.pair.b(), w.pick(300));
          w.pair.a()->processInput(w.pick(4));
          w.pair.b()->processInput(w.pick(4));
          w.pair.a()->drainFlowOuts(1);
          w.pair.b()->drainFlowOuts(1);
        }
      }
      w.pump();
      expectConverged(w, *cb);
      if (HasFatalFailure() || HasFailure()) return;
      // One end alone: values and deletions.
      Config& one = w.coin() ? *w.config : *cb;
      for (int k = 0; k < 4; ++k) {
        U32 const index = w.pick(8);
        if (w.coin())
          one.installationDel(index);
        else if (auto m = one.installation(index))
          m->forceIs(!m->force());
      }
      w.pump();
      expectConverged(w, *cb);
      if (HasFailure()) return;
    }
  });
}

}  // namespace

namespace {

using Sab = Kiv::Entity::KivNboAttrLogSa;
using OutC = Ptr<Kiv::NboAttrLog::Out const>;

// Drops member m's adapter on d and leaves m under its id without one, as
// a copy holds members that nothing has needed an adapter for.
EntityId bare(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity& m) {
  Ptr<Sab> sa = m.kivNboAttrLogSaDel(OutC(d.out()));
  if (!sa) return EntityId();
  EntityId const id = sa->entityId();
  sa->doRemountSelf(nullptr);
  sa = nullptr;
  d.reactorBareIs(id, Ptr<Kiv::Entity>(&m));
  return id;
}

// A member without adapter that the peer changes gets its adapter then,
// under the id the peer knows and as its parent's handler would have made
// it; local changes then go back. A peer's changes keep both trees equal.
TEST(AttrLogRoundTrip, AMemberWithoutAdapterGetsOneWhenThePeerChangesIt) {
  seeds::forEach(7000, 20, [](U32 seed, U32) {
    std::mt19937 rng(seed);
    World w(rng, capacityFor(seed));
    for (U32 i = 0; i < 5; ++i)
      w.config->installationIs(("e" + std::to_string(i) + ".swix").c_str(), i);
    w.configSa = Kiv::NboAttrLog::mount(w.config, w.pair.a()->out());
    w.pump();
    auto cb = w.copy<Config>("config");
    ASSERT_TRUE(cb);
    auto& b = *w.pair.b();
    auto const parent = cb->kivNboAttrLogSa(OutC(b.out()));
    ASSERT_TRUE(parent);
    std::size_t const reactors = b.reactorCount();
    std::vector<EntityId> ids;
    for (auto it = cb->installationIter(); it; ++it) {
      if (w.coin()) continue;
      EntityId const id = bare(b, *it);
      ASSERT_TRUE(id.isAssigned());
      EXPECT_EQ(b.reactor(id), nullptr);
      EXPECT_EQ(b.entityAt(id), &*it);
      EXPECT_EQ(it->kivBareId(), id.value());
      ids.push_back(id);
    }
    EXPECT_EQ(b.reactorCount(), reactors);
    for (auto it = w.config->installationIter(); it; ++it)
      it->forceIs(!it->force());
    w.pump();
    ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
    for (EntityId id : ids) {
      Kiv::StreamAdapter* sa = b.reactor(id);
      ASSERT_NE(sa, nullptr) << id.value();
      EXPECT_EQ(sa->mountArg(), 1u);
      EXPECT_EQ(sa->syncMode(), parent->syncMode());
      EXPECT_TRUE(sa->hasUnifiedEntityId());
      EXPECT_TRUE(sa->hasFlag(Kiv::SaFlag::isOutputEnabled));
      EXPECT_EQ(sa->msgChannel(), parent->msgChannel());
    }
    EXPECT_EQ(b.reactorCount(), reactors);
    // The made adapters carry local changes back.
    for (auto it = cb->installationIter(); it; ++it) it->forceIs(!it->force());
    w.pump();
    ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
    EXPECT_EQ(w.pair.a()->outputErrors(), 0u);
    EXPECT_EQ(b.outputErrors(), 0u);
  });
}

class ForceCount : public InstallationConfig::Notifiee {
 public:
  void onForce() override { ++calls; }
  int calls = 0;
};

// A local change of a member the copy holds without adapter is handled as
// that of a member with one: on a writable copy it reaches the peer, whose
// observers hear it; on a read-only copy it is refused the same way and
// nothing goes out. An observer attached to such a member hears its
// changes, and a change after it attached still reaches the peer.
TEST(AttrLogRoundTrip, ABareMembersLocalChangeIsHandledAsAnAdaptedOnes) {
  seeds::forEach(7100, 20, [](U32 seed, U32) {
    for (bool writable : {true, false}) {
      SCOPED_TRACE(writable ? "writable" : "read-only");
      std::mt19937 rng(seed);
      World w(rng, capacityFor(seed));
      auto& b = *w.pair.b();
      if (!writable)
        b.rootFlagsIs([](Kiv::KivType const&, Kiv::Name const&) {
          return Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(
              Kiv::SaFlag::isReadOnlyMount);
        });
      for (U32 i = 0; i < 6; ++i)
        w.config->installationIs(("e" + std::to_string(i) + ".swix").c_str(),
                                 i);
      w.configSa = Kiv::NboAttrLog::mount(
          w.config, w.pair.a()->out(),
          Kiv::PtrInterface::NotifieeConst::Kiv_BitSet(
              writable ? 0 : Kiv::SaFlag::hasReadOnlyPeer));
      w.pump();
      auto cb = w.copy<Config>("config");
      ASSERT_TRUE(cb);
      std::string const before = Kiv::canonicalDump(*w.config);
      std::size_t const reactors = b.reactorCount();
      std::vector<Ptr<ForceCount>> peerSide, copySide;
      std::vector<bool> wasBare;
      for (auto it = cb->installationIter(); it; ++it) {
        bool const strip = w.coin();
        wasBare.push_back(strip);
        EntityId const id = strip ? bare(b, *it) : idOn(b, *it);
        ASSERT_TRUE(id.isAssigned());
        EXPECT_EQ(b.reactor(id) == nullptr, strip);
        // Looked up for its id on the log, it gets its adapter.
        if (strip && w.pick(4) == 0) {
          EXPECT_EQ(idOn(b, *it), id);
          EXPECT_NE(b.reactor(id), nullptr);
        }
        // Observed or not, before the change; an observer wakes it.
        if (w.coin()) {
          copySide.push_back(Kiv::make<ForceCount>());
          copySide.back()->isRegisteredNotifieeIs(true);
          copySide.back()->notifierIs(Ptr(&*it));
          EXPECT_NE(b.reactor(id), nullptr);
        }
      }
      for (auto it = w.config->installationIter(); it; ++it) {
        peerSide.push_back(Kiv::make<ForceCount>());
        peerSide.back()->isRegisteredNotifieeIs(true);
        peerSide.back()->notifierIs(Ptr(&*it));
      }
      for (auto it = cb->installationIter(); it; ++it)
        it->forceIs(!it->force());
      w.pump();
      EXPECT_EQ(b.reactorCount(), reactors);
      for (auto const& o : copySide) EXPECT_EQ(o->calls, 1);
      U32 i = 0;
      for (auto it = cb->installationIter(); it; ++it, ++i) {
        SCOPED_TRACE(i);
        auto sa = it->kivNboAttrLogSa(OutC(b.out()));
        ASSERT_TRUE(sa) << "bare: " << wasBare[i];
        EXPECT_EQ(sa->notificationExceptionCount(), writable ? 0u : 1u)
            << "bare: " << wasBare[i];
      }
      for (auto const& o : peerSide) EXPECT_EQ(o->calls, writable ? 1 : 0);
      if (writable)
        EXPECT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
      else
        EXPECT_EQ(Kiv::canonicalDump(*w.config), before);
      // The owner's end may hold members bare too (those the copy made),
      // where the parent's adapter has an id of the owner's own.
      if (writable) {
        auto& a = *w.pair.a();
        peerSide.clear();
        for (auto it = w.config->installationIter(); it; ++it) {
          if (w.coin()) continue;
          ASSERT_TRUE(bare(a, *it).isAssigned());
          it->forceIs(!it->force());
        }
        w.pump();
        EXPECT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
      }
      EXPECT_EQ(w.pair.a()->outputErrors(), 0u);
      EXPECT_EQ(b.outputErrors(), 0u);
    }
  });
}

// Deleting members, bare or with an adapter made on demand, on either end,
// and deleting a parent whose members are bare, leaves the copy's
// connection holding what it held before they were made: no slot keeps a
// deleted member (or a member of a deleted parent) alive.
TEST(AttrLogRoundTrip, DeletedBareMembersLeaveNothingBehind) {
  seeds::forEach(7200, 20, [](U32 seed, U32) {
    std::mt19937 rng(seed);
    World w(rng, capacityFor(seed));
    auto& b = *w.pair.b();
    w.configSa = Kiv::NboAttrLog::mount(w.config, w.pair.a()->out());
    w.pump();
    auto ssa = Kiv::NboAttrLog::mount(w.status, w.pair.a()->out());
    w.pump();
    auto cb = w.copy<Config>("config");
    auto sb = w.copy<Status>("status");
    ASSERT_TRUE(cb && sb);
    std::size_t const start = b.reactorCount();
    for (U32 i = 0; i < 6; ++i)
      w.config->installationIs(("e" + std::to_string(i) + ".swix").c_str(), i);
    for (U32 f = 0; f < 3; ++f) {
      auto info =
          w.status->infoIs(InfoKey(("f" + std::to_string(f)).c_str(), 1));
      for (U32 r = 0; r < 4; ++r)
        info->rpmIs(Kiv::Name(("p" + std::to_string(r)).c_str()));
    }
    w.pump();
    std::vector<EntityId> stripped;
    auto strip = [&](Kiv::Entity& m) {
      if (!w.coin()) return;
      stripped.push_back(bare(b, m));
      ASSERT_TRUE(stripped.back().isAssigned());
      // Some get their adapter back on demand before they go.
      if (w.coin()) {
        ASSERT_NE(b.adapterFor(stripped.back()), nullptr);
      }
    };
    for (auto it = cb->installationIter(); it; ++it) strip(*it);
    for (auto it = sb->infoIter(); it; ++it)
      for (auto r = it->rpmIter(); r; ++r) strip(*r);
    ASSERT_GT(b.reactorCount(), start);
    // Installations go one by one on either end; whole infos go with
    // their packages, or their packages first.
    for (U32 i = 0; i < 6; ++i) (w.coin() ? *w.config : *cb).installationDel(i);
    for (U32 f = 0; f < 3; ++f) {
      InfoKey const key(("f" + std::to_string(f)).c_str(), 1);
      if (w.coin())
        if (auto info = w.status->info(key)) info->rpmDelAll();
      w.status->infoDel(key);
    }
    w.pump();
    EXPECT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
    EXPECT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*sb));
    for (EntityId id : stripped)
      EXPECT_EQ(b.entityAt(id), nullptr) << id.value();
    EXPECT_EQ(b.reactorCount(), start);
  });
}

}  // namespace

namespace {

using Sab = Kiv::Entity::KivNboAttrLogSa;
using OutC = Ptr<Kiv::NboAttrLog::Out const>;

// Whether d holds m under an id without an adapter.
bool heldBare(Kiv::NboAttrLog::Demuxer& d, Kiv::Entity const& m) {
  EntityId const id(m.kivBareId());
  return id.isAssigned() && d.entityAt(id) == &m && !d.reactor(id);
}

U32 bareRpms(Kiv::NboAttrLog::Demuxer& d, Status& s) {
  U32 n = 0;
  for (auto it = s.infoIter(); it; ++it)
    for (auto r = it->rpmIter(); r; ++r) n += heldBare(d, *r);
  return n;
}

class RpmCount : public Rpm::Notifiee {
 public:
  void onInstalledSize() override { ++calls; }
  int calls = 0;
};

// Seeded: the owner sends members of values alone without making them an
// adapter. Its local changes of such members, observed or not, their
// deletion and their parents' deletion, new members and lookups of their
// ids all reach the peer; a second connection mounted part way, and a
// copy made anew after a cut, get the whole tree.
TEST(AttrLogRoundTrip, MembersSentWithoutAdapterFollowEveryChange) {
  seeds::forEach(7300, kSeeds / 4, [](U32 seed, U32) {
    std::mt19937 rng(seed);
    World w(rng, capacityFor(seed));
    auto& a = *w.pair.a();
    for (U32 f = 0; f < 3; ++f) {
      auto info =
          w.status->infoIs(InfoKey(("f" + std::to_string(f)).c_str(), 1));
      for (U32 r = 0; r < 6; ++r)
        info->rpmIs(Kiv::Name(("p" + std::to_string(r)).c_str()))
            ->installedSizeIs(r + 1);
    }
    for (U32 i = 0; i < 4; ++i)
      w.config->installationIs(("e" + std::to_string(i) + ".swix").c_str(), i);
    w.configSa = Kiv::NboAttrLog::mount(w.config, a.out());
    w.pump();
    w.statusSa = Kiv::NboAttrLog::mount(w.status, a.out());
    w.pump();
    auto sb = w.copy<Status>("status");
    auto cb = w.copy<Config>("config");
    ASSERT_TRUE(sb && cb);
    // Nothing observed them: every package went without adapter. (A dump
    // observes every member, which gives each its adapter.)
    EXPECT_EQ(bareRpms(a, *w.status), 18u);
    for (auto it = w.config->installationIter(); it; ++it)
      EXPECT_TRUE(heldBare(a, *it)) << it->index();
    ASSERT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*sb));
    std::vector<Ptr<RpmCount>> observers;
    InProcessPair second(
        InProcessPair::Options{capacityFor(seed + 1), capacityFor(seed + 1)});
    Ptr<Sab> secondSa;
    for (int round = 0; round < 6; ++round) {
      for (int k = 0; k < 20; ++k) {
        Ptr<Info> const info = w.someInfo();
        Kiv::Name const n = w.rpmName();
        Ptr<Rpm> const r = info ? info->rpm(n) : nullptr;
        switch (w.pick(9)) {
          case 0:
          case 1:
            if (r) r->installedSizeIs(w.pick(1000));
            break;
          case 2:
            if (r) r->summaryIs(Kiv::String8(w.text().c_str()));
            break;
          case 3:
            if (r) info->rpmDel(n);
            break;
          case 4:
            if (info) info->rpmIs(n)->versionIs("1.0");
            break;
          case 5:
            if (r) {
              observers.push_back(Kiv::make<RpmCount>());
              observers.back()->isRegisteredNotifieeIs(true);
              observers.back()->notifierIs(r);
              int const before = observers.back()->calls;
              r->installedSizeIs(r->installedSize() + 1);
              EXPECT_EQ(observers.back()->calls, before + 1);
            }
            break;
          case 6:
            // Looked up for its id on the log, it gets its adapter.
            if (r && heldBare(a, *r)) {
              EntityId const id(r->kivBareId());
              EXPECT_EQ(idOn(a, *r), id);
              EXPECT_NE(a.reactor(id), nullptr);
            }
            break;
          case 7:
            if (info && w.pick(4) == 0) w.status->infoDel(info->key());
            break;
          case 8:
            if (U32 const index = w.pick(5); w.config->installation(index))
              w.config->installation(index)->forceIs(w.coin());
            else
              w.config->installationIs("n.swix", index);
            break;
        }
        if (w.pick(4) == 0) {
          w.moveFromA(w.pick(2000));
          w.pair.b()->processInput(w.pick(10));
          a.drainFlowOuts(1);
        }
      }
      if (round == 2)
        secondSa = Kiv::NboAttrLog::mount(w.status, second.a()->out());
      w.pump();
      second.pump();
      ASSERT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*sb));
      ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
      if (secondSa) {
        auto s2 = copies::copyOf<Status>(*second.b(), "status");
        ASSERT_TRUE(s2);
        ASSERT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*s2));
      }
      ASSERT_EQ(a.outputErrors(), 0u);
    }
    // Cut and made anew: members held bare on the old connection are sent
    // again, bare once more.
    w.statusSa = nullptr;
    w.configSa = nullptr;
    secondSa = nullptr;
    observers.clear();
    InProcessPair third;
    auto thirdSa = Kiv::NboAttrLog::mount(w.status, third.a()->out());
    third.pump();
    auto s3 = copies::copyOf<Status>(*third.b(), "status");
    ASSERT_TRUE(s3);
    EXPECT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*s3));
  });
}

// A parent leaving its log takes its members held there without adapter
// with it: no slot keeps them, and mounted again they go whole and bare.
TEST(AttrLogRoundTrip, MembersSentWithoutAdapterLeaveTheLogWithTheirParent) {
  std::mt19937 rng(7400);
  World w(rng, 65536);
  auto& a = *w.pair.a();
  auto info = w.status->infoIs(InfoKey("f.swix", 1));
  for (U32 r = 0; r < 5; ++r)
    info->rpmIs(Kiv::Name(("p" + std::to_string(r)).c_str()))
        ->installedSizeIs(r + 1);
  std::size_t const start = a.reactorCount();
  w.statusSa = Kiv::NboAttrLog::mount(w.status, a.out());
  w.pump();
  std::vector<EntityId> ids;
  for (auto r = info->rpmIter(); r; ++r) {
    ASSERT_TRUE(heldBare(a, *r));
    ids.emplace_back(r->kivBareId());
  }
  auto infoSa = info->kivNboAttrLogSa(OutC(a.out()));
  ASSERT_TRUE(infoSa);
  infoSa->doRemountSelf(nullptr);
  for (EntityId id : ids) EXPECT_EQ(a.entityAt(id), nullptr) << id.value();
  for (auto r = info->rpmIter(); r; ++r) EXPECT_EQ(r->kivBareId(), 0u);
  infoSa = nullptr;
  w.statusSa->doRemountSelf(nullptr);
  w.statusSa = nullptr;
  EXPECT_EQ(a.reactorCount(), start);
  w.statusSa = Kiv::NboAttrLog::mount(w.status, a.out());
  w.pump();
  EXPECT_EQ(bareRpms(a, *w.status), 5u);
  auto sb = w.copy<Status>("status");
  ASSERT_TRUE(sb);
  EXPECT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*sb));
}

}  // namespace
