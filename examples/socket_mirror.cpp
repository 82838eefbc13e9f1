// Mirrors over a Unix socket in one process: a listener that decides per
// peer what it may change, a connection that follows, and an end driven
// from a host's own poll() loop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Dump.h"
#include "Kiv/SocketConnection.h"

namespace {

using namespace std::chrono_literals;
using Kiv::NboAttrLog::Listener;
using Kiv::NboAttrLog::SocketConnection;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

// One pass of a host's own loop over one connection end.
void drive(SocketConnection& c, int timeoutMs) {
  c.flush();  // changes the host made since the last pass
  pollfd p{c.fd(), static_cast<short>(c.wantedEvents()), 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) c.handleReadable();
  if (c.isOpen() && (p.revents & POLLOUT)) c.handleWritable();
}

}  // namespace

int main() {
  char dir[] = "/tmp/mirror.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  std::string const path = std::string(dir) + "/ext.sock";

  auto config = Kiv::make<Extension::Config>("config");
  auto status = Kiv::make<Extension::Status>("status");
  status->infoIs(Extension::InfoKey("a.swix", 1))->rpmIs("a.rpm");

  Kiv::EventLoop loop;
  auto listener = Listener::open(
      loop, Kiv::SocketAddress::unixSocket(path), 0600,
      [&](Kiv::Ptr<SocketConnection> const& c,
          Kiv::PeerCredentials const& peer) {
        bool const mayConfigure = peer.isOwnerOrRoot();
        c->connectedHandlerIs([&, mayConfigure](SocketConnection& s) {
          Kiv::NboAttrLog::mount(status, s.demuxer()->out(),
                                 Bits(Kiv::SaFlag::hasReadOnlyPeer));
          Kiv::NboAttrLog::mount(
              config, s.demuxer()->out(),
              Bits(mayConfigure ? 0 : Kiv::SaFlag::hasReadOnlyPeer));
        });
        c->endHandlerIs([](SocketConnection& s) {
          std::printf("server: ended, %s\n",
                      Kiv::NboAttrLog::endReasonName(s.endReason()));
        });
        return true;
      });

  auto client =
      SocketConnection::connect(loop, Kiv::SocketAddress::unixSocket(path));
  Kiv::Dir& copies = *client->demuxer()->rootDir();
  auto inStep = [&] {
    auto c = copies.entity("config");
    auto s = copies.entity("status");
    return c && s && Kiv::canonicalDump(*c) == Kiv::canonicalDump(*config) &&
           Kiv::canonicalDump(*s) == Kiv::canonicalDump(*status);
  };
  loop.runUntil(inStep, 10s);
  std::printf("client: in step %d\n", inStep());

  // The client may configure: its change reaches the owner.
  auto copy = Kiv::Ptr<Extension::Config>(
      dynamic_cast<Extension::Config*>(copies.entity("config").ptr()));
  copy->installationIs("a.swix", 1)->forceIs(true);
  loop.runUntil([&] { return config->installation(1) != nullptr; }, 10s);
  std::printf("server: installation 1 force %d\n",
              config->installation(1)->force());

  client->close();
  loop.runUntil(
      [&] { return listener->accepted() == 1 && loop.watchCount() == 1; }, 10s);

  // A host with its own loop drives an end itself: no EventLoop.
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  SocketConnection::Options o;
  auto a = SocketConnection::adopt(nullptr, sv[0], 0, o);
  auto b = SocketConnection::adopt(nullptr, sv[1], 1, o);
  a->connectedHandlerIs([&](SocketConnection& s) {
    Kiv::NboAttrLog::mount(status, s.demuxer()->out());
  });
  for (int i = 0; i < 100 && !b->demuxer()->rootDir()->entity("status"); ++i) {
    drive(*a, 0);
    drive(*b, 10);
  }
  std::printf("own loop: status copied %d\n",
              b->demuxer()->rootDir()->entity("status") != nullptr);
  a->close();
  drive(*b, 1000);
  std::printf("own loop: ended, %s\n",
              Kiv::NboAttrLog::endReasonName(b->endReason()));

  listener->close();
  ::rmdir(dir);
  return 0;
}
