/*
 * Prepares stream sockets for the transport: converts addresses to the kernel's form, opens and
 * configures descriptors, and binds Unix sockets to a path with an exact file mode. Failures are
 * raised as exceptions carrying the errno text, except for settings that are merely desirable,
 * whose errors are ignored. A descriptor passed in stays the caller's to close, also after a
 * failure.
 */
#include "Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Kiv/Exception.h"
#include "Kiv/Text.h"

namespace Kiv::transport {

std::string errnoText() { return std::strerror(errno); }

SockAddr::SockAddr(SocketAddress const& a) {
  switch (a.family()) {
    case SocketAddress::unixPath: {
      auto* un = reinterpret_cast<sockaddr_un*>(&storage_);
      un->sun_family = AF_UNIX;
      std::memcpy(un->sun_path, a.path().data(), a.path().size());
      // The extra 1 counts the terminating zero, which is there because storage_ starts out
      // zeroed.
      length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                       a.path().size() + 1);
      family_ = AF_UNIX;
      return;
    }
    case SocketAddress::tcp: {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage_);
      in->sin_family = AF_INET;
      in->sin_port = htons(a.port());
      ::inet_pton(AF_INET, a.host().c_str(), &in->sin_addr);
      length_ = sizeof(sockaddr_in);
      family_ = AF_INET;
      return;
    }
    case SocketAddress::none:
      break;
  }
  throwRangeException("socket address: none given");
}

int streamSocket(int family, char const* what) {
  // Both flags are set as the socket is created, so no other thread can fork and exec while the
  // descriptor is still inheritable.
  int const fd =
      ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throwRangeException(format("%s: socket: %s", what, errnoText().c_str()));
  return fd;
}

void nonBlocking(int fd) {
  // The current flags are read first so that the others survive the change.
  int const fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
    throwRangeException(
        format("descriptor %d: O_NONBLOCK: %s", fd, errnoText().c_str()));
  // Close-on-exec is best effort here; only a failure to set O_NONBLOCK raises.
  int const fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl >= 0) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

void noDelay(int fd) {
  // Frames are small and each is worth sending at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {
// Someone accepts connections at `sa`.
bool isListenedOn(SockAddr const& sa) {
  int const probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When no probe can be made, the answer is "in use", which keeps the caller from deleting the
  // file.
  if (probe < 0) return true;
  int r;
  do r = ::connect(probe, sa.addr(), sa.length());
  while (r < 0 && errno == EINTR);
  // Only a refused connection shows that nobody listens. Other errors, such as missing permission,
  // count as in use.
  bool const refused = r < 0 && errno == ECONNREFUSED;
  ::close(probe);
  return !refused;
}
}  // namespace

void bindUnix(int fd, SockAddr const& sa, std::string const& path, mode_t mode,
              dev_t& dev, ino_t& ino) {
  char const* p = path.c_str();
  // The file bind makes takes the socket's own mode less the umask, so it
  // is never wider than `mode`; nobody can connect before listen() anyway.
  ::fchmod(fd, mode);
  if (::bind(fd, sa.addr(), sa.length()) < 0) {
    if (errno != EADDRINUSE)
      throwRangeException(format("bind unix:%s: %s", p, errnoText().c_str()));
    // lstat does not follow links, so a symbolic link at the path counts as in use and is not
    // removed.
    struct stat st {};
    if (::lstat(p, &st) < 0 || !S_ISSOCK(st.st_mode) || isListenedOn(sa))
      throwNameInUseException(format("unix:%s is in use", p));
    // A socket file left behind by a listener that is gone.
    ::unlink(p);
    // Tried once more only; if the path has been taken again meanwhile, this raises.
    if (::bind(fd, sa.addr(), sa.length()) < 0)
      throwRangeException(format("bind unix:%s: %s", p, errnoText().c_str()));
  }
  auto failBound = [&](char const* what) {
    // The text is taken before unlink, which may overwrite errno.
    std::string const e = errnoText();
    ::unlink(p);
    throwRangeException(format("unix:%s: %s: %s", p, what, e.c_str()));
  };
  struct stat st {};
  if (::lstat(p, &st) < 0) failBound("lstat");
  if (!S_ISSOCK(st.st_mode)) {
    // lstat succeeded, so errno is set by hand to give failBound a meaningful text.
    errno = EEXIST;
    failBound("replaced while binding");
  }
  // The mask drops the file type bits. With mode 0660 and umask 022 the file starts as 0640, so it
  // needs widening.
  if ((st.st_mode & 07777) != mode) {
    // Widen to exactly `mode` where the umask took bits; no link followed.
    if (::fchmodat(AT_FDCWD, p, mode, AT_SYMLINK_NOFOLLOW) < 0 &&
        (errno != EOPNOTSUPP || ::chmod(p, mode) < 0))
      failBound("chmod");
    // Reads the file again, so that the mode is confirmed from its real state and not from the
    // call's success.
    if (::lstat(p, &st) < 0) failBound("lstat");
    if (!S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != mode) {
      errno = EPERM;
      failBound("mode not applied");
    }
  }
  // Set only on success; after an exception the caller's values are unchanged.
  dev = st.st_dev;
  ino = st.st_ino;
}

}  // namespace Kiv::transport
