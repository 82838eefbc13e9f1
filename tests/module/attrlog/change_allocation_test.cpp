// Heap allocations per change: a change of a mounted entity, whose pass
// reaches the stream adapter alone, and a pass over plain observers
// allocate nothing. Every allocation of this program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "tests/support/counting_new.h"

namespace {

using namespace Extension;

// Allocations made by f.
template <class F>
unsigned long long allocationsOf(F&& f) {
  unsigned long long const before = countingnew::allocations.load();
  f();
  return countingnew::allocations.load() - before;
}

// Mounts one Rpm on end a and discards the initial transfer, so the tests measure later changes
// alone. Bytes are consumed straight from a's log and never moved to b.
struct Mounted : ::testing::Test {
  void SetUp() override {
    sa = Kiv::NboAttrLog::mount(rpm, out());
    while (pair.a()->drainFlowOuts()) take();
    // The loop ends on a drain that returns zero, with no take after it; this empties whatever is
    // still ready.
    take();
    ASSERT_EQ(rpm->kivNotifiees().count(), 1u);
  }
  Kiv::Ptr<Kiv::NboAttrLog::Out> const& out() const { return pair.a()->out(); }
  Kiv::U32 take() {
    auto const n = static_cast<Kiv::U32>(out()->ready().size());
    out()->consume(n);
    return n;
  }
  // Members are destroyed in reverse order: sa lets go first, then rpm, and the pair goes last.
  Kiv::NboAttrLog::InProcessPair pair;
  Kiv::Ptr<Rpm> rpm = rpmFactory("p.rpm");
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sa;
};

TEST_F(Mounted, ScalarAndStringChangesAllocateNothing) {
  // Built outside the counted lambdas, so making the strings adds nothing to the count. Odd v sets
  // a and even v sets b, so each summary differs from the one before.
  Kiv::String8 const a(std::string(100, 'a')), b(std::string(100, 'b'));
  for (Kiv::U64 v = 1; v <= 100; ++v) {
    EXPECT_EQ(allocationsOf([&] { rpm->installedSizeIs(v); }), 0u) << v;
    EXPECT_EQ(allocationsOf([&] { rpm->summaryIs(v % 2 ? a : b); }), 0u) << v;
    // Shows that the changes did write to the log, and empties it for the next turn.
    EXPECT_GT(take(), 0u);
  }
}

TEST(Pass, PlainObserversAllocateNothing) {
  auto e = Kiv::make<InstallationConfig>("1", "a.swix", 1);
  struct Counting : InstallationConfig::Notifiee {
    void onForce() override { ++calls; }
    int calls = 0;
  };
  std::vector<Kiv::Ptr<Counting>> obs;
  for (int i = 0; i < 8; ++i) {
    obs.push_back(Kiv::make<Counting>());
    obs.back()->isRegisteredNotifieeIs(true);
    obs.back()->notifierIs(e);
  }
  // Flipped before each call, so the values run true, false, true and no call repeats the last
  // one.
  bool v = false;
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(allocationsOf([&] { e->forceIs(v = !v); }), 0u);
  for (auto const& o : obs) EXPECT_EQ(o->calls, 100);
}

}  // namespace
