// The notification pass: eight observers beside eight virtual calls, and a
// pass whose only notifiee is the stream adapter, with the heap
// allocations it makes counted per change.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Ratio.h"
#include "tests/support/counting_new.h"

namespace {

using Extension::InstallationConfig;

class Counting : public InstallationConfig::Notifiee {
 public:
  void onForce() override { ++calls; }
  unsigned long calls = 0;
};

void BM_Pass8Observers(benchmark::State& state) {
  auto e = Kiv::make<InstallationConfig>("1", "a.swix", 1);
  std::vector<Kiv::Ptr<Counting>> obs;
  for (int i = 0; i < 8; ++i) {
    obs.push_back(Kiv::make<Counting>());
    obs.back()->isRegisteredNotifieeIs(true);
    obs.back()->notifierIs(e);
  }
  bool v = false;
  for (auto _ : state) e->forceIs(v = !v);
  benchmark::DoNotOptimize(obs[0]->calls);
}
BENCHMARK(BM_Pass8Observers);

// The peer: the stored change and eight virtual calls through base
// pointers the compiler cannot see through.
struct Observer {
  virtual ~Observer() = default;
  virtual void onForce() = 0;
};
struct CountingObserver : Observer {
  void onForce() override { ++calls; }
  unsigned long calls = 0;
};

// g++ would otherwise test for the one override it sees and inline it.
#if defined(__GNUC__) && !defined(__clang__)
#define BENCH_VIRTUAL_CALLS __attribute__((optimize("no-devirtualize")))
#else
#define BENCH_VIRTUAL_CALLS
#endif

BENCH_VIRTUAL_CALLS void BM_EightVirtualCalls(benchmark::State& state) {
  std::vector<std::unique_ptr<Observer>> obs;
  for (int i = 0; i < 8; ++i)
    obs.push_back(std::make_unique<CountingObserver>());
  std::vector<Observer*> raw;
  for (auto& o : obs) raw.push_back(o.get());
  bool field = false;
  bool v = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.data());
    v = !v;
    if (field != v) {
      field = v;
      for (Observer* o : raw) {
        // Hides the dynamic type, so each call stays virtual.
        benchmark::DoNotOptimize(o);
        o->onForce();
      }
    }
    benchmark::DoNotOptimize(field);
  }
}
BENCHMARK(BM_EightVirtualCalls);

// A mounted entity: its one notifiee is the stream adapter's.
void BM_PassOnlyStreamAdapter(benchmark::State& state) {
  Kiv::NboAttrLog::InProcessPair pair;
  auto e = Kiv::make<InstallationConfig>("1", "a.swix", 1);
  auto sa = Kiv::NboAttrLog::mount(e, pair.a()->out());
  auto& out = *pair.a()->out();
  while (pair.a()->drainFlowOuts()) out.consume(out.bytesQueued());
  out.consume(out.bytesQueued());
  bool v = false;
  unsigned long long const before = countingnew::allocations.load();
  for (auto _ : state) {
    e->forceIs(v = !v);
    out.consume(static_cast<Kiv::U32>(out.ready().size()));
  }
  state.counters["allocations_per_change"] = benchmark::Counter(
      static_cast<double>(countingnew::allocations.load() - before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PassOnlyStreamAdapter);

BENCH_PAIR("notification pass, 8 observers / eight virtual calls (time)",
           "BM_Pass8Observers", "BM_EightVirtualCalls", benchpair::Metric::time,
           2.0);
BENCH_PAIR("notification pass, only the stream adapter: allocations per change",
           "BM_PassOnlyStreamAdapter", "", benchpair::Metric::counter, 0.001,
           true, "allocations_per_change");

}  // namespace
