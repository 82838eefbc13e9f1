// The peer target through the socket transport: the end fed is a
// SocketConnection on one side of a socketpair, driven by its event loop;
// the other side is this harness. For the set-up it carries a real peer's
// frames (a demultiplexer of its own), so the end holds the same verified
// trees as the in-process target; then it writes the input's bytes (same
// selector byte and seeds as peer_fuzz) in chunks, reads and drops what the
// end writes, and ends its stream (even input lengths) or has the end
// close (odd). Every wait is a bounded number of loop iterations that
// never block.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ExtensionMgr/attrlog/AttrLog.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dump.h"
#include "Kiv/EventLoop.h"
#include "Kiv/SocketConnection.h"
#include "peer_setup.h"

namespace {

using Kiv::U32;
using Kiv::U8;
using Kiv::NboAttrLog::Demuxer;
using Kiv::NboAttrLog::SocketConnection;

constexpr int kMaxIdleRounds = 4;
constexpr int kMaxRounds = 20000;

struct Harness {
  explicit Harness(peerfuzz::Selector sel) : s(sel) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
      std::abort();
    SocketConnection::Options o;
    o.timeout = std::chrono::milliseconds(0);
    U32 const side = s.readOnly ? 0 : 1;
    conn = SocketConnection::adopt(&loop, sv[0], side, o);
    peer = Kiv::make<Demuxer>(Kiv::Name("peer"), 1 - side);
    auto known = [this] {
      return conn->demuxer()->isPeerKnown() && peer->isPeerKnown();
    };
    pumpUntil(known);
    if (!known()) std::abort();
    Demuxer& fed = *conn->demuxer();
    Demuxer& owner = s.readOnly ? fed : *peer;
    Demuxer& copies = s.readOnly ? *peer : fed;
    peerfuzz::prepare(
        owner, copies, fed, s, [this] { pumpUntil([] { return false; }); },
        config, status, sc, ss);
  }
  ~Harness() {
    sc = ss = nullptr;
    if (conn->isOpen()) conn->close();
    peer->close(Kiv::NboAttrLog::EndReason::closed, Kiv::String8("done"));
    ::close(sv[1]);
  }

  // Reads what the end wrote: into the peer during the set-up, else away.
  std::size_t readBack(bool toPeer) {
    std::size_t total = 0;
    U8 buf[4096];
    for (;;) {
      std::size_t room = sizeof buf;
      if (toPeer) room = std::min<std::size_t>(room, peer->in()->freeSpace());
      if (room == 0) return total;
      ssize_t const n = ::recv(sv[1], buf, room, 0);
      if (n <= 0) return total;
      if (toPeer) peer->in()->receive(buf, static_cast<U32>(n));
      total += static_cast<std::size_t>(n);
    }
  }
  std::size_t sendSome(U8 const* p, std::size_t n) {
    ssize_t const w = ::send(sv[1], p, n, MSG_NOSIGNAL);
    return w > 0 ? static_cast<std::size_t>(w) : 0;
  }
  // One round of the set-up's peer: its frames out, the end's in, the loop.
  bool peerRound() {
    std::size_t moved = 0;
    peer->drainFlowOuts();
    auto r = peer->out()->ready();
    if (!r.empty()) {
      std::size_t const w = sendSome(r.data(), r.size());
      peer->out()->consume(static_cast<U32>(w));
      moved += w;
    }
    moved += readBack(true);
    moved += peer->processInput();
    moved += loop.runOnce(std::chrono::milliseconds(0));
    return moved != 0;
  }
  template <class Pred>
  void pumpUntil(Pred done) {
    for (int round = 0, idle = 0; round < kMaxRounds && idle < kMaxIdleRounds;
         ++round) {
      if (done()) return;
      idle = peerRound() ? 0 : idle + 1;
    }
  }

  peerfuzz::Selector s;
  Kiv::EventLoop loop;
  int sv[2] = {-1, -1};
  Kiv::Ptr<SocketConnection> conn;
  Kiv::Ptr<Demuxer> peer;
  Kiv::Ptr<Extension::Config> config = Kiv::make<Extension::Config>("config");
  Kiv::Ptr<Extension::Status> status = Kiv::make<Extension::Status>("status");
  Kiv::Ptr<Kiv::Entity::KivNboAttrLogSa> sc, ss;
};

// The input's bytes into the socket in chunks, the loop between them; then
// the end of the stream, and the loop until the end has seen it.
void feed(Harness& h, U8 const* data, std::size_t size) {
  int idle = 0;
  for (std::size_t at = 0;
       at < size && h.conn->isOpen() && idle < kMaxIdleRounds;) {
    std::size_t const w = h.sendSome(data + at, std::min(h.s.chunk, size - at));
    at += w;
    std::size_t const ran = h.loop.runOnce(std::chrono::milliseconds(0));
    std::size_t const back = h.readBack(false);
    idle = w || ran || back ? 0 : idle + 1;
  }
  peerfuzz::checkFedDigests(*h.conn->demuxer(), h.s, h.config, h.status);
  // Inputs of odd length end with this end's close, the rest with the
  // peer's end of stream.
  if (size % 2) {
    h.conn->close();
    if (h.conn->isOpen()) std::abort();
    return;
  }
  ::shutdown(h.sv[1], SHUT_WR);
  for (int round = 0; round < kMaxRounds && h.conn->isOpen(); ++round) {
    h.loop.runOnce(std::chrono::milliseconds(0));
    h.readBack(false);
  }
  if (h.conn->isOpen()) std::abort();  // the end never saw the stream end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  peerfuzz::Selector const sel = peerfuzz::selector(data[0]);
  Harness h(sel);
  std::string const before =
      Kiv::canonicalDump(*h.config) + Kiv::canonicalDump(*h.status);
  feed(h, data + 1, size - 1);
  if (sel.readOnly &&
      Kiv::canonicalDump(*h.config) + Kiv::canonicalDump(*h.status) != before)
    std::abort();
  return 0;
}
