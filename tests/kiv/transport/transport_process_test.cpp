// Two real processes over real sockets: mirrors that end equal, peers
// killed in the middle of a large initial transfer, reconnects that
// resync, and one process serving a hundred peers.
#include "Kiv/KivType.h"
#include "transport_support.h"

namespace {

using namespace transport_test;
using Kiv::SaFlag::hasReadOnlyPeer;
using Kiv::SaFlag::isReadOnlyMount;

enum class Family { unixPath, tcp };
void PrintTo(Family f, std::ostream* os) {
  *os << (f == Family::tcp ? "tcp" : "unix");
}

SocketAddress parseAddress(std::string const& t) {
  if (t.rfind("unix:", 0) == 0) return SocketAddress::unixSocket(t.substr(5));
  std::size_t const colon = t.rfind(':');
  return SocketAddress::tcpSocket(
      t.substr(4, colon - 4),
      static_cast<Kiv::U16>(std::stoi(t.substr(colon + 1))));
}

SocketAddress listenAddress(Family f, TempDir const& dir) {
  return f == Family::unixPath ? SocketAddress::unixSocket(dir.file("s"))
                               : SocketAddress::tcpSocket("127.0.0.1", 0);
}

SocketConnection::Options quiet() {
  SocketConnection::Options o;
  o.timeout = 0ms;
  return o;
}

bool endedByThePeerGoing(EndReason r) {
  return r == EndReason::reset || r == EndReason::peerClosed ||
         r == EndReason::truncated;
}

// Copies of a Status are the peer's to change.
void statusCopiesReadOnly(SocketConnection& c) {
  c.demuxer()->rootFlagsIs([](Kiv::KivType const&, Kiv::Name const& n) {
    return n == Kiv::Name("status") ? Bits(isReadOnlyMount) : Bits();
  });
}

// Whether `c` has written all it had: the initial transfer is in the
// socket, and bytesSent() is what the peer gets.
bool flushed(SocketConnection const& c) {
  return c.state() == SocketConnection::connected &&
         c.demuxer()->pendingFlowOuts() == 0 &&
         c.demuxer()->out()->ready().empty();
}

// Tells a mirror how many bytes its owner wrote once it had nothing left
// to write; the mirror compares its copy only when it has read that much,
// since dumping a large copy on every loop iteration is what a loaded
// machine cannot afford.
[[nodiscard]] bool sendWhenFlushed(EventLoop& loop, SocketConnection const& c,
                                   Control& ctl) {
  if (!loop.runUntil([&] { return flushed(c); }, kBound)) return false;
  ctl.send(std::to_string(c.bytesSent()));
  return true;
}

// A peer that connects to the address it is sent, mirrors what arrives in
// its connection's root directory and, once it has read as much as its
// owner reports having written (sendWhenFlushed), compares the roots
// `names` with the text it is sent, once; it reports "synced" or the
// mismatch.
// Then `then` runs on the loop.
int mirror(Control& ctl, std::vector<char const*> const& names,
           std::function<int(EventLoop&, SocketConnection&, Kiv::Dir&)> then =
               nullptr) {
  std::string address, expected;
  if (!ctl.receive(address) || !ctl.receive(expected)) return 10;
  EventLoop loop;
  Ptr<SocketConnection> c =
      SocketConnection::connect(loop, parseAddress(address), quiet());
  statusCopiesReadOnly(*c);
  Kiv::Dir& roots = *c->demuxer()->rootDir();
  std::string sent;
  ctl.attach(loop);
  loop.runUntil(
      [&] {
        if (sent.empty()) ctl.next(sent);
        return !c->isOpen() || ctl.closed() ||
               (!sent.empty() && c->bytesReceived() >= std::stoull(sent));
      },
      kBound);
  // All the owner wrote has been applied: the copy is what it will be.
  std::string const got = dumpRoots(roots, names);
  if (got != expected) {
    ctl.send("mismatch (" +
             std::string(Kiv::NboAttrLog::endReasonName(c->endReason())) +
             ", owner wrote " + (sent.empty() ? "?" : sent) + ", read " +
             std::to_string(c->bytesReceived()) + ")\n" +
             firstDifference(got, expected));
    return 1;
  }
  ctl.send("synced");
  return then ? then(loop, *c, roots) : 0;
}

// ---- Mirrors in step

class TwoProcesses : public ::testing::TestWithParam<Family> {};

// The parent mounts a Config and a Status; the child mirrors both, changes
// its Config copy, and both ends hold the same trees.
TEST_P(TwoProcesses, MirrorsEndEqual) {
  Child child([](Control& ctl) {
    return mirror(ctl, {"config", "status"},
                  [&](EventLoop& loop, SocketConnection&, Kiv::Dir& roots) {
                    Ptr<Config> cfg(dynamic_cast<Config*>(
                        roots.entity(Kiv::Name("config")).ptr()));
                    if (!cfg) return 11;
                    cfg->extensionsDirIs("/child/ext");
                    cfg->installationIs("c.swix", 9)->forceIs(true);
                    cfg->installationDel(1);
                    std::string m;
                    if (!ctl.receive(loop, m) || m != "done") return 12;
                    ctl.send(dumpRoots(roots, {"config", "status"}));
                    ctl.receive(loop, m);
                    return 0;
                  });
  });
  TempDir dir;
  EventLoop loop;
  Ptr<Config> config = buildConfig("config");
  Ptr<Status> status = buildStatus("status", 4, 8);
  Family const family = GetParam();
  Ptr<SocketConnection> served;
  auto listener = Listener::open(
      loop, listenAddress(family, dir), 0600,
      [&](Ptr<SocketConnection> const& c, Kiv::PeerCredentials const& peer) {
        served = c;
        // The socket owner's user (or root) may change the configuration;
        // this test's host also trusts its own loopback TCP peer.
        bool const writable = peer.isOwnerOrRoot() || family == Family::tcp;
        c->connectedHandlerIs([&, writable](SocketConnection& s) {
          Kiv::NboAttrLog::mount(status, s.demuxer()->out(),
                                 Bits(hasReadOnlyPeer));
          Kiv::NboAttrLog::mount(config, s.demuxer()->out(),
                                 Bits(writable ? 0 : hasReadOnlyPeer));
        });
        return true;
      },
      quiet());
  child.ctl().send(listener->address().text());
  child.ctl().send(dump(*config) + dump(*status));
  ASSERT_TRUE(loop.runUntil([&] { return bool(served); }, kBound));
  ASSERT_TRUE(sendWhenFlushed(loop, *served, child.ctl()));
  std::string m;
  ASSERT_TRUE(child.ctl().receive(loop, m));
  ASSERT_EQ(m, "synced");
  EXPECT_TRUE(loop.runUntil(
      [&] {
        auto nine = config->installation(9);
        return config->extensionsDir() == Kiv::String8("/child/ext") && nine &&
               nine->force() && !config->installation(1);
      },
      kBound))
      << dump(*config);
  child.ctl().send("done");
  ASSERT_TRUE(child.ctl().receive(loop, m));
  EXPECT_EQ(m, dump(*config) + dump(*status));
  child.ctl().send("bye");
  EXPECT_EQ(child.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, TwoProcesses,
                         ::testing::Values(Family::unixPath, Family::tcp),
                         [](auto const& p) {
                           return p.param == Family::tcp ? "Tcp" : "Unix";
                         });

// ---- Peers killed mid-transfer

// About 750 KB, and small enough that building, sending and dumping it
// fits the bound on a loaded two-core machine under the sanitizers.
Ptr<Status> bigStatus(int variant = 0) {
  return buildStatus("status", 30, 60, 300, variant);
}
constexpr U64 kKillAfter = 128 * 1024;
// The send buffer of the killed peer's connection. With it, the peer
// cannot be sent the whole of bigStatus before it dies: the far end has
// read at most kKillAfter plus one read (64 KiB), the socket holds at most
// twice this (the kernel doubles it), and the log a little over 256 KiB.
// A fast reader on an idle core would otherwise take all of it in one
// flush, before the test looked.
constexpr int kSendBuffer = 64 * 1024;

void sendBufferIs(int fd) {
  int const n = kSendBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n) < 0)
    std::perror("SO_SNDBUF");
}

// A listener that keeps every connection it accepts and mounts `status` on
// each, its peer a read-only proxy; the first connection's send buffer is
// kSendBuffer when `smallFirst`.
Ptr<Listener> serveStatus(EventLoop& loop, TempDir& dir,
                          Ptr<Status> const& status,
                          std::vector<Ptr<SocketConnection>>& conns,
                          bool smallFirst = false) {
  return Listener::open(
      loop, SocketAddress::unixSocket(dir.file("s")), 0600,
      // `status` by reference: the tests count its references.
      [&conns, &status, smallFirst](Ptr<SocketConnection> const& c,
                                    Kiv::PeerCredentials const&) {
        if (smallFirst && conns.empty()) sendBufferIs(c->fd());
        conns.push_back(c);
        c->connectedHandlerIs([&status](SocketConnection& s) {
          Kiv::NboAttrLog::mount(status, s.demuxer()->out(),
                                 Bits(hasReadOnlyPeer));
        });
        return true;
      },
      quiet());
}

// The receiver dies part way: the owner reports the connection ended,
// holds no adapter of it (counts back where they were), and a new receiver
// gets everything.
TEST(KilledPeer, TheOwnerIsLeftCleanAndANewReceiverResyncs) {
  // Stops reading once it has read kKillAfter bytes and waits to be
  // killed, so that the owner is still part way through when it dies.
  Child victim([](Control& ctl) {
    std::string address;
    if (!ctl.receive(address)) return 10;
    EventLoop loop;
    Ptr<SocketConnection> c =
        SocketConnection::connect(loop, parseAddress(address), quiet());
    statusCopiesReadOnly(*c);
    U64 read = 0;
    c->inputTapIs([&](std::span<U8 const> b) {
      read += b.size();
      if (read < kKillAfter) return;
      ctl.send("stalled");
      for (;;) ::pause();
    });
    loop.runUntil([] { return false; }, kBound);
    return 0;
  });
  Child next([](Control& ctl) { return mirror(ctl, {"status"}); });
  TempDir dir;
  EventLoop loop;
  Ptr<Status> status = bigStatus();
  U64 const refs = references(*status);
  U32 const demuxers = demuxerCount();
  std::vector<Ptr<SocketConnection>> conns;
  auto listener = serveStatus(loop, dir, status, conns, true);
  victim.ctl().send(listener->address().text());
  std::string m;
  ASSERT_TRUE(victim.ctl().receive(loop, m));
  ASSERT_EQ(m, "stalled");
  Ptr<SocketConnection> dead = conns[0];
  ASSERT_GT(dead->demuxer()->pendingFlowOuts(), 0u) << "transfer already done";
  EXPECT_GT(references(*status), refs);
  victim.kill();
  ASSERT_TRUE(loop.runUntil([&] { return !dead->isOpen(); }, kBound));
  EXPECT_TRUE(endedByThePeerGoing(dead->endReason()))
      << Kiv::NboAttrLog::endReasonName(dead->endReason());
  EXPECT_FALSE(dead->endDetail().view().empty());
  EXPECT_EQ(dead->demuxer()->reactorCount(), 0u);
  EXPECT_EQ(dead->demuxer()->pendingFlowOuts(), 0u);
  EXPECT_EQ(references(*status), refs);
  EXPECT_EQ(demuxerCount(), demuxers);
  EXPECT_EQ(victim.wait(), 128 + SIGKILL);

  next.ctl().send(listener->address().text());
  next.ctl().send(dump(*status));
  ASSERT_TRUE(loop.runUntil([&] { return conns.size() == 2; }, kBound));
  ASSERT_TRUE(sendWhenFlushed(loop, *conns[1], next.ctl()));
  EXPECT_TRUE(next.ctl().receive(loop, m));
  EXPECT_EQ(m, "synced");
  EXPECT_EQ(next.wait(), 0);
}

// A peer that owns a Status, mounted on the connection it makes to the
// address it is sent; it reports when it has written all of it
// (sendWhenFlushed) and runs until killed or told "bye".
int owner(Control& ctl, int variant) {
  std::string address;
  if (!ctl.receive(address)) return 10;
  Ptr<Status> status = bigStatus(variant);
  EventLoop loop;
  Ptr<SocketConnection> c =
      SocketConnection::connect(loop, parseAddress(address), quiet());
  sendBufferIs(c->fd());
  c->connectedHandlerIs([&](SocketConnection& s) {
    Kiv::NboAttrLog::mount(status, s.demuxer()->out(), Bits(hasReadOnlyPeer));
  });
  if (!sendWhenFlushed(loop, *c, ctl)) return 11;
  std::string m;
  ctl.receive(loop, m);
  return 0;
}

// The owner dies part way: the mirror's connection ends and lets go of its
// adapters, the partial copy stays, and a connection to a new owner binds
// to that copy and prunes it to what the new owner has.
TEST(KilledPeer, TheMirrorKeepsItsCopyAndResyncsOnReconnect) {
  Child victim([](Control& ctl) { return owner(ctl, 0); });
  Child next([](Control& ctl) { return owner(ctl, 1); });
  TempDir dir;
  EventLoop loop;
  std::vector<Ptr<SocketConnection>> conns;
  U64 read = 0;
  auto listener = Listener::open(
      loop, SocketAddress::unixSocket(dir.file("s")), 0600,
      [&](Ptr<SocketConnection> const& c, Kiv::PeerCredentials const&) {
        statusCopiesReadOnly(*c);
        if (conns.empty()) {
          // Killed from here, so that no more than this has been read.
          c->inputTapIs([&](std::span<U8 const> b) {
            if (read < kKillAfter && (read += b.size()) >= kKillAfter)
              victim.kill();
          });
        } else {
          // The same peer again: its copies are where the last one left
          // them.
          c->demuxer()->rootDirIs(conns[0]->demuxer()->rootDir());
        }
        conns.push_back(c);
        return true;
      },
      quiet());
  victim.ctl().send(listener->address().text());
  ASSERT_TRUE(loop.runUntil(
      [&] { return !conns.empty() && !conns[0]->isOpen(); }, kBound));
  Ptr<SocketConnection> dead = conns[0];
  EXPECT_GE(read, kKillAfter) << dead->endDetail().c_str();
  EXPECT_TRUE(endedByThePeerGoing(dead->endReason()))
      << Kiv::NboAttrLog::endReasonName(dead->endReason());
  EXPECT_EQ(dead->demuxer()->reactorCount(), 0u);
  Ptr<Kiv::Dir> roots = dead->demuxer()->rootDir();
  Ptr<Kiv::Entity> copy = roots->entity(Kiv::Name("status"));
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->kivNboAttrLogSa(dead->demuxer()->out()));
  EXPECT_NE(firstDifference(dump(*copy), dump(*bigStatus(0))), "")
      << "the copy is whole";
  EXPECT_EQ(victim.wait(), 128 + SIGKILL);

  next.ctl().send(listener->address().text());
  std::string const expected = dump(*bigStatus(1));
  std::string sent, got;
  ASSERT_TRUE(next.ctl().receive(loop, sent));
  ASSERT_EQ(conns.size(), 2u);
  // Everything the new owner wrote has been read and applied.
  EXPECT_TRUE(loop.runUntil(
      [&] { return conns[1]->bytesReceived() >= std::stoull(sent); }, kBound))
      << conns[1]->bytesReceived() << " of " << sent;
  EXPECT_EQ(firstDifference(dumpRoots(*roots, {"status"}), expected), "");
  EXPECT_EQ(roots->entity(Kiv::Name("status")), copy)
      << "not bound to the copy";
  next.ctl().send("bye");
  EXPECT_EQ(next.wait(), 0);
}

// ---- Load

// One process serves a Status that changes at a steady rate to a hundred
// peers (in another process); every peer converges on the final state.
TEST(ManyPeers, AHundredMirrorsConverge) {
  constexpr int kPeers = 100;
  Child peers([](Control& ctl) {
    std::string address, expected;
    if (!ctl.receive(address)) return 10;
    EventLoop loop;
    std::vector<Ptr<SocketConnection>> cs;
    for (int i = 0; i < kPeers; ++i) {
      cs.push_back(
          SocketConnection::connect(loop, parseAddress(address), quiet()));
      statusCopiesReadOnly(*cs.back());
    }
    std::string sent;
    if (!ctl.receive(loop, expected) || !ctl.receive(loop, sent)) return 11;
    // The changes are over and the owner wrote `sent` bytes in all: once
    // they have been read, every copy is final and is compared once.
    U64 const total = std::stoull(sent);
    loop.runUntil(
        [&] {
          U64 read = 0;
          for (auto& c : cs) {
            if (!c->isOpen()) return true;
            read += c->bytesReceived();
          }
          return read >= total;
        },
        kBound / 2);
    int matching = 0;
    for (auto& c : cs)
      matching += dumpRoots(*c->demuxer()->rootDir(), {"status"}) == expected;
    ctl.send(std::to_string(matching));
    ctl.receive(loop, expected);
    return 0;
  });
  TempDir dir;
  EventLoop loop;
  Ptr<Status> status = buildStatus("status", 3, 5);
  std::vector<Ptr<SocketConnection>> conns;
  auto listener = serveStatus(loop, dir, status, conns);
  peers.ctl().send(listener->address().text());
  // A change every millisecond, while peers connect and after.
  std::vector<Ptr<Rpm>> rpms;
  for (auto it = status->infoIter(); it; ++it)
    for (auto r = it->rpmIter(); r; ++r) rpms.push_back(r.ptr());
  U32 changes = 0;
  std::function<void()> tick = [&] {
    ++changes;
    rpms[changes % rpms.size()]->installedSizeIs(changes);
    status->initializationStatusDetailIs(
        Kiv::String8("change " + std::to_string(changes)));
    if (changes < 400) loop.timerIs(1ms, tick);
  };
  loop.timerIs(1ms, tick);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        int up = 0;
        for (auto& c : conns) up += c->state() == SocketConnection::connected;
        return changes >= 400 && up == kPeers;
      },
      kBound));
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return std::all_of(conns.begin(), conns.end(),
                           [](auto const& c) { return flushed(*c); });
      },
      kBound));
  U64 sent = 0;
  for (auto& c : conns) sent += c->bytesSent();
  peers.ctl().send(dump(*status));
  peers.ctl().send(std::to_string(sent));
  std::string m;
  ASSERT_TRUE(peers.ctl().receive(loop, m));
  EXPECT_EQ(m, std::to_string(kPeers));
  for (auto& c : conns) EXPECT_TRUE(c->isOpen()) << c->endDetail().c_str();
  peers.ctl().send("bye");
  EXPECT_EQ(peers.wait(), 0);
}

}  // namespace
