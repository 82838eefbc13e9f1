// Socket plumbing shared by the transport's connections and listeners.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "Kiv/SocketConnection.h"

namespace Kiv::transport {

// strerror(errno), read at once.
std::string errnoText();

// The kernel's form of a SocketAddress.
class SockAddr {
 public:
  explicit SockAddr(SocketAddress const& a);
  int family() const { return family_; }
  sockaddr const* addr() const {
    return reinterpret_cast<sockaddr const*>(&storage_);
  }
  socklen_t length() const { return length_; }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
  int family_ = AF_UNSPEC;
};

// A non-blocking, close-on-exec stream socket; raises RangeException.
int streamSocket(int family, char const* what);
void nonBlocking(int fd);
void noDelay(int fd);

// Binds fd to `path` with the socket file's mode `mode` from the start:
// never wider, and exact before the caller listens. A stale socket file
// nobody listens on is replaced. Gives the file's device and inode.
void bindUnix(int fd, SockAddr const& sa, std::string const& path, mode_t mode,
              dev_t& dev, ino_t& ino);

}  // namespace Kiv::transport
