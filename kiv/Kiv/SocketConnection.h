// Attribute-log connections over stream sockets: a connection end on a
// non-blocking descriptor, a listening socket, and their addresses.
//
// A SocketConnection owns a socket and a Demuxer (Kiv/Demuxer.h). It moves
// the closed frames of the demuxer's log into the socket while the socket
// takes them, and what the socket delivers into the demuxer's input, no
// more than the input has room for; then it applies whole messages in
// bounded steps and drains the flow-outs. Nothing is queued outside the log
// and the input: the log's bounded room and the flow-outs are the
// back-pressure against a slow reader, and a change made while the log is
// full waits, coalesced, in its adapter's flow-out.
//
// Lifecycle. connecting (TCP, until the kernel reports the connection),
// handshaking (until the peer's hello: the log has no room before it, so
// mount roots in the connected handler), connected, ended. A connection
// ends once, through Demuxer::close, and then holds no adapter, flow-out or
// flow-in; its socket is closed and its loop forgets it. endReason() says
// why (EndReason in Kiv/Demuxer.h):
//   closed         close() here, or the loop was destroyed
//   peerClosed     the peer's stream ended between frames, or the peer
//                  said goodbye (the detail is its reason)
//   truncated      the peer's stream ended inside a frame
//   protocolError  the peer sent what cannot be read or is refused; the
//                  detail is the reader's message
//   frameTooLarge  a frame over this end's input capacity
//   timeout        nothing arrived for Options::timeout, or one of the
//                  hello, frame and stall bounds passed (the detail says
//                  which)
//   reset          the socket failed: reset, broken pipe, refused
// The end handler is told once, after the socket is closed.
//
// Driving a connection from a host's own loop. Make it with adopt() and no
// EventLoop, then: watch fd() for wantedEvents() (EPOLLIN always, EPOLLOUT
// while frames wait to be written); on readability call handleReadable(),
// on writability handleWritable(), at deadline() handleTimeout(); and after
// the host changed mounted entities outside those calls, flush(). Each call
// does a bounded amount of work and never blocks. After one of them,
// isOpen() false means the connection ended: stop watching fd (it is
// already closed and may be reused by the next descriptor the process
// opens).
//
// Access. A listener hands every accepted connection, with the peer's
// credentials, to the host's accept handler, which must be given and which
// decides: false (or an exception) refuses the connection. Nothing is
// mounted by the listener; what a peer may change is what the host mounts
// without SaFlag::hasReadOnlyPeer. TCP peers bring no credentials. A Unix
// listener's socket file gets the mode the host names before the listener
// accepts anything.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "Kiv/Demuxer.h"
#include "Kiv/EventLoop.h"
#include "Kiv/Export.h"
#include "Kiv/Ptr.h"
#include "Kiv/Types.h"

namespace Kiv {

// Where a socket is: a Unix domain path, or an IPv4 address and port.
class KIV_EXPORT SocketAddress {
 public:
  enum Family : U8 { none, unixPath, tcp };

  SocketAddress() = default;
  // A path of at most 107 bytes; longer raises RangeException.
  static SocketAddress unixSocket(std::string path);
  // host: a dotted IPv4 address ("127.0.0.1"); port 0 lets a listener pick.
  static SocketAddress tcpSocket(std::string host, U16 port);

  Family family() const { return family_; }
  std::string const& path() const { return path_; }
  std::string const& host() const { return path_; }
  U16 port() const { return port_; }
  // "unix:/run/x.sock", "tcp:127.0.0.1:4000".
  std::string text() const;

 private:
  Family family_ = none;
  std::string path_;
  U16 port_ = 0;
};

// Who is at the other end of a Unix socket, as the kernel saw it at
// connect time (SO_PEERCRED). Not known for TCP.
struct KIV_EXPORT PeerCredentials {
  bool known = false;
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // Known, and the peer runs as root or as this process's effective user.
  bool isOwnerOrRoot() const;
};

namespace NboAttrLog {

class KIV_EXPORT SocketConnection : public PtrInterface {
 public:
  enum State : U8 { connecting, handshaking, connected, ended };

  struct Options {
    // The demuxer's name (and so its root directory's); empty: made from
    // the address.
    std::string name;
    U32 outCapacity = Out::kDefaultCapacity;
    U32 inCapacity = In::kDefaultCapacity;
    // Silence from the peer longer than this ends the connection (timeout);
    // zero: never.
    std::chrono::milliseconds timeout{60000};
    // A keepalive goes out when this end wrote nothing for this long; zero:
    // a third of the timeout.
    std::chrono::milliseconds keepaliveInterval{0};
    // Bounds that silence alone does not give, since every byte resets it
    // (each ends the connection, timeout; zero: none):
    //   helloTimeout  the peer's hello has not been read this long after
    //                 the connection began;
    //   frameTimeout  part of a frame has been held this long with no
    //                 frame completed (a peer trickling a frame that never
    //                 ends);
    //   stallTimeout  frames have waited this long for a socket that took
    //                 nothing (a peer that stopped reading).
    std::chrono::milliseconds helloTimeout{0};
    std::chrono::milliseconds frameTimeout{0};
    std::chrono::milliseconds stallTimeout{0};
    // Messages applied per processInput step.
    U32 messagesPerStep = 64;
  };
  using Handler = std::function<void(SocketConnection&)>;

  // Connects to `address` on `loop`, as side 0. Raises RangeException when
  // the address is unusable or the peer refuses at once (no such socket,
  // nobody listening); a later failure ends the connection (reset).
  static Ptr<SocketConnection> connect(EventLoop& loop,
                                       SocketAddress const& address);
  static Ptr<SocketConnection> connect(EventLoop& loop,
                                       SocketAddress const& address,
                                       Options const& o);
  // Takes over a connected stream socket `fd` (made non-blocking here).
  // `side` must differ from the peer's. With a loop the loop drives it and
  // holds it until it ends; without, the host drives it (see the top of
  // this header). Raises RangeException for a descriptor that is not a
  // stream socket.
  static Ptr<SocketConnection> adopt(EventLoop* loop, int fd, U32 side,
                                     Options const& o);

  ~SocketConnection() override;
  SocketConnection(SocketConnection const&) = delete;
  SocketConnection& operator=(SocketConnection const&) = delete;

  Ptr<Demuxer> const& demuxer() const { return demuxer_; }
  EventLoop* loop() const { return loop_; }
  State state() const { return state_; }
  bool isOpen() const { return state_ != ended; }
  EndReason endReason() const { return demuxer_->endReason(); }
  String8 const& endDetail() const { return demuxer_->endDetail(); }
  // The peer's credentials, for connections a listener accepted.
  PeerCredentials const& peerCredentials() const { return peer_; }
  std::string const& addressText() const { return addressText_; }

  // Told when the peer's hello has been read: mount roots here. Both
  // handlers are the connection's own use of the demuxer's connected and
  // end handlers; set these, not the demuxer's. An exception from the
  // connected handler ends the connection (closed, with its message).
  void connectedHandlerIs(Handler h) { connectedHandler_ = std::move(h); }
  // Told once when the connection ended; it has released its adapters and
  // closed its socket by then.
  void endHandlerIs(Handler h) { endHandler_ = std::move(h); }

  // Told of every chunk of bytes the socket delivers, in order, before the
  // demuxer's input takes it: what a host records to replay or inspect a
  // connection's incoming stream. Set it before the loop first runs to see
  // the stream from its first byte (the peer's hello).
  using InputTap = std::function<void(std::span<U8 const>)>;
  void inputTapIs(InputTap t) { inputTap_ = std::move(t); }

  // Ends the connection (closed): writes what the socket takes at once of
  // the frames waiting and a goodbye with the detail (the peer ends with
  // peerClosed and the detail), then shuts the socket down and closes it.
  void close();
  void close(String8 detail);

  // ---- Driving (the loop calls these; so does a host with its own loop)

  // The socket; -1 once ended.
  int fd() const { return fd_; }
  // EPOLLIN while open, EPOLLOUT too while frames wait to be written (or
  // the connect is in progress); 0 once ended.
  EventLoop::Events wantedEvents() const;
  void handleReadable();
  void handleWritable();
  // When handleTimeout has something to do: a keepalive to send, or the
  // peer's silence or one of the other bounds to check. TimePoint::max()
  // when never.
  EventLoop::TimePoint deadline() const;
  void handleTimeout();
  // Drains the flow-outs and writes what the socket takes. True when it
  // wrote something or the connection ended.
  bool flush();

  // ---- Statistics

  U64 bytesSent() const { return bytesSent_; }
  U64 bytesReceived() const { return bytesReceived_; }
  // send() calls that took less than was offered.
  U64 partialWrites() const { return partialWrites_; }
  // send() or recv() calls that a signal interrupted and were retried.
  U64 interruptedCalls() const { return interruptedCalls_; }
  U64 keepalivesSent() const { return keepalivesSent_; }

 private:
  friend class Listener;
  SocketConnection(EventLoop* loop, int fd, U32 side, Options const& o,
                   std::string addressText, State initial);
  static Ptr<SocketConnection> attach(Ptr<SocketConnection> c);

  void onConnected();
  void onEnded();
  void finishConnect();
  // Writes until the socket or the log is empty; false when the socket
  // failed (the connection then ended).
  bool writeOut();
  void readIn();
  void applyInput();
  void updateInterest();
  void armTimer();
  // The bound of Options that passed by `t`, as an end detail; empty: none.
  String8 boundPassed(EventLoop::TimePoint t) const;
  // After input was applied: whether part of a frame is held, since when.
  void notePartialFrame();
  std::chrono::milliseconds keepaliveInterval() const;
  void fail(EndReason r, String8 detail);

  EventLoop* loop_;
  int fd_;
  Options options_;
  std::string addressText_;
  Ptr<Demuxer> demuxer_;
  State state_;
  PeerCredentials peer_;
  Handler connectedHandler_;
  Handler endHandler_;
  InputTap inputTap_;
  EventLoop::Id watch_ = 0;
  EventLoop::Id prepareHook_ = 0;
  EventLoop::Id closeHook_ = 0;
  EventLoop::Id timer_ = 0;
  EventLoop::TimePoint timerAt_{};
  EventLoop::TimePoint lastReceived_;
  EventLoop::TimePoint lastSent_;
  EventLoop::TimePoint lastKeepalive_;
  // Since the connection began (or, for TCP, its connect completed).
  EventLoop::TimePoint started_;
  // Part of a frame held since partialSince_; messagesIn() then.
  bool partial_ = false;
  EventLoop::TimePoint partialSince_{};
  U64 partialAt_ = 0;
  // Frames wait for a socket that took nothing since blockedSince_.
  bool blocked_ = false;
  EventLoop::TimePoint blockedSince_{};
  // The last flush stopped at its bound with more to write.
  bool backlog_ = false;
  // The loop's reference while attached and open.
  Ptr<SocketConnection> self_;
  U64 bytesSent_ = 0;
  U64 bytesReceived_ = 0;
  U64 partialWrites_ = 0;
  U64 interruptedCalls_ = 0;
  U64 keepalivesSent_ = 0;
};

// A listening socket on a loop. Every connection it accepts (side 1) goes
// to the accept handler with the peer's credentials before any of its
// bytes are read; the handler returns true to keep it. A kept connection
// is driven by the loop; the handler sets its connected and end handlers.
class KIV_EXPORT Listener : public PtrInterface {
 public:
  using AcceptHandler =
      std::function<bool(Ptr<SocketConnection> const&, PeerCredentials const&)>;

  // Listens on `address`. For a Unix path, `mode` is the socket file's
  // permission bits (0600: the owner only), set before listen() so no
  // connect is accepted under a wider mode; a stale socket file that
  // nobody listens on is replaced, anything else at the path raises
  // NameInUseException. `mode` is ignored for TCP. A null handler, or an
  // address that cannot be bound, raises RangeException.
  static Ptr<Listener> open(EventLoop& loop, SocketAddress const& address,
                            mode_t mode, AcceptHandler onAccept);
  static Ptr<Listener> open(EventLoop& loop, SocketAddress const& address,
                            mode_t mode, AcceptHandler onAccept,
                            SocketConnection::Options const& o);
  // Closes the socket and removes the socket file it made.
  ~Listener() override;
  Listener(Listener const&) = delete;
  Listener& operator=(Listener const&) = delete;

  // The bound address; for TCP with port 0, the port picked.
  SocketAddress const& address() const { return address_; }
  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void close();

  U64 accepted() const { return accepted_; }
  U64 refused() const { return refused_; }

 private:
  Listener(EventLoop& loop, SocketAddress address, AcceptHandler h,
           SocketConnection::Options const& o);
  void acceptSome();
  void pause();

  EventLoop& loop_;
  SocketAddress address_;
  AcceptHandler onAccept_;
  SocketConnection::Options options_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  EventLoop::Id watch_ = 0;
  EventLoop::Id closeHook_ = 0;
  EventLoop::Id resume_ = 0;
  U64 accepted_ = 0;
  U64 refused_ = 0;
};

}  // namespace NboAttrLog
}  // namespace Kiv
