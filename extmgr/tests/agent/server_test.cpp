// The agent's socket against clients that are not working clients: raw
// connections that never say hello or trickle a frame, one user opening
// more connections than it may, and the owner's own library connection
// writing to its Status copy. A real agent process; every wait is on an
// event (a log line, a connection's end) with a bound.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "ExtensionMgr/ExtensionMgr.h"
#include "Kiv/Demuxer.h"
#include "Kiv/EventLoop.h"
#include "Kiv/SocketConnection.h"
#include "support.h"

namespace extmgr::test {
namespace {

using namespace std::chrono_literals;
using Kiv::EventLoop;
using Kiv::Ptr;
using Kiv::U32;
using Kiv::NboAttrLog::EndReason;
using Kiv::NboAttrLog::SocketConnection;

constexpr auto kBound = 60s;

std::size_t count(std::string const& text, std::string const& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Descriptors the process holds now.
std::size_t descriptors(pid_t pid) {
  std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int rawConnect(std::string const& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A good hello, as a peer of this protocol version writes it.
std::string hello() {
  Kiv::NboAttrLog::Out o(4096);
  o.nextHeaderIs({Kiv::NboAttrLog::kConnectionEntityId,
                  Kiv::NboAttrLog::kHelloAttr, 1, 0, 0, 0});
  o.putToken(Kiv::NboAttrLog::Out::kPayloadBegin);
  o.putU32(Kiv::NboAttrLog::Demuxer::kProtocolVersion);
  o.putU32(64 * 1024);
  o.putU32(1024);
  o.putToken(Kiv::NboAttrLog::Out::kPayloadEnd);
  auto r = o.ready();
  return std::string(reinterpret_cast<char const*>(r.data()), r.size());
}

struct ServerFixture : ::testing::Test {
  TempDir tmp;
  std::string ext = tmp.sub("ext");
  std::string sock = tmp.path() + "/run/extmgr.sock";
  std::unique_ptr<Process> agent;
  EventLoop loop;
  EventLoop::Id outWatch = 0;

  ServerFixture() {
    for (auto n : {"hello-1.0-1.noarch.rpm", "tools.swix"})
      copyFile(fixture(n), ext + "/" + n);
  }
  ~ServerFixture() override {
    if (outWatch) loop.watchDel(outWatch);
    if (agent && agent->running()) {
      agent->signal(SIGTERM);
      agent->wait(kBound);
    }
  }
  void startAgent(std::vector<std::string> const& limits) {
    std::vector<std::string> args = {EXTMGR_BIN,       "agent",
                                     "--dir",          ext,
                                     "--state-dir",    tmp.path() + "/state",
                                     "--install-root", tmp.path() + "/root",
                                     "--socket",       sock};
    args.insert(args.end(), limits.begin(), limits.end());
    agent = std::make_unique<Process>(args);
    ASSERT_TRUE(agent->waitFor("serving " + sock, kBound)) << agent->output();
    // The agent's log is read while the test's loop runs.
    outWatch = loop.watchIs(agent->outFd(), EPOLLIN, [this](U32) {
      if (!agent->readSome(0ms)) {
        loop.watchDel(outWatch);
        outWatch = 0;
      }
    });
  }
  bool logHas(std::string const& needle, std::size_t times = 1) {
    return loop.runUntil(
        [&] { return count(agent->output(), needle) >= times; }, kBound);
  }
};

// Connections that hold a descriptor without being clients: fifty that
// never say hello, one that trickles its hello and one that trickles a
// frame, a byte every 50 ms so that silence alone never ends them. Each
// is ended by its bound, its end is logged with the reason, and the agent
// holds no more descriptors than before.
TEST_F(ServerFixture, ConnectionsThatNeverBecomeClientsAreEndedAndLogged) {
  startAgent({"--hello-timeout", "0.5", "--frame-timeout", "0.8",
              "--connections-per-user", "60"});
  std::size_t const before = descriptors(agent->pid());
  std::vector<int> silent;
  for (int i = 0; i < 50; ++i) {
    silent.push_back(rawConnect(sock));
    ASSERT_GE(silent.back(), 0);
  }
  // A frame of 60,000 bytes that never ends, after a hello or instead of it.
  std::string const endless =
      std::string("\0\0\xea\x60", 4) + std::string(60000, 'x');
  struct Trickler {
    int fd;
    std::string bytes;
    std::size_t sent;
  };
  std::vector<Trickler> tricklers = {{rawConnect(sock), endless, 0},
                                     {rawConnect(sock), endless, 0}};
  std::string const h = hello();
  ASSERT_EQ(::send(tricklers[1].fd, h.data(), h.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(h.size()));
  std::function<void()> tick = [&] {
    for (auto& t : tricklers)
      if (::send(t.fd, &t.bytes[t.sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
        ++t.sent;
    loop.timerIs(50ms, tick);
  };
  loop.timerIs(50ms, tick);

  EXPECT_TRUE(logHas("ended (timeout): no hello from", 51)) << agent->output();
  EXPECT_TRUE(logHas("unfinished after 800 ms")) << agent->output();
  EXPECT_GT(tricklers[1].sent, 10u) << "silence would have ended it";
  EXPECT_EQ(count(agent->output(), "ended ("), 52u) << agent->output();
  EXPECT_EQ(descriptors(agent->pid()), before);
  for (int fd : silent) ::close(fd);
  for (auto& t : tricklers) ::close(t.fd);
}

// A connection of the library, as a host of its own would make it.
Ptr<SocketConnection> libraryClient(EventLoop& loop, std::string const& sock) {
  return SocketConnection::connect(loop, Kiv::SocketAddress::unixSocket(sock));
}

Ptr<Extension::Status> statusCopy(SocketConnection& c) {
  return Ptr<Extension::Status>(dynamic_cast<Extension::Status*>(
      c.demuxer()->rootDir()->entity(Kiv::Name("status")).ptr()));
}

// One user holds at most its share of connections: the next one is told
// why and logged, and a connection that ends frees its place.
TEST_F(ServerFixture, OneUserHoldsAtMostItsShare) {
  startAgent({"--connections-per-user", "3"});
  std::vector<Ptr<SocketConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(libraryClient(loop, sock));
  auto served = [](Ptr<SocketConnection> const& c) {
    return c->isOpen() && statusCopy(*c);
  };
  ASSERT_TRUE(loop.runUntil(
      [&] { return std::all_of(held.begin(), held.end(), served); }, kBound));

  Ptr<SocketConnection> extra = libraryClient(loop, sock);
  ASSERT_TRUE(loop.runUntil([&] { return !extra->isOpen(); }, kBound));
  EXPECT_EQ(extra->endReason(), EndReason::peerClosed);
  std::string const why =
      "too many connections: uid " + std::to_string(::geteuid()) + " holds 3";
  EXPECT_NE(extra->endDetail().view().find(why), std::string::npos)
      << extra->endDetail().c_str();
  EXPECT_FALSE(statusCopy(*extra)) << "refused, yet served";
  EXPECT_TRUE(logHas("ended (closed): " + why)) << agent->output();

  held[0]->close();
  EXPECT_TRUE(logHas("ended (peer closed)")) << agent->output();
  Ptr<SocketConnection> next = libraryClient(loop, sock);
  EXPECT_TRUE(
      loop.runUntil([&] { return !next->isOpen() || served(next); }, kBound));
  EXPECT_TRUE(served(next)) << next->endDetail().c_str();
  for (auto& c : held) EXPECT_TRUE(c == held[0] || c->isOpen());
}

// The socket owner may change Config, never Status: its library
// connection, whose Status copy is not read-only on its side, changes the
// copy; the agent refuses the message, ends the connection and logs why,
// and its Status is as it was.
TEST_F(ServerFixture, TheOwnersChangeToItsStatusCopyIsRefused) {
  startAgent({});
  RunResult const before =
      run({EXTMGR_BIN, "show", "status", "--json", "--socket", sock});
  ASSERT_EQ(before.exitCode, 0) << before.output;
  Ptr<SocketConnection> c = libraryClient(loop, sock);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        Ptr<Extension::Status> s = c->isOpen() ? statusCopy(*c) : nullptr;
        return !c->isOpen() || (s && s->infoCount() == 2);
      },
      kBound));
  Ptr<Extension::Status> copy = statusCopy(*c);
  ASSERT_TRUE(copy);
  copy->initializationStatusDetailIs("forged by the owner");
  copy->infoDel(copy->infoIter()->key());
  ASSERT_TRUE(loop.runUntil([&] { return !c->isOpen(); }, kBound));
  EXPECT_TRUE(
      logHas("ended (protocol error): write-update from readonly proxy"))
      << agent->output();
  RunResult const after =
      run({EXTMGR_BIN, "show", "status", "--json", "--socket", sock});
  EXPECT_EQ(after.exitCode, 0) << after.output;
  EXPECT_EQ(after.output, before.output);
}

}  // namespace
}  // namespace extmgr::test
