// The socket transport between two processes: the initial transfer of a
// Status with 100,000 Rpm members over a Unix socket (encode, write, read,
// apply), beside plain writes and reads of the same bytes over the same
// kind of socket; and changes delivered to 100 mirroring peers, with the
// serving process's memory per peer.
//
// A helper process forked at start holds the far ends: it mirrors what is
// mounted on the connections it accepts, swallows raw streams, and opens
// mirroring peers on request; it reports over a control socket. With
// BENCH_PIN2=CPU it runs on that core, beside the benchmark's own: two
// processes sharing one core would pay the scheduler's turns in wall time.
// The socket transfer is compared with the in-process one by the CPU time
// of both processes, the helper's as it reports it, and by wall time.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/KivType.h"
#include "Kiv/SocketConnection.h"
#include "Ratio.h"
#include "Transfer.h"
#include "tests/support/big_status.h"

namespace {

using namespace Extension;
using namespace std::chrono_literals;
using Kiv::EventLoop;
using Kiv::Ptr;
using Kiv::SocketAddress;
using Kiv::U32;
using Kiv::U64;
using Kiv::NboAttrLog::Listener;
using Kiv::NboAttrLog::SocketConnection;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

constexpr U32 kMembers = 100000;
constexpr int kPeers = 100;

SocketConnection::Options quiet() {
  SocketConnection::Options o;
  o.timeout = 0ms;
  return o;
}

Kiv::Ptr<Status> bigStatus() { return bigtree::bigStatus(kMembers); }

// Lines over a blocking stream socket; a loop may watch it.
struct Lines {
  int fd = -1;
  std::string buf;
  void send(std::string const& m) {
    std::string s = m + "\n";
    for (std::size_t off = 0; off < s.size();) {
      ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      off += static_cast<std::size_t>(r);
    }
  }
  bool next(std::string& m) {
    auto nl = buf.find('\n');
    if (nl == std::string::npos) return false;
    m = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return true;
  }
  // False at end of stream.
  bool pull() {
    char b[4096];
    ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (r > 0) buf.append(b, static_cast<std::size_t>(r));
    return r != 0;
  }
};

// This process's CPU time so far (user and system), in nanoseconds.
U64 cpuNanos() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ns = [](timeval const& t) {
    return static_cast<U64>(t.tv_sec) * 1000000000u +
           static_cast<U64>(t.tv_usec) * 1000u;
  };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// The helper's core, from BENCH_PIN2; -1 when it shares the benchmark's.
int helperCore() {
  char const* v = std::getenv("BENCH_PIN2");
  return v && *v ? std::atoi(v) : -1;
}

bool runUntilLine(EventLoop& loop, Lines& l, std::string& m) {
  EventLoop::Id w = loop.watchIs(l.fd, 0x001, [&](U32) { l.pull(); });
  bool const ok = loop.runUntil([&] { return l.next(m); }, 120s);
  loop.watchDel(w);
  return ok;
}

// ---- The helper process

// The far ends' process: its loop, its control line, and the mirroring
// peers it opened on request.
struct FarEnds {
  FarEnds(int ctlFd, std::string const& d) : ctl{ctlFd, {}}, dir(d) {}

  EventLoop loop;
  Lines ctl;
  std::string dir;
  bool quit = false;
  std::vector<Ptr<SocketConnection>> peers;
  long await = -1;
  Ptr<Listener> mirrors;
  int raw = -1;
  std::vector<char> sink = std::vector<char>(1 << 20);

  // Mirrors: reports each copy once it is whole, with the CPU time spent
  // on it from the accept on, and again once its owner closed and it is
  // gone. Taking the copy down is left out, as the in-process benchmark
  // leaves it out.
  struct Copying {
    Ptr<SocketConnection> conn;
    U64 cpuStart;
  };
  std::vector<Copying> copying;

  void listenForMirrors() {
    mirrors = Listener::open(
        loop, SocketAddress::unixSocket(dir + "/mirror"), 0600,
        [this](Ptr<SocketConnection> const& c, Kiv::PeerCredentials const&) {
          copying.push_back({c, cpuNanos()});
          c->endHandlerIs([this](SocketConnection& e) { dropCopy(e); });
          return true;
        },
        quiet());
  }
  static U32 rpmsOf(SocketConnection& e) {
    Ptr<Kiv::Entity> copy = e.demuxer()->rootDir()->entity(Kiv::Name("status"));
    if (auto* s = dynamic_cast<Status*>(copy.ptr()))
      if (auto info = s->info(InfoKey("big.swix", 1))) return info->rpmCount();
    return 0;
  }
  void reportCopy(Copying const& c) {
    U64 const cpu = cpuNanos() - c.cpuStart;
    ctl.send("mirrored " + std::to_string(rpmsOf(*c.conn)) + " " +
             std::to_string(cpu));
  }
  // After each turn of the loop: the copies that became whole.
  void reportWholeCopies() {
    for (auto it = copying.begin(); it != copying.end();) {
      if (rpmsOf(*it->conn) != kMembers) {
        ++it;
        continue;
      }
      reportCopy(*it);
      it = copying.erase(it);
    }
  }
  void dropCopy(SocketConnection& e) {
    for (auto it = copying.begin(); it != copying.end(); ++it)
      if (it->conn.ptr() == &e) {
        // Ended short: the report says how short.
        reportCopy(*it);
        copying.erase(it);
        break;
      }
    e.demuxer()->rootDir()->entityDel(Kiv::Name("status"));
    ctl.send("dropped");
  }

  // Raw streams: read to the end, say how much.
  bool listenForRawStreams() {
    raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s/raw", dir.c_str());
    if (::bind(raw, reinterpret_cast<sockaddr*>(&un), sizeof un) < 0 ||
        ::listen(raw, 16) < 0)
      return false;
    loop.watchIs(raw, 0x001, [this](U32) { swallowRawStream(); });
    return true;
  }
  void swallowRawStream() {
    int fd = ::accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    U64 total = 0;
    for (;;) {
      ssize_t r = ::read(fd, sink.data(), sink.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      total += static_cast<U64>(r);
    }
    ::close(fd);
    ctl.send("raw " + std::to_string(total));
  }

  void onCommands() {
    if (!ctl.pull()) quit = true;
    std::string m;
    while (ctl.next(m)) {
      if (m == "quit") {
        quit = true;
      } else if (m.rfind("peers ", 0) == 0) {
        auto at = SocketAddress::unixSocket(m.substr(6));
        for (int i = 0; i < kPeers; ++i)
          peers.push_back(SocketConnection::connect(loop, at, quiet()));
      } else if (m.rfind("await ", 0) == 0) {
        await = std::stol(m.substr(6));
      } else if (m == "drop") {
        for (auto& p : peers) p->close();
        peers.clear();
      }
    }
  }

  // The peers' copies of "pkg-0" all hold the value awaited.
  bool allHave(long v) {
    for (auto& p : peers) {
      auto* s = dynamic_cast<Status*>(
          p->demuxer()->rootDir()->entity(Kiv::Name("status")).ptr());
      if (!s) return false;
      auto info = s->info(InfoKey("small.swix", 1));
      auto r = info ? info->rpm(Kiv::Name("pkg-0")) : nullptr;
      if (!r || static_cast<long>(r->installedSize()) != v) return false;
    }
    return true;
  }

  int run() {
    listenForMirrors();
    if (!listenForRawStreams()) return 2;
    loop.watchIs(ctl.fd, 0x001, [this](U32) { onCommands(); });
    while (!quit) {
      loop.runOnce(1s);
      reportWholeCopies();
      if (await >= 0 && allHave(await)) {
        ctl.send("have " + std::to_string(await));
        await = -1;
      }
    }
    return 0;
  }
};

int helper(int ctlFd, std::string const& dir) {
  FarEnds ends(ctlFd, dir);
  return ends.run();
}

struct Helper {
  Helper() {
    char tmpl[] = "/tmp/kivbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(sv[0]);
      int rc = 3;
      if (int const core = helperCore(); core >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0)
          std::fprintf(stderr, "helper: cannot run on core %d\n", core);
      }
      try {
        rc = helper(sv[1], dir);
      } catch (std::exception const& e) {
        std::fprintf(stderr, "helper: %s\n", e.what());
      }
      ::_exit(rc);
    }
    ::close(sv[1]);
    ctl.fd = sv[0];
    // Wait until it listens.
    for (int i = 0; i < 1000 && ::access((dir + "/raw").c_str(), F_OK); ++i)
      ::poll(nullptr, 0, 5);
  }
  ~Helper() {
    ctl.send("quit");
    int st;
    ::waitpid(pid, &st, 0);
    std::string cmd = "rm -rf " + dir;
    if (std::system(cmd.c_str())) {
    }
  }
  std::string dir;
  pid_t pid = 0;
  Lines ctl;
};

// Made at the first benchmark, before it makes a loop: the fork copies
// none.
Helper& helperProcess() {
  static Helper h;
  return h;
}

// ---- Benchmarks

std::vector<Kiv::U8>& transferBytes() {
  // The stream of one transfer, recorded in process.
  static std::vector<Kiv::U8> bytes = [] {
    std::vector<Kiv::U8> b;
    auto s = bigStatus();
    Kiv::NboAttrLog::InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out());
    benchpair::writeAll(pair, &b);
    return b;
  }();
  return bytes;
}

void BM_SocketInitialTransfer100kRpm(benchmark::State& state) {
  Helper& h = helperProcess();
  auto s = bigStatus();
  EventLoop loop;
  U64 bytes = 0;
  U64 helperCpu = 0;
  std::string const want = "mirrored " + std::to_string(kMembers) + " ";
  for (auto _ : state) {
    Ptr<SocketConnection> c = SocketConnection::connect(
        loop, SocketAddress::unixSocket(h.dir + "/mirror"), quiet());
    c->connectedHandlerIs([&](SocketConnection& e) {
      Kiv::NboAttrLog::mount(s, e.demuxer()->out(),
                             Bits(Kiv::SaFlag::hasReadOnlyPeer));
    });
    loop.runUntil(
        [&] {
          return c->state() == SocketConnection::connected &&
                 c->demuxer()->pendingFlowOuts() == 0 &&
                 c->demuxer()->out()->bytesQueued() == 0;
        },
        120s);
    std::string m;
    if (!runUntilLine(loop, h.ctl, m) || m.rfind(want, 0) != 0) {
      state.SkipWithError(("helper: " + m).c_str());
      break;
    }
    helperCpu += std::strtoull(m.c_str() + want.size(), nullptr, 10);
    // Taking both ends down is left out, as in process.
    state.PauseTiming();
    bytes += c->bytesSent();
    c->close();
    bool const dropped = runUntilLine(loop, h.ctl, m) && m == "dropped";
    state.ResumeTiming();
    if (!dropped) {
      state.SkipWithError(("helper: " + m).c_str());
      break;
    }
  }
  if (state.iterations())
    state.counters["other_cpu_s"] = static_cast<double>(helperCpu) / 1e9 /
                                    static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMembers);
}
BENCHMARK(BM_SocketInitialTransfer100kRpm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same transfer between the two ends of an in-process pair: what the
// socket and the second process add is the difference.
void BM_InProcessInitialTransfer100kRpm(benchmark::State& state) {
  auto s = bigStatus();
  for (auto _ : state) {
    Kiv::NboAttrLog::InProcessPair pair;
    auto sa = Kiv::NboAttrLog::mount(s, pair.a()->out(),
                                     Bits(Kiv::SaFlag::hasReadOnlyPeer));
    auto& out = *pair.a()->out();
    auto& b = *pair.b();
    for (;;) {
      pair.a()->drainFlowOuts();
      auto r = out.ready();
      if (r.empty() && !b.processInput()) break;
      out.consume(b.in()->receive(r.data(), static_cast<U32>(r.size())));
      b.processInput();
    }
    state.PauseTiming();
    auto* copy = dynamic_cast<Status*>(b.rootDir()->entity("status").ptr());
    auto info = copy ? copy->info(InfoKey("big.swix", 1)) : nullptr;
    if (!info || info->rpmCount() != kMembers)
      state.SkipWithError("the copy is short");
    sa = nullptr;
    pair.cut();
    b.rootDir()->entityDel("status");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMembers);
}
BENCHMARK(BM_InProcessInitialTransfer100kRpm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_RawSocketSameBytes(benchmark::State& state) {
  Helper& h = helperProcess();
  std::vector<Kiv::U8> const& src = transferBytes();
  EventLoop loop;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s/raw", h.dir.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) < 0) {
      state.SkipWithError("connect");
      break;
    }
    // Writes of the size the transport makes: at most its log's capacity.
    for (std::size_t off = 0; off < src.size();) {
      std::size_t n = std::min<std::size_t>(src.size() - off, 256 * 1024);
      ssize_t r = ::write(fd, src.data() + off, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      off += static_cast<std::size_t>(r);
    }
    ::shutdown(fd, SHUT_WR);
    std::string m;
    bool const ok = runUntilLine(loop, h.ctl, m);
    ::close(fd);
    if (!ok || m != "raw " + std::to_string(src.size())) {
      state.SkipWithError(("helper: " + m).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMembers);
}
BENCHMARK(BM_RawSocketSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident pages, and the heap's bytes in use (which counts buffers whose
// pages were never touched).
long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}
long heapKiB() {
  struct mallinfo2 const mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

// One process serves a Status to 100 mirroring peers; each iteration makes
// 1000 changes and ends when every peer holds the last. Items: changes
// delivered to all peers.
void BM_ChangesTo100Peers(benchmark::State& state) {
  Helper& h = helperProcess();
  auto s = Kiv::make<Status>("status");
  auto info = s->infoIs(InfoKey("small.swix", 1));
  std::vector<Ptr<Rpm>> rpms;
  for (int i = 0; i < 20; ++i)
    rpms.push_back(
        info->rpmIs(Kiv::Name(("pkg-" + std::to_string(i)).c_str())));
  EventLoop loop;
  std::string const path = h.dir + "/serve";
  ::unlink(path.c_str());
  std::vector<Ptr<SocketConnection>> conns;
  long const rssBefore = residentKiB();
  long const heapBefore = heapKiB();
  auto l = Listener::open(
      loop, SocketAddress::unixSocket(path), 0600,
      [&](Ptr<SocketConnection> const& c, Kiv::PeerCredentials const&) {
        conns.push_back(c);
        c->connectedHandlerIs([&](SocketConnection& e) {
          Kiv::NboAttrLog::mount(s, e.demuxer()->out(),
                                 Bits(Kiv::SaFlag::hasReadOnlyPeer));
        });
        return true;
      },
      quiet());
  h.ctl.send("peers " + path);
  h.ctl.send("await 0");
  std::string m;
  if (!runUntilLine(loop, h.ctl, m)) {
    state.SkipWithError("peers did not connect");
    return;
  }
  double const rssPerPeer =
      static_cast<double>(residentKiB() - rssBefore) / kPeers;
  double const heapPerPeer =
      static_cast<double>(heapKiB() - heapBefore) / kPeers;
  long v = 0;
  constexpr int kChanges = 1000;
  for (auto _ : state) {
    long const last = v + kChanges;
    h.ctl.send("await " + std::to_string(last));
    for (int i = 0; i < kChanges; ++i) {
      ++v;
      rpms[static_cast<std::size_t>(v) % rpms.size()]->installedSizeIs(
          static_cast<U64>(v));
      if (i % 10 == 0) loop.runOnce(0ms);
    }
    rpms[0]->installedSizeIs(static_cast<U64>(last));
    if (!runUntilLine(loop, h.ctl, m) || m != "have " + std::to_string(last)) {
      state.SkipWithError(("helper: " + m).c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChanges *
                          kPeers);
  state.counters["server_rss_kB_per_peer"] = rssPerPeer;
  state.counters["server_heap_kB_per_peer"] = heapPerPeer;
  h.ctl.send("drop");
  loop.runUntil(
      [&] {
        for (auto& c : conns)
          if (c->isOpen()) return false;
        return true;
      },
      10s);
}
BENCHMARK(BM_ChangesTo100Peers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The goal is on CPU time: both processes' against the one's, whatever the
// cores. Wall time is shown beside it: on one core it counts the
// scheduler's turns between the two processes; with the helper on a core
// of its own (BENCH_PIN=a,b to tools/bench-table) the two overlap, which
// the in-process run cannot.
BENCH_PAIR(
    "initial transfer of 100k over a Unix socket / in process, "
    "CPU of both processes",
    "BM_SocketInitialTransfer100kRpm", "BM_InProcessInitialTransfer100kRpm",
    benchpair::Metric::cpu, 1.1);
BENCH_PAIR(helperCore() >= 0
               ? "the same, wall time (far end on core " +
                     std::to_string(helperCore()) + ")"
               : std::string("the same, wall time (far end not pinned apart)"),
           "BM_SocketInitialTransfer100kRpm",
           "BM_InProcessInitialTransfer100kRpm", benchpair::Metric::time, 0);

}  // namespace
