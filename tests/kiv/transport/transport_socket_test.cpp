// Socket connections in one process: handshake and end reasons, listeners
// (mode, stale files, credentials), partial writes, interrupted calls,
// hostile peers, silence and keepalives, back-pressure from a peer that
// stops reading, and the loop going away.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <filesystem>

#include "Kiv/Dump.h"
#include "transport_support.h"

namespace {

using namespace transport_test;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::MsgHeader;
using Kiv::NboAttrLog::Out;

SocketConnection::Options quiet() {
  SocketConnection::Options o;
  o.timeout = 0ms;
  return o;
}

// Both ends of a socketpair on one loop.
struct Pair {
  explicit Pair(EventLoop& loop, SocketConnection::Options const& ao = quiet(),
                SocketConnection::Options const& bo = quiet(), int sndbuf = 0) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) std::abort();
    if (sndbuf) {
      ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    }
    a = SocketConnection::adopt(&loop, sv[0], 0, ao);
    b = SocketConnection::adopt(&loop, sv[1], 1, bo);
  }
  bool connected() const {
    return a->state() == SocketConnection::connected &&
           b->state() == SocketConnection::connected;
  }
  // Every frame a wrote has been read and applied by b.
  bool settled() const {
    Demuxer const& d = *a->demuxer();
    return d.pendingFlowOuts() == 0 && d.out()->bytesQueued() == 0 &&
           b->bytesReceived() == a->bytesSent() &&
           b->demuxer()->in()->bytesQueued() == 0;
  }
  Ptr<SocketConnection> a, b;
};

// ---- Raw frames, for peers that misbehave

std::string bytesOf(Out& o) {
  o.frameEnd();
  auto r = o.ready();
  std::string s(reinterpret_cast<char const*>(r.data()), r.size());
  o.consume(static_cast<U32>(r.size()));
  return s;
}

// This end's protocol version, which a good peer speaks.
constexpr U32 kVersion = Kiv::NboAttrLog::Demuxer::kProtocolVersion;

std::string hello(U32 version) {
  Out o(4096);
  o.nextHeaderIs({Kiv::NboAttrLog::kConnectionEntityId,
                  Kiv::NboAttrLog::kHelloAttr, 1, 0, 0, 0});
  o.putToken(Out::kPayloadBegin);
  o.putU32(version);
  o.putU32(64 * 1024);
  o.putU32(1024);
  o.putToken(Out::kPayloadEnd);
  return bytesOf(o);
}

std::string goodbye(std::string const& why) {
  Out o(4096);
  o.nextHeaderIs({Kiv::NboAttrLog::kConnectionEntityId,
                  Kiv::NboAttrLog::kGoodbyeAttr, 1, 0, 0, 0});
  o.putToken(Out::kPayloadBegin);
  o.putString(why);
  o.putToken(Out::kPayloadEnd);
  return bytesOf(o);
}

std::string connectionMessage(Kiv::AttributeId attr) {
  Out o(4096);
  o.nextHeaderIs({Kiv::NboAttrLog::kConnectionEntityId, attr, 1, 0, 0, 0});
  o.putToken(Out::kPayloadBegin);
  o.putToken(Out::kPayloadEnd);
  return bytesOf(o);
}

void writeAll(int fd, std::string const& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(r, 0) << std::strerror(errno);
    off += static_cast<std::size_t>(r);
  }
}

int rawConnect(SocketAddress const& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, a.path().c_str(), sizeof un.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A listening loop that keeps what it accepts.
struct Server {
  explicit Server(EventLoop& loop, SocketAddress const& at,
                  SocketConnection::Options const& o = quiet(),
                  mode_t mode = 0600)
      : listener(Listener::open(
            loop, at, mode,
            [this](Ptr<SocketConnection> const& c,
                   Kiv::PeerCredentials const& p) {
              accepted.push_back(c);
              creds.push_back(p);
              c->endHandlerIs([this](SocketConnection&) { ++ends; });
              if (onAccept) onAccept(c);
              return keep;
            },
            o)) {}
  // Its handlers go with it.
  ~Server() {
    for (auto& c : accepted) {
      c->endHandlerIs(nullptr);
      c->close();
    }
  }
  Ptr<Listener> listener;
  std::vector<Ptr<SocketConnection>> accepted;
  std::vector<Kiv::PeerCredentials> creds;
  std::function<void(Ptr<SocketConnection> const&)> onAccept;
  bool keep = true;
  int ends = 0;
};

// ---- Lifecycle

TEST(SocketLifecycle, UnixHandshakeCredentialsAndAnOrderlyClose) {
  TempDir dir;
  EventLoop loop;
  std::size_t const watches = loop.watchCount();
  U32 const demuxers = demuxerCount();
  SocketAddress const at = SocketAddress::unixSocket(dir.file("s"));
  Server server(loop, at);
  int connects = 0, clientEnds = 0;
  server.onAccept = [&](Ptr<SocketConnection> const& c) {
    c->connectedHandlerIs([&](SocketConnection&) { ++connects; });
  };
  Ptr<SocketConnection> client = SocketConnection::connect(loop, at, quiet());
  client->connectedHandlerIs([&](SocketConnection&) { ++connects; });
  client->endHandlerIs([&](SocketConnection& c) {
    ++clientEnds;
    EXPECT_EQ(c.fd(), -1);
    EXPECT_FALSE(c.isOpen());
  });
  ASSERT_TRUE(loop.runUntil([&] { return connects == 2; }, kBound));
  ASSERT_EQ(server.accepted.size(), 1u);
  Kiv::PeerCredentials const& p = server.creds[0];
  EXPECT_TRUE(p.known);
  EXPECT_EQ(p.pid, ::getpid());
  EXPECT_EQ(p.uid, ::geteuid());
  EXPECT_EQ(p.gid, ::getegid());
  EXPECT_TRUE(p.isOwnerOrRoot());
  EXPECT_EQ(server.accepted[0]->peerCredentials().pid, ::getpid());
  EXPECT_TRUE(client->demuxer()->isPeerKnown());
  EXPECT_EQ(client->demuxer()->peerInCapacity(),
            server.accepted[0]->demuxer()->in()->capacity());

  client->close("done here");
  EXPECT_EQ(client->endReason(), EndReason::closed);
  EXPECT_EQ(clientEnds, 1);
  Ptr<SocketConnection> s = server.accepted[0];
  ASSERT_TRUE(loop.runUntil([&] { return !s->isOpen(); }, kBound));
  EXPECT_EQ(s->endReason(), EndReason::peerClosed) << s->endDetail().c_str();
  // The goodbye told the server why.
  EXPECT_EQ(s->endDetail().view(), "the peer ended the connection: done here");
  EXPECT_EQ(server.ends, 1);
  client->close();  // once only
  EXPECT_EQ(clientEnds, 1);
  // Only the listener is left on the loop, and no demultiplexer.
  EXPECT_EQ(loop.watchCount(), watches + 1);
  EXPECT_EQ(demuxerCount(), demuxers);
}

TEST(SocketLifecycle, TcpLoopbackHasNoCredentialsAndPicksAPort) {
  EventLoop loop;
  Server server(loop, SocketAddress::tcpSocket("127.0.0.1", 0));
  Kiv::U16 const port = server.listener->address().port();
  ASSERT_NE(port, 0);
  Ptr<SocketConnection> client = SocketConnection::connect(
      loop, SocketAddress::tcpSocket("127.0.0.1", port), quiet());
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return client->state() == SocketConnection::connected &&
               !server.accepted.empty() &&
               server.accepted[0]->state() == SocketConnection::connected;
      },
      kBound));
  EXPECT_FALSE(server.creds[0].known);
  EXPECT_FALSE(server.creds[0].isOwnerOrRoot());
  EXPECT_NE(server.accepted[0]->addressText().find("from 127.0.0.1:"),
            std::string::npos);
}

TEST(SocketLifecycle, TheHostRefusesAndARaisingHandlerRefusesToo) {
  TempDir dir;
  EventLoop loop;
  SocketAddress const at = SocketAddress::unixSocket(dir.file("s"));
  bool raise = false;
  auto l = Listener::open(
      loop, at, 0600,
      [&](Ptr<SocketConnection> const&, Kiv::PeerCredentials const&) -> bool {
        if (raise) throw std::runtime_error("no");
        return false;
      });
  for (bool r : {false, true}) {
    raise = r;
    Ptr<SocketConnection> c = SocketConnection::connect(loop, at, quiet());
    ASSERT_TRUE(loop.runUntil([&] { return !c->isOpen(); }, kBound));
    // The refused peer only sees its stream end.
    EXPECT_TRUE(c->endReason() == EndReason::peerClosed ||
                c->endReason() == EndReason::reset)
        << Kiv::NboAttrLog::endReasonName(c->endReason());
  }
  EXPECT_EQ(l->refused(), 2u);
  EXPECT_EQ(l->accepted(), 0u);
  EXPECT_THROW(Listener::open(loop, SocketAddress::unixSocket(dir.file("n")),
                              0600, nullptr),
               Kiv::RangeException);
}

TEST(SocketLifecycle, ConnectFailuresAreReported) {
  TempDir dir;
  EventLoop loop;
  try {
    SocketConnection::connect(loop,
                              SocketAddress::unixSocket(dir.file("none")));
    ADD_FAILURE() << "connected to nothing";
  } catch (Kiv::RangeException const& e) {
    EXPECT_NE(e.message().view().find(dir.file("none")), std::string::npos);
  }
  // A TCP port nobody listens on: refused at once, or reset once tried.
  Kiv::U16 port;
  {
    Server s(loop, SocketAddress::tcpSocket("127.0.0.1", 0));
    port = s.listener->address().port();
  }
  try {
    Ptr<SocketConnection> c = SocketConnection::connect(
        loop, SocketAddress::tcpSocket("127.0.0.1", port), quiet());
    ASSERT_TRUE(loop.runUntil([&] { return !c->isOpen(); }, kBound));
    EXPECT_EQ(c->endReason(), EndReason::reset);
  } catch (Kiv::RangeException const&) {
  }
  EXPECT_THROW(SocketAddress::unixSocket(std::string(200, 'x')),
               Kiv::RangeException);
  EXPECT_THROW(SocketAddress::tcpSocket("localhost", 1), Kiv::RangeException);
}

TEST(SocketLifecycle, DestroyingTheLoopEndsItsConnections) {
  std::vector<EndReason> reasons;
  Ptr<SocketConnection> keep;
  {
    EventLoop loop;
    Pair p(loop);
    ASSERT_TRUE(loop.runUntil([&] { return p.connected(); }, kBound));
    for (auto* c : {p.a.ptr(), p.b.ptr()})
      c->endHandlerIs(
          [&](SocketConnection& e) { reasons.push_back(e.endReason()); });
    keep = p.a;
  }
  EXPECT_EQ(reasons,
            (std::vector<EndReason>{EndReason::closed, EndReason::closed}));
  EXPECT_EQ(keep->loop(), nullptr);
  EXPECT_EQ(keep->fd(), -1);
}

// ---- Listener files

TEST(SocketListener, TheSocketFileHasTheModeAskedForWhateverTheUmask) {
  TempDir dir;
  EventLoop loop;
  auto accept = [](Ptr<SocketConnection> const&, Kiv::PeerCredentials const&) {
    return true;
  };
  for (mode_t mask : {mode_t{077}, mode_t{0}})
    for (mode_t mode : {mode_t{0600}, mode_t{0660}, mode_t{0666}}) {
      SCOPED_TRACE(::testing::Message()
                   << std::oct << "mode " << mode << " umask " << mask);
      mode_t const saved = ::umask(mask);
      std::string const path = dir.file("m");
      auto l =
          Listener::open(loop, SocketAddress::unixSocket(path), mode, accept);
      ::umask(saved);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, mode);
      l->close();
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << "left behind";
    }
}

TEST(SocketListener, StaleFilesAreReplacedAndOthersRefused) {
  TempDir dir;
  EventLoop loop;
  auto accept = [](Ptr<SocketConnection> const&, Kiv::PeerCredentials const&) {
    return true;
  };
  std::string const path = dir.file("s");
  SocketAddress const at = SocketAddress::unixSocket(path);
  // A socket file whose listener is gone.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    ::close(fd);
  }
  auto l = Listener::open(loop, at, 0600, accept);
  // A live listener is not taken over.
  EXPECT_THROW(Listener::open(loop, at, 0600, accept), Kiv::NameInUseException);
  l->close();
  // Nor a file that is not a socket.
  int f = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(f);
  EXPECT_THROW(Listener::open(loop, at, 0600, accept), Kiv::NameInUseException);
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ::unlink(path.c_str());
  // A listener does not remove a file that replaced its own.
  l = Listener::open(loop, at, 0600, accept);
  ::unlink(path.c_str());
  f = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(f);
  l->close();
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
}

namespace {
// Descriptors this process holds now.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for (auto const& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}
}  // namespace

TEST(SocketListener, AnOpenThatFailsKeepsNoDescriptor) {
  TempDir dir;
  EventLoop loop;
  auto accept = [](Ptr<SocketConnection> const&, Kiv::PeerCredentials const&) {
    return true;
  };
  SocketAddress const at = SocketAddress::unixSocket(dir.file("s"));
  auto live = Listener::open(loop, at, 0600, accept);
  auto tcp = Listener::open(loop, SocketAddress::tcpSocket("127.0.0.1", 0),
                            0600, accept);
  SocketAddress const taken =
      SocketAddress::tcpSocket("127.0.0.1", tcp->address().port());
  std::size_t const before = openDescriptors();
  for (int i = 0; i < 8; ++i) {
    // A socket file of a live listener, a directory that is not there, a
    // port in use: each fails after the socket is made.
    EXPECT_THROW(Listener::open(loop, at, 0600, accept),
                 Kiv::NameInUseException);
    EXPECT_THROW(
        Listener::open(loop, SocketAddress::unixSocket(dir.file("no/s")), 0600,
                       accept),
        Kiv::Exception);
    EXPECT_THROW(Listener::open(loop, taken, 0600, accept), Kiv::Exception);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// Another user: shut out by the mode, and seen by its credentials where
// the mode lets it in. Needs root to become someone else.
TEST(SocketListener, AnotherUserIsShutOutByTheModeAndIdentifiedWhenLetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  EventLoop loop;
  for (mode_t mode : {mode_t{0600}, mode_t{0666}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    std::string const path = dir.file(mode == 0600 ? "private" : "public");
    Server server(loop, SocketAddress::unixSocket(path), quiet(), mode);
    Child child([&](Control& ctl) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) ||
          ::setresuid(65534, 65534, 65534))
        return 2;
      int fd = rawConnect(SocketAddress::unixSocket(path));
      ctl.send(fd < 0 ? std::strerror(errno) : "connected");
      std::string m;
      ctl.receive(m);
      return 0;
    });
    std::string got;
    ASSERT_TRUE(child.ctl().receive(loop, got));
    if (mode == 0600) {
      EXPECT_EQ(got, std::strerror(EACCES));
      EXPECT_TRUE(server.accepted.empty());
    } else {
      EXPECT_EQ(got, "connected");
      ASSERT_TRUE(loop.runUntil([&] { return !server.creds.empty(); }, kBound));
      EXPECT_EQ(server.creds[0].uid, 65534u);
      EXPECT_EQ(server.creds[0].gid, 65534u);
      EXPECT_EQ(server.creds[0].pid, child.pid());
      EXPECT_FALSE(server.creds[0].isOwnerOrRoot());
    }
    child.ctl().send("bye");
    EXPECT_EQ(child.wait(), 0);
  }
}

// ---- Moving bytes

// A mounted Status whose initial transfer runs through a socket that takes
// a few kilobytes at a time: every frame written arrives and is applied.
TEST(SocketTransfer, PartialWritesDeliverEveryFrame) {
  EventLoop loop;
  Pair p(loop, quiet(), quiet(), 4096);
  Ptr<Status> status = buildStatus("status", 8, 40, 300);
  p.a->connectedHandlerIs([&](SocketConnection& c) {
    Kiv::NboAttrLog::mount(status, c.demuxer()->out(), {});
  });
  ASSERT_TRUE(
      loop.runUntil([&] { return p.connected() && p.settled(); }, kBound));
  EXPECT_GT(p.a->bytesSent(), 100000u);
  EXPECT_GT(p.a->partialWrites(), 0u);
  EXPECT_EQ(p.b->demuxer()->messagesIn(),
            p.a->demuxer()->out()->framesWritten());
  EXPECT_TRUE(p.a->isOpen() && p.b->isOpen());
  EXPECT_EQ(dumpRoots(*p.b->demuxer()->rootDir(), {"status"}), dump(*status));
}

// The input tap sees every byte the socket delivered, in order and before
// the input takes it: replayed into a fresh end, the recording rebuilds
// the same tree.
TEST(SocketTransfer, TheInputTapSeesEveryByteInOrder) {
  EventLoop loop;
  Pair p(loop, quiet(), quiet(), 4096);
  std::string recorded;
  U64 takenBefore = 0;
  bool ahead = true;
  p.b->inputTapIs([&](std::span<U8 const> bytes) {
    // Told before the input takes the chunk: the count has not moved yet.
    ahead = ahead && p.b->bytesReceived() == takenBefore;
    recorded.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    takenBefore += bytes.size();
  });
  Ptr<Status> status = buildStatus("status", 8, 40, 300);
  p.a->connectedHandlerIs([&](SocketConnection& c) {
    Kiv::NboAttrLog::mount(status, c.demuxer()->out(), {});
  });
  ASSERT_TRUE(
      loop.runUntil([&] { return p.connected() && p.settled(); }, kBound));
  EXPECT_TRUE(ahead);
  EXPECT_EQ(recorded.size(), p.b->bytesReceived());

  Ptr<Demuxer> replay = Kiv::make<Demuxer>(Kiv::Name("replay"), 1);
  std::size_t fed = 0;
  while (fed < recorded.size()) {
    fed += replay->in()->receive(
        reinterpret_cast<U8 const*>(recorded.data()) + fed,
        static_cast<U32>(recorded.size() - fed));
    replay->processInput();
  }
  Ptr<Kiv::Entity> copy = replay->rootDir()->entity(Kiv::Name("status"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(Kiv::canonicalDump(*copy), Kiv::canonicalDump(*status));
  replay->close(EndReason::closed, Kiv::String8());
}

volatile sig_atomic_t alarms = 0;
void onAlarm(int) { alarms = alarms + 1; }

// Signals every few hundred microseconds while a transfer runs and the
// loop waits: interrupted calls are retried, nothing is lost.
TEST(SocketTransfer, InterruptedCallsAreRetried) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onAlarm;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 300}, {0, 300}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  alarms = 0;
  EventLoop loop;
  Pair p(loop, quiet(), quiet(), 4096);
  Ptr<Status> status = buildStatus("status", 8, 40, 300);
  p.a->connectedHandlerIs([&](SocketConnection& c) {
    Kiv::NboAttrLog::mount(status, c.demuxer()->out(), {});
  });
  bool const settled =
      loop.runUntil([&] { return p.connected() && p.settled(); }, kBound);
  // Then idle waits, which only the signals end.
  U64 const before = loop.interruptedWaits();
  bool const interrupted = loop.runUntil(
      [&] { return loop.interruptedWaits() > before + 3; }, kBound);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(settled);
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(p.b->demuxer()->messagesIn(),
            p.a->demuxer()->out()->framesWritten());
  EXPECT_TRUE(p.a->isOpen() && p.b->isOpen());
  EXPECT_EQ(dumpRoots(*p.b->demuxer()->rootDir(), {"status"}), dump(*status));
}

// ---- Hostile peers

struct Garbage {
  char const* name;
  std::function<std::string()> bytes;
  bool endStream;  // shut the writing side down after the bytes
  EndReason reason;
  std::string detail;  // part of the end detail
};

void PrintTo(Garbage const& g, std::ostream* os) { *os << g.name; }

class SocketGarbage : public ::testing::TestWithParam<Garbage> {};

// A peer that sends what cannot be read is disconnected with a reason
// that says what was wrong; a well-behaved connection of the same loop
// goes on untouched.
TEST_P(SocketGarbage, DisconnectsThePeerAndSparesTheOthers) {
  Garbage const& g = GetParam();
  TempDir dir;
  EventLoop loop;
  SocketAddress const at = SocketAddress::unixSocket(dir.file("s"));
  Server server(loop, at);
  Ptr<Status> status = buildStatus("status", 2, 3);
  server.onAccept = [&](Ptr<SocketConnection> const& c) {
    c->connectedHandlerIs([&](SocketConnection& s) {
      Kiv::NboAttrLog::mount(status, s.demuxer()->out(),
                             Bits(Kiv::SaFlag::hasReadOnlyPeer));
    });
  };
  Ptr<SocketConnection> good = SocketConnection::connect(loop, at, quiet());
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return good->state() == SocketConnection::connected &&
               server.accepted.size() == 1 &&
               server.accepted[0]->demuxer()->pendingFlowOuts() == 0 &&
               server.accepted[0]->bytesSent() == good->bytesReceived();
      },
      kBound));

  int fd = rawConnect(at);
  ASSERT_GE(fd, 0);
  writeAll(fd, g.bytes());
  if (g.endStream) ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return server.accepted.size() == 2 && !server.accepted[1]->isOpen();
      },
      kBound));
  Ptr<SocketConnection> bad = server.accepted[1];
  EXPECT_EQ(bad->endReason(), g.reason)
      << Kiv::NboAttrLog::endReasonName(bad->endReason()) << ": "
      << bad->endDetail().c_str();
  EXPECT_NE(bad->endDetail().view().find(g.detail), std::string::npos)
      << bad->endDetail().c_str();
  EXPECT_EQ(bad->demuxer()->reactorCount(), 0u);
  ::close(fd);

  // The good connection still carries changes.
  ASSERT_TRUE(good->isOpen());
  ASSERT_TRUE(server.accepted[0]->isOpen());
  status->initializationStatusDetailIs("after the garbage");
  Kiv::Dir const& copies = *good->demuxer()->rootDir();
  EXPECT_TRUE(loop.runUntil(
      [&] { return dumpRoots(copies, {"status"}) == dump(*status); }, kBound));
  EXPECT_EQ(server.ends, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SocketGarbage,
    ::testing::Values(
        Garbage{"LengthBeyondAnyInput", [] { return std::string(64, '\xff'); },
                false, EndReason::frameTooLarge, ""},
        Garbage{
            "MessageBeforeTheHello",
            [] { return connectionMessage(Kiv::NboAttrLog::kKeepaliveAttr); },
            false, EndReason::protocolError, "before the peer's hello"},
        Garbage{"AnotherProtocolVersion", [] { return hello(99); }, false,
                EndReason::protocolError, "protocol version 99"},
        Garbage{"UnknownConnectionMessage",
                [] { return hello(kVersion) + connectionMessage(200); }, false,
                EndReason::protocolError, "unknown connection message"},
        Garbage{"AFrameOfNoise",
                [] {
                  std::string f("\0\0\0\x10", 4);
                  for (int i = 0; i < 16; ++i)
                    f += static_cast<char>(0x5A ^ (i * 37));
                  return hello(kVersion) + f;
                },
                false, EndReason::protocolError, ""},
        Garbage{"TheStreamEndsInsideAFrame",
                [] { return hello(kVersion) + hello(kVersion).substr(0, 7); },
                true, EndReason::truncated, "inside a frame"},
        Garbage{"ASecondHello",
                [] { return hello(kVersion) + hello(kVersion); }, false,
                EndReason::protocolError, "a second hello"},
        // What a peer says as it goes lands in one line, cut short.
        Garbage{"AGoodbyeOfControlBytes",
                [] {
                  return hello(kVersion) +
                         goodbye("bye\n\x1b[2J" + std::string(300, 'z'));
                },
                false, EndReason::peerClosed,
                "the peer ended the connection: bye??[2J" +
                    std::string(Demuxer::kGoodbyeBytes - 8, 'z')}),
    [](auto const& p) { return std::string(p.param.name); });

// ---- Silence

// A raw peer that misbehaves in time: what it sends at once, what it then
// trickles (`chunk` bytes every 20 ms, so silence alone never ends it),
// whether it sends keepalives and whether it reads. Each bound of the
// server must end it with its own reason, well within the wait: a peer
// that reads never fills a buffer that would end it some other way. A
// case without a detail is a peer that must be kept.
struct Silence {
  char const* name;
  std::function<std::string()> start;
  std::function<std::string()> trickle;
  std::size_t chunk;
  bool keepalives;
  bool reads;
  bool mountsTree;  // the server has much to send
  std::chrono::milliseconds timeout, hello, frame, stall;
  char const* detail;
};

void PrintTo(Silence const& s, std::ostream* os) { *os << s.name; }

class SocketBounds : public ::testing::TestWithParam<Silence> {};

// The head of a frame of 60,000 bytes (within the input's room) that the
// peer never finishes.
std::string endlessFrame() { return std::string("\0\0\xea\x60", 4) + "abc"; }

// Keepalives cut in the middle: every chunk of the trickle finishes one
// frame and begins the next, so part of a frame is always held.
std::string keepalive() {
  return connectionMessage(Kiv::NboAttrLog::kKeepaliveAttr);
}
std::string straddlingKeepalives() {
  std::string all;
  for (int i = 0; i < 400; ++i) all += keepalive();
  return all.substr(keepalive().size() / 2);
}

TEST_P(SocketBounds, EachEndsThePeerWithItsReason) {
  Silence const& g = GetParam();
  TempDir dir;
  EventLoop loop;
  SocketConnection::Options o;
  o.timeout = g.timeout;
  o.helloTimeout = g.hello;
  o.frameTimeout = g.frame;
  o.stallTimeout = g.stall;
  SocketAddress const at = SocketAddress::unixSocket(dir.file("s"));
  Server server(loop, at, o);
  Ptr<Status> status = buildStatus("status", 10, 100, 300);
  if (g.mountsTree)
    server.onAccept = [&](Ptr<SocketConnection> const& c) {
      c->connectedHandlerIs([&](SocketConnection& sc) {
        Kiv::NboAttrLog::mount(status, sc.demuxer()->out(),
                               Bits(Kiv::SaFlag::hasReadOnlyPeer));
      });
    };
  int fd = rawConnect(at);
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  writeAll(fd, g.start());
  EventLoop::Id drain = 0;
  std::string got;
  if (g.reads)
    drain = loop.watchIs(fd, EPOLLIN, [&](U32) {
      char b[65536];
      for (ssize_t r; (r = ::recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;)
        got.append(b, static_cast<std::size_t>(r));
    });
  std::string const trickle = g.trickle ? g.trickle() : std::string();
  std::size_t sent = 0;
  std::function<void()> tick = [&] {
    if (sent < trickle.size()) {
      ssize_t const r =
          ::send(fd, &trickle[sent], std::min(g.chunk, trickle.size() - sent),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) sent += static_cast<std::size_t>(r);
    }
    if (g.keepalives)
      (void)::send(fd, keepalive().data(), keepalive().size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
    loop.timerIs(20ms, tick);
  };
  if (g.trickle || g.keepalives) loop.timerIs(20ms, tick);
  auto ended = [&] {
    return !server.accepted.empty() && !server.accepted[0]->isOpen();
  };
  if (!g.detail) {
    // Three frame bounds long.
    EXPECT_FALSE(loop.runUntil(ended, 2400ms))
        << server.accepted[0]->endDetail().c_str();
    EXPECT_GT(server.accepted[0]->demuxer()->messagesIn(), 30u);
    loop.watchDel(drain);
    ::close(fd);
    return;
  }
  // Far beyond every bound used here, and far below what filling a buffer
  // or any other way of ending takes.
  ASSERT_TRUE(loop.runUntil(ended, 10s)) << "still open";
  Ptr<SocketConnection> c = server.accepted[0];
  EXPECT_EQ(c->endReason(), EndReason::timeout)
      << Kiv::NboAttrLog::endReasonName(c->endReason()) << ": "
      << c->endDetail().c_str();
  EXPECT_NE(c->endDetail().view().find(g.detail), std::string::npos)
      << c->endDetail().c_str();
  // A peer that said hello and reads is told why, in a goodbye.
  if (g.reads && !g.start().empty()) {
    loop.runUntil([&] { return got.find(g.detail) != std::string::npos; }, 2s);
    EXPECT_NE(got.find(g.detail), std::string::npos);
  }
  if (drain) loop.watchDel(drain);
  ::close(fd);
}

using std::chrono::milliseconds;
// kAmple: a silence bound that the trickle (every 20 ms) keeps from
// firing even when the whole process stalls a while on a loaded machine,
// long after every other bound of its case.
constexpr milliseconds kNone{0}, kLong{60000}, kAmple{3000};

INSTANTIATE_TEST_SUITE_P(
    Peers, SocketBounds,
    ::testing::Values(
        Silence{"SaysHelloThenNothing", [] { return hello(kVersion); }, nullptr,
                0, false, false, false, 150ms, kNone, kNone, kNone,
                "for 150 ms"},
        Silence{"ReadsButNeverWrites", [] { return hello(kVersion); }, nullptr,
                0, false, true, false, 150ms, kNone, kNone, kNone,
                "nothing from unix:"},
        Silence{"NeverSaysHello", [] { return std::string(); }, nullptr, 0,
                false, true, false, kLong, 150ms, kNone, kNone,
                "no hello from"},
        Silence{"TricklesItsHello", [] { return std::string(); },
                [] { return endlessFrame() + std::string(60000, 'x'); }, 1,
                false, true, false, kAmple, 400ms, 400ms, kNone,
                "no hello from"},
        Silence{"TricklesAFrame", [] { return hello(kVersion); },
                [] { return endlessFrame() + std::string(60000, 'x'); }, 1,
                false, true, false, kAmple, 400ms, 400ms, kNone,
                "unfinished after 400 ms"},
        Silence{"StopsReading", [] { return hello(kVersion); }, nullptr, 0,
                true, false, true, kAmple, 400ms, 400ms, 300ms,
                "read nothing for 300 ms"},
        Silence{"StreamsFramesAcrossReads",
                [] {
                  return hello(kVersion) +
                         keepalive().substr(0, keepalive().size() / 2);
                },
                straddlingKeepalives, keepalive().size(), false, true, false,
                kAmple, 800ms, 800ms, kNone, nullptr}),
    [](auto const& p) { return std::string(p.param.name); });

TEST(SocketSilence, KeepalivesKeepAnIdlePairAlive) {
  EventLoop loop;
  SocketConnection::Options o;
  // Both ends share one loop, so a stall of the whole process delays both
  // ends' keepalives: the timeout leaves room for a loaded machine.
  o.timeout = 600ms;
  o.keepaliveInterval = 50ms;
  Pair p(loop, o, o);
  // Thirty keepalives each way span several timeouts.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return !p.a->isOpen() || !p.b->isOpen() ||
               (p.a->keepalivesSent() >= 30 && p.b->keepalivesSent() >= 30);
      },
      kBound));
  EXPECT_TRUE(p.a->isOpen()) << p.a->endDetail().c_str();
  EXPECT_TRUE(p.b->isOpen()) << p.b->endDetail().c_str();
  EXPECT_GE(p.b->demuxer()->messagesIn(), 30u);
}

// ---- Back-pressure, with the reader driven the way a host with its own
// loop drives a connection: its descriptor, the events it wants, one call
// per readiness.

struct StoppedReader : ::testing::Test {
  static constexpr U32 kLog = 16 * 1024;

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SocketConnection::Options wo = quiet();
    wo.outCapacity = kLog;
    writer = SocketConnection::adopt(&loop, sv[0], 0, wo);
    reader = SocketConnection::adopt(nullptr, sv[1], 1, quiet());
    watch = loop.watchIs(reader->fd(), reader->wantedEvents(), [this](U32 ev) {
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) reader->handleReadable();
      if (reader->isOpen() && (ev & EPOLLOUT)) reader->handleWritable();
    });
    loop.prepareHookIs([this] {
      if (!reader->isOpen()) {
        loop.watchDel(watch);
        return false;
      }
      bool const wrote = reader->flush();
      U32 ev = reader->wantedEvents();
      if (!reading) ev &= ~U32{EPOLLIN};
      loop.watchEventsIs(watch, ev);
      return wrote;
    });
    writer->connectedHandlerIs([this](SocketConnection& c) {
      Kiv::NboAttrLog::mount(status, c.demuxer()->out(), {});
    });
    ASSERT_TRUE(loop.runUntil([this] { return settled(); }, kBound));
  }

  bool settled() const {
    Demuxer const& d = *writer->demuxer();
    return writer->state() == SocketConnection::connected &&
           reader->state() == SocketConnection::connected &&
           d.pendingFlowOuts() == 0 && d.out()->bytesQueued() == 0 &&
           reader->bytesReceived() == writer->bytesSent() &&
           reader->demuxer()->in()->bytesQueued() == 0;
  }

  // Changes `rounds` times each of a few packages' sizes while the reader
  // does not read; the writer's loop keeps running.
  void changeWhileStopped(U32 rounds) {
    reading = false;
    loop.runOnce(0ms);
    framesBefore = writer->demuxer()->out()->framesWritten();
    std::vector<Ptr<Rpm>> rpms;
    for (auto it = status->infoIter(); it && rpms.size() < 6; ++it)
      for (auto r = it->rpmIter(); r && rpms.size() < 6; ++r)
        rpms.push_back(r.ptr());
    for (U32 k = 1; k <= rounds; ++k) {
      for (auto& r : rpms) r->installedSizeIs(U64{1} << 40 | k);
      ++changes;
      if (k % 50 == 0) loop.runOnce(0ms);
      maxQueued = std::max(maxQueued, writer->demuxer()->out()->bytesQueued());
    }
    changes *= static_cast<U32>(rpms.size());
    loop.runOnce(0ms);
  }

  EventLoop loop;
  Ptr<Status> status = buildStatus("status", 6, 20, 100);
  Ptr<SocketConnection> writer, reader;
  EventLoop::Id watch = 0;
  bool reading = true;
  U64 framesBefore = 0;
  U32 maxQueued = 0;
  U32 changes = 0;
};

TEST_F(StoppedReader, TheWriterRunsBoundedAndChangesCoalesce) {
  changeWhileStopped(4000);
  EXPECT_TRUE(writer->isOpen());
  // No queue beyond the log: what it holds stays within its capacity.
  EXPECT_LE(maxQueued, kLog + Out::kSlack);
  EXPECT_GT(writer->demuxer()->pendingFlowOuts(), 0u);
  U64 const written = writer->demuxer()->out()->framesWritten() - framesBefore;
  EXPECT_LT(written, changes / 4) << "changes did not coalesce";

  reading = true;
  ASSERT_TRUE(loop.runUntil([this] { return settled(); }, kBound));
  EXPECT_EQ(reader->demuxer()->messagesIn(),
            writer->demuxer()->out()->framesWritten());
  EXPECT_LT(writer->demuxer()->out()->framesWritten() - framesBefore,
            changes / 4);
  // Every change arrived: the copy holds the last values.
  EXPECT_EQ(dumpRoots(*reader->demuxer()->rootDir(), {"status"}),
            dump(*status));
}

// Files come and go while the reader reads nothing: what the writer holds
// for it stays bounded by the tree, not by the changes, and once the
// reader reads again its copy ends equal, the files that went pruned.
TEST_F(StoppedReader, ChurnCostsTheTreeNotTheChanges) {
  reading = false;
  loop.runOnce(0ms);
  std::deque<InfoKey> live;
  U32 next = 0;
  auto round = [&] {
    for (int i = 0; i < 300; ++i) {
      InfoKey k(Kiv::String8("churn" + std::to_string(next++) + ".rpm"), 1);
      status->infoIs(k)->filepathIs("/mnt/flash/.extensions/churn");
      live.push_back(k);
    }
    while (live.size() > 150) {
      status->infoDel(live.front());
      live.pop_front();
    }
    loop.runOnce(0ms);
  };
  for (int i = 0; i < 20; ++i) round();
  // Files the reader's copy holds go too.
  ASSERT_TRUE(status->infoDel(InfoKey(Kiv::String8("ext0.swix"), 1)));
  std::size_t const heap = mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) round();
  EXPECT_TRUE(writer->isOpen());
  // 60,000 files went meanwhile; a key kept for each is over 8 MB. (Under
  // the sanitizers mallinfo2 counts nothing and this check is idle.)
  EXPECT_LT(mallinfo2().uordblks, heap + 512 * 1024);
  EXPECT_EQ(status->infoCount(), 150u + 5u);

  reading = true;
  ASSERT_TRUE(loop.runUntil([this] { return settled(); }, kBound));
  EXPECT_EQ(dumpRoots(*reader->demuxer()->rootDir(), {"status"}),
            dump(*status));
}

}  // namespace
