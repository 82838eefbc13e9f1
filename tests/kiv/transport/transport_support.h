// Helpers of the socket-transport tests: temporary socket paths, a forked
// peer process with a control channel, model trees and their text dumps.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ExtensionMgr/ExtensionMgr.h"
#include "Kiv/Demuxer.h"
#include "Kiv/Dir.h"
#include "Kiv/Dump.h"
#include "Kiv/EventLoop.h"
#include "Kiv/SocketConnection.h"

namespace transport_test {

using namespace std::chrono_literals;
using Extension::Config;
using Extension::Info;
using Extension::InfoKey;
using Extension::Rpm;
using Extension::Status;
using Kiv::EventLoop;
using Kiv::Ptr;
using Kiv::SocketAddress;
using Kiv::U32;
using Kiv::U64;
using Kiv::U8;
using Kiv::NboAttrLog::EndReason;
using Kiv::NboAttrLog::Listener;
using Kiv::NboAttrLog::SocketConnection;
using Bits = Kiv::PtrInterface::NotifieeConst::Kiv_BitSet;

// The bound every wait in these tests has; far beyond what any needs.
inline constexpr auto kBound = 20s;

// A private directory for socket files, removed with what is left in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kivnet.XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
  std::string file(char const* name) const { return path_ + "/" + name; }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
};

// Length-prefixed messages over a stream socket between a test and its
// peer process. Blocking reads are bounded; a loop can watch it instead.
class Control {
 public:
  explicit Control(int fd = -1) : fd_(fd) {}
  ~Control() { detach(); }
  Control(Control const&) = delete;
  Control& operator=(Control const&) = delete;

  int fd() const { return fd_; }
  void send(std::string const& m) {
    U32 n = static_cast<U32>(m.size());
    std::string frame(reinterpret_cast<char const*>(&n), sizeof n);
    frame += m;
    for (std::size_t off = 0; off < frame.size();) {
      ssize_t r =
          ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      off += static_cast<std::size_t>(r);
    }
  }
  // A whole message taken from what arrived.
  bool next(std::string& m) {
    if (buf_.size() < 4) return false;
    U32 n;
    std::memcpy(&n, buf_.data(), 4);
    if (buf_.size() < 4 + n) return false;
    m = buf_.substr(4, n);
    buf_.erase(0, 4 + n);
    return true;
  }
  // Reads what is there; false at end of stream.
  bool pull() {
    char b[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (r > 0) {
        buf_.append(b, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      closed_ = true;
      return false;
    }
  }
  bool closed() const { return closed_; }
  // Waits without a loop.
  bool receive(std::string& m, std::chrono::milliseconds bound = kBound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!next(m)) {
      if (closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      pull();
    }
    return true;
  }
  // Waits on `loop`, which goes on serving its connections meanwhile.
  bool receive(EventLoop& loop, std::string& m,
               EventLoop::Duration bound = kBound) {
    attach(loop);
    return loop.runUntil([&] { return next(m) || closed_; }, bound) &&
           !m.empty();
  }
  void attach(EventLoop& loop) {
    if (loop_ == &loop) return;
    detach();
    loop_ = &loop;
    watch_ = loop.watchIs(fd_, 0x001 /* EPOLLIN */, [this](U32) {
      if (!pull()) loop_->watchEventsIs(watch_, 0);
    });
    // The loop may go first.
    hook_ = loop.closeHookIs([this] { loop_ = nullptr; });
  }
  void detach() {
    if (loop_) {
      loop_->watchDel(watch_);
      loop_->closeHookDel(hook_);
    }
    loop_ = nullptr;
  }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
  EventLoop* loop_ = nullptr;
  EventLoop::Id watch_ = 0;
  EventLoop::Id hook_ = 0;
};

// A forked peer process running `body` with its end of a control channel;
// its exit status is body's result. It dies with the test process.
class Child {
 public:
  explicit Child(std::function<int(Control&)> const& body) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
      std::abort();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(sv[0]);
      int rc = 3;
      try {
        Control ctl(sv[1]);
        rc = body(ctl);
      } catch (std::exception const& e) {
        std::fprintf(stderr, "child: %s\n", e.what());
      } catch (...) {
      }
      std::fflush(nullptr);
      ::_exit(rc);
    }
    ::close(sv[1]);
    ctl_ = std::make_unique<Control>(sv[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(5s);
    }
    if (ctl_) ::close(ctl_->fd());
  }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  pid_t pid() const { return pid_; }
  Control& ctl() { return *ctl_; }
  // Once reaped, its pid may be another process's (and 0 is our group).
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // The exit code, or 128 + signal; -1 when it did not end within bound.
  int wait(std::chrono::milliseconds bound = kBound) { return reap(bound); }

 private:
  int reap(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return status_;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, static_cast<int>(bound.count()));
      while (r < 0 && errno == EINTR);
      ::close(pidfd);
      if (r == 0) return -1;
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st)
                            : (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1);
    return status_;
  }

  pid_t pid_ = 0;
  int status_ = -1;
  std::unique_ptr<Control> ctl_;
};

// ---- Model trees

// A Status of `infos` files with `rpms` packages each; `variant` changes
// some values and drops a file, for resyncs to something else.
inline Ptr<Status> buildStatus(char const* name, U32 infos, U32 rpms,
                               U32 descriptionBytes = 40, int variant = 0) {
  Ptr<Status> s = Extension::statusFactory(name);
  s->initializationStatusIs(variant ? Status::completed : Status::inProgress);
  s->initializationStatusDetailIs(variant ? "done" : "loading");
  for (U32 i = 0; i < infos; ++i) {
    if (variant && i == 0) continue;
    std::string file = "ext" + std::to_string(i) + ".swix";
    Ptr<Info> info = s->infoIs(InfoKey(Kiv::String8(file), 1 + i % 3));
    info->filepathIs(Kiv::String8("/mnt/flash/.extensions/" + file));
    info->formatIs(Info::formatSwix);
    info->presenceIs(Info::present);
    info->statusIs(variant ? Info::installed : Info::notInstalled);
    for (U32 j = 0; j < rpms; ++j) {
      std::string rn =
          "pkg" + std::to_string(i) + "-" + std::to_string(j) + ".rpm";
      Ptr<Rpm> r = info->rpmIs(Kiv::Name(rn));
      r->packageNameIs(Kiv::String8("pkg" + std::to_string(j)));
      r->versionIs(Kiv::String8(std::to_string(1 + variant) + ".0." +
                                std::to_string(j)));
      r->descriptionIs(Kiv::String8(
          std::string(descriptionBytes, static_cast<char>('a' + j % 26))));
      r->installedSizeIs(U64{1000} * j + i);
      if (j % 2 == 0) info->installedRpmIs(r);
    }
    if (rpms)
      info->primaryRpmIs(Kiv::String8("pkg" + std::to_string(i) + "-0.rpm"));
  }
  return s;
}

inline Ptr<Config> buildConfig(char const* name) {
  Ptr<Config> c = Extension::configFactory(name);
  c->extensionsDirIs("/var/ext");
  c->installationIs("a.swix", 1);
  c->installationIs("b.swix", 2)->forceIs(true);
  return c;
}

// The framework's canonical text of a tree: equal for equal copies.
inline std::string dump(Kiv::Entity const& e) { return Kiv::canonicalDump(e); }

// The dump of the named roots of a directory; "(none)" for a missing one.
inline std::string dumpRoots(Kiv::Dir const& d,
                             std::vector<char const*> const& names) {
  std::string out;
  for (char const* n : names) {
    Ptr<Kiv::Entity> e = d.entity(Kiv::Name(n));
    out += e ? dump(*e) : std::string("(none ") + n + ")\n";
  }
  return out;
}

// Empty when equal; else the first line where two dumps differ. What a
// test prints of a mismatch: the dumps of a large tree are too long to
// print, and gtest's diff of them takes longer than the test.
inline std::string firstDifference(std::string const& got,
                                   std::string const& want) {
  if (got == want) return {};
  std::size_t const at =
      std::mismatch(got.begin(),
                    got.begin() + static_cast<std::ptrdiff_t>(
                                      std::min(got.size(), want.size())),
                    want.begin())
          .first -
      got.begin();
  std::size_t const from = got.rfind('\n', at == 0 ? 0 : at - 1);
  std::size_t const start = from == std::string::npos ? 0 : from + 1;
  auto line = [&](std::string const& s) {
    std::size_t const end = s.find('\n', start);
    return s.substr(
        start,
        std::min<std::size_t>(
            end == std::string::npos ? s.size() - start : end - start, 200));
  };
  return "line " +
         std::to_string(
             1 + std::count(got.begin(),
                            got.begin() + static_cast<std::ptrdiff_t>(start),
                            '\n')) +
         ": got \"" + line(got) + "\", expected \"" + line(want) + "\"";
}

// References held on the entities of a tree: what adapters add to.
inline U64 references(Status const& s) {
  U64 n = s.references();
  for (auto it = s.infoIter(); it; ++it) {
    n += it->references();
    for (auto r = it->rpmIter(); r; ++r) n += r->references();
  }
  return n;
}
inline U64 references(Config const& c) {
  U64 n = c.references();
  for (auto it = c.installationIter(); it; ++it) n += it->references();
  return n;
}

inline U32 demuxerCount() {
  return Kiv::globalNboAttrLogDemuxerManager().demuxerCount();
}

}  // namespace transport_test
