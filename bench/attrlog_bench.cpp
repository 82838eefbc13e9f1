// Encoding changes of a mounted entity into its attribute log, beside
// memcpy of the bytes those changes produce.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"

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

void BM_EncodeScalarChange(benchmark::State& state) {
  Mounted m;
  U64 v = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    m.rpm->installedSizeIs(++v);
    bytes += m.take();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeScalarChange);

void BM_EncodeStringChange(benchmark::State& state) {
  Mounted m;
  Strings s(static_cast<std::size_t>(state.range(0)));
  bool flip = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    m.rpm->summaryIs((flip = !flip) ? s.a : s.b);
    bytes += m.take();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeStringChange)->Arg(16)->Arg(1024)->Arg(16384);

// The bytes one change writes, copied with memcpy.
void memcpyOf(benchmark::State& state, std::vector<Kiv::U8> const& bytes) {
  std::vector<Kiv::U8> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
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
BENCHMARK(BM_MemcpyStringChange)->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace
