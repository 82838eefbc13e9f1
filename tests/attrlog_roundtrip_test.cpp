// Round trip, property-based: seeded random sequences of every mutator and
// collection operation on end a's Config and Status, moved in random chunks
// through logs of random capacity, leave end b's copies equal to a's; and
// changes made on b's writable Config copy come back to a. A failure
// prints its seed; EXTMGR_SEED=n replays one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "Kiv/Dump.h"
#include "roundtrip_world.h"

namespace {

using namespace roundtrip;

U32 seedCount() { return std::getenv("EXTMGR_SEED") ? 1 : 120; }

TEST(AttrLogRoundTrip, CopiesFollowBothWaysFromRandomOperations) {
  for (U32 i = 0; i < seedCount(); ++i) {
    U32 const seed = std::getenv("EXTMGR_SEED")
                         ? static_cast<U32>(std::atoi(std::getenv("EXTMGR_SEED")))
                         : 1000 + i;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    static U32 const capacities[] = {256, 700, 4096, 65536, 256 * 1024};
    World w(rng, capacities[seed % 5]);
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
}

}  // namespace
