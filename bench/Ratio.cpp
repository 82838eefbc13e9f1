// The main of every benchmark program: runs the benchmarks as Google
// Benchmark's own main does, remembering each result, then prints the ratio
// of every registered pair, from medians when the run repeats.
#include "Ratio.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace benchpair {
namespace {

std::vector<Pair>& pairs() {
  static std::vector<Pair> p;
  return p;
}

struct Result {
  double seconds = 0;     // real time per iteration
  double cpuSeconds = 0;  // this process's CPU time per iteration
  std::map<std::string, double> counters;
};

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (Run const& r : runs) {
      if (r.error_occurred) continue;
      // Plain runs by name; of the aggregates only the median.
      // By function and arguments: repetition and iteration settings
      // are not part of a pair's names.
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name += "@median";
      }
      Result& res = results[name];
      // CPU time, unless the benchmark waits on another process: on a
      // shared machine the wall clock also counts the others' turns.
      bool const real = r.run_name.time_type == "real_time";
      res.seconds = (real ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime()) /
                    benchmark::GetTimeUnitMultiplier(r.time_unit);
      res.cpuSeconds = r.GetAdjustedCPUTime() /
                       benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (auto const& [k, c] : r.counters) res.counters[k] = c.value;
    }
  }
  Result const* find(std::string const& name) const {
    auto it = results.find(name + "@median");
    if (it == results.end()) it = results.find(name);
    return it == results.end() ? nullptr : &it->second;
  }
  std::map<std::string, Result> results;
};

double counterOf(Result const& r, std::string const& name) {
  auto it = r.counters.find(name);
  return it == r.counters.end() ? 0 : it->second;
}

double value(Pair const& p, Result const& r) {
  switch (p.metric) {
    case Metric::time:
      return r.seconds;
    case Metric::cpu:
      return r.cpuSeconds + counterOf(r, "other_cpu_s");
    case Metric::perMember:
    case Metric::growth: {
      double const m = counterOf(r, "members");
      return m ? r.seconds / m : 0;
    }
    case Metric::bytes:
      return counterOf(r, "bytes");
    case Metric::counter:
      return counterOf(r, p.counter);
    case Metric::bandwidth: {
      auto it = r.counters.find("bytes");
      return it == r.counters.end() || r.seconds == 0 ? 0
                                                      : it->second / r.seconds;
    }
  }
  return 0;
}

char const* unit(Metric m) {
  switch (m) {
    case Metric::time:
    case Metric::cpu:
    case Metric::perMember:
    case Metric::growth:
      return "ns";
    case Metric::bytes:
      return "B";
    case Metric::bandwidth:
      return "MB/s";
    case Metric::counter:
      return "";
  }
  return "";
}

double scaled(Metric m, double v) {
  if (m == Metric::time || m == Metric::cpu || m == Metric::perMember ||
      m == Metric::growth)
    return v * 1e9;
  if (m == Metric::bandwidth) return v / 1e6;
  return v;
}

}  // namespace

int add(std::string row, std::string ours, std::string peer, Metric metric,
        double goal, bool atMost, std::string counter) {
  pairs().push_back(Pair{std::move(row), std::move(ours), std::move(peer),
                         metric, goal, atMost, std::move(counter)});
  return 0;
}

}  // namespace benchpair

int main(int argc, char** argv) {
  using namespace benchpair;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // Tab-separated: row, ours, peer, ratio, goal, verdict; each on a line of
  // its own, after what the console reporter left on the last one.
  std::fflush(stdout);
  std::printf("\n");
  for (Pair const& p : pairs()) {
    Result const* o = rec.find(p.ours);
    bool const alone = p.peer.empty();
    Result const* q = alone ? o : rec.find(p.peer);
    if (!o || !q) continue;  // filtered out
    double const ov = value(p, *o);
    double const pv = alone ? 0 : value(p, *q);
    double ratio = alone ? ov : (pv ? ov / pv : 0);
    if (p.metric == Metric::growth) {
      double const grown = counterOf(*o, "members") / counterOf(*q, "members");
      ratio =
          ratio > 0 && grown > 1 ? 1 + std::log(ratio) / std::log(grown) : 0;
    }
    bool const met = p.atMost ? ratio <= p.goal : ratio >= p.goal;
    char const* const verdict = p.goal <= 0 ? "info" : met ? "met" : "MISSED";
    char goal[32] = "-";
    if (p.goal > 0)
      std::snprintf(goal, sizeof goal, "%s %.2f",
                    p.atMost ? "<=" : ">=", p.goal);
    std::printf("RATIO\t%s\t%.4g %s\t%.4g %s\t%.3f\t%s\t%s\n", p.row.c_str(),
                scaled(p.metric, ov), unit(p.metric), scaled(p.metric, pv),
                unit(p.metric), ratio, goal, verdict);
  }
  return 0;
}
