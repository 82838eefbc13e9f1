// Connections on two threads, each with its own loop: an owner and a
// mirror over a Unix socket, the mirror asking for changes by posting to
// the owner's loop. The tsan preset runs this under ThreadSanitizer.
#include <future>
#include <thread>

#include "transport_support.h"

namespace {

using namespace transport_test;

struct ThreadSafePointers {
  ThreadSafePointers() { Kiv::VFPtrInterface::enableThreadSafePointers = true; }
  ~ThreadSafePointers() {
    Kiv::VFPtrInterface::enableThreadSafePointers = false;
  }
};

SocketConnection::Options quiet() {
  SocketConnection::Options o;
  o.timeout = 0ms;
  return o;
}

// What the owner's thread holds; touched only on that thread once
// published.
struct Owner {
  EventLoop loop;
  Ptr<Status> status = buildStatus("status", 3, 10);
  Ptr<Listener> listener;
};

TEST(TransportThreads, AnOwnerAndAMirrorOnTwoLoops) {
  ThreadSafePointers safe;
  TempDir dir;
  SocketAddress const at = SocketAddress::unixSocket(dir.file("s"));
  std::promise<Owner*> published;
  std::thread ownerThread([&] {
    Owner o;
    o.listener = Listener::open(
        o.loop, at, 0600,
        [&o](Ptr<SocketConnection> const& c, Kiv::PeerCredentials const&) {
          c->connectedHandlerIs([&o](SocketConnection& s) {
            Kiv::NboAttrLog::mount(o.status, s.demuxer()->out(),
                                   Bits(Kiv::SaFlag::hasReadOnlyPeer));
          });
          return true;
        },
        quiet());
    published.set_value(&o);
    o.loop.run();
  });
  Owner* owner = published.get_future().get();

  std::vector<std::string> seen, expected;
  std::thread mirrorThread([&] {
    EventLoop loop;
    Ptr<SocketConnection> c = SocketConnection::connect(loop, at, quiet());
    Kiv::Dir const& roots = *c->demuxer()->rootDir();
    for (int round = 0; round < 3; ++round) {
      // The owner changes its Status on its own thread and says what the
      // copy must become.
      std::promise<std::string> want;
      owner->loop.post([owner, round, &want] {
        owner->status->initializationStatusDetailIs(
            Kiv::String8("round " + std::to_string(round)));
        want.set_value(dump(*owner->status));
      });
      std::string const w = want.get_future().get();
      std::string got;
      loop.runUntil(
          [&] {
            got = dumpRoots(roots, {"status"});
            return got == w || !c->isOpen();
          },
          kBound);
      expected.push_back(w);
      seen.push_back(got);
    }
    c->close();
  });
  mirrorThread.join();
  owner->loop.stop();
  ownerThread.join();
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_NE(expected[2].find("round 2"), std::string::npos);
}

}  // namespace
