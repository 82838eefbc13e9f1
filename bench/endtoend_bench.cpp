// Replication end to end, beside the peers a user would pick for the same
// job, on the big tree (one Info of N Rpm members: name, version, summary,
// size):
//  - the initial transfer: ours encodes, moves and applies into a keyed copy;
//    protobuf serializes, copies and parses (arena); FlatBuffers and Cap'n
//    Proto build, copy and decode into a std::unordered_map keyed by name;
//  - the receiving copy's heap bytes per member;
//  - one scalar change on a synced tree, encoded, moved and applied; the
//    peer encodes and parses a small message, finds the member by id in a
//    map of the same size and stores the value;
//  - the same while 8 other connections of the process hold copies of
//    another tree: the cost must not depend on them.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Ratio.h"
#include "Transfer.h"
#include "model.pb.h"
#include "tests/support/big_status.h"

#ifdef EXTMGR_BENCH_FLATBUFFERS
#include "model_generated.h"
#endif
#ifdef EXTMGR_BENCH_CAPNP
#include <capnp/message.h>
#include <capnp/serialize.h>

#include "model.capnp.h"
#endif

namespace {

using benchpair::transfer;

using namespace Extension;
using Kiv::U32;
using Kiv::U64;
using Kiv::U8;
using Kiv::NboAttrLog::InProcessPair;

constexpr U32 kOthers = 8;
constexpr U32 kSynced = 100000;

// ---- The data, as the peers' users hold it

// The values bigtree::bigStatus gives member i.
struct Record {
  std::string name, version, summary;
  U64 size;
};
Record record(U32 i) {
  return {"pkg-" + std::to_string(i), "1.0", "a package of the big extension",
          i};
}
// The keyed copy the zero-copy formats decode into.
struct Value {
  std::string version, summary;
  U64 size;
};
using KeyedCopy = std::unordered_map<std::string, Value>;

std::vector<Record> const& records(U32 n) {
  static std::unordered_map<U32, std::vector<Record>> cache;
  auto& v = cache[n];
  if (v.empty())
    for (U32 i = 0; i < n; ++i) v.push_back(record(i));
  return v;
}

extbench::Status protoStatus(U32 n) {
  extbench::Status s;
  auto* info = s.add_info();
  info->set_filename("big.swix");
  info->set_generation(1);
  for (Record const& r : records(n)) {
    auto* m = info->add_rpm();
    m->set_filename(r.name);
    m->set_version(r.version);
    m->set_summary(r.summary);
    m->set_installed_size(r.size);
  }
  return s;
}

// The heap's bytes in use.
std::size_t heapBytes() {
  struct mallinfo2 const m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void perMember(benchmark::State& state, U32 n) {
  state.counters["members"] = n;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// ---- Ours

Kiv::Ptr<Status> const& ourTree(U32 n) {
  static std::unordered_map<U32, Kiv::Ptr<Status>> cache;
  auto& s = cache[n];
  if (!s) s = bigtree::bigStatus(n);
  return s;
}

// Connections that hold copies of a tree of their own, for the rows that
// must not depend on them.
struct Others {
  Others() {
    for (U32 i = 0; i < kOthers; ++i) {
      auto& p = pairs.emplace_back(std::make_unique<InProcessPair>());
      adapters.push_back(Kiv::NboAttrLog::mount(tree, p->a()->out()));
      transfer(*p);
    }
  }
  Kiv::Ptr<Status> tree = bigtree::bigStatus(kSynced);
  std::vector<std::unique_ptr<InProcessPair>> pairs;
  std::vector<Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa>> adapters;
};
// Made on first use with n > 0; n == 0 ends them.
void othersAre(U32 n) {
  static std::unique_ptr<Others> others;
  if (!n)
    others.reset();
  else if (!others)
    others = std::make_unique<Others>();
}

Status* copyOf(InProcessPair& pair) {
  return dynamic_cast<Status*>(pair.b()->rootDir()->entity("status").ptr());
}
U32 copiedMembers(InProcessPair& pair) {
  Status* s = copyOf(pair);
  auto info = s ? s->info(InfoKey("big.swix", 1)) : nullptr;
  return info ? info->rpmCount() : 0;
}

// Args: members, other connections holding copies.
void BM_OursTransfer(benchmark::State& state) {
  auto const n = static_cast<U32>(state.range(0));
  othersAre(static_cast<U32>(state.range(1)));
  Kiv::Ptr<Status> const& s = ourTree(n);
  for (auto _ : state) {
    InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out());
    transfer(pair);
    state.PauseTiming();
    bool const whole = copiedMembers(pair) == n;
    sa = nullptr;
    pair.cut();
    pair.b()->rootDir()->entityDel("status");
    if (!whole) return state.SkipWithError("the copy is short");
    state.ResumeTiming();
  }
  perMember(state, n);
}
BENCHMARK(BM_OursTransfer)
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->Args({100000, kOthers})
    ->Unit(benchmark::kMillisecond);

// The heap the receiving end holds for its copy, per member.
void BM_OursCopyMemory(benchmark::State& state) {
  std::vector<U8> stream;
  {
    InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(ourTree(kSynced), pair.a()->out());
    transfer(pair, &stream);
  }
  double perMemberBytes = 0;
  for (auto _ : state) {
    InProcessPair pair;
    auto& b = *pair.b();
    std::size_t const before = heapBytes();
    for (std::size_t at = 0; at < stream.size();) {
      at += b.in()->receive(stream.data() + at,
                            static_cast<U32>(stream.size() - at));
      b.processInput();
    }
    perMemberBytes = static_cast<double>(heapBytes() - before) / kSynced;
    state.PauseTiming();
    bool const whole = copiedMembers(pair) == kSynced;
    pair.cut();
    pair.b()->rootDir()->entityDel("status");
    if (!whole) return state.SkipWithError("the copy is short");
    state.ResumeTiming();
  }
  state.counters["copy_bytes_per_member"] = perMemberBytes;
}
BENCHMARK(BM_OursCopyMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A synced copy of the big tree and its members in a random order.
struct Synced {
  explicit Synced(U32 others) {
    othersAre(others);
    sa = Kiv::NboAttrLog::mount(tree, pair.a()->out());
    transfer(pair);
    auto info = tree->info(InfoKey("big.swix", 1));
    for (U32 i = 0; i < kSynced; ++i)
      members.push_back(info->rpm(Kiv::Name(record(i).name)));
    std::shuffle(members.begin(), members.end(), std::mt19937(7));
  }
  ~Synced() {
    sa = nullptr;
    pair.cut();
  }
  Kiv::Ptr<Status> tree = bigtree::bigStatus(kSynced);
  InProcessPair pair;
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sa;
  std::vector<Kiv::Ptr<Rpm>> members;
};

// Arg: other connections holding copies.
void BM_OursScalarChange(benchmark::State& state) {
  Synced t(static_cast<U32>(state.range(0)));
  U64 v = kSynced;
  std::size_t i = 0;
  for (auto _ : state) {
    t.members[i]->installedSizeIs(++v);
    transfer(t.pair);
    if (++i == t.members.size()) i = 0;
  }
  // The last change arrived.
  Status* copy = copyOf(t.pair);
  auto info = copy ? copy->info(InfoKey("big.swix", 1)) : nullptr;
  auto r = info ? info->rpm(t.members[i ? i - 1 : t.members.size() - 1]->name())
                : nullptr;
  if (!r || r->installedSize() != v) state.SkipWithError("the change was lost");
}
BENCHMARK(BM_OursScalarChange)->Arg(0)->Arg(kOthers);

// ---- protobuf: serialize (sized once), copy, parse into an arena

void BM_ProtobufTransfer(benchmark::State& state) {
  auto const n = static_cast<U32>(state.range(0));
  extbench::Status const s = protoStatus(n);
  std::vector<char> wire, rx;
  for (auto _ : state) {
    std::size_t const size = s.ByteSizeLong();
    wire.resize(size);
    s.SerializeWithCachedSizesToArray(reinterpret_cast<U8*>(wire.data()));
    rx.resize(size);
    std::memcpy(rx.data(), wire.data(), size);
    auto arena = std::make_unique<google::protobuf::Arena>();
    auto* copy =
        google::protobuf::Arena::CreateMessage<extbench::Status>(arena.get());
    bool const parsed = copy->ParseFromArray(rx.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    bool const whole = parsed && copy->info_size() == 1 &&
                       copy->info(0).rpm_size() == static_cast<int>(n);
    arena.reset();
    if (!whole) return state.SkipWithError("the copy is short");
    state.ResumeTiming();
  }
  perMember(state, n);
}
BENCHMARK(BM_ProtobufTransfer)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_ProtobufCopyMemory(benchmark::State& state) {
  std::string const wire = protoStatus(kSynced).SerializeAsString();
  double perMemberBytes = 0;
  for (auto _ : state) {
    std::size_t const before = heapBytes();
    auto arena = std::make_unique<google::protobuf::Arena>();
    auto* copy =
        google::protobuf::Arena::CreateMessage<extbench::Status>(arena.get());
    copy->ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    perMemberBytes = static_cast<double>(heapBytes() - before) / kSynced;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["copy_bytes_per_member"] = perMemberBytes;
}
BENCHMARK(BM_ProtobufCopyMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The keyed map with the same fields, decoded from the records.
void BM_UnorderedMapCopyMemory(benchmark::State& state) {
  std::vector<Record> const& src = records(kSynced);
  double perMemberBytes = 0;
  for (auto _ : state) {
    std::size_t const before = heapBytes();
    KeyedCopy copy;
    copy.reserve(src.size());
    for (Record const& r : src)
      copy.emplace(r.name, Value{r.version, r.summary, r.size});
    perMemberBytes = static_cast<double>(heapBytes() - before) / kSynced;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["copy_bytes_per_member"] = perMemberBytes;
}
BENCHMARK(BM_UnorderedMapCopyMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The peer's change: a small message naming the member by id, parsed, the
// member found in a map of the tree's size and the value stored.
void BM_ProtobufScalarChange(benchmark::State& state) {
  std::unordered_map<U64, Value> copy;
  copy.reserve(kSynced);
  std::vector<U64> ids;
  for (Record const& r : records(kSynced)) {
    U64 const id = (U64{r.size} << 2) | 3;
    copy.emplace(id, Value{r.version, r.summary, r.size});
    ids.push_back(id);
  }
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  extbench::RpmChange change, in;
  char wire[64], rx[64];
  U64 v = kSynced;
  std::size_t i = 0;
  for (auto _ : state) {
    change.set_entity_id(ids[i]);
    change.set_installed_size(++v);
    auto const size = change.ByteSizeLong();
    change.SerializeWithCachedSizesToArray(reinterpret_cast<U8*>(wire));
    std::memcpy(rx, wire, size);
    in.ParseFromArray(rx, static_cast<int>(size));
    auto it = copy.find(in.entity_id());
    if (it != copy.end()) it->second.size = in.installed_size();
    if (++i == ids.size()) i = 0;
  }
  benchmark::DoNotOptimize(copy);
}
BENCHMARK(BM_ProtobufScalarChange);

// ---- FlatBuffers: built from the records, copied, decoded into a map

#ifdef EXTMGR_BENCH_FLATBUFFERS
void BM_FlatBuffersTransfer(benchmark::State& state) {
  namespace fb = extbench::fb;
  auto const n = static_cast<U32>(state.range(0));
  std::vector<Record> const& src = records(n);
  std::vector<U8> rx;
  for (auto _ : state) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<fb::Rpm>> rpms;
    rpms.reserve(src.size());
    for (Record const& r : src)
      rpms.push_back(fb::CreateRpm(b, b.CreateString(r.name),
                                   b.CreateString(r.version),
                                   b.CreateString(r.summary), r.size));
    b.Finish(
        fb::CreateInfo(b, b.CreateString("big.swix"), 1, b.CreateVector(rpms)));
    rx.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    // One table per member: the default bound (a million) is too few.
    flatbuffers::Verifier verifier(rx.data(), rx.size(), 64, n + 16);
    if (!fb::VerifyInfoBuffer(verifier)) return state.SkipWithError("verify");
    KeyedCopy copy;
    auto const* info = fb::GetInfo(rx.data());
    copy.reserve(info->rpm()->size());
    for (auto const* r : *info->rpm())
      copy.emplace(
          r->filename()->str(),
          Value{r->version()->str(), r->summary()->str(), r->installed_size()});
    state.PauseTiming();
    bool const whole = copy.size() == n;
    { KeyedCopy gone(std::move(copy)); }
    if (!whole) return state.SkipWithError("the copy is short");
    state.ResumeTiming();
  }
  perMember(state, n);
}
BENCHMARK(BM_FlatBuffersTransfer)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
#endif

// ---- Cap'n Proto: built from the records, flattened, read into a map

#ifdef EXTMGR_BENCH_CAPNP
void BM_CapnProtoTransfer(benchmark::State& state) {
  namespace cp = extbench::cp;
  auto const n = static_cast<U32>(state.range(0));
  std::vector<Record> const& src = records(n);
  for (auto _ : state) {
    capnp::MallocMessageBuilder message;
    auto info = message.initRoot<cp::Info>();
    info.setFilename("big.swix");
    info.setGeneration(1);
    auto rpms = info.initRpm(n);
    for (U32 i = 0; i < n; ++i) {
      auto r = rpms[i];
      r.setFilename(src[i].name);
      r.setVersion(src[i].version);
      r.setSummary(src[i].summary);
      r.setInstalledSize(src[i].size);
    }
    kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    kj::ArrayPtr<capnp::word const> rx = words.asPtr();
    capnp::ReaderOptions options;
    options.traversalLimitInWords = rx.size() * 2;
    capnp::FlatArrayMessageReader reader(rx, options);
    KeyedCopy copy;
    auto got = reader.getRoot<cp::Info>().getRpm();
    copy.reserve(got.size());
    for (auto r : got)
      copy.emplace(std::string(r.getFilename().cStr()),
                   Value{r.getVersion().cStr(), r.getSummary().cStr(),
                         r.getInstalledSize()});
    state.PauseTiming();
    bool const whole = copy.size() == n;
    { KeyedCopy gone(std::move(copy)); }
    if (!whole) return state.SkipWithError("the copy is short");
    state.ResumeTiming();
  }
  perMember(state, n);
}
BENCHMARK(BM_CapnProtoTransfer)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);
#endif

using benchpair::Metric;
BENCH_PAIR(
    "initial transfer end to end at 100k, ns per member / protobuf arena",
    "BM_OursTransfer/100000/0", "BM_ProtobufTransfer/100000", Metric::perMember,
    3.0);
BENCH_PAIR("initial transfer end to end at 1M, ns per member / protobuf arena",
           "BM_OursTransfer/1000000/0", "BM_ProtobufTransfer/1000000",
           Metric::perMember, 3.0);
#ifdef EXTMGR_BENCH_FLATBUFFERS
BENCH_PAIR(
    "initial transfer end to end at 100k, ns per member / FlatBuffers "
    "into unordered_map",
    "BM_OursTransfer/100000/0", "BM_FlatBuffersTransfer/100000",
    Metric::perMember, 1.0);
BENCH_PAIR(
    "initial transfer end to end at 1M, ns per member / FlatBuffers "
    "into unordered_map",
    "BM_OursTransfer/1000000/0", "BM_FlatBuffersTransfer/1000000",
    Metric::perMember, 1.0);
#endif
#ifdef EXTMGR_BENCH_CAPNP
BENCH_PAIR(
    "initial transfer end to end at 100k, ns per member / Cap'n Proto "
    "into unordered_map",
    "BM_OursTransfer/100000/0", "BM_CapnProtoTransfer/100000",
    Metric::perMember, 1.0);
#endif
BENCH_PAIR("initial transfer at 100k with 8 other connections / with none",
           "BM_OursTransfer/100000/8", "BM_OursTransfer/100000/0", Metric::time,
           1.1);
BENCH_PAIR("growth of ns per member from 1k to 1M members, exponent (ours)",
           "BM_OursTransfer/1000000/0", "BM_OursTransfer/1000/0",
           Metric::growth, 1.03);
BENCH_PAIR("growth of ns per member from 1k to 1M members, exponent (protobuf)",
           "BM_ProtobufTransfer/1000000", "BM_ProtobufTransfer/1000",
           Metric::growth, 0);
BENCH_PAIR("receiving copy, heap bytes per member / protobuf arena",
           "BM_OursCopyMemory", "BM_ProtobufCopyMemory", Metric::counter, 1.0,
           true, "copy_bytes_per_member");
BENCH_PAIR("receiving copy, heap bytes per member / unordered_map, same fields",
           "BM_OursCopyMemory", "BM_UnorderedMapCopyMemory", Metric::counter, 0,
           true, "copy_bytes_per_member");
BENCH_PAIR(
    "one scalar change on a synced 100k tree, encode + move + apply / "
    "protobuf + find by id",
    "BM_OursScalarChange/0", "BM_ProtobufScalarChange", Metric::time, 1.0);
BENCH_PAIR(
    "one scalar change on a synced 100k tree with 8 other connections / "
    "with none",
    "BM_OursScalarChange/8", "BM_OursScalarChange/0", Metric::time, 1.1);

}  // namespace
