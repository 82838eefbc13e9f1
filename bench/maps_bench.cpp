// Lookups in the model's collections beside the standard and Abseil maps
// holding the same elements: Info::rpm(name) at 1,000,000 members (by a
// ready Name, by the std::string the caller has, by a Name made from it),
// Config::installation(index) at 1,000,000 and in-order iteration of 1,000
// installations.
#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ExtensionMgr/model/Model.h"
#include "Ratio.h"

namespace {

using namespace Extension;
using Kiv::Ptr;
using Kiv::U32;

// Sizes both the package fixture and the larger installation fixture, so the lookup benchmarks of
// the two groups run at the same member count.
constexpr U32 kMembers = 1000000;

// Filling and probing both take their keys from here, so a probe for any i below kMembers finds
// its element; rpmName(42) is "extension-42.rpm".
std::string rpmName(U32 i) { return "extension-" + std::to_string(i) + ".rpm"; }

// One Info holding kMembers packages, the standard maps holding the same
// elements, and the keys in a random probe order.
struct Rpms {
  // Elements go in by ascending number, while the probe keys follow a shuffled order. The fixed
  // seed repeats that order from run to run, which keeps runs comparable.
  Rpms() {
    info = Kiv::make<Info>(InfoKey("big.swix", 1));
    std::vector<U32> order(kMembers);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    for (U32 i = 0; i < kMembers; ++i) {
      std::string const n = rpmName(i);
      // The same Ptr goes into both other maps, so a lookup for one name ends at the same Rpm
      // object whichever container is measured.
      Ptr<Rpm> r = info->rpmIs(Kiv::Name(n));
      stdMap.emplace(n, r);
      abslMap.emplace(n, r);
    }
    // strings and names are filled in step: position i holds the same key in both, so the
    // benchmarks visit the members in one common order whichever key type they use.
    for (U32 i : order) {
      strings.push_back(rpmName(i));
      names.emplace_back(strings.back());
    }
  }
  Ptr<Info> info;
  std::unordered_map<std::string, Ptr<Rpm>> stdMap;
  absl::flat_hash_map<std::string, Ptr<Rpm>> abslMap;
  std::vector<std::string> strings;
  std::vector<Kiv::Name> names;
};

// Built on the first call and kept for the life of the process. Callers fetch it before their
// timed loop, so the million insertions are not measured, and repeated runs of a benchmark reuse
// it.
Rpms& rpms() {
  static Rpms* const r = new Rpms;
  return *r;
}

// Calls f with 0 to n-1 and starts over, one call per timed iteration. f runs before the bound is
// tested, so n must not be zero. Wrapping by comparison avoids a division inside the timed loop.
template <class F>
void probe(benchmark::State& state, std::size_t n, F&& f) {
  std::size_t i = 0;
  for (auto _ : state) {
    f(i);
    if (++i == n) i = 0;
  }
}

void BM_InfoRpmReadyName(benchmark::State& state) {
  Rpms& r = rpms();
  probe(state, r.names.size(), [&](std::size_t i) {
    // The result is held in a Ptr here and in the other lookup benchmarks, so the cost of holding
    // it falls on both sides of a ratio.
    Ptr<Rpm> p = r.info->rpm(r.names[i]);
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_InfoRpmReadyName);

void BM_InfoRpmNameFromString(benchmark::State& state) {
  Rpms& r = rpms();
  probe(state, r.strings.size(), [&](std::size_t i) {
    // The temporary Name is made and destroyed inside the timed call, so its cost is part of this
    // result.
    Ptr<Rpm> p = r.info->rpm(Kiv::Name(r.strings[i]));
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_InfoRpmNameFromString);

// The name as the caller has it, a std::string: no Name is made.
void BM_InfoRpmByString(benchmark::State& state) {
  Rpms& r = rpms();
  probe(state, r.strings.size(), [&](std::size_t i) {
    Ptr<Rpm> p = r.info->rpm(r.strings[i]);
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_InfoRpmByString);

void BM_StdUnorderedMapString(benchmark::State& state) {
  Rpms& r = rpms();
  probe(state, r.strings.size(), [&](std::size_t i) {
    auto it = r.stdMap.find(r.strings[i]);
    // Copies the Ptr out of the map instead of just testing the iterator, to do the same work as a
    // lookup that returns a Ptr. A miss would give a null Ptr, though the probe keys are all
    // present.
    Ptr<Rpm> p = it == r.stdMap.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_StdUnorderedMapString);

void BM_AbslFlatHashMapString(benchmark::State& state) {
  Rpms& r = rpms();
  probe(state, r.strings.size(), [&](std::size_t i) {
    auto it = r.abslMap.find(r.strings[i]);
    Ptr<Rpm> p = it == r.abslMap.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_AbslFlatHashMapString);

// Config with `n` installations under distinct indices in random order, the
// same elements in std::map and absl::btree_map.
struct Installations {
  explicit Installations(U32 n) {
    config = Kiv::make<Config>("config");
    std::vector<U32> keys(n);
    std::iota(keys.begin(), keys.end(), 1u);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
    Kiv::String8 const file("a.swix");
    for (U32 k : keys) {
      // The product wraps modulo 2^32 at the large size: k = 542363 gives 4294972597, stored as
      // 5301. Keys stay distinct because multiplying by an odd number modulo 2^32 never maps two
      // values to one.
      U32 const index = k * 7919u;
      Ptr<InstallationConfig> e = config->installationIs(file, index);
      stdMap.emplace(index, e);
      abslMap.emplace(index, e);
      probes.push_back(index);
    }
    // A second shuffle with another seed separates probe order from insertion order; otherwise
    // lookups would visit the elements in the order they were created.
    std::shuffle(probes.begin(), probes.end(), std::mt19937(2));
  }
  Ptr<Config> config;
  std::map<U32, Ptr<InstallationConfig>> stdMap;
  absl::btree_map<U32, Ptr<InstallationConfig>> abslMap;
  std::vector<U32> probes;
};

// Lookups use this million-member fixture and iteration uses the small one; each is built once, on
// first use, and never freed.
Installations& big() {
  static Installations* const i = new Installations(kMembers);
  return *i;
}
Installations& small() {
  static Installations* const i = new Installations(1000);
  return *i;
}

void BM_ConfigInstallationFind(benchmark::State& state) {
  Installations& m = big();
  probe(state, m.probes.size(), [&](std::size_t i) {
    Ptr<InstallationConfig> p = m.config->installation(m.probes[i]);
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_ConfigInstallationFind);

void BM_StdMapFind(benchmark::State& state) {
  Installations& m = big();
  probe(state, m.probes.size(), [&](std::size_t i) {
    auto it = m.stdMap.find(m.probes[i]);
    Ptr<InstallationConfig> p = it == m.stdMap.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_StdMapFind);

void BM_AbslBtreeMapFind(benchmark::State& state) {
  Installations& m = big();
  probe(state, m.probes.size(), [&](std::size_t i) {
    auto it = m.abslMap.find(m.probes[i]);
    Ptr<InstallationConfig> p = it == m.abslMap.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(p.ptr());
  });
}
BENCHMARK(BM_AbslBtreeMapFind);

void BM_ConfigInstallationIterate(benchmark::State& state) {
  Installations& m = small();
  for (auto _ : state) {
    // One timed iteration is a whole pass over 1,000 installations, so the reported time is per
    // pass. The sum gives each visit a result that DoNotOptimize keeps alive; here it is 7919 *
    // 500500 = 3963459500, which still fits in a U32.
    U32 sum = 0;
    for (auto it = m.config->installationIter(); it; ++it) sum += it->index();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ConfigInstallationIterate);

void BM_StdMapIterate(benchmark::State& state) {
  Installations& m = small();
  for (auto _ : state) {
    U32 sum = 0;
    // Reads the index through the element although k holds the same value, so this loop follows
    // the pointer to each installation as the Config loop does.
    for (auto const& [k, v] : m.stdMap) sum += v->index();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_StdMapIterate);

void BM_AbslBtreeMapIterate(benchmark::State& state) {
  Installations& m = small();
  for (auto _ : state) {
    U32 sum = 0;
    for (auto const& [k, v] : m.abslMap) sum += v->index();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_AbslBtreeMapIterate);

// The two quoted names must match the functions registered with BENCHMARK above. They are plain
// strings, so the compiler does not notice when a benchmark is renamed and its pair is not.
BENCH_PAIR("Info::rpm(name) at 1 M, ready Kiv::Name / std::unordered_map",
           "BM_InfoRpmReadyName", "BM_StdUnorderedMapString",
           benchpair::Metric::time, 0.8);
BENCH_PAIR("Info::rpm(std::string) at 1 M, no key built / std::unordered_map",
           "BM_InfoRpmByString", "BM_StdUnorderedMapString",
           benchpair::Metric::time, 1.2);
BENCH_PAIR("Info::rpm(name) at 1 M, Name built per lookup / std::unordered_map",
           "BM_InfoRpmNameFromString", "BM_StdUnorderedMapString",
           benchpair::Metric::time, 0);
BENCH_PAIR("Info::rpm(name) at 1 M, ready Kiv::Name / absl::flat_hash_map",
           "BM_InfoRpmReadyName", "BM_AbslFlatHashMapString",
           benchpair::Metric::time, 0);
BENCH_PAIR("Config::installation(index) at 1 M / std::map",
           "BM_ConfigInstallationFind", "BM_StdMapFind",
           benchpair::Metric::time, 0.9);
BENCH_PAIR("Config::installation(index) at 1 M / absl::btree_map",
           "BM_ConfigInstallationFind", "BM_AbslBtreeMapFind",
           benchpair::Metric::time, 0);
// Both sides time a full pass over the same 1,000 elements, so the ratio per pass equals the ratio
// per element.
BENCH_PAIR("in-order iteration of 1,000 installations / std::map",
           "BM_ConfigInstallationIterate", "BM_StdMapIterate",
           benchpair::Metric::time, 1.2);
BENCH_PAIR("in-order iteration of 1,000 installations / absl::btree_map",
           "BM_ConfigInstallationIterate", "BM_AbslBtreeMapIterate",
           benchpair::Metric::time, 0);

}  // namespace
