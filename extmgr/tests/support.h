// Helpers shared by the extmgr tests: temporary trees, fixtures, tree
// snapshots and child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace extmgr::test {

// A fresh directory under $TMPDIR, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;
  std::string const& path() const { return path_; }
  std::string sub(std::string const& name) const;  // made on demand

 private:
  std::string path_;
};

std::string fixture(std::string const& name);
void copyFile(std::string const& from, std::string const& to);
// Writes to a temporary name and renames, as tools replacing files do.
void replaceFile(std::string const& from, std::string const& to);
void writeText(std::string const& path, std::string const& text);
std::string readText(std::string const& path);
void removeTree(std::string const& path);

// Every path below `root` with its kind and content (file data, link
// target), so two snapshots compare equal only for identical trees.
std::map<std::string, std::string> snapshot(std::string const& root);

// True when `fd` becomes readable within `timeout`.
bool waitReadable(int fd, std::chrono::milliseconds timeout);

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout and stderr
  int hold = -1;  // read end of the EXTMGR_TEST_HOLD_FD pipe, or -1
};
// Starts `argv` with extra environment entries ("NAME=value"). With
// `holdPipe`, the child gets EXTMGR_TEST_HOLD_FD on a pipe.
Child spawn(std::vector<std::string> const& argv,
            std::vector<std::string> const& env, bool holdPipe = false);
// Waits for exit within `timeout`; returns the exit status from waitpid,
// or -1 after killing a child that did not exit.
int waitExit(Child& c, std::chrono::milliseconds timeout, std::string* output);

struct RunResult {
  int exitCode = -1;
  std::string output;
};
RunResult run(std::vector<std::string> const& argv,
              std::vector<std::string> const& env = {});

}  // namespace extmgr::test

namespace extmgr::test {

// Archive members for the writers below.
struct Member {
  enum Kind { file, dir, symlink, hardlink, fifo };
  Member(std::string n, std::string d, Kind k = file, std::string t = {})
      : name(std::move(n)), data(std::move(d)), kind(k), target(std::move(t)) {}
  std::string name;
  std::string data;
  Kind kind;
  std::string target;  // symlink or hard-link target
};

// A zip archive (a SWIX when it holds RPMs and a manifest).
std::string makeZip(std::vector<Member> const& members);
// A gzip-compressed cpio (newc) archive, the payload form of an RPM.
std::string makeCpioGz(std::vector<Member> const& members);
// The lead, signature and header of a real RPM followed by `payload`.
std::string rpmWithPayload(std::string const& rpmPath, std::string const& payload);

}  // namespace extmgr::test
