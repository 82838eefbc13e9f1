/*
 * Wraps POSIX calls and rpm's digest routines, reporting failures the caller must know of as an
 * Error with the operation and the system's reason. replaceFileDurably combines writeAll, syncFd,
 * syncDir and testHold, and removeStaleTemps clears what a kill in the middle of it leaves behind.
 * lockStateDir keeps a second agent out of a directory for as long as the returned descriptor
 * stays open. The sync observer is a plain global without a lock.
 */
#include "common/Sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <rpm/rpmcrypto.h>
#include <rpm/rpmpgp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace extmgr {

std::string errnoText(int err) { return std::strerror(err); }

void throwErrno(std::string const& what, int err) {
  throw Error(what + ": " + errnoText(err));
}

UniqueFd stopSignalFd() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocking comes first: an unblocked SIGTERM would still act on the process instead of waiting
  // in the descriptor. Threads started later inherit this mask, so call this before starting them.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  UniqueFd sig(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!sig) throwErrno("cannot create a signal descriptor", errno);
  return sig;
}

// fd must differ from the descriptor held, since that one is closed first.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void writeAll(int fd, std::string_view data, std::string const& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write " + what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readFile(std::string const& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno("cannot open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read " + path, errno);
    }
    if (n == 0) break;
    // Counts the bytes read instead of asking for the file size, so a growing file is caught too.
    // With a limit of 100000, a file of 120000 passes a first read of 65536 and fails on the next;
    // exactly 100000 is accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      throw Error(path + ": larger than " + std::to_string(limit) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
SyncObserver gSyncObserver = nullptr;
}

void syncObserverIs(SyncObserver observer) { gSyncObserver = observer; }

void syncFd(int fd, std::string const& what) {
  if (::fsync(fd) != 0) throwErrno("cannot sync " + what, errno);
  if (gSyncObserver) gSyncObserver(what);
}

void syncDir(std::string const& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwErrno("cannot open directory " + dir, errno);
  syncFd(fd.get(), "directory " + dir);
}

// state/config gives "state", config gives "." and /config gives "/", where the plain cut would
// leave an empty name.
static std::string dirOf(std::string const& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void replaceFileDurably(std::string const& path, std::string_view data) {
  std::string const tmp = path + ".tmp";
  try {
    UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throwErrno("cannot create " + tmp, errno);
    writeAll(fd.get(), data, tmp);
    // Must precede the rename: otherwise a crash could leave path naming a file whose data never
    // reached the disk.
    syncFd(fd.get(), tmp);
    fd.reset();
    testHold("before-rename");
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throwErrno("cannot rename " + tmp + " to " + path, errno);
  } catch (Error const&) {
    // A half-written file must not be taken for state, nor fill the disk.
    ::unlink(tmp.c_str());
    throw;
  }
  // Makes the rename itself survive a crash. It sits outside the try because the temporary name is
  // gone by now.
  syncDir(dirOf(path));
}

// Call it only while nobody writes in dir, since it would also take the temporary of a replacement
// under way. A directory that cannot be opened is skipped silently.
void removeStaleTemps(std::string const& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  // Names are collected first and unlinked after closedir, so that deletions do not disturb the
  // scan.
  while (dirent* e = ::readdir(d)) {
    std::string_view const n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp") stale.emplace_back(n);
  }
  ::closedir(d);
  for (auto const& n : stale) ::unlink((dir + "/" + n).c_str());
}

UniqueFd lockStateDir(std::string const& dir) {
  std::string const path = dir + "/agent.lock";
  // No O_TRUNC here: it would wipe the holder's pid before the lock is even tried.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throwErrno("cannot open " + path, errno);
  // flock belongs to the open file, so a second agent in this process is
  // refused too, and the installer's children do not inherit it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int const err = errno;
    if (err != EWOULDBLOCK) throwErrno("cannot lock " + path, err);
    char buf[32] = {};
    ssize_t const n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string pid(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
      pid.pop_back();
    // The holder may have the lock but not yet have written its pid, so the message names one only
    // if the text is all digits.
    bool const digits = !pid.empty() && pid.find_first_not_of("0123456789") ==
                                            std::string::npos;
    throw Error("state directory " + dir + " is in use by another agent" +
                (digits ? " (pid " + pid + ")" : std::string()) + "; " + path +
                " is locked");
  }
  std::string const pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since a shorter pid would leave old digits behind: 99 written over 12345 would
  // leave 45 on a second line.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
    throwErrno("cannot write " + path, errno);
  return fd;
}

void makeDirs(std::string const& dir, mode_t mode) {
  if (dir.empty()) return;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: /a/b makes /a, then, at npos, the whole
    // path.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      throwErrno("cannot create directory " + partial, errno);
  }
  struct stat st {};
  // mkdir also gives EEXIST for a plain file, so the path is checked once more; stat follows a
  // symbolic link to a directory.
  if (::stat(dir.c_str(), &st) != 0) throwErrno("cannot use " + dir, errno);
  if (!S_ISDIR(st.st_mode)) throw Error(dir + ": not a directory");
}

// Leaves fd open with its offset at the end, so a caller that wants the content again must seek
// back.
std::string sha256Fd(int fd) {
  static bool const inited = rpmInitCrypto() == 0;
  if (!inited) throw Error("cannot initialise the digest library");
  DIGEST_CTX ctx = rpmDigestInit(PGPHASHALGO_SHA256, RPMDIGEST_NONE);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int const err = errno;
      // Frees the context; err is saved before it because this call may change errno.
      rpmDigestFinal(ctx, nullptr, nullptr, 0);
      throwErrno("cannot read for digest", err);
    }
    if (n == 0) break;
    rpmDigestUpdate(ctx, buf, static_cast<std::size_t>(n));
  }
  void* hex = nullptr;
  rpmDigestFinal(ctx, &hex, nullptr, 1);
  std::string out(static_cast<char const*>(hex));
  std::free(hex);
  return out;
}

// A count becomes part of the name to match: point p with count 2 needs p:2, a negative count just
// p.
void testHold(std::string_view point, long count) {
  char const* want = std::getenv("EXTMGR_TEST_HOLD");
  if (!want) return;
  std::string_view w(want);
  std::string expect(point);
  if (count >= 0) expect += ":" + std::to_string(count);
  if (w != expect) return;
  char const* fdText = std::getenv("EXTMGR_TEST_HOLD_FD");
  if (fdText) {
    std::string line = std::string(point) + "\n";
    (void)!::write(std::atoi(fdText), line.data(), line.size());
  }
  // Loops because pause returns after a handled signal. No destructor runs, so a kill here
  // resembles a crash.
  for (;;) ::pause();
}

}  // namespace extmgr

namespace extmgr {
// Gives the digest sha256Fd would give for a file with these bytes, without needing a descriptor.
std::string sha256Text(std::string_view text) {
  static bool const inited = rpmInitCrypto() == 0;
  if (!inited) throw Error("cannot initialise the digest library");
  DIGEST_CTX ctx = rpmDigestInit(PGPHASHALGO_SHA256, RPMDIGEST_NONE);
  rpmDigestUpdate(ctx, text.data(), text.size());
  void* hex = nullptr;
  rpmDigestFinal(ctx, &hex, nullptr, 1);
  std::string out(static_cast<char const*>(hex));
  std::free(hex);
  return out;
}
}  // namespace extmgr
