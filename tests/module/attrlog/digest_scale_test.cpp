// A tree of 100,000 members with one drifted leaf: the repair finds it by
// descending through key buckets and sends a small fraction of what the
// full transfer sent. Prints the figures.
#include <cstdio>

#include "tests/support/big_status.h"
#include "tests/support/digest_support.h"

namespace {

using namespace digest_test;
using Kiv::Digest::Verification;

constexpr U32 kMembers = 100000;

Kiv::Ptr<Status> bigStatus() { return bigtree::bigStatus(kMembers); }

struct Case {
  char const* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
  // arrives as `big`.
  void (*corrupt)(Info& big);
  U64 attrs, members, pruned;
};

TEST(DigestScale, OneDriftedLeafInAHundredThousandResendsLittle) {
  Case const cases[] = {
      {"value", [](Info& i) { i.rpm("pkg-4242")->versionIs("6.6.6"); }, 1, 0,
       0},
      {"dropped member", [](Info& i) { i.rpmDel("pkg-777"); }, 0, 1, 0},
      {"added member", [](Info& i) { i.rpmIs("intruder")->versionIs("0"); }, 0,
       0, 1},
  };
  // Tree and connection are built once and shared by all cases, unlike in the repair tests. Each
  // case therefore has to leave the copy fully mended for the next one.
  auto status = bigStatus();
  Ends w;
  auto sa = Kiv::NboAttrLog::mount(status, w.a().out());
  U64 const full = w.pump();
  auto sb = w.copy<Status>("status");
  ASSERT_TRUE(sb);
  ASSERT_EQ(w.b().verification().state, Verification::equal);
  std::string const want = Kiv::canonicalDump(*status);
  Ptr<Info> big = sb->info(InfoKey("big.swix", 1));
  ASSERT_EQ(big->rpmCount(), kMembers);
  // A copy, not a reference: the counters keep growing from case to case, so each check looks at
  // the difference from this snapshot.
  Kiv::Digest::Stats before = w.b().verifier().stats();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    behindTheLog(w.b(), *sb, [&] { c.corrupt(*big); });
    ASSERT_NE(digestOf(*sb), digestOf(*status));
    U64 const bToA0 = w.b().out()->framesWritten();
    w.a().verifier().verifyNow();
    U64 const resent = w.pump();
    U64 const asked = w.b().out()->framesWritten() - bToA0;
    std::printf(
        "[ figures  ] %s: full transfer %llu bytes, repair %llu bytes "
        "a->b (%.4f%%), %llu frames b->a\n",
        c.name, static_cast<unsigned long long>(full),
        static_cast<unsigned long long>(resent), 100.0 * resent / full,
        static_cast<unsigned long long>(asked));
    // Multiplying avoids rounding: if the full transfer were 5,000,000 bytes, a repair of 9,999
    // would pass and one of 10,000 would not.
    EXPECT_LT(resent * 500, full);  // under 0.2%
    EXPECT_EQ(Kiv::canonicalDump(*sb), want);
    EXPECT_EQ(digestOf(*sb), digestOf(*status));
    auto const& st = w.b().verifier().stats();
    EXPECT_EQ(st.mismatches - before.mismatches, 1u);
    EXPECT_EQ(st.repairsCompleted - before.repairsCompleted, 1u);
    EXPECT_EQ(st.attrsRequested - before.attrsRequested, c.attrs);
    EXPECT_EQ(st.membersRequested - before.membersRequested, c.members);
    EXPECT_EQ(st.membersPruned - before.membersPruned, c.pruned);
    // Not a difference like the counters above, as it holds the depth of the latest repair: the
    // big info is at 1 and its packages at 2.
    EXPECT_EQ(st.lastDepth, 2u);
    EXPECT_EQ(w.b().verification().state, Verification::equal);
    // `st` refers to the live counters, so the values are copied here before the next case moves
    // them on.
    before = st;
  }
}

}  // namespace
