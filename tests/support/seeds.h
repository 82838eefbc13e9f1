// Seeded property tests: which seeds run, and the trace that says how to
// replay a failing one. EXTMGR_SEED=n runs seed n alone; EXTMGR_SEEDS=n runs
// n seeds instead of the test's own count.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace seeds {

// How many seeds a test whose own count is `normal` runs.
inline unsigned count(unsigned normal) {
  if (std::getenv("EXTMGR_SEED")) return 1;
  char const* n = std::getenv("EXTMGR_SEEDS");
  return n ? static_cast<unsigned>(std::strtoul(n, nullptr, 10)) : normal;
}

// Calls body(seed, i) for the i-th seed, first + i (or the one EXTMGR_SEED
// names), under a trace naming the seed and the command that replays it.
// An exception out of body fails that seed with its text. Stops after a
// seed that failed fatally, or once the test has ten failures: a few
// failing seeds tell more than one, a hundred tell nothing more.
template <class F>
void forEach(unsigned first, unsigned normal, F&& body) {
  char const* only = std::getenv("EXTMGR_SEED");
  testing::TestInfo const* test =
      testing::UnitTest::GetInstance()->current_test_info();
  for (unsigned i = 0, n = count(normal); i < n; ++i) {
    unsigned const seed =
        only ? static_cast<unsigned>(std::strtoul(only, nullptr, 10))
             : first + i;
    std::string const replay = "seed " + std::to_string(seed) +
                               " (replay: EXTMGR_SEED=" + std::to_string(seed) +
                               " --gtest_filter=" + test->test_suite_name() +
                               "." + test->name() + ")";
    SCOPED_TRACE(replay);
    try {
      body(seed, i);
    } catch (std::exception const& x) {
      ADD_FAILURE() << replay << ": " << x.what();
    }
    if (testing::Test::HasFatalFailure() ||
        test->result()->total_part_count() >= 10)
      return;
  }
}

}  // namespace seeds
