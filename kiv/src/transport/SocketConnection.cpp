/*
 * Carries a demuxer's message stream over a non-blocking unix or TCP stream socket driven by an
 * event loop. Received bytes go straight into the demuxer's input and are processed there; pending
 * changes are drained into its output and sent by flush(), which runs on readiness and from the
 * loop's prepare hook. Endings are funnelled through the demuxer, whose end handler, onEnded(),
 * releases the loop registrations, the descriptor and the connection's reference to itself. One
 * timer per connection stands for the nearest of several time bounds. The listener accepts peers,
 * asks the host's handler about each and attaches only those it keeps.
 */
#include "Kiv/SocketConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "Kiv/Exception.h"
#include "Kiv/ScopeExit.h"
#include "Kiv/Text.h"
#include "Socket.h"

namespace Kiv {

using transport::errnoText;

// ---- SocketAddress

SocketAddress SocketAddress::unixSocket(std::string path) {
  // A path as long as sun_path is refused too, because the terminating NUL needs a byte: with
  // Linux's 108 bytes the longest accepted path has 107. An embedded NUL would cut the path short
  // in C calls such as lstat and unlink.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) ||
      path.find('\0') != std::string::npos)
    throwRangeException(
        format("unix socket path of %zu bytes: empty, too long or holding a "
               "NUL",
               path.size()));
  SocketAddress a;
  a.family_ = unixPath;
  a.path_ = std::move(path);
  return a;
}

SocketAddress SocketAddress::tcpSocket(std::string host, U16 port) {
  in_addr ip{};
  // Only dotted addresses parse, so "localhost" is refused and no name lookup can block the loop.
  // The parsed value serves as a check; the text is what is kept.
  if (::inet_pton(AF_INET, host.c_str(), &ip) != 1)
    throwRangeException(
        format("'%s' is not a dotted IPv4 address", host.c_str()));
  SocketAddress a;
  a.family_ = tcp;
  a.path_ = std::move(host);
  a.port_ = port;
  return a;
}

std::string SocketAddress::text() const {
  switch (family_) {
    case unixPath:
      return "unix:" + path_;
    case tcp:
      return "tcp:" + path_ + ":" + std::to_string(port_);
    case none:
      break;
  }
  return "none";
}

// `known` is tested first, so a uid that was not filled in cannot pass for root's 0.
bool PeerCredentials::isOwnerOrRoot() const {
  return known && (uid == 0 || uid == ::geteuid());
}

namespace NboAttrLog {

namespace {

// Per readiness, at most this much is read or written, so one busy peer
// cannot hold the loop.
constexpr U32 kReadBudget = 1u << 20;
// flush() counts its drain-and-send rounds against this, so a socket that takes all it is given
// still hands the loop back after 16.
constexpr int kDrainRounds = 16;

EventLoop::TimePoint now() { return EventLoop::Clock::now(); }

}  // namespace

// ---- SocketConnection

SocketConnection::SocketConnection(EventLoop* loop, int fd, U32 side,
                                   Options const& o, std::string addressText,
                                   State initial)
    : loop_(loop),
      fd_(fd),
      options_(o),
      addressText_(std::move(addressText)),
      demuxer_(make<Demuxer>(
          Name(std::string_view(o.name.empty() ? addressText_ : o.name)), side,
          o.outCapacity, o.inCapacity)),
      state_(initial),
      lastReceived_(now()),
      lastSent_(lastReceived_),
      lastKeepalive_(lastReceived_),
      started_(lastReceived_) {
  // applyInput() stops at a step that handled nothing, so a step size of zero could make no
  // progress.
  if (options_.messagesPerStep == 0) options_.messagesPerStep = 1;
  demuxer_->out()->peerNameIs(String8(std::string_view(addressText_)));
  // Raw pointers: the demuxer's handlers go when it ends, and the
  // destructor clears them before then.
  demuxer_->connectedHandlerIs([this](Demuxer&) { onConnected(); });
  demuxer_->endHandlerIs([this](Demuxer&) { onEnded(); });
}

SocketConnection::~SocketConnection() {
  // An attached connection holds a reference to itself until onEnded(), so one still open here was
  // not attached, for instance because it has no loop.
  if (demuxer_->isOpen()) {
    // Host handlers are not told about an end caused by destruction.
    endHandler_ = nullptr;
    connectedHandler_ = nullptr;
    demuxer_->close(EndReason::closed, String8("the connection was destroyed"));
  }
  // onEnded() sets fd_ to -1 once it has closed it, so the descriptor is not closed twice.
  if (fd_ >= 0) ::close(fd_);
}

// Registration is separate from construction because self_ needs a counted pointer to the finished
// object. Without a loop nothing is registered, no timer either.
Ptr<SocketConnection> SocketConnection::attach(Ptr<SocketConnection> c) {
  if (!c->loop_ || !c->isOpen()) return c;
  EventLoop& loop = *c->loop_;
  SocketConnection* raw = c.ptr();
  // The callbacks capture a plain pointer: self_ keeps the object alive while they are registered,
  // and onEnded() removes them before giving self_ up. `hold` keeps it alive to the end of a
  // callback that ends the connection.
  c->watch_ = loop.watchIs(c->fd_, c->wantedEvents(), [raw](U32 events) {
    Ptr<SocketConnection> hold(raw);
    // Hangups and errors go to the read side, where recv hands over bytes still queued before it
    // reports the end. An error also goes to the write side; if reading has already ended the
    // connection, that call returns at once.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) raw->handleReadable();
    if (events & (EPOLLOUT | EPOLLERR)) raw->handleWritable();
  });
  c->prepareHook_ = loop.prepareHookIs([raw] {
    Ptr<SocketConnection> hold(raw);
    return raw->flush();
  });
  c->closeHook_ = loop.closeHookIs([raw] {
    Ptr<SocketConnection> hold(raw);
    // Cleared first, so that onEnded(), reached through fail(), does not remove the hook that is
    // running.
    raw->closeHook_ = 0;
    raw->fail(EndReason::closed, String8("the event loop is gone"));
  });
  // The loop's share of ownership: the connection goes on even when the caller drops its own
  // pointer.
  c->self_ = c;
  c->armTimer();
  return c;
}

Ptr<SocketConnection> SocketConnection::connect(EventLoop& loop,
                                                SocketAddress const& address) {
  return connect(loop, address, Options());
}

Ptr<SocketConnection> SocketConnection::connect(EventLoop& loop,
                                                SocketAddress const& address,
                                                Options const& o) {
  transport::SockAddr sa(address);
  int const fd = transport::streamSocket(sa.family(), "connect");
  State initial = handshaking;
  int r;
  // Only a unix connect is repeated after a signal. An interrupted TCP connect carries on by
  // itself, and calling again would just report that it is under way.
  do r = ::connect(fd, sa.addr(), sa.length());
  while (r < 0 && errno == EINTR && sa.family() == AF_UNIX);
  // A retried connect may find the first one done.
  if (r < 0 && errno == EISCONN) r = 0;
  if (r < 0) {
    // TCP connects in the background; an interrupted one goes on there.
    if (errno == EINPROGRESS || errno == EINTR) {
      // finishConnect() picks up the outcome on the first readiness; until then flush() sends
      // nothing.
      initial = connecting;
    } else {
      // Saved before close(), which may overwrite errno.
      int const e = errno;
      ::close(fd);
      throwRangeException(format("connect to %s: %s", address.text().c_str(),
                                 std::strerror(e)));
    }
  }
  if (sa.family() == AF_INET) transport::noDelay(fd);
  // The connecting end is side 0 and acceptSome() creates side 1, which keeps the entity ids the
  // two ends assign apart.
  return attach(Ptr<SocketConnection>::adopt(
      new SocketConnection(&loop, fd, 0, o, address.text(), initial)));
}

// Takes over a socket that is already connected, so it begins in the handshake. If the type check
// throws, the descriptor is still open and still the caller's. Frames need an ordered byte stream,
// hence the refusal of datagram sockets.
Ptr<SocketConnection> SocketConnection::adopt(EventLoop* loop, int fd, U32 side,
                                              Options const& o) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 ||
      type != SOCK_STREAM)
    throwRangeException(format("descriptor %d is not a stream socket", fd));
  transport::nonBlocking(fd);
  return attach(Ptr<SocketConnection>::adopt(new SocketConnection(
      loop, fd, side, o, "fd:" + std::to_string(fd), handshaking)));
}

void SocketConnection::close() { close(String8("closed by the host")); }

void SocketConnection::close(String8 detail) {
  if (!isOpen()) return;
  Ptr<SocketConnection> hold(this);
  // Best effort, never blocking: what the socket takes now, the peer told
  // why last.
  demuxer_->goodbyeIs(detail.view());
  // writeOut() returns false only after it has failed the connection; fd_ is then -1, which is why
  // the shutdown is skipped and isOpen() is asked again. A connect still under way has no peer to
  // write to.
  if (state_ != connecting && writeOut()) ::shutdown(fd_, SHUT_WR);
  if (isOpen()) fail(EndReason::closed, std::move(detail));
}

// Closing the demuxer leads back into onEnded(), so on return fd_ is -1, loop_ is null and self_
// is gone. Callers need their own hold on the object and must check isOpen() before going on.
void SocketConnection::fail(EndReason r, String8 detail) {
  demuxer_->close(r, std::move(detail));
}

void SocketConnection::onConnected() {
  state_ = connected;
  // Keepalives count only in the connected state, so the deadline may just have moved nearer.
  armTimer();
  if (!connectedHandler_) return;
  // An exception from the host's handler ends this connection instead of unwinding through the
  // demuxer into the loop.
  try {
    connectedHandler_(*this);
  } catch (std::exception const& e) {
    fail(EndReason::closed,
         String8(std::string_view("connected handler: ") + e.what()));
  }
}

void SocketConnection::onEnded() {
  state_ = ended;
  if (loop_) {
    // The watch goes before the descriptor is closed, since the system may give the same number to
    // the next socket opened. A timer or close hook that is already running has set its id to 0
    // and is skipped.
    loop_->watchDel(watch_);
    loop_->prepareHookDel(prepareHook_);
    if (closeHook_) loop_->closeHookDel(closeHook_);
    if (timer_) loop_->timerDel(timer_);
    watch_ = prepareHook_ = closeHook_ = timer_ = 0;
    loop_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  connectedHandler_ = nullptr;
  // Moved to a local so that it runs once and may replace or drop its own state. It is called
  // last, when the connection has released everything and the handler is free to open a new one.
  Handler h = std::move(endHandler_);
  endHandler_ = nullptr;
  // Whoever called into this connection holds it; the loop lets go here.
  Ptr<SocketConnection> loopRef = std::move(self_);
  if (h) {
    try {
      h(*this);
    } catch (...) {
      // The end is final; there is nobody to report to.
    }
  }
}

// EPOLLOUT is requested only while something waits to go out: an idle socket is nearly always
// writable, and level-triggered readiness would keep waking the loop. A connect in progress
// reports its completion as writability.
EventLoop::Events SocketConnection::wantedEvents() const {
  switch (state_) {
    case ended:
      return 0;
    case connecting:
      return EPOLLOUT;
    default:
      break;
  }
  EventLoop::Events e = EPOLLIN;
  if (backlog_ || !demuxer_->out()->ready().empty()) e |= EPOLLOUT;
  return e;
}

void SocketConnection::updateInterest() {
  if (loop_ && watch_) loop_->watchEventsIs(watch_, wantedEvents());
}

void SocketConnection::finishConnect() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err) {
    fail(EndReason::reset,
         format("connect to %s: %s", addressText_.c_str(), std::strerror(err)));
    return;
  }
  state_ = handshaking;
  // The hello bound starts afresh once the socket is connected: with a 5 s limit and a connect
  // that took 3 s, the peer still has the full 5 s.
  lastReceived_ = started_ = now();
  armTimer();
  updateInterest();
}

void SocketConnection::handleReadable() {
  if (!isOpen()) return;
  Ptr<SocketConnection> hold(this);
  if (state_ == connecting) {
    finishConnect();
    if (state_ == connecting || !isOpen()) return;
  }
  readIn();
  if (!isOpen()) return;
  notePartialFrame();
  // Replies to the messages just processed leave in the same turn, and the timer is re-armed to
  // include a partial frame noted above.
  flush();
}

// The count of completed messages identifies the frame being held. If partialAt_ is 7 and the
// count is still 7, it is the same frame and its start time stays, so trickling bytes do not
// extend the bound; at 8 another frame is pending and the time restarts.
void SocketConnection::notePartialFrame() {
  U64 const frames = demuxer_->messagesIn();
  if (demuxer_->in()->bytesQueued() == 0) {
    partial_ = false;
  } else if (!partial_ || frames != partialAt_) {
    // A frame completed since: the bound is for the one now held.
    partial_ = true;
    partialSince_ = now();
    partialAt_ = frames;
  }
}

void SocketConnection::handleWritable() {
  if (!isOpen()) return;
  Ptr<SocketConnection> hold(this);
  if (state_ == connecting) {
    finishConnect();
    if (!isOpen()) return;
  }
  flush();
}

void SocketConnection::readIn() {
  In& in = *demuxer_->in();
  // When the budget runs out, bytes may remain in the socket; level-triggered readiness reports
  // them again on the next turn.
  for (U32 budget = kReadBudget; isOpen() && budget > 0;) {
    std::span<U8> room = in.receiveRoom();
    if (room.empty()) {
      applyInput();
      if (!isOpen()) return;
      room = in.receiveRoom();
      // Whole frames are gone; a full buffer holds part of one frame that
      // can never fit.
      if (room.empty()) {
        fail(EndReason::frameTooLarge,
             format("a frame over the input capacity of %u bytes",
                    in.capacity()));
        return;
      }
    }
    // Straight into the input: no copy between the socket and the reader.
    U32 const want = std::min(static_cast<U32>(room.size()), budget);
    ssize_t const r = ::recv(fd_, room.data(), want, MSG_DONTWAIT);
    if (r > 0) {
      U32 const n = static_cast<U32>(r);
      // The tap sees the bytes exactly as they came, before the demuxer can consume or change
      // them.
      if (inputTap_) inputTap_(std::span<U8 const>(room.data(), n));
      in.received(n);
      bytesReceived_ += n;
      budget -= n;
      lastReceived_ = now();
      applyInput();
      // Short: the socket is empty for now.
      if (n < want) return;
      continue;
    }
    // `want` is at least 1 here, so zero can only mean that the peer finished sending. Whole
    // frames already held are processed before the demuxer learns of the end.
    if (r == 0) {
      applyInput();
      demuxer_->inputEnded();
      return;
    }
    int const e = errno;
    if (e == EINTR) {
      ++interruptedCalls_;
      continue;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    fail(EndReason::reset, format("receiving from %s: %s", addressText_.c_str(),
                                  std::strerror(e)));
    return;
  }
}

void SocketConnection::applyInput() {
  // A malformed or refused message is the peer's fault, not this host's.
  Expect expected(Exception::kRange);
  try {
    // Works in steps so that isOpen() is asked between them: a message may end the connection.
    while (isOpen() && demuxer_->processInput(options_.messagesPerStep) > 0) {
    }
  } catch (Exception const& e) {
    fail(EndReason::protocolError, e.message());
  } catch (std::exception const& e) {
    fail(EndReason::protocolError, String8(std::string_view(e.what())));
  }
}

// True means the connection is still up, not that everything was sent; flush() looks at ready() to
// tell the two apart.
bool SocketConnection::writeOut() {
  Out& out = *demuxer_->out();
  for (;;) {
    std::span<U8 const> r = out.ready();
    if (r.empty()) return true;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the process.
    ssize_t const n =
        ::send(fd_, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.consume(static_cast<U32>(n));
      bytesSent_ += static_cast<U64>(n);
      lastSent_ = now();
      blocked_ = false;
      if (static_cast<std::size_t>(n) < r.size()) {
        // The socket is full for now.
        ++partialWrites_;
        blocked_ = true;
        // Some bytes were taken, so the stall clock restarts from this send.
        blockedSince_ = lastSent_;
        return true;
      }
      continue;
    }
    int const e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) {
      ++interruptedCalls_;
      continue;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Only the first refusal sets the time: blocked at 0 s and tried again at 1 s and 2 s, the
      // stall is still measured from 0 s.
      if (!blocked_) {
        blocked_ = true;
        blockedSince_ = now();
      }
      return true;
    }
    fail(EndReason::reset,
         format("sending to %s: %s", addressText_.c_str(), std::strerror(e)));
    return false;
  }
}

// Returns true when bytes were sent or the connection failed on the way, and false when nothing
// happened.
bool SocketConnection::flush() {
  if (!isOpen() || state_ == connecting) return false;
  Ptr<SocketConnection> hold(this);
  Out& out = *demuxer_->out();
  U64 const sent = bytesSent_;
  backlog_ = false;
  // The output is bounded, so a large change goes out in turns: drain until the output has no
  // room, send, drain again. The loop ends when a drain leaves nothing to send, when the socket is
  // full or after the last round.
  for (int round = 0;; ++round) {
    U64 drained = 0;
    try {
      drained = demuxer_->drainFlowOuts();
    } catch (std::exception const& e) {
      fail(EndReason::closed,
           String8(std::string_view("writing a change failed: ") + e.what()));
      return true;
    }
    if (out.ready().empty()) break;
    if (!writeOut()) return true;
    // The socket is full: EPOLLOUT brings the rest.
    if (!out.ready().empty()) break;
    if (round + 1 == kDrainRounds) {
      // Enough for one turn; come back when the socket is writable.
      backlog_ = drained > 0 || demuxer_->pendingFlowOuts() > 0;
      break;
    }
  }
  updateInterest();
  // Being blocked may have brought the stall bound nearer.
  armTimer();
  return bytesSent_ != sent;
}

// ---- Timeouts and keepalives

std::chrono::milliseconds SocketConnection::keepaliveInterval() const {
  if (options_.keepaliveInterval.count() > 0) return options_.keepaliveInterval;
  // A timeout of 30 s gives a keepalive every 10 s, so one late keepalive does not reach the limit
  // at a peer with the same timeout. With no timeout this is zero, which turns keepalives off.
  return options_.timeout / 3;
}

// The earliest bound in force, or max() for none; a limit of zero is off. boundPassed() must test
// the same four bounds: one added only here would fire, find nothing to do and be armed again for
// a time already past.
EventLoop::TimePoint SocketConnection::deadline() const {
  EventLoop::TimePoint d = EventLoop::TimePoint::max();
  if (!isOpen()) return d;
  auto bound = [&](bool on, EventLoop::TimePoint since,
                   std::chrono::milliseconds limit) {
    if (on && limit.count() > 0) d = std::min(d, since + limit);
  };
  bound(true, lastReceived_, options_.timeout);
  bound(!demuxer_->isPeerKnown(), started_, options_.helloTimeout);
  bound(partial_, partialSince_, options_.frameTimeout);
  bound(blocked_, blockedSince_, options_.stallTimeout);
  auto const ka = keepaliveInterval();
  if (state_ == connected && ka.count() > 0)
    d = std::min(d, std::max(lastSent_, lastKeepalive_) + ka);
  return d;
}

void SocketConnection::armTimer() {
  if (!loop_ || !isOpen()) return;
  EventLoop::TimePoint const d = deadline();
  // A timer that fires early finds nothing to do and re-arms; only an
  // earlier deadline needs a new one.
  if (timer_ && timerAt_ <= d) return;
  if (timer_) loop_->timerDel(timer_);
  timer_ = 0;
  if (d == EventLoop::TimePoint::max()) return;
  timerAt_ = d;
  SocketConnection* raw = this;
  timer_ = loop_->timerAtIs(d, [raw] {
    Ptr<SocketConnection> hold(raw);
    // The timer is spent: onEnded() must not delete it, and armTimer() must not take it for one
    // still pending.
    raw->timer_ = 0;
    raw->handleTimeout();
    raw->armTimer();
  });
}

// An empty result means no bound has passed. The comparison is >= so that a timer firing exactly
// at its deadline finds the bound passed; the order only decides which reason is given when
// several have.
String8 SocketConnection::boundPassed(EventLoop::TimePoint t) const {
  auto passed = [t](bool on, EventLoop::TimePoint since,
                    std::chrono::milliseconds limit) {
    return on && limit.count() > 0 && t - since >= limit;
  };
  char const* peer = addressText_.c_str();
  auto ms = [](std::chrono::milliseconds m) {
    return static_cast<long long>(m.count());
  };
  if (passed(true, lastReceived_, options_.timeout))
    return format("nothing from %s for %lld ms", peer, ms(options_.timeout));
  if (passed(!demuxer_->isPeerKnown(), started_, options_.helloTimeout))
    return format("no hello from %s within %lld ms", peer,
                  ms(options_.helloTimeout));
  if (passed(partial_, partialSince_, options_.frameTimeout))
    return format("a frame from %s unfinished after %lld ms (%u bytes held)",
                  peer, ms(options_.frameTimeout),
                  demuxer_->in()->bytesQueued());
  if (passed(blocked_, blockedSince_, options_.stallTimeout))
    return format("%s read nothing for %lld ms (%u bytes waiting)", peer,
                  ms(options_.stallTimeout), demuxer_->out()->bytesQueued());
  return String8();
}

void SocketConnection::handleTimeout() {
  if (!isOpen()) return;
  Ptr<SocketConnection> hold(this);
  EventLoop::TimePoint const t = now();
  if (String8 why = boundPassed(t); !why.view().empty()) {
    // A peer still reading learns why (a connect still under way has no
    // peer to tell).
    demuxer_->goodbyeIs(why.view());
    if (state_ == connecting || writeOut())
      fail(EndReason::timeout, std::move(why));
    return;
  }
  auto const ka = keepaliveInterval();
  if (state_ == connected && ka.count() > 0 &&
      t - std::max(lastSent_, lastKeepalive_) >= ka) {
    // Set even when no keepalive is sent below; otherwise the deadline would stay in the past and
    // the timer would fire again at once.
    lastKeepalive_ = t;
    // Idle only: frames already waiting tell the peer as much.
    if (demuxer_->out()->ready().empty()) {
      demuxer_->keepaliveIs();
      ++keepalivesSent_;
      flush();
    }
  }
}

// ---- Listener

Listener::Listener(EventLoop& loop, SocketAddress address, AcceptHandler h,
                   SocketConnection::Options const& o)
    : loop_(loop),
      address_(std::move(address)),
      onAccept_(std::move(h)),
      options_(o) {}

Ptr<Listener> Listener::open(EventLoop& loop, SocketAddress const& address,
                             mode_t mode, AcceptHandler onAccept) {
  return open(loop, address, mode, std::move(onAccept),
              SocketConnection::Options());
}

Ptr<Listener> Listener::open(EventLoop& loop, SocketAddress const& address,
                             mode_t mode, AcceptHandler onAccept,
                             SocketConnection::Options const& o) {
  // Who may connect is the host's decision, every time.
  if (!onAccept)
    throwRangeException(format("listener on %s: an accept handler is required",
                               address.text().c_str()));
  Ptr<Listener> l =
      Ptr<Listener>::adopt(new Listener(loop, address, std::move(onAccept), o));
  transport::SockAddr sa(address);
  int const fd = transport::streamSocket(sa.family(), "listen");
  // Owns the descriptor until the listener takes it over, so a throw in between closes it.
  ScopeExit closeFd([fd] { ::close(fd); });
  if (sa.family() == AF_UNIX) {
    // The device and inode recorded here let close() recognise its own socket file later.
    transport::bindUnix(fd, sa, address.path(), mode & 07777, l->dev_, l->ino_);
  } else {
    // Lets a restarted host bind again while old connections on the port linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, sa.addr(), sa.length()) < 0)
      throwRangeException(
          format("bind %s: %s", address.text().c_str(), errnoText().c_str()));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the system picks one, so the address is read back and the listener reports the
    // port really in use.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
      l->address_ =
          SocketAddress::tcpSocket(address.host(), ntohs(bound.sin_port));
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    // The text is taken before unlink() can change errno.
    std::string const e = errnoText();
    if (sa.family() == AF_UNIX) ::unlink(address.path().c_str());
    throwRangeException(
        format("listen on %s: %s", address.text().c_str(), e.c_str()));
  }
  closeFd.release();
  l->fd_ = fd;
  Listener* raw = l.ptr();
  l->watch_ = loop.watchIs(l->fd_, EPOLLIN, [raw](U32) {
    Ptr<Listener> hold(raw);
    raw->acceptSome();
  });
  l->closeHook_ = loop.closeHookIs([raw] {
    raw->closeHook_ = 0;
    raw->close();
  });
  return l;
}

Listener::~Listener() { close(); }

// May be called repeatedly: fd_ marks whether anything is left to do, and the destructor relies on
// that. The resume timer holds a plain pointer to this object and has to go too.
void Listener::close() {
  if (fd_ < 0) return;
  loop_.watchDel(watch_);
  if (closeHook_) loop_.closeHookDel(closeHook_);
  if (resume_) loop_.timerDel(resume_);
  watch_ = closeHook_ = resume_ = 0;
  ::close(fd_);
  fd_ = -1;
  // Only the file this listener made: another may have replaced it.
  if (address_.family() == SocketAddress::unixPath) {
    struct stat st {};
    if (::lstat(address_.path().c_str(), &st) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_)
      ::unlink(address_.path().c_str());
  }
}

void Listener::pause() {
  // Out of descriptors or memory: level-triggered readiness would spin, so
  // stop listening for a moment; waiting peers stay in the backlog.
  loop_.watchEventsIs(watch_, 0);
  if (resume_) return;
  Listener* raw = this;
  resume_ = loop_.timerIs(std::chrono::milliseconds(100), [raw] {
    raw->resume_ = 0;
    if (raw->isOpen()) raw->loop_.watchEventsIs(raw->watch_, EPOLLIN);
  });
}

void Listener::acceptSome() {
  // At most 64 peers a turn; those still waiting make the descriptor readable again. The handler
  // may close the listener, hence isOpen() each time.
  for (int i = 0; i < 64 && isOpen(); ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    int const fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &fromLen,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int const e = errno;
      // The waiting connection died before it was accepted, or a signal came; neither says
      // anything about the next one.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      pause();
      return;
    }
    PeerCredentials peer;
    std::string text = address_.text();
    if (address_.family() == SocketAddress::unixPath) {
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials as they were when the peer connected; they are not
      // something the peer sends.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer.known = true;
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        text += " pid " + std::to_string(cred.pid);
      }
    } else {
      transport::noDelay(fd);
      if (from.ss_family == AF_INET) {
        auto const* in = reinterpret_cast<sockaddr_in const*>(&from);
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
        text += " from " + std::string(ip) + ":" +
                std::to_string(ntohs(in->sin_port));
      }
    }
    // From here the connection owns the descriptor, so refusing it closes the socket too. It is
    // not yet on the loop, which lets the handler set it up before any byte is read.
    Ptr<SocketConnection> c = Ptr<SocketConnection>::adopt(new SocketConnection(
        &loop_, fd, 1, options_, text, SocketConnection::handshaking));
    c->peer_ = peer;
    bool keep = false;
    try {
      keep = onAccept_(c, peer);
    } catch (...) {
      keep = false;
    }
    // A handler that throws refuses the peer, and one that closed the connection itself counts as
    // a refusal as well.
    if (!keep || !c->isOpen()) {
      ++refused_;
      c->fail(EndReason::closed, String8("refused by the host"));
      continue;
    }
    ++accepted_;
    SocketConnection::attach(c);
  }
}

}  // namespace NboAttrLog
}  // namespace Kiv
