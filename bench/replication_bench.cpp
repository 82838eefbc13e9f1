// Replication end to end over the in-process pair: the initial transfer of
// a Status with 100,000 Rpm members from a to b (encode, move, apply),
// beside memcpy of the same bytes; and add/delete cycles of a mounted Info,
// whose resident memory must stay flat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Transfer.h"
#include "tests/support/big_status.h"

namespace {

using benchpair::transfer;

using namespace Extension;
using Kiv::U32;
using Kiv::U64;

// Both the size of the tree that is built and the divisor of the per-member figures, so changing
// it keeps them in step.
constexpr U32 kMembers = 100000;

Kiv::Ptr<Status> bigStatus() { return bigtree::bigStatus(kMembers); }

// The first call builds the tree, mounts it on a throwaway pair and collects the stream into b;
// later calls return the same static vector. The bytes are held by value, so they outlive that
// pair and tree.
std::vector<Kiv::U8>& recordedStream() {
  static std::vector<Kiv::U8> bytes = [] {
    std::vector<Kiv::U8> b;
    auto s = bigStatus();
    Kiv::NboAttrLog::InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out());
    transfer(pair, &b);
    return b;
  }();
  return bytes;
}

void BM_InitialTransfer100kRpm(benchmark::State& state) {
  auto s = bigStatus();
  U64 bytes = 0;
  for (auto _ : state) {
    Kiv::NboAttrLog::InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out());
    bytes += transfer(pair, nullptr);
    // Dropping the adapter, cutting the pair and deleting the peer's copy run off the clock. The
    // source tree s stays, and the next iteration mounts it on a new pair.
    state.PauseTiming();
    sa = nullptr;
    pair.cut();
    pair.b()->rootDir()->entityDel("status");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMembers);
  // bytes sums all iterations, hence the division by iterations as well as members: three runs of
  // 20,000,000 bytes would give 60,000,000 / 3 / 100,000 = 200.
  state.counters["bytes_per_member"] = static_cast<double>(bytes) /
                                       static_cast<double>(state.iterations()) /
                                       kMembers;
}
BENCHMARK(BM_InitialTransfer100kRpm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_MemcpyOfThatTransfer(benchmark::State& state) {
  // Fetched before the loop, because the first call runs a whole transfer that must not be timed
  // as copying.
  std::vector<Kiv::U8> const& src = recordedStream();
  std::vector<Kiv::U8> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Together with the clobber below, this makes the copied bytes count as observed; otherwise
    // the compiler could drop the memcpy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMembers);
}
BENCHMARK(BM_MemcpyOfThatTransfer)->Unit(benchmark::kMillisecond);

// Takes the second field of statm, the resident pages, and counts 4 KiB for each: 2,560 pages give
// 10,240. A negative result means the file could not be opened or parsed.
long residentKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * 4;
}

// Add/delete cycles while mounted: memory after the first 1,000 cycles and
// after all of them, as counters; flat means nothing accumulates per cycle.
void BM_AddDeleteCyclesMemory(benchmark::State& state) {
  for (auto _ : state) {
    Kiv::NboAttrLog::InProcessPair pair;
    auto status = Kiv::make<Status>("status");
    auto sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
    pair.pump();
    long warm = 0;
    for (U32 cycle = 0; cycle < 100000; ++cycle) {
      // The same key returns in every cycle, with members p0, p1 and p2. Pumping before and after
      // the delete sends the addition and the removal through the pair separately.
      auto info = status->infoIs(InfoKey("x.swix", 1));
      for (int r = 0; r < 3; ++r)
        info->rpmIs(Kiv::Name(("p" + std::to_string(r)).c_str()));
      pair.pump();
      status->infoDel(InfoKey("x.swix", 1));
      pair.pump();
      // Like the final reading, this one follows a delete and its pump, so both compare the same
      // state of the tree.
      if (cycle == 1000) warm = residentKiB();
    }
    state.counters["rss_kib_after_1k"] = static_cast<double>(warm);
    state.counters["rss_kib_after_100k"] = static_cast<double>(residentKiB());
    state.counters["adapters_left"] = static_cast<double>(
        pair.a()->reactorCount() + pair.b()->reactorCount());
  }
}
// The 100,000 cycles are inside one iteration; a second would overwrite the counters, which are
// assigned and not summed.
BENCHMARK(BM_AddDeleteCyclesMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
