// Side-by-side benchmarks: each pair (ours, peer) runs in the same process
// run, and the run ends with one RATIO line per pair, which tools/bench-table
// collects into the table.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace benchpair {

enum class Metric {
  time,       // ours / peer time per iteration (CPU; real for UseRealTime)
  bytes,      // ours / peer of the counter "bytes"
  bandwidth,  // ours / peer of bytes per second
  counter,    // ours' counter `counter`; beside the peer's when one is named
  perMember,  // time per iteration over the counter "members", each side
  // CPU time per iteration of every process the benchmark keeps busy: its
  // own, plus the counter "other_cpu_s" (another process's CPU seconds per
  // iteration, averaged over iterations), each side.
  cpu,
  // Growth of the time per member from the peer run (fewer members) to the
  // ours run (more): the ratio is the exponent of time in members, 1.0 for
  // linear.
  growth,
};

struct Pair {
  std::string row;
  std::string ours;
  std::string peer;
  Metric metric = Metric::time;
  double goal = 0;      // the ratio to reach; 0: shown for information
  bool atMost = true;   // ratio <= goal (else >=)
  std::string counter;  // Metric::counter
};

// Registers a pair; returns something to initialise a static with.
int add(std::string row, std::string ours, std::string peer, Metric metric,
        double goal, bool atMost = true, std::string counter = {});

}  // namespace benchpair

#define BENCH_PAIR_CAT_(a, b) a##b
#define BENCH_PAIR_CAT(a, b) BENCH_PAIR_CAT_(a, b)
#define BENCH_PAIR(...)                                                    \
  [[maybe_unused]] static int const BENCH_PAIR_CAT(benchPair_, __LINE__) = \
      ::benchpair::add(__VA_ARGS__)
