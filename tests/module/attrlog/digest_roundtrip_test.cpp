// No false alarms: the round-trip property test's random sequences (both
// ways, random chunks and capacities, changes landing while transfers run)
// with digests on. Copies that are equal never report a mismatch, and a's
// and b's digests are equal after every quiet point. A failure prints its
// seed; EXTMGR_SEED=n replays one. The digests kept up to date equal those
// of a tree built afresh. Also: with digests off the bytes are the
// same, and entities that are not mounted have no digest.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "Kiv/Digest.h"
#include "Kiv/Dump.h"
#include "roundtrip_world.h"
#include "tests/support/seeds.h"

namespace {

using namespace roundtrip;
using Kiv::U64;

constexpr U32 kSeeds = 120;

U64 digestOf(Kiv::Entity const& e) {
  Kiv::Digest::Node const* n = Kiv::Digest::nodeOf(e);
  return n ? n->digest() : 0;
}

TEST(DigestRoundTrip, EqualCopiesNeverReportAMismatch) {
  U64 compared = 0;
  seeds::forEach(2000, kSeeds, [&](U32 seed, U32) {
    std::mt19937 rng(seed);
    static U32 const capacities[] = {256, 700, 4096, 65536, 256 * 1024};
    World w(rng, capacities[seed % 5]);
    w.pair.a()->verifier().enabledIs(true);
    w.pair.b()->verifier().enabledIs(true);
    w.mountAfterSomeChanges();
    for (int round = 0; round < 8; ++round) {
      for (int k = 0; k < 25; ++k) {
        if (w.coin()) w.configOp(*w.config);
        w.statusOp();
        // Summaries asked for while changes are in flight on both sides.
        if (w.pick(6) == 0) w.pair.a()->verifier().verifyNow();
        if (w.pick(5) == 0) {
          w.pair.transfer(*w.pair.a(), w.pick(2000));
          w.pair.b()->processInput(w.pick(10));
          w.pair.a()->drainFlowOuts(1);
        }
      }
      w.pair.a()->verifier().verifyNow();
      w.pump();
      auto cb = w.copy<Config>("config");
      auto sb = w.copy<Status>("status");
      ASSERT_TRUE(cb && sb);
      ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
      ASSERT_EQ(Kiv::canonicalDump(*w.status), Kiv::canonicalDump(*sb));
      ASSERT_EQ(digestOf(*w.config), digestOf(*cb));
      ASSERT_EQ(digestOf(*w.status), digestOf(*sb));
      ASSERT_EQ(w.pair.b()->verification().state,
                Kiv::Digest::Verification::equal);
      // What the changes left equals a tree made afresh from the entities.
      U64 const kept = digestOf(*w.status);
      w.pair.a()->verifier().enabledIs(false);
      ASSERT_EQ(digestOf(*w.status), 0u);
      w.pair.a()->verifier().enabledIs(true);
      ASSERT_EQ(digestOf(*w.status), kept);
      // The other way: b's writable copy, then a summary while b may still
      // be writing.
      for (int k = 0; k < 6; ++k) {
        w.configOp(*cb);
        if (w.coin()) w.pair.a()->verifier().verifyNow();
      }
      w.pump();
      ASSERT_EQ(Kiv::canonicalDump(*w.config), Kiv::canonicalDump(*cb));
      ASSERT_EQ(digestOf(*w.config), digestOf(*cb));
      auto const& st = w.pair.b()->verifier().stats();
      ASSERT_EQ(st.mismatches, 0u);
      ASSERT_EQ(st.membersPruned + st.attrsRequested + st.membersRequested, 0u);
      ASSERT_EQ(w.pair.a()->verifier().stats().mismatches, 0u);
    }
    compared += w.pair.b()->verifier().stats().summariesCompared;
  });
  // The comparisons did happen.
  EXPECT_GT(compared, seeds::count(kSeeds) * 8);
}

// The bytes a writes for a fixed sequence; `digests`: 0 never asked, 1
// made but off, 2 on at b only.
std::vector<Kiv::U8> streamOf(int digests) {
  std::mt19937 rng(77);
  World w(rng, 4096);
  if (digests >= 1) w.pair.a()->verifier().enabledIs(false);
  if (digests == 2) w.pair.b()->verifier().enabledIs(true);
  std::vector<Kiv::U8> bytes;
  auto move = [&] {
    for (;;) {
      w.pair.a()->drainFlowOuts();
      w.pair.b()->drainFlowOuts();
      auto r = w.pair.a()->out()->ready();
      bytes.insert(bytes.end(), r.begin(), r.end());
      U32 n = w.pair.transfer(*w.pair.a()) + w.pair.transfer(*w.pair.b());
      if (!n && !w.pair.a()->processInput() && !w.pair.b()->processInput())
        return;
    }
  };
  for (int k = 0; k < 20; ++k) w.statusOp();
  auto ss = Kiv::NboAttrLog::mount(w.status, w.pair.a()->out());
  move();
  for (int k = 0; k < 200; ++k) {
    w.statusOp();
    if (k % 10 == 0) move();
  }
  move();
  return bytes;
}

TEST(DigestRoundTrip, WithDigestsOffTheStreamIsUnchanged) {
  auto const plain = streamOf(0);
  EXPECT_GT(plain.size(), 1000u);
  EXPECT_EQ(streamOf(1), plain);
  // The peer's digests change nothing this end writes.
  EXPECT_EQ(streamOf(2), plain);
}

TEST(DigestRoundTrip, OnlyMountedEntitiesHaveDigests) {
  InProcessPair pair;
  pair.a()->verifier().enabledIs(true);
  auto loose = Kiv::make<Status>("loose");
  loose->infoIs(InfoKey("a.swix", 1))->rpmIs("p");
  auto mounted = Kiv::make<Status>("status");
  auto info = mounted->infoIs(InfoKey("a.swix", 1));
  auto sa = Kiv::NboAttrLog::mount(mounted, pair.a()->out());
  EXPECT_EQ(Kiv::Digest::nodeOf(*loose), nullptr);
  EXPECT_EQ(Kiv::Digest::nodeOf(*loose->info(InfoKey("a.swix", 1))), nullptr);
  ASSERT_NE(Kiv::Digest::nodeOf(*mounted), nullptr);
  ASSERT_NE(Kiv::Digest::nodeOf(*info), nullptr);
  // A member that leaves has none; one that joins has one.
  auto gone = mounted->infoDel(InfoKey("a.swix", 1));
  EXPECT_EQ(Kiv::Digest::nodeOf(*gone), nullptr);
  auto joined = mounted->infoIs(InfoKey("b.swix", 1));
  EXPECT_NE(Kiv::Digest::nodeOf(*joined), nullptr);
  // Digests off: the trees go.
  pair.a()->verifier().enabledIs(false);
  EXPECT_EQ(Kiv::Digest::nodeOf(*mounted), nullptr);
  EXPECT_EQ(Kiv::Digest::nodeOf(*joined), nullptr);
}

// A reference's contribution names where its package stands; the package
// may leave its tree while the reference stays (nothing says it must be in
// `rpm`), and the digest kept must then equal one made afresh.
TEST(DigestRoundTrip, AReferenceFollowsItsPackageOutOfTheTree) {
  struct Case {
    char const* what;
    std::function<void(Status&)> change;
  };
  Case const cases[] = {
      {"the installed package leaves its info",
       [](Status& s) { s.info(InfoKey("a.swix", 1))->rpmDel("p"); }},
      {"the info of a package another info refers to leaves",
       [](Status& s) { s.infoDel(InfoKey("a.swix", 1)); }},
      {"a package left, then the reference moved to another",
       [](Status& s) {
         auto b = s.info(InfoKey("b.swix", 1));
         s.info(InfoKey("a.swix", 1))->rpmDel("p");
         b->installedRpmIs(b->rpm("p"));
       }},
      {"a package left, then its reference went",
       [](Status& s) {
         auto a = s.info(InfoKey("a.swix", 1));
         a->rpmDel("p");
         a->installedRpmDel("p");
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessPair pair;
    pair.a()->verifier().enabledIs(true);
    auto status = Kiv::make<Status>("status");
    auto a = status->infoIs(InfoKey("a.swix", 1));
    auto b = status->infoIs(InfoKey("b.swix", 1));
    a->installedRpmIs(a->rpmIs("p"));
    b->rpmIs("p");
    b->installedRpmIs(a->rpm("p"));  // another info's package
    auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
    c.change(*status);
    U64 const kept = digestOf(*status);
    pair.a()->verifier().enabledIs(false);
    pair.a()->verifier().enabledIs(true);
    EXPECT_EQ(digestOf(*status), kept);
  }
}

}  // namespace
