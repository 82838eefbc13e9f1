// Round trip, property-based: seeded random sequences of every mutator and
// collection operation on end a's Config and Status, moved in random chunks
// through logs of random capacity, leave end b's copies equal to a's; and
// changes made on b's writable Config copy come back to a. No step on
// either end raises. A failure prints its seed and how to replay it
// (EXTMGR_SEED=n); EXTMGR_SEEDS=n runs n seeds instead of the default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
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
using Kiv::EntityId;

// An observer of one member of b's copies that keeps what it last heard.
struct ForceSeen : InstallationConfig::NotifieeConst {
  void onForce() override {
    ++calls;
    last = notifier()->force();
  }
  int calls = 0;
  bool last = false;
};
struct DescriptionSeen : Rpm::NotifieeConst {
  void onDescription() override {
    ++calls;
    last = notifier()->description().stdString();
  }
  int calls = 0;
  std::string last;
};

// Every entity of b's copies has one slot on b, with its adapter or held
// bare under the id the member keeps, and nothing else has one: no slot
// outlives a member. Looks without waking anyone.
struct Slots {
  std::size_t entities = 0, bare = 0;
};
void slotOf(Kiv::NboAttrLog::Demuxer& b, Kiv::Entity& e, Slots& s) {
  ++s.entities;
  if (EntityId const id(e.kivBareId()); id.isAssigned()) {
    ++s.bare;
    EXPECT_EQ(b.reactor(id), nullptr) << e.fullName().stdString();
    EXPECT_EQ(b.entityAt(id), &e) << e.fullName().stdString();
    return;
  }
  auto sa = e.kivNboAttrLogSa(OutC(b.out()));
  ASSERT_TRUE(sa) << e.fullName().stdString();
  EXPECT_EQ(b.entityAt(sa->entityId()), &e) << e.fullName().stdString();
}
Slots slotsOf(Kiv::NboAttrLog::Demuxer& b, Config& cb, Status& sb) {
  Slots s;
  slotOf(b, cb, s);
  slotOf(b, sb, s);
  for (auto it = cb.installationIter(); it; ++it) slotOf(b, *it, s);
  for (auto it = sb.infoIter(); it; ++it) {
    slotOf(b, *it, s);
    for (auto r = it->rpmIter(); r; ++r) slotOf(b, *r, s);
  }
  EXPECT_EQ(b.reactorCount(), s.entities);
  return s;
}

// A new connection under w's roots, with b's copies kept from the last one
// (as a client that reconnects): mounting again resyncs them.
std::unique_ptr<World> reconnected(World& w, std::mt19937& rng) {
  auto n = std::make_unique<World>(rng, capacityFor(static_cast<U32>(rng())));
  n->config = w.config;
  n->status = w.status;
  n->pair.b()->rootDirIs(w.pair.b()->rootDir());
  return n;
}
void mountBoth(World& w) {
  w.configSa = Kiv::NboAttrLog::mount(w.config, w.pair.a()->out());
  while (!w.pair.a()->out()->hasSufficientBuffer()) w.pair.pump();
  w.statusSa = Kiv::NboAttrLog::mount(w.status, w.pair.a()->out());
}

// One step of the mixed sequence: changes on either end, observers on b's
// members attached and dropped, adapters asked for, bytes moved part way.
// Changes go on one end per phase: both changing one value at once is a
// race the log does not settle.
void mixedStep(World& w, Config& cb, Status& sb, bool onB,
               std::vector<Ptr<ForceSeen>>& forces,
               std::vector<Ptr<DescriptionSeen>>& descriptions) {
  switch (w.pick(12)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      if (onB)
        w.configOp(cb);
      else if (w.coin())
        w.configOp(*w.config);
      else
        w.statusOp();
      break;
    case 7:
      if (auto i = cb.installation(w.pick(5))) {
        forces.push_back(Kiv::make<ForceSeen>());
        forces.back()->isRegisteredNotifieeIs(true);
        forces.back()->notifierIs(i);
      } else {
        for (auto it = sb.infoIter(); it; ++it)
          for (auto r = it->rpmIter(); r; ++r) {
            if (w.pick(4)) continue;
            descriptions.push_back(Kiv::make<DescriptionSeen>());
            descriptions.back()->isRegisteredNotifieeIs(true);
            descriptions.back()->notifierIs(Ptr<Rpm>(r.ptr()));
            return;
          }
      }
      break;
    case 8:
      if (!forces.empty() && w.coin())
        forces.erase(forces.begin() + w.pick(U32(forces.size())));
      else if (!descriptions.empty())
        descriptions.erase(descriptions.begin() +
                           w.pick(U32(descriptions.size())));
      break;
    case 9:
      // Asked for by its id on the log, a bare member gets its adapter.
      if (auto i = cb.installation(w.pick(5))) {
        EntityId const id(i->kivBareId());
        auto sa = i->kivNboAttrLogSa(OutC(w.pair.b()->out()));
        if (id.isAssigned()) {
          ASSERT_TRUE(sa);
          EXPECT_EQ(sa->entityId(), id);
          EXPECT_EQ(w.pair.b()->reactor(id), sa.ptr());
        }
      }
      break;
    case 10:
      w.moveFromA(w.pick(2000));
      w.pair.b()->processInput(w.pick(10));
      w.pair.a()->drainFlowOuts(1);
      break;
    case 11:
      w.pair.transfer(*w.pair.b(), w.pick(500));
      w.pair.a()->processInput(w.pick(10));
      break;
  }
}

// Observers heard every change of what they watch, the last one last.
template <class O, class V>
void heardLast(std::vector<Ptr<O>> const& seen, V value) {
  for (auto const& o : seen)
    if (o->calls && o->notifier()) {
      EXPECT_EQ(o->last, value(*o->notifier()));
    }
}

// Seeded: a's Config and Status change at random, b's Config copy too, and
// b's members are held bare or with an adapter as observers come and go,
// members and parents are deleted on either end, the connection is cut and
// made again under the same copies (a resync), and torn down in either
// order. After every round b's copies equal a's, each of b's entities has
// its one slot, and observers heard the last value.
TEST(AttrLogRoundTrip, BareAndAdaptedMembersFollowRandomOperations) {
  // Over all seeds, both kinds of member were checked.
  std::size_t bareSeen = 0, adaptedSeen = 0;
  seeds::forEach(7300, kSeeds / 4, [&](U32 seed, U32) {
    std::mt19937 rng(seed);
    auto w = std::make_unique<World>(rng, capacityFor(seed));
    w->mountAfterSomeChanges();
    w->pump();
    std::vector<Ptr<ForceSeen>> forces;
    std::vector<Ptr<DescriptionSeen>> descriptions;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (w->pick(4) == 0) {
        // Cut, changes on both ends meanwhile, then the resync.
        w->pair.cut();
        auto n = reconnected(*w, rng);
        if (w->coin()) {
          forces.clear();
          descriptions.clear();
        }
        if (auto cb = w->copy<Config>("config"))
          for (int k = 0; k < 3; ++k) w->configOp(*cb);
        w = std::move(n);
        for (int k = 0; k < 5; ++k) w->statusOp();
        mountBoth(*w);
        w->pump();
      }
      auto cb = w->copy<Config>("config");
      auto sb = w->copy<Status>("status");
      ASSERT_TRUE(cb && sb);
      for (bool onB : {false, true}) {
        for (int k = 0; k < 30; ++k)
          mixedStep(*w, *cb, *sb, onB, forces, descriptions);
        w->pump();
        // Slots first: a dump reads through generic interfaces, which
        // observe what they read and so wake it.
        Slots const s = slotsOf(*w->pair.b(), *cb, *sb);
        bareSeen += s.bare;
        adaptedSeen += s.entities - s.bare;
        ASSERT_EQ(Kiv::canonicalDump(*w->config), Kiv::canonicalDump(*cb));
        ASSERT_EQ(Kiv::canonicalDump(*w->status), Kiv::canonicalDump(*sb));
        heardLast(forces,
                  [](InstallationConfig const& i) { return i.force(); });
        heardLast(descriptions,
                  [](Rpm const& r) { return r.description().stdString(); });
        EXPECT_EQ(w->pair.a()->outputErrors(), 0u);
        EXPECT_EQ(w->pair.b()->outputErrors(), 0u);
      }
    }
    // Torn down with the connection first or the copies first; copies that
    // outlive their connection still change and take observers.
    auto cb = w->copy<Config>("config");
    auto sb = w->copy<Status>("status");
    if (w->coin()) {
      w.reset();
      for (auto it = cb->installationIter(); it; ++it) {
        it->forceIs(!it->force());
        EXPECT_EQ(it->kivBareId(), 0u);
      }
      forces.push_back(Kiv::make<ForceSeen>());
      forces.back()->isRegisteredNotifieeIs(true);
      if (auto it = cb->installationIter()) forces.back()->notifierIs(it.ptr());
      sb = nullptr;
      cb = nullptr;
    } else {
      cb = nullptr;
      sb = nullptr;
      forces.clear();
      descriptions.clear();
      w.reset();
    }
  });
  EXPECT_GT(bareSeen, 0u);
  EXPECT_GT(adaptedSeen, 0u);
}

}  // namespace

namespace {

using Sab = Kiv::Entity::KivNboAttrLogSa;
using OutC = Ptr<Kiv::NboAttrLog::Out const>;
using Kiv::EntityId;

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
