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

namespace {

using namespace roundtrip;

U32 seedCount() {
  if (std::getenv("EXTMGR_SEED")) return 1;
  char const* n = std::getenv("EXTMGR_SEEDS");
  if (n) return static_cast<U32>(std::atoi(n));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 25;  // each seed costs some fifteen times as much
#else
  return 200;
#endif
}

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
      std::ofstream f(std::string(corpus) + "/roundtrip-" +
                          std::to_string(seed),
                      std::ios::binary);
      f.put(static_cast<char>(0x10 | (i & 1) << 6));  // writable variant
      f << stream;
      w.tap = nullptr;
    }
  }
}

TEST(AttrLogRoundTrip, CopiesFollowBothWaysFromRandomOperations) {
  for (U32 i = 0; i < seedCount(); ++i) {
    U32 const seed = std::getenv("EXTMGR_SEED")
                         ? static_cast<U32>(std::atoi(std::getenv("EXTMGR_SEED")))
                         : 1000 + i;
    std::string const replay =
        "seed " + std::to_string(seed) + " (replay: EXTMGR_SEED=" +
        std::to_string(seed) + " --gtest_filter=AttrLogRoundTrip.*)";
    SCOPED_TRACE(replay);
    try {
      runSeed(seed, i);
    } catch (std::exception const& x) {
      ADD_FAILURE() << replay << ": " << x.what();
    }
    // A few failing seeds tell more than one; then stop.
    if (testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count() >= 10)
      return;
  }
}

}  // namespace
