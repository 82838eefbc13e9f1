#include "agent/Server.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "Kiv/EventLoop.h"
#include "Kiv/Exception.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/SocketConnection.h"
#include "agent/Log.h"
#include "common/Print.h"
#include "common/Text.h"

namespace extmgr {

namespace {

using Kiv::NboAttrLog::EndReason;
using Kiv::NboAttrLog::Listener;
using Kiv::NboAttrLog::SocketConnection;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

std::string describe(Kiv::PeerCredentials const& p) {
  if (!p.known) return "a client of unknown user";
  return "client pid " + std::to_string(p.pid) + " uid " +
         std::to_string(p.uid);
}

// Refused connections still open to be told why, per user, beyond which
// a refusal is a plain close: telling costs a descriptor until the hello.
constexpr unsigned kRefusalsTold = 4;

// The agent's connections: who they are, how many each user holds, and
// the line every one's end leaves in the log.
class Clients {
 public:
  Clients(Agent& agent, ServeLimits const& limits, uid_t owner)
      : agent_(agent), limits_(limits), owner_(owner) {}

  void ownerIs(uid_t u) { owner_ = u; }
  bool accept(Kiv::Ptr<SocketConnection> const& c,
              Kiv::PeerCredentials const& peer);
  std::string nameOf(Kiv::NboAttrLog::Demuxer const& d) const {
    auto it = names_.find(&d);
    return it != names_.end() ? it->second : std::string("a client");
  }

 private:
  void mountOn(SocketConnection& s, bool writable);
  void refuse(SocketConnection& s, std::string const& why);

  Agent& agent_;
  ServeLimits limits_;
  uid_t owner_;
  std::unordered_map<Kiv::NboAttrLog::Demuxer const*, std::string> names_;
  std::unordered_map<uid_t, unsigned> held_;
  std::unordered_map<uid_t, unsigned> refusing_;
};

bool Clients::accept(Kiv::Ptr<SocketConnection> const& c,
                     Kiv::PeerCredentials const& peer) {
  std::string const name = describe(peer);
  // Peers without credentials (none on this socket) share one count.
  uid_t const uid = peer.known ? peer.uid : static_cast<uid_t>(-1);
  bool const over = held_[uid] >= limits_.perUser;
  if (over && refusing_[uid] >= kRefusalsTold) {
    logLine(LogLevel::warning, "refused " + name + ": uid " +
                                   std::to_string(uid) + " holds " +
                                   std::to_string(held_[uid]) + " connections");
    return false;
  }
  std::string const why =
      over ? "too many connections: uid " + std::to_string(uid) + " holds " +
                 std::to_string(held_[uid]) + ", the most one user may"
           : std::string();
  (over ? refusing_ : held_)[uid]++;
  names_[c->demuxer().ptr()] = name;
  // The decision is this connection's, from the credentials the kernel
  // took at connect time; nothing the client sends changes it.
  bool const writable = peer.known && (peer.uid == owner_ || peer.uid == 0);
  logLine(LogLevel::debug,
          name + " connected, Config " + (writable ? "writable" : "read-only"));
  c->connectedHandlerIs([this, writable, why](SocketConnection& s) {
    if (why.empty())
      mountOn(s, writable);
    else
      refuse(s, why);
  });
  c->endHandlerIs([this, name, uid, over](SocketConnection& s) {
    agent_.connectionEnded(s.demuxer().ptr());
    logLine(LogLevel::info, "connection of " + name + " ended (" +
                                Kiv::NboAttrLog::endReasonName(s.endReason()) +
                                "): " + escapeBytes(s.endDetail().view()));
    --(over ? refusing_ : held_)[uid];
    names_.erase(s.demuxer().ptr());
  });
  return true;
}

void Clients::mountOn(SocketConnection& s, bool writable) {
  // Digests let a client tell that its copies equal the agent's.
  s.demuxer()->verifier().enabledIs(true);
  Kiv::NboAttrLog::mount(agent_.status(), s.demuxer()->out(),
                         Bits(Kiv::SaFlag::hasReadOnlyPeer));
  Kiv::NboAttrLog::mount(agent_.config(), s.demuxer()->out(),
                         Bits(writable ? 0u : Kiv::SaFlag::hasReadOnlyPeer));
  // Asking again is a change: the same users may.
  Kiv::NboAttrLog::mount(agent_.requests(), s.demuxer()->out(),
                         Bits(writable ? 0u : Kiv::SaFlag::hasReadOnlyPeer));
  Kiv::NboAttrLog::mount(agent_.outcomes(), s.demuxer()->out(),
                         Bits(Kiv::SaFlag::hasReadOnlyPeer));
}

void Clients::refuse(SocketConnection& s, std::string const& why) {
  // Closed later in this iteration, not from inside the hello's handling.
  Kiv::Ptr<SocketConnection> hold(&s);
  s.loop()->post([hold, why] { hold->close(Kiv::String8(why)); });
}

SocketConnection::Options connectionOptions(ServeLimits const& l) {
  SocketConnection::Options o;
  o.timeout = l.silence;
  o.helloTimeout = l.hello;
  o.frameTimeout = l.frame;
  o.stallTimeout = l.stall;
  return o;
}

// The agent's own descriptors, and the stop signal that ends the loop.
void watchAgent(Kiv::EventLoop& loop, Agent& agent, int signalFd) {
  if (agent.watchFd() >= 0)
    loop.watchIs(agent.watchFd(), EPOLLIN,
                 [&](Kiv::EventLoop::Events) { agent.handleWatch(); });
  loop.watchIs(agent.wakeFd(), EPOLLIN,
               [&](Kiv::EventLoop::Events) { agent.handleWake(); });
  loop.watchIs(agent.doneFd(), EPOLLIN,
               [&](Kiv::EventLoop::Events) { agent.handleDone(); });
  loop.watchIs(signalFd, EPOLLIN, [&loop, signalFd](Kiv::EventLoop::Events) {
    signalfd_siginfo si;
    while (::read(signalFd, &si, sizeof si) > 0) {
    }
    loop.stop();
  });
}

Kiv::Ptr<Listener> openListener(Kiv::EventLoop& loop, std::string const& socket,
                                Clients& clients, ServeLimits const& limits) {
  auto onAccept = [&clients](Kiv::Ptr<SocketConnection> const& c,
                             Kiv::PeerCredentials const& peer) {
    return clients.accept(c, peer);
  };
  Kiv::Ptr<Listener> listener;
  try {
    listener = Listener::open(loop, Kiv::SocketAddress::unixSocket(socket),
                              0660, onAccept, connectionOptions(limits));
  } catch (Kiv::NameInUseException const& e) {
    throw Error("cannot serve " + socket + ": " + e.message().stdString());
  } catch (Kiv::Exception const& e) {
    throw Error("cannot serve " + socket + ": " + e.message().stdString());
  }
  struct stat st {};
  if (::stat(socket.c_str(), &st) == 0) clients.ownerIs(st.st_uid);
  return listener;
}

void logServing(Agent const& agent, std::string const& socket) {
  std::string const detail =
      agent.status()->initializationStatusDetail().stdString();
  logLine(LogLevel::info,
          std::string("agent ") + word(agent.status()->initializationStatus()) +
              " (" + (detail.empty() ? "no faults" : escapeBytes(detail)) +
              "); serving " + socket);
}

// Runs the loop until it is stopped. A fault of one step (a file that
// vanished mid-scan, a state write that failed) is reported; the agent
// goes on.
void runLogged(Kiv::EventLoop& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (Error const& e) {
      logLine(LogLevel::error, e.what());
    } catch (Kiv::Exception const& e) {
      logLine(LogLevel::error, e.message().stdString());
    } catch (std::exception const& e) {
      // Nothing one step does may end the agent.
      logLine(LogLevel::error, e.what());
    }
  }
}

// Each client costs a descriptor, and one user may hold perUser of them:
// the soft limit many systems start with (1024) is less than a few users
// hold. The hard limit is what the administrator allows.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max)
    return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
    logLine(LogLevel::warning, "cannot raise the descriptor limit to " +
                                   std::to_string(rl.rlim_max) + ": " +
                                   errnoText(errno));
}

}  // namespace

void serve(Agent& agent, std::string const& socket, int signalFd,
           ServeLimits const& limits) {
  raiseDescriptorLimit();
  // Declared before the loop: connection end handlers run when the loop
  // goes and still use it.
  Clients clients(agent, limits, ::geteuid());
  Kiv::EventLoop loop;
  watchAgent(loop, agent, signalFd);
  Kiv::Ptr<Listener> const listener =
      openListener(loop, socket, clients, limits);

  agent.peerNamerIs([&clients](Kiv::NboAttrLog::Demuxer const& d) {
    return clients.nameOf(d);
  });
  Kiv::ScopeExit unname([&agent] { agent.peerNamerIs(nullptr); });
  logServing(agent, socket);
  runLogged(loop);
}

}  // namespace extmgr
