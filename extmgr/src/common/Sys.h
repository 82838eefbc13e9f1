// Small POSIX helpers: owned descriptors, errors that name their cause,
// durable file replacement, content digests and the test hold points.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace extmgr {

// An error the program reports as one line; `what()` is that line.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A state file (Config, an install record, a journal entry) that is corrupt
// or unreadable: the agent does not start on it. `what()` names the file.
class StateError : public Error {
 public:
  using Error::Error;
};

// "<what>: <strerror(err)>".
[[noreturn]] void throwErrno(std::string const& what, int err);
std::string errnoText(int err);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(UniqueFd const&) = delete;
  UniqueFd& operator=(UniqueFd const&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR.
void writeAll(int fd, std::string_view data, std::string const& what);

// Reads a whole file of at most `limit` bytes; larger files are an Error.
std::string readFile(std::string const& path, std::size_t limit);

// Replaces `path` durably: writes `path.tmp`, fsyncs it, renames it over
// `path` and fsyncs the directory. A crash leaves the old or the new file;
// a failure (a full disk, say) leaves the old file and no `path.tmp`.
void replaceFileDurably(std::string const& path, std::string_view data);

// Removes the `*.tmp` files a crash left in `dir`.
void removeStaleTemps(std::string const& dir);

// fsync of a file or directory open on `fd`; `what` names it in the error.
void syncFd(int fd, std::string const& what);
// fsync of a directory, so renames and unlinks in it survive a crash.
void syncDir(std::string const& dir);

// Tests see every sync: `observer(what)` runs after each successful one.
// Null (the default) turns it off.
using SyncObserver = void (*)(std::string const& what);
void syncObserverIs(SyncObserver observer);

// An exclusive lock on a state directory (`DIR/agent.lock`, holding the
// holder's pid), held while the descriptor is open. Raises Error naming the
// holder when another process has it.
UniqueFd lockStateDir(std::string const& dir);

// Creates `dir` and missing parents with `mode`.
void makeDirs(std::string const& dir, mode_t mode);

// Blocks SIGINT and SIGTERM for the process and returns a descriptor that
// reads them, so an event loop can watch for them.
UniqueFd stopSignalFd();

// Hex SHA-256 of everything readable from `fd`, from its current offset.
std::string sha256Fd(int fd);

// Test hold points. When EXTMGR_TEST_HOLD names `point` (and, for counted
// points, `count` equals its number after a colon), the process writes
// "<point>\n" to the descriptor in EXTMGR_TEST_HOLD_FD and stops until it
// is killed. Tests use it to crash the agent at a chosen step.
void testHold(std::string_view point, long count = -1);

}  // namespace extmgr

namespace extmgr {
// Hex SHA-256 of a string.
std::string sha256Text(std::string_view text);
}  // namespace extmgr
