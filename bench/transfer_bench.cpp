// The initial transfer of a Status with 100 Info x 1,000 Rpm: writing it
// into the log (bytes taken away as a transport would) beside protobuf
// serializing the same data as one message, and applying it on the peer
// beside protobuf parsing that message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Ratio.h"
#include "Transfer.h"
#include "model.pb.h"

namespace {

using benchpair::writeAll;

using namespace Extension;
using Kiv::U32;
using Kiv::U64;

// With kRpms this makes 100 x 1,000 = 100,000 members, the divisor of the per-member counters.
// Both models loop over the same two constants.
constexpr U32 kInfos = 100;
constexpr U32 kRpms = 1000;

// The values of member j of Info i, filled into either model.
struct RpmValues {
  std::string filename, packageName, version, release, vendor, summary,
      description, url, license;
  U64 installedSize;
  // Derives everything from i and j, so both models hold equal data without sharing storage. For i
  // = 2, j = 7 the package is ext2-pkg7, the filename ext2-pkg7-2.4.1-1.el9.x86_64.rpm and the
  // size 10000 + 2000 + 7 = 12007. As j stays below 1,000, no two members share a size.
  RpmValues(U32 i, U32 j) {
    std::string const pkg =
        "ext" + std::to_string(i) + "-pkg" + std::to_string(j);
    filename = pkg + "-2.4.1-1.el9.x86_64.rpm";
    packageName = pkg;
    version = "2.4.1";
    release = "1.el9";
    vendor = "Example Vendor";
    summary = "Package " + std::to_string(j) + " of extension " +
              std::to_string(i) + ": support files";
    description =
        "Support files of the extension: agents, their configuration and "
        "the command-line tools that go with them (" +
        pkg + ").";
    url = "https://example.org/ext" + std::to_string(i) + "/" + pkg;
    license = "GPL-2.0-or-later";
    installedSize = 10000 + i * 1000 + j;
  }
};

std::string infoName(U32 i) { return "ext" + std::to_string(i) + ".swix"; }

// Builds the tree once for a benchmark to mount repeatedly. Any value set here needs its
// counterpart in peerStatus, or the time and byte ratios would compare different data.
Kiv::Ptr<Status> ourStatus() {
  auto s = Kiv::make<Status>("status");
  s->initializationStatusIs(Status::completed);
  for (U32 i = 0; i < kInfos; ++i) {
    auto info = s->infoIs(InfoKey(infoName(i), 1));
    info->filepathIs("/mnt/flash/.extensions/" + infoName(i));
    info->presenceIs(Info::present);
    info->statusIs(Info::installed);
    info->formatIs(Info::formatSwix);
    for (U32 j = 0; j < kRpms; ++j) {
      RpmValues const v(i, j);
      // The first member's filename doubles as the primary one; peerStatus makes the same choice.
      if (j == 0) info->primaryRpmIs(v.filename);
      auto r = info->rpmIs(Kiv::Name(v.filename));
      r->packageNameIs(v.packageName);
      r->versionIs(v.version);
      r->releaseIs(v.release);
      r->vendorIs(v.vendor);
      r->summaryIs(v.summary);
      r->descriptionIs(v.description);
      r->urlIs(v.url);
      r->licenseIs(v.license);
      r->installedSizeIs(v.installedSize);
    }
  }
  return s;
}

// Mirrors ourStatus loop for loop, with nested repeated messages in place of keyed collections.
extbench::Status peerStatus() {
  extbench::Status s;
  s.set_initialization_status(Status::completed);
  for (U32 i = 0; i < kInfos; ++i) {
    auto* info = s.add_info();
    info->set_filename(infoName(i));
    // The generation is half of the InfoKey in the other model; here it has to be a field of its
    // own to be carried.
    info->set_generation(1);
    info->set_filepath("/mnt/flash/.extensions/" + infoName(i));
    info->set_presence(Info::present);
    info->set_status(Info::installed);
    info->set_format(Info::formatSwix);
    for (U32 j = 0; j < kRpms; ++j) {
      RpmValues const v(i, j);
      if (j == 0) info->set_primary_rpm(v.filename);
      auto* r = info->add_rpm();
      r->set_filename(v.filename);
      r->set_package_name(v.packageName);
      r->set_version(v.version);
      r->set_release(v.release);
      r->set_vendor(v.vendor);
      r->set_summary(v.summary);
      r->set_description(v.description);
      r->set_url(v.url);
      r->set_license(v.license);
      r->set_installed_size(v.installedSize);
    }
  }
  return s;
}

// Expects bytes summed over all iterations, since kAvgIterations divides by their number. The
// members counter is a plain value and is not divided.
void perTransfer(benchmark::State& state, U64 bytes) {
  state.counters["bytes"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["members"] = kInfos * kRpms;
}

void BM_TransferWrite(benchmark::State& state) {
  auto s = ourStatus();
  U64 bytes = 0;
  U64 frames = 0;
  for (auto _ : state) {
    Kiv::NboAttrLog::InProcessPair pair;
    // Read before mounting, so frames already written on the new pair are left out of the
    // difference taken below.
    U64 const before = pair.a()->out()->framesWritten();
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out());
    bytes += writeAll(pair, nullptr);
    frames += pair.a()->out()->framesWritten() - before;
    // The adapter is released and the pair cut off the clock, while s is kept for the next mount.
    state.PauseTiming();
    sa = nullptr;
    pair.cut();
    state.ResumeTiming();
  }
  perTransfer(state, bytes);
  // The division here is per member, and kAvgIterations then divides per iteration: 1,000 frames
  // over two iterations give 1,000 / 100,000 / 2 = 0.005.
  state.counters["frames_per_member"] =
      benchmark::Counter(static_cast<double>(frames) / (kInfos * kRpms),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TransferWrite)->Unit(benchmark::kMillisecond);

void BM_ProtobufSerialize(benchmark::State& state) {
  extbench::Status const s = peerStatus();
  // Allocated ahead of the loop, so the timed part reuses one buffer and the resize below is just
  // a guard.
  std::vector<char> buf(s.ByteSizeLong());
  U64 bytes = 0;
  for (auto _ : state) {
    // Sized once: SerializeToArray would size the tree again.
    auto const n = s.ByteSizeLong();
    if (n > buf.size()) buf.resize(n);
    // Relies on the sizes that ByteSizeLong cached just above, so the message must not change in
    // between. It does no bounds checking: the buffer must already hold n bytes.
    s.SerializeWithCachedSizesToArray(reinterpret_cast<Kiv::U8*>(buf.data()));
    benchmark::DoNotOptimize(buf.data());
    bytes += n;
  }
  perTransfer(state, bytes);
}
BENCHMARK(BM_ProtobufSerialize)->Unit(benchmark::kMillisecond);

// Records the stream of one transfer on first use and keeps it for the life of the process,
// independent of the pair that produced it.
std::vector<Kiv::U8> const& recorded() {
  static std::vector<Kiv::U8> const bytes = [] {
    std::vector<Kiv::U8> b;
    auto s = ourStatus();
    Kiv::NboAttrLog::InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out());
    writeAll(pair, &b);
    return b;
  }();
  return bytes;
}

void BM_TransferApply(benchmark::State& state) {
  // Called ahead of the loop, so building and recording the tree is not timed.
  std::vector<Kiv::U8> const& stream = recorded();
  for (auto _ : state) {
    state.PauseTiming();
    // A new pair gives every iteration a peer without a copy. It is on the heap so that reset can
    // destroy it while the clock is paused.
    auto pair = std::make_unique<Kiv::NboAttrLog::InProcessPair>();
    Kiv::NboAttrLog::Demuxer& b = *pair->b();
    state.ResumeTiming();
    std::size_t at = 0;
    while (at < stream.size()) {
      // receive may take less than it is offered, so at advances by what it reports and
      // processInput applies that part before the rest is offered.
      at += b.in()->receive(stream.data() + at,
                            static_cast<U32>(stream.size() - at));
      b.processInput();
    }
    state.PauseTiming();
    // Checks that the copy exists under the name ourStatus gave it, not that all its members
    // arrived.
    if (b.rootDir()->entity("status") == nullptr)
      state.SkipWithError("the peer made no copy");
    pair.reset();
    state.ResumeTiming();
  }
  // Multiplied by the iterations because perTransfer averages them out again, which leaves the
  // length of one stream.
  perTransfer(state, stream.size() * state.iterations());
}
BENCHMARK(BM_TransferApply)->Unit(benchmark::kMillisecond);

void BM_ProtobufParse(benchmark::State& state) {
  std::string const bytes = peerStatus().SerializeAsString();
  for (auto _ : state) {
    state.PauseTiming();
    // Parsing into a new message keeps storage from an earlier parse from being reused; making and
    // destroying it are both off the clock.
    auto s = std::make_unique<extbench::Status>();
    state.ResumeTiming();
    // The length is an int here, so the serialized message has to stay below 2 GiB.
    s->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(s.get());
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  perTransfer(state, bytes.size() * state.iterations());
}
BENCHMARK(BM_ProtobufParse)->Unit(benchmark::kMillisecond);

// Benchmarks are named by string, so renaming one of the functions means changing its pairs too.
BENCH_PAIR(
    "initial transfer 100 Info x 1,000 Rpm written, ours / protobuf (time)",
    "BM_TransferWrite", "BM_ProtobufSerialize", benchpair::Metric::time, 1.0);
BENCH_PAIR("initial transfer 100 Info x 1,000 Rpm, ours / protobuf (bytes)",
           "BM_TransferWrite", "BM_ProtobufSerialize", benchpair::Metric::bytes,
           1.3);
// Has no second benchmark; the last argument must match the counter key set in BM_TransferWrite.
BENCH_PAIR("initial transfer: frames per Rpm member", "BM_TransferWrite", "",
           benchpair::Metric::counter, 0, true, "frames_per_member");
BENCH_PAIR("transfer applied on the peer, ours / protobuf parsing (time)",
           "BM_TransferApply", "BM_ProtobufParse", benchpair::Metric::time,
           1.0);

}  // namespace
