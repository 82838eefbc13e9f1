// What digests cost: a mutator on a mounted entity with digests on beside
// the same with digests off (goal: at most 1.3 times), and the time to
// compare two trees of 100,000 members that are equal (one message each
// way) and that differ in one leaf (found, resent, confirmed).
#include <benchmark/benchmark.h>

#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Digest.h"

namespace {

using namespace Extension;
using Kiv::U32;
using Kiv::U64;
using Kiv::NboAttrLog::InProcessPair;

Kiv::Ptr<Status> statusOf(U32 members) {
  auto s = Kiv::make<Status>("status");
  auto info = s->infoIs(InfoKey("big.swix", 1));
  for (U32 i = 0; i < members; ++i) {
    auto r = info->rpmIs(Kiv::Name(("pkg-" + std::to_string(i)).c_str()));
    r->versionIs("1.0");
    r->summaryIs("a package of the big extension");
    r->installedSizeIs(i);
  }
  return s;
}

// A mounted Status of 1,000 packages whose transfer is done; the log's
// bytes are thrown away as they come, as a fast transport would take them.
struct Mounted {
  explicit Mounted(bool digests) {
    pair.a()->verifier().enabledIs(digests);
    pair.b()->verifier().enabledIs(digests);
    sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
    pair.pump();
  }
  void drop() {
    auto& out = *pair.a()->out();
    if (out.freeBytes() < 64 * 1024)
      out.consume(static_cast<U32>(out.ready().size()));
  }
  InProcessPair pair;
  Kiv::Ptr<Status> status = statusOf(1000);
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sa;
};

void BM_MutatorU64(benchmark::State& state) {
  Mounted m(state.range(0) != 0);
  auto rpm = m.status->info(InfoKey("big.swix", 1))->rpm("pkg-500");
  U64 v = 0;
  for (auto _ : state) {
    rpm->installedSizeIs(++v);
    m.drop();
  }
  state.SetLabel(state.range(0) ? "digests on" : "digests off");
}
BENCHMARK(BM_MutatorU64)->Arg(0)->Arg(1);

void BM_MutatorString(benchmark::State& state) {
  Mounted m(state.range(0) != 0);
  auto info = m.status->info(InfoKey("big.swix", 1));
  Kiv::String8 const texts[] = {"/mnt/flash/one", "/mnt/flash/other"};
  U32 i = 0;
  for (auto _ : state) {
    info->filepathIs(texts[++i & 1]);
    m.drop();
  }
  state.SetLabel(state.range(0) ? "digests on" : "digests off");
}
BENCHMARK(BM_MutatorString)->Arg(0)->Arg(1);

// A collection member added and deleted: a node made and dropped.
void BM_MemberAddDelete(benchmark::State& state) {
  Mounted m(state.range(0) != 0);
  auto info = m.status->info(InfoKey("big.swix", 1));
  Kiv::Name const name("churn");
  for (auto _ : state) {
    info->rpmIs(name);
    info->rpmDel(name);
    m.drop();
  }
  state.SetLabel(state.range(0) ? "digests on" : "digests off");
}
BENCHMARK(BM_MemberAddDelete)->Arg(0)->Arg(1);

// Two ends holding equal copies of 100,000 packages.
struct Big {
  Big() {
    pair.a()->verifier().enabledIs(true);
    pair.b()->verifier().enabledIs(true);
    sa = Kiv::NboAttrLog::mount(status, pair.a()->out());
    pair.pump();
    copy = Kiv::Ptr<Status>(
        dynamic_cast<Status*>(pair.b()->rootDir()->entity("status").ptr()));
    leaf = copy->info(InfoKey("big.swix", 1))->rpm("pkg-54321");
    leafSa = leaf->kivNboAttrLogSa(
        Kiv::Ptr<Kiv::NboAttrLog::Out const>(pair.b()->out()));
  }
  InProcessPair pair;
  Kiv::Ptr<Status> status = statusOf(100000);
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sa;
  Kiv::Ptr<Status> copy;
  Kiv::Ptr<Rpm> leaf;
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> leafSa;
};

Big& big() {
  static Big* b = new Big;
  return *b;
}

void BM_Compare100kEqual(benchmark::State& state) {
  Big& b = big();
  U64 const before = b.pair.b()->verifier().stats().summariesCompared;
  for (auto _ : state) {
    b.pair.a()->verifier().verifyNow();
    b.pair.pump();
  }
  if (b.pair.b()->verifier().stats().summariesCompared - before !=
      static_cast<U64>(state.iterations()))
    state.SkipWithError("a comparison was missed");
}
BENCHMARK(BM_Compare100kEqual)->Unit(benchmark::kMicrosecond);

void BM_Compare100kOneLeafDiffers(benchmark::State& state) {
  Big& b = big();
  U64 v = 0;
  U64 const repaired = b.pair.b()->verifier().stats().repairsCompleted;
  for (auto _ : state) {
    state.PauseTiming();
    b.leafSa->flagIs(Kiv::SaFlag::isOutputSuppressed, true);
    b.leaf->installedSizeIs(1000000 + ++v);
    b.leafSa->flagIs(Kiv::SaFlag::isOutputSuppressed, false);
    state.ResumeTiming();
    b.pair.a()->verifier().verifyNow();
    b.pair.pump();
  }
  if (b.pair.b()->verifier().stats().repairsCompleted - repaired !=
      static_cast<U64>(state.iterations()))
    state.SkipWithError("a repair did not complete");
}
BENCHMARK(BM_Compare100kOneLeafDiffers)->Unit(benchmark::kMicrosecond);

}  // namespace
