#include "Server.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "Kiv/EventLoop.h"
#include "Kiv/Exception.h"
#include "Kiv/SocketConnection.h"

namespace extmgr {

namespace {

using Kiv::NboAttrLog::EndReason;
using Kiv::NboAttrLog::Listener;
using Kiv::NboAttrLog::SocketConnection;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

std::string describe(Kiv::PeerCredentials const& p) {
  if (!p.known) return "a client of unknown user";
  return "client pid " + std::to_string(p.pid) + " uid " + std::to_string(p.uid);
}

}  // namespace

void serve(Agent& agent, std::string const& socket, int signalFd) {
  // Declared before the loop: connection end handlers run when the loop
  // goes and still use it.
  std::unordered_map<Kiv::NboAttrLog::Demuxer const*, std::string> clients;
  Kiv::EventLoop loop;

  if (agent.watchFd() >= 0)
    loop.watchIs(agent.watchFd(), EPOLLIN, [&](Kiv::EventLoop::Events) {
      agent.handleWatch();
    });
  loop.watchIs(agent.wakeFd(), EPOLLIN,
               [&](Kiv::EventLoop::Events) { agent.handleWake(); });
  loop.watchIs(agent.doneFd(), EPOLLIN,
               [&](Kiv::EventLoop::Events) { agent.handleDone(); });
  loop.watchIs(signalFd, EPOLLIN, [&](Kiv::EventLoop::Events) {
    signalfd_siginfo si;
    while (::read(signalFd, &si, sizeof si) > 0) {
    }
    loop.stop();
  });

  uid_t owner = ::geteuid();
  auto onAccept = [&](Kiv::Ptr<SocketConnection> const& c,
                      Kiv::PeerCredentials const& peer) {
    // The decision is this connection's, from the credentials the kernel
    // took at connect time; nothing the client sends changes it.
    bool const writable = peer.known && (peer.uid == owner || peer.uid == 0);
    std::string const name = describe(peer);
    clients[c->demuxer().ptr()] = name;
    c->connectedHandlerIs([&agent, writable](SocketConnection& s) {
      // Digests let a client tell that its copies equal the agent's.
      s.demuxer()->verifier().enabledIs(true);
      Kiv::NboAttrLog::mount(agent.status(), s.demuxer()->out(),
                             Bits(Kiv::SaFlag::hasReadOnlyPeer));
      Kiv::NboAttrLog::mount(
          agent.config(), s.demuxer()->out(),
          Bits(writable ? 0u : Kiv::SaFlag::hasReadOnlyPeer));
      // Asking again is a change: the same users may.
      Kiv::NboAttrLog::mount(
          agent.requests(), s.demuxer()->out(),
          Bits(writable ? 0u : Kiv::SaFlag::hasReadOnlyPeer));
      Kiv::NboAttrLog::mount(agent.outcomes(), s.demuxer()->out(),
                             Bits(Kiv::SaFlag::hasReadOnlyPeer));
    });
    c->endHandlerIs([&agent, &clients, name](SocketConnection& s) {
      agent.connectionEnded(s.demuxer().ptr());
      // A client going is routine; one the input side refused is not.
      if (s.endReason() == EndReason::protocolError ||
          s.endReason() == EndReason::frameTooLarge)
        std::fprintf(stderr, "extmgr: closed the connection of %s: %s\n",
                     name.c_str(), s.endDetail().c_str());
      clients.erase(s.demuxer().ptr());
    });
    return true;
  };

  Kiv::Ptr<Listener> listener;
  try {
    listener = Listener::open(loop, Kiv::SocketAddress::unixSocket(socket),
                              0660, onAccept);
  } catch (Kiv::NameInUseException const& e) {
    throw Error("cannot serve " + socket + ": " + e.message().stdString());
  } catch (Kiv::Exception const& e) {
    throw Error("cannot serve " + socket + ": " + e.message().stdString());
  }
  struct stat st {};
  if (::stat(socket.c_str(), &st) == 0) owner = st.st_uid;

  agent.peerNamerIs([&clients](Kiv::NboAttrLog::Demuxer const& d) {
    auto it = clients.find(&d);
    return it != clients.end() ? it->second : std::string("a client");
  });
  struct Unname {
    Agent& a;
    ~Unname() { a.peerNamerIs(nullptr); }
  } unname{agent};

  std::fprintf(stderr, "extmgr: agent %s (%s); serving %s\n",
               Extension::stringValue(agent.status()->initializationStatus())
                   .c_str(),
               agent.status()->initializationStatusDetail().empty()
                   ? "no faults"
                   : agent.status()->initializationStatusDetail().c_str(),
               socket.c_str());

  for (;;) {
    try {
      loop.run();
      return;
    } catch (Error const& e) {
      // A fault of one step (a file that vanished mid-scan, a state write
      // that failed) is reported; the agent goes on.
      std::fprintf(stderr, "extmgr: %s\n", e.what());
    } catch (Kiv::Exception const& e) {
      std::fprintf(stderr, "extmgr: %s\n", e.message().c_str());
    }
  }
}

}  // namespace extmgr
