// The agent on its socket: one event loop for the directory watch, the
// agent's deferred work, the stop signals and every client connection.
//
// Access is decided per connection from the peer's credentials
// (SO_PEERCRED, taken when it connected): the socket owner's user and root
// get a writable Config; every other user that the socket's mode (0660)
// and directory let in gets Config read-only. Status is read-only for
// everybody. A write from a read-only client is refused by the input side
// ("write-update from readonly proxy: ..."), which ends that connection
// with a protocol error before anything of the message is applied.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "agent/Agent.h"

namespace extmgr {

// What a client may hold of the agent. Anyone the socket lets in can
// connect, so a connection that is not a working client is ended: one
// that has not said hello, that holds part of a frame with none completed,
// that reads nothing of what waits for it, or that is silent, each for
// its bound; and one user holds at most perUser connections at once.
struct ServeLimits {
  std::chrono::milliseconds hello{5000};
  std::chrono::milliseconds frame{10000};
  std::chrono::milliseconds stall{60000};
  std::chrono::milliseconds silence{60000};
  unsigned perUser = 128;
};

// Serves `agent` (already started) on the Unix socket `socket` until
// `signalFd` (a signalfd for SIGINT and SIGTERM) is readable. Every
// connection's end is logged with its reason. Raises Error when the socket
// cannot be served, naming the path and the cause.
void serve(Agent& agent, std::string const& socket, int signalFd,
           ServeLimits const& limits = {});

}  // namespace extmgr
