// Lookup and insertion cost of the hash map (name keys, as in the model) and
// the ordered map (U32 keys) from 1e3 to 1e6 members. Per-operation time
// should stay flat for the hash map and grow with log n for the tree; at the
// top sizes cache misses add to both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Kiv/HashMap.h"
#include "Kiv/RbTreeMap.h"
#include "Kiv/String.h"

namespace {

using Kiv::Ptr;
using Kiv::U32;

struct NameElem : Kiv::PtrInterface {
  explicit NameElem(Kiv::Name n) : name(std::move(n)) {}
  Kiv::Name fwkKey() const { return name; }
  Ptr<NameElem>& fwkHmNext() const { return next; }
  Kiv::Name name;
  mutable Ptr<NameElem> next;
};
using NameMap = Kiv::HashMap<NameElem, Kiv::Name, NameElem>;

struct IndexElem : Kiv::PtrInterface {
  explicit IndexElem(U32 k) : key(k) {}
  U32 fwkKey() const { return key; }
  Kiv::RbTreeMapElementG& fwkRbLink() const { return link; }
  U32 key;
  mutable Kiv::RbTreeMapElementG link;
};
using IndexMap = Kiv::RbTreeMap<IndexElem, U32, IndexElem>;

constexpr U32 kMax = 1000000;

// Elements are made once and reused: a map leaves them unlinked when it
// empties, so building a map times the insertions alone.
std::vector<Ptr<NameElem>> const& nameElems() {
  static auto const* elems = [] {
    auto* v = new std::vector<Ptr<NameElem>>;
    for (U32 i = 0; i < kMax; ++i)
      v->push_back(Kiv::make<NameElem>(
          Kiv::Name("extension-" + std::to_string(i) + ".rpm")));
    return v;
  }();
  return *elems;
}

// Distinct keys in random order.
std::vector<Ptr<IndexElem>> const& indexElems() {
  static auto const* elems = [] {
    std::vector<U32> keys(kMax);
    std::iota(keys.begin(), keys.end(), 1u);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
    auto* v = new std::vector<Ptr<IndexElem>>;
    for (U32 k : keys) v->push_back(Kiv::make<IndexElem>(k * 7919u));
    return v;
  }();
  return *elems;
}

// Random probe order over the first n elements; with `hot` set, only 1024 of
// them, which stay in cache and leave the algorithm's own cost.
std::vector<U32> probes(U32 n, bool hot) {
  std::vector<U32> p(n);
  std::iota(p.begin(), p.end(), 0u);
  std::shuffle(p.begin(), p.end(), std::mt19937(2));
  if (hot && n > 1024) p.resize(1024);
  return p;
}

template <class Map, class Elems>
void fill(Map& m, Elems const& elems, U32 n) {
  for (U32 i = 0; i < n; ++i) m.newMember(elems[i].ptr());
}

void perOperation(benchmark::State& state, U32 opsPerIteration) {
  state.SetComplexityN(state.range(0));
  state.counters["time/op"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * opsPerIteration,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HashMapFind(benchmark::State& state) {
  U32 const n = static_cast<U32>(state.range(0));
  auto const& elems = nameElems();
  NameMap m;
  fill(m, elems, n);
  std::vector<Kiv::Name> keys;
  for (U32 i : probes(n, state.range(1) != 0)) keys.push_back(elems[i]->name);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  perOperation(state, 1);
}

void BM_HashMapInsert(benchmark::State& state) {
  U32 const n = static_cast<U32>(state.range(0));
  auto const& elems = nameElems();
  for (auto _ : state) {
    NameMap m;
    fill(m, elems, n);
    state.PauseTiming();
    m.deleteAll();
    state.ResumeTiming();
  }
  perOperation(state, n);
}

void BM_RbTreeMapFind(benchmark::State& state) {
  U32 const n = static_cast<U32>(state.range(0));
  auto const& elems = indexElems();
  IndexMap m;
  fill(m, elems, n);
  std::vector<U32> keys;
  for (U32 i : probes(n, state.range(1) != 0)) keys.push_back(elems[i]->key);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  perOperation(state, 1);
}

void BM_RbTreeMapInsert(benchmark::State& state) {
  U32 const n = static_cast<U32>(state.range(0));
  auto const& elems = indexElems();
  for (auto _ : state) {
    IndexMap m;
    fill(m, elems, n);
    state.PauseTiming();
    m.deleteAll();
    state.ResumeTiming();
  }
  perOperation(state, n);
}

// Find: second argument 1 probes a cached subset (see probes()).
BENCHMARK(BM_HashMapFind)
    ->ArgNames({"n", "hot"})
    ->ArgsProduct({{1000, 10000, 100000, kMax}, {0, 1}});
BENCHMARK(BM_HashMapInsert)
    ->RangeMultiplier(10)
    ->Range(1000, kMax)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_RbTreeMapFind)
    ->ArgNames({"n", "hot"})
    ->ArgsProduct({{1000, 10000, 100000, kMax}, {0, 1}});
BENCHMARK(BM_RbTreeMapInsert)
    ->RangeMultiplier(10)
    ->Range(1000, kMax)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
