// Encoding changes of a mounted entity into its attribute log, beside
// protobuf serializing the same change and memcpy of the bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Ratio.h"
#include "model.pb.h"

namespace {

using Extension::Rpm;
using Kiv::U64;

// An Rpm mounted on a log whose bytes are taken away after every change,
// as a transport would take them.
struct Mounted {
  Mounted() {
    Kiv::NboAttrLog::mount(rpm, out());
    while (pair.a()->drainFlowOuts()) take();
    take();
  }
  Kiv::Ptr<Kiv::NboAttrLog::Out> const& out() const { return pair.a()->out(); }
  std::size_t take() {
    std::size_t n = out()->ready().size();
    out()->consume(static_cast<Kiv::U32>(n));
    return n;
  }

  Kiv::NboAttrLog::InProcessPair pair;
  Kiv::Ptr<Rpm> rpm = Extension::rpmFactory("p.rpm");
};

// Two values of a string attribute of `n` bytes, changed in turn.
struct Strings {
  explicit Strings(std::size_t n)
      : a(std::string(n, 'a')), b(std::string(n, 'b')) {}
  Kiv::String8 a, b;
};

void perChange(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["bytes"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_EncodeScalarChange(benchmark::State& state) {
  Mounted m;
  U64 v = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    m.rpm->installedSizeIs(++v);
    bytes += m.take();
  }
  perChange(state, bytes);
}
BENCHMARK(BM_EncodeScalarChange);

// The same change as protobuf writes it: the entity and the new value.
void BM_ProtobufScalarChange(benchmark::State& state) {
  extbench::RpmChange change;
  change.set_entity_id(0x1234567);
  std::vector<char> buf(64);
  U64 v = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    change.set_installed_size(++v);
    auto const n = change.ByteSizeLong();
    change.SerializeWithCachedSizesToArray(
        reinterpret_cast<Kiv::U8*>(buf.data()));
    benchmark::DoNotOptimize(buf.data());
    bytes += n;
  }
  perChange(state, bytes);
}
BENCHMARK(BM_ProtobufScalarChange);

void BM_EncodeStringChange(benchmark::State& state) {
  Mounted m;
  Strings s(static_cast<std::size_t>(state.range(0)));
  bool flip = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    m.rpm->summaryIs((flip = !flip) ? s.a : s.b);
    bytes += m.take();
  }
  perChange(state, bytes);
}
BENCHMARK(BM_EncodeStringChange)->Arg(16)->Arg(1024)->Arg(4096)->Arg(16384);

// A buffer on a cache line of its own: two vectors of one size may lie a
// few bytes apart modulo 4 KiB, which stalls a copy between them.
struct Aligned {
  explicit Aligned(std::size_t n)
      : p(static_cast<Kiv::U8*>(std::aligned_alloc(64, (n + 63) / 64 * 64))) {}
  ~Aligned() { std::free(p); }
  Aligned(Aligned const&) = delete;
  Aligned& operator=(Aligned const&) = delete;
  Kiv::U8* p;
};

// The bytes one change writes, copied with memcpy between aligned buffers.
void memcpyOf(benchmark::State& state, std::vector<Kiv::U8> const& bytes) {
  Aligned src(bytes.size() + 64), dst(bytes.size() + 64);
  std::memcpy(src.p, bytes.data(), bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.p, src.p, bytes.size());
    benchmark::DoNotOptimize(dst.p);
    benchmark::ClobberMemory();
  }
  perChange(state, static_cast<std::size_t>(state.iterations()) * bytes.size());
}

std::vector<Kiv::U8> captured(Mounted& m) {
  auto r = m.out()->ready();
  std::vector<Kiv::U8> bytes(r.begin(), r.end());
  m.take();
  return bytes;
}

void BM_MemcpyScalarChange(benchmark::State& state) {
  Mounted m;
  m.rpm->installedSizeIs(1);
  memcpyOf(state, captured(m));
}
BENCHMARK(BM_MemcpyScalarChange);

void BM_MemcpyStringChange(benchmark::State& state) {
  Mounted m;
  Strings s(static_cast<std::size_t>(state.range(0)));
  m.rpm->summaryIs(s.a);
  memcpyOf(state, captured(m));
}
BENCHMARK(BM_MemcpyStringChange)->Arg(16)->Arg(1024)->Arg(4096)->Arg(16384);

BENCH_PAIR("one scalar change encoded, ours / protobuf (time)",
           "BM_EncodeScalarChange", "BM_ProtobufScalarChange",
           benchpair::Metric::time, 0.67);
BENCH_PAIR("one scalar change encoded, ours / memcpy of its bytes (time)",
           "BM_EncodeScalarChange", "BM_MemcpyScalarChange",
           benchpair::Metric::time, 0);
BENCH_PAIR("one 4 KiB string change encoded, ours / memcpy (bandwidth)",
           "BM_EncodeStringChange/4096", "BM_MemcpyStringChange/4096",
           benchpair::Metric::bandwidth, 0.5, false);

}  // namespace
